// The local console: editing the screen array, the key queue, the keys of
// an attached terminal, and the mirror that terminal is shown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "terminal/console.h"
#include "test_support.h"
#include "text/cp437.h"

namespace {

// Rows and columns count from 1 as on the console, while substr counts from 0.
std::string row_text(int row, int from, int count) { return test_screen_row(row).substr(from - 1, count); }

// A pipe stands in for a keyboard or a screen. It owns both ends, and -1 marks an end the test has
// already closed, which the destructor then leaves alone.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps the ends out of programs a test starts, such as the Python run at
        // the end.
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read_end = fds[0], write_end = fds[1];
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    void put(std::string_view bytes) const {
        // Nothing reads while this writes, so the bytes must fit in the pipe's buffer; a write
        // that would not fit blocks.
        if (::write(write_end, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    }
    std::string take() const {
        std::string all;
        char buf[65536];
        for (;;) {
            // Polling with no timeout before each read makes an empty pipe end the loop, where a
            // plain read would block for as long as the write end is open.
            pollfd p{read_end, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            ssize_t n = ::read(read_end, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }
};

class Console : public ::testing::Test {
protected:
    void SetUp() override { test_reset(); }
    void TearDown() override {
        console_detach_terminal();
        // The flag is global, so it is put back here; otherwise a Ctrl-C typed in a later test
        // would end the whole test program.
        console_check_break = false;
    }
};

// ------------------------------------------------------------ editing

struct WriteCase {
    const char* name;
    int left, top, right, bottom;  // console window
    int start_x, start_y;          // cursor, relative to it
    std::string bytes;             // console_write_char each
    int check_row, check_column;   // a place to look at (absolute)
    std::string expected;          // what stands there
    int x, y;                      // absolute cursor afterwards
};

TEST_F(Console, WriteCharTable) {
    // The cursor moves on as soon as a cell is written, so filling the last column wraps at once.
    // In the window from 10,5 to 14,8, "x" goes into the bottom right cell, the wrap scrolls it up
    // to row 7, and "y" lands at column 10 of row 8, leaving the cursor at 11,8. The control-byte
    // case gives its length because the text holds a zero byte.
    const std::vector<WriteCase> cases = {
        {"plain", 1, 1, 80, 25, 1, 1, "abc", 1, 1, "abc ", 4, 1},
        {"wraps at the right edge", 1, 1, 80, 25, 79, 1, "abc", 1, 79, "ab", 2, 2},
        {"wraps inside a window", 10, 5, 14, 8, 4, 1, "abc", 6, 10, "c", 11, 6},
        {"scrolls at the window's bottom", 10, 5, 14, 8, 5, 4, "xy", 7, 10, "    x", 11, 8},
        {"line feed keeps the column", 1, 1, 80, 25, 5, 3, "\nz", 4, 5, "z", 6, 4},
        {"carriage return to the window's left", 10, 5, 30, 8, 7, 2, "\rq", 6, 10, "q", 11, 6},
        {"backspace does not erase", 1, 1, 80, 25, 1, 1, "ab\b", 1, 1, "ab", 2, 1},
        {"backspace stops at the window's left", 10, 5, 30, 8, 1, 1, "\b\b*", 5, 10, "*", 11, 5},
        {"bell draws nothing", 1, 1, 80, 25, 1, 1, "a\ab", 1, 1, "ab", 3, 1},
        {"other control bytes are glyphs", 1, 1, 80, 25, 1, 1, std::string("\0\x1b\x09\x0c", 4), 1, 1,
         std::string("\0\x1b\x09\x0c", 4), 5, 1},
        {"last cell of the screen scrolls", 1, 1, 80, 25, 80, 25, "Z", 24, 80, "Z", 1, 25},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        test_reset();
        // The window comes first: setting it sends the cursor to its top left corner, and
        // console_goto_xy counts from there.
        console_window(c.left, c.top, c.right, c.bottom);
        console_goto_xy(c.start_x, c.start_y);
        for (char b : c.bytes) console_write_char(static_cast<std::uint8_t>(b));
        EXPECT_EQ(row_text(c.check_row, c.check_column, static_cast<int>(c.expected.size())), c.expected);
        EXPECT_EQ(console_screen.cursor_x, c.x);
        EXPECT_EQ(console_screen.cursor_y, c.y);
    }
}

TEST_F(Console, ScrollMovesOnlyTheWindowAndBlanksInTheCurrentAttribute) {
    for (int r = 1; r <= 25; ++r) {
        console_goto_xy(1, r);
        // 79 letters, not 80: the eightieth would wrap the cursor, and on row 25 that would scroll
        // the picture being set up.
        console_write_text(std::string_view(std::string(79, static_cast<char>('A' + r - 1))));
    }
    console_window(3, 2, 10, 4);
    console_set_attr(0x1F);
    // Row 3 of the window is screen row 4, its bottom, so the line feed has to scroll. Columns 3
    // to 10 of rows 2 and 3 take the letters from the row below, and row 4 goes blank there.
    console_goto_xy(1, 3);
    console_write_char('\n');
    EXPECT_EQ(test_screen_row(1).substr(0, 12), "AAAAAAAAAAAA");
    EXPECT_EQ(test_screen_row(2).substr(0, 12), "BBCCCCCCCCBB");
    EXPECT_EQ(test_screen_row(3).substr(0, 12), "CCDDDDDDDDCC");
    EXPECT_EQ(test_screen_row(4).substr(0, 12), "DD        DD");
    EXPECT_EQ(test_screen_row(5).substr(0, 12), "EEEEEEEEEEEE");
    // The new blanks carry the attribute in force at the scroll, 0x1F; column 11, just outside the
    // window, keeps 0x07.
    EXPECT_EQ(test_screen_attr(3, 4), 0x1F);
    EXPECT_EQ(test_screen_attr(11, 4), 0x07);
}

TEST_F(Console, ColourRules) {
    struct Row {
        int fg, bg;
        std::uint8_t attr;
    };
    // The low four bits of the foreground are the colour, a foreground above 15 sets the blink
    // bit, and the background keeps three bits. So 31 on 2 is 0x80 + 0x20 + 0x0F = 0xAF, and 10 on
    // 9 becomes 10 on 1, 0x1A.
    const Row rows[] = {
        {7, 0, 0x07},    {15, 1, 0x1F},  {16, 0, 0x80},  {31, 2, 0xAF},
        {138, 0, 0x8A},  {10, 9, 0x1A},  {12, 15, 0x7C}, {255, 7, 0xFF},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.fg << " on " << r.bg);
        console_set_attr(0x07);
        console_text_color(r.fg);
        console_text_background(r.bg);
        EXPECT_EQ(console_attr(), r.attr);
    }
    console_set_attr(0x8A);
    console_text_color(4);
    EXPECT_EQ(console_attr(), 0x04);  // a plain colour ends blinking
    console_set_attr(0x8A);
    console_text_background(3);
    EXPECT_EQ(console_attr(), 0xBA);  // the background keeps it
}

TEST_F(Console, WindowAndCursorRefuseWhatDoesNotFit) {
    console_window(5, 6, 20, 10);
    EXPECT_EQ(console_where_x(), 1);
    EXPECT_EQ(console_where_y(), 1);
    // The window is 16 columns by 5 rows, so 16,5 is its last cell: column 5 + 15 = 20, row 6 + 4
    // = 10.
    console_goto_xy(16, 5);
    EXPECT_EQ(console_screen.cursor_x, 20);
    EXPECT_EQ(console_screen.cursor_y, 10);
    // A position outside is dropped whole, not moved to the nearest edge: 17,1 changes neither the
    // column nor the row.
    console_goto_xy(17, 1);  // outside: ignored
    console_goto_xy(1, 6);
    console_goto_xy(0, 1);
    EXPECT_EQ(console_where_x(), 16);
    EXPECT_EQ(console_where_y(), 5);
    // Each list breaks one rule: a column or row of 0, a right edge past 80, a bottom past 25, or
    // edges in the wrong order. The earlier window must survive every one.
    for (auto bad : {std::vector<int>{0, 1, 80, 25}, {1, 1, 81, 25}, {1, 0, 80, 25}, {1, 1, 80, 26}, {10, 1, 9, 25},
                     {1, 10, 80, 9}}) {
        console_window(bad[0], bad[1], bad[2], bad[3]);
        EXPECT_EQ(console_screen.win_left, 5);
        EXPECT_EQ(console_screen.win_bottom, 10);
    }
}

TEST_F(Console, ClearingStaysInsideTheWindow) {
    // The cells are filled directly, since writing through the cursor would scroll once the last
    // cell was reached.
    for (auto& row : console_screen.cells)
        for (auto& cell : row) cell[0] = '#', cell[1] = 0x07;
    console_window(3, 3, 6, 4);
    console_set_attr(0x2E);
    // Column 3, row 2 of this window is screen column 5, row 4. Clearing to the end of the line
    // therefore blanks columns 5 and 6, stops at the window's right edge and leaves the cursor in
    // place.
    console_goto_xy(3, 2);
    console_clear_eol();
    EXPECT_EQ(row_text(4, 1, 8), "####  ##");
    EXPECT_EQ(test_screen_attr(5, 4), 0x2E);
    EXPECT_EQ(console_where_x(), 3);
    console_clear_window();
    EXPECT_EQ(row_text(2, 1, 8), "########");
    EXPECT_EQ(row_text(3, 1, 8), "##    ##");
    EXPECT_EQ(row_text(5, 1, 8), "########");
    // Clearing the window, unlike clearing a line, also sends the cursor to the window's top left
    // corner.
    EXPECT_EQ(console_screen.cursor_x, 3);
    EXPECT_EQ(console_screen.cursor_y, 3);
}

TEST_F(Console, InitIsBlankGreyOnBlack) {
    console_write_text(std::string_view("dirty"));
    console_window(2, 2, 3, 3);
    console_init();
    // Character and attribute are folded into one number so that a single assertion covers both
    // bytes of a cell.
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) ASSERT_EQ(test_screen_char(c, r) * 256 + test_screen_attr(c, r), ' ' * 256 + 7);
    EXPECT_EQ(console_screen.win_right, 80);
    EXPECT_EQ(console_screen.win_bottom, 25);
    EXPECT_EQ(console_where_x(), 1);
    EXPECT_EQ(console_attr(), 0x07);
    // 25 rows of 80 cells with two bytes each, the character first and then its attribute.
    static_assert(sizeof console_screen.cells == 4000, "laid out like text-mode video memory");
}

// ------------------------------------------------------------ keys

TEST_F(Console, PushedKeysComeOutInOrder) {
    EXPECT_FALSE(console_key_pressed());
    // An empty queue reads as 0, but 0 is also the first byte of an extended key, so
    // console_key_pressed is what tells the two apart.
    EXPECT_EQ(console_read_key(), 0);
    // The explicit length carries the zero byte along; a plain literal would end at it.
    console_push_keys(std::string("a\0H\r", 4));
    std::string got;
    while (console_key_pressed()) got.push_back(static_cast<char>(console_read_key()));
    EXPECT_EQ(got, std::string("a\0H\r", 4));
    console_push_keys(std::string(300, 'k'));  // a full queue drops the newest
    int n = 0;
    while (console_key_pressed()) console_read_key(), ++n;
    // The first 256 of the 300 keys are kept and the last 44 are lost.
    EXPECT_EQ(n, 256);
}

// Everything the attached terminal has typed, as keys.
std::string keys_from_terminal() {
    std::string got;
    while (console_key_pressed()) got.push_back(static_cast<char>(console_read_key()));
    return got;
}

TEST_F(Console, TerminalKeysBecomePcKeys) {
    struct Row {
        const char* name;
        std::string typed;
        std::string keys;
    };
    // The zero byte that introduces an extended PC key; the scan code follows, so cursor up
    // arrives as 0 and 0x48. It is built by count because a string made from the literal "\0"
    // would be empty.
    const std::string x = std::string(1, '\0');
    // Several spellings of one key must give the same result, as terminals differ in what they
    // send. "\x48" and "b" are separate literals because a hex escape would otherwise take the b
    // as another digit.
    const std::vector<Row> rows = {
        {"letters", "ab\r", "ab\r"},
        {"up", "\x1b[A", x + "\x48"},
        {"down", "\x1b[B", x + "\x50"},
        {"right", "\x1b[C", x + "\x4d"},
        {"left", "\x1b[D", x + "\x4b"},
        {"application cursor", "\x1bOA", x + "\x48"},
        {"home", "\x1b[H", x + "\x47"},
        {"end", "\x1b[F", x + "\x4f"},
        {"home tilde", "\x1b[1~", x + "\x47"},
        {"end tilde", "\x1b[4~", x + "\x4f"},
        {"insert", "\x1b[2~", x + "\x52"},
        {"delete", "\x1b[3~", x + "\x53"},
        {"page up", "\x1b[5~", x + "\x49"},
        {"page down", "\x1b[6~", x + "\x51"},
        {"F1", "\x1bOP", x + "\x3b"},
        {"F4", "\x1bOS", x + "\x3e"},
        {"F1 linux console", "\x1b[[A", x + "\x3b"},
        {"F5", "\x1b[15~", x + "\x3f"},
        {"F6", "\x1b[17~", x + "\x40"},
        {"F10", "\x1b[21~", x + "\x44"},
        {"ctrl-right ignores the modifier", "\x1b[1;5C", x + "\x4d"},
        {"lone escape", "\x1b", "\x1b"},
        {"escape then a letter", "\x1bq", "\x1bq"},
        {"keys around a sequence", "a\x1b[Ab", "a" + x + "\x48" "b"},
        {"unknown sequence is dropped", "\x1b[200~z", "z"},
        {"high bytes pass", "\x80\xff", "\x80\xff"},
        {"backspace key sends DEL", "ab\x7f", "ab\b"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Pipe keyboard, screen;
        console_attach_terminal(keyboard.read_end, screen.write_end);
        keyboard.put(r.typed);
        EXPECT_EQ(keys_from_terminal(), r.keys);
        // Detached before the pipes go out of scope, so the console does not hold on to
        // descriptors that are about to be closed.
        console_detach_terminal();
    }
}

TEST_F(Console, UnfinishedSequenceBecomesKeysAfterAMoment) {
    Pipe keyboard, screen;
    console_attach_terminal(keyboard.read_end, screen.write_end);
    keyboard.put("\x1b[");
    console_poll_terminal();  // waits a moment, then takes the lone ESC and "["
    // The "1" comes after the console has given up on the sequence, so it must be a key of its
    // own. Were the sequence still pending, it would be swallowed as the start of a parameter.
    keyboard.put("1");
    std::string got = keys_from_terminal();
    EXPECT_EQ(got, "\x1b[1");
}

TEST_F(Console, EndOfTheKeyboardStopsReadingIt) {
    Pipe keyboard, screen;
    console_attach_terminal(keyboard.read_end, screen.write_end);
    EXPECT_EQ(console_input_fd(), keyboard.read_end);
    keyboard.put("k");
    ::close(keyboard.write_end);
    // Marks the end as closed, so the destructor does not close a number that may belong to
    // another descriptor by then.
    keyboard.write_end = -1;
    EXPECT_EQ(keys_from_terminal(), "k");
    // After the last key the console lets go of the descriptor. An ended pipe makes poll return at
    // once, so anyone still waiting on it would spin.
    EXPECT_EQ(console_input_fd(), -1);
}

// Runs in the child process of an EXPECT_EXIT, as a working break ends the process inside
// console_key_pressed. Status 3 sets a break that did nothing apart from the expected 0.
void type_ctrl_c_with_break_checked() {
    Pipe keyboard, screen;
    console_attach_terminal(keyboard.read_end, screen.write_end);
    console_check_break = true;
    keyboard.put("a\x03");
    console_key_pressed();
    std::_Exit(3);  // not reached when the break ends the program
}

TEST_F(Console, CtrlCEndsTheProgramOnlyWhenBreakIsChecked) {
    Pipe keyboard, screen;
    console_attach_terminal(keyboard.read_end, screen.write_end);
    // With the break unchecked, Ctrl-C is an ordinary key with the value 3.
    keyboard.put("\x03");
    EXPECT_EQ(keys_from_terminal(), "\x03");
    console_detach_terminal();
    EXPECT_EXIT(type_ctrl_c_with_break_checked(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Console, ShiftStateIsNeverClaimedOffTheLinuxConsole) {
    EXPECT_FALSE(console_shift_both_held());
    // A pipe cannot report the state of the shift keys, so the answer must be no with a terminal
    // attached as well as without one.
    Pipe keyboard, screen;
    console_attach_terminal(keyboard.read_end, screen.write_end);
    EXPECT_FALSE(console_shift_both_held());
}

// ------------------------------------------------------------ the mirror

// Enough of a terminal to read the mirror back: cursor positioning, colours,
// clearing, UTF-8 glyphs. Anything else it is sent is counted as unexpected.
struct MiniTerminal {
    char32_t glyph[25][80];
    std::uint8_t attr[25][80];
    // Counted from 0, while the console counts from 1: console position 37,12 is 36,11 here.
    int x = 0, y = 0;
    int fg = 7, bg = 0;
    bool blink = false;
    bool bell = false;
    int unexpected = 0;

    MiniTerminal() { clear(); }
    void clear() {
        for (int r = 0; r < 25; ++r)
            for (int c = 0; c < 80; ++c) glyph[r][c] = U' ', attr[r][c] = 0x07;
    }
    // Builds the PC attribute byte: foreground in bits 0 to 3, background from bit 4, blink in bit
    // 7. Grey on black gives 0x07, the same form as the bytes in the screen array.
    std::uint8_t current() const { return static_cast<std::uint8_t>(fg | bg << 4 | (blink ? 0x80 : 0)); }
    void sgr(int n) {
        // ANSI and PC colour numbers swap red and blue: ANSI 1, red, is PC 4, and ANSI 4, blue, is
        // PC 1. Colours mixed from them move too, so yellow 3 becomes 6 and cyan 6 becomes 3.
        static constexpr int ansi_to_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
        // Bright colours are understood in the 90 to 97 form alone, so 94 gives 8 + 1 = 9. Bold as
        // a way to brighten counts as unexpected.
        if (n == 0) fg = 7, bg = 0, blink = false;
        else if (n == 5) blink = true;
        else if (n >= 30 && n <= 37) fg = ansi_to_pc[n - 30];
        else if (n >= 90 && n <= 97) fg = 8 + ansi_to_pc[n - 90];
        else if (n >= 40 && n <= 47) bg = ansi_to_pc[n - 40];
        else ++unexpected;
    }
    // Starts just behind "ESC [" and returns the index after the final byte, where feed goes on.
    std::size_t csi(const std::string& s, std::size_t i) {
        bool private_mode = i < s.size() && s[i] == '?';
        if (private_mode) ++i;
        // One zero is there from the start, so a sequence without parameters still has a first one
        // to look at. "12;37H" collects 12 and 37 and puts the cursor at y 11, x 36.
        std::vector<int> params{0};
        for (; i < s.size(); ++i) {
            char ch = s[i];
            if (ch >= '0' && ch <= '9') {
                params.back() = params.back() * 10 + (ch - '0');
            } else if (ch == ';') {
                params.push_back(0);
            } else {
                if (private_mode) {
                    // Mode 7, line wrap, is the one private mode accepted, switched on or off.
                    if (!((ch == 'l' || ch == 'h') && params[0] == 7)) ++unexpected;
                } else if (ch == 'H') {
                    // A parameter that is missing or 0 means 1, so a bare "H" goes to the top left
                    // corner.
                    y = (params[0] ? params[0] : 1) - 1;
                    x = (params.size() > 1 && params[1] ? params[1] : 1) - 1;
                } else if (ch == 'm') {
                    for (int p : params) sgr(p);
                } else if (ch == 'J' && params[0] == 2) {
                    clear();
                } else {
                    ++unexpected;
                }
                return i + 1;
            }
        }
        // The text ended before a final byte came, so a sequence cut in half counts as unexpected.
        ++unexpected;
        return i;
    }
    void print(char32_t cp) {
        if (x < 80 && y < 25) glyph[y][x] = cp, attr[y][x] = current();
        // In the last column the cursor stays put, so one glyph too many overwrites that cell
        // instead of spilling into the next row.
        if (x < 79) ++x;  // line wrap is off
    }
    void feed(const std::string& s) {
        for (std::size_t i = 0; i < s.size();) {
            unsigned char b = static_cast<unsigned char>(s[i]);
            // An ESC not followed by "[" falls through to the control-byte branch below and is
            // counted as unexpected.
            if (b == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
                i = csi(s, i + 2);
            } else if (b == 0x07) {
                bell = true, ++i;
            } else if (b == '\r') {
                x = 0, ++i;
            } else if (b == '\n') {
                // A line feed moves down only; the column stays until a carriage return or a
                // cursor position sets it.
                ++y, ++i;
            } else if (b < 0x20 || b == 0x7f) {
                ++unexpected, ++i;
            } else {
                // The first byte of a UTF-8 character tells its length. The stream is taken to be
                // well formed; a stray continuation byte is not detected here.
                int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
                print(decode_utf8(s.substr(i, static_cast<std::size_t>(len))));
                i += static_cast<std::size_t>(len);
            }
        }
    }
    // Expects exactly one character and picks the formula by its length. E2 94 80 gives 0x2000 +
    // 0x500 + 0 = U+2500, a horizontal line.
    static char32_t decode_utf8(std::string_view u) {
        const auto* p = reinterpret_cast<const unsigned char*>(u.data());
        if (u.size() == 1) return p[0];
        if (u.size() == 2) return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
        if (u.size() == 3) return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        return (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    }
};

// Every byte value in every attribute somewhere, box-drawing characters and
// a blinking cell included.
void draw_test_screen() {
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c) {
            // Written straight into the array because console_write_char would act on bell,
            // backspace, line feed and carriage return. Column 21 of row 2 is cell 100 and gets
            // byte 100 with attribute 100 * 7 / 3 = 233; over 2000 cells every byte value comes up
            // at least seven times.
            console_screen.cells[r][c][0] = static_cast<std::uint8_t>(r * 80 + c);
            console_screen.cells[r][c][1] = static_cast<std::uint8_t>((r * 80 + c) * 7 / 3);
        }
    console_goto_xy(37, 12);
}

// The differences between what the terminal shows and the array, as text.
std::string mismatches(const MiniTerminal& t) {
    std::ostringstream out;
    int shown = 0;
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c) {
            std::uint8_t ch = console_screen.cells[r][c][0], a = console_screen.cells[r][c][1];
            // The wanted glyph comes from the same table the program uses, so an error in that
            // table would not show here; Cp437GlyphsAreSingleUnicodeCharacters checks the table
            // itself.
            char32_t want = MiniTerminal::decode_utf8(cp437_to_utf8(ch));
            if ((t.glyph[r][c] != want || t.attr[r][c] != a) && shown++ < 5)
                out << "column " << c + 1 << " row " << r + 1 << ": byte " << int(ch) << " attr " << int(a)
                    << " shown as U+" << std::hex << std::uint32_t(t.glyph[r][c]) << " attr " << int(t.attr[r][c])
                    << std::dec << "\n";
        }
    return out.str();
}

TEST_F(Console, MirrorShowsTheArray) {
    draw_test_screen();
    Pipe screen;
    // -1 means there is no keyboard, just a screen. Attaching draws the whole array at once, so
    // the picture can be taken without a call to console_render.
    console_attach_terminal(-1, screen.write_end);
    MiniTerminal term;
    term.feed(screen.take());
    EXPECT_EQ(mismatches(term), "");
    EXPECT_EQ(term.unexpected, 0);
    EXPECT_EQ(term.x, 36);
    EXPECT_EQ(term.y, 11);

    // Only what changed is drawn again.
    console_render();
    EXPECT_EQ(screen.take(), "");
    console_set_attr(0x9E);
    console_goto_xy(80, 25);
    // Placing a character directly moves no cursor and scrolls nothing, even in the last cell, so
    // the cursor must still be at 80,25 after the update.
    console_put_char_at(80, 25, 0xC5);
    console_put_char_at(1, 1, 0xDA);
    console_render();
    std::string update = screen.take();
    // Two cells and a cursor move fit well under 60 bytes; a redraw of all 2000 cells could not.
    EXPECT_LT(update.size(), 60u) << testing::PrintToString(update);
    term.feed(update);
    EXPECT_EQ(mismatches(term), "");
    EXPECT_EQ(term.x, 79);
    EXPECT_EQ(term.y, 24);

    console_tone(2000, 75);
    console_render();
    term.feed(screen.take());
    EXPECT_TRUE(term.bell);
    EXPECT_EQ(term.unexpected, 0);
}

TEST_F(Console, MirrorOfTheShellReturnIsFull) {
    Pipe screen;
    console_attach_terminal(-1, screen.write_end);
    // Throws away the picture drawn on attaching, so what is searched next comes from
    // console_terminal_cooked alone.
    screen.take();
    console_terminal_cooked();
    EXPECT_NE(screen.take().find("\x1b[?7h"), std::string::npos);  // line wrap back for the shell
    console_terminal_raw();
    MiniTerminal term;
    term.feed(screen.take());
    EXPECT_EQ(mismatches(term), "");
    console_detach_terminal();
    // Detaching resets the colours as well as the line wrap, so the shell does not go on in the
    // last colour drawn.
    EXPECT_NE(screen.take().find("\x1b[0m\x1b[?7h"), std::string::npos);
}

TEST_F(Console, MirrorThatNobodyReadsDoesNotHang) {
    Pipe screen;
    console_attach_terminal(-1, screen.write_end);
    // Fill the pipe, then ask for full redraws: each is given up after a bounded wait.
    ::fcntl(screen.write_end, F_SETFL, O_NONBLOCK);
    std::string junk(4096, 'j');
    while (::write(screen.write_end, junk.data(), junk.size()) > 0) {
    }
    // A pipe takes a write of 4096 bytes whole or not at all, so the big writes can stop with some
    // room left. Single bytes use that up.
    while (::write(screen.write_end, "j", 1) > 0) {
    }
    ::fcntl(screen.write_end, F_SETFL, 0);
    draw_test_screen();
    // The descriptor is blocking again and the pipe is full, so the console must give up waiting
    // by itself for this call to return.
    console_render();
    screen.take();
    console_render();  // the pipe drained: everything is drawn again
    // This terminal starts blank and never saw the abandoned picture. It can match the array only
    // if the second render drew everything, not just what changed since the first.
    MiniTerminal term;
    term.feed(screen.take());
    EXPECT_EQ(mismatches(term), "");
}

TEST_F(Console, TerminalModesAreRawWhileAttachedAndRestoredAfter) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test program's controlling terminal.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before{};
    ::tcgetattr(slave, &before);
    // The terminal must start in line mode, or finding it off later would prove nothing.
    ASSERT_TRUE(before.c_lflag & ICANON);

    // Reads away what the console drew. Left alone, the output would fill the pseudo-terminal's
    // buffer and hold up later writes.
    auto drain = [master] {
        char buf[8192];
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && ::read(master, buf, sizeof buf) > 0) {
        }
    };
    console_attach_terminal(slave, slave);
    drain();
    termios raw{};
    ::tcgetattr(slave, &raw);
    // Without ICANON keys arrive one by one, without ECHO the terminal does not print them itself,
    // and without ISIG Ctrl-C comes in as a byte rather than a signal.
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG));
    // With ICRNL on, Enter would arrive as a line feed; with IXON on, Ctrl-S would stop the output
    // instead of reaching the program.
    EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON));
    // VMIN 1 with VTIME 0 lets a read return as soon as one byte is there, with no timer.
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);

    termios now{};
    console_terminal_cooked();
    ::tcgetattr(slave, &now);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    drain();
    console_terminal_raw();
    drain();
    ::tcgetattr(slave, &now);
    EXPECT_FALSE(now.c_lflag & ICANON);

    // Keys typed on the terminal arrive untranslated: Enter is CR.
    ASSERT_EQ(::write(master, "x\r", 2), 2);
    std::string got;
    // Bytes written to the master may take a moment to reach the other side, so this tries for
    // about 200 ms before giving up.
    for (int tries = 0; tries < 200 && got.size() < 2; ++tries) {
        while (console_key_pressed()) got.push_back(static_cast<char>(console_read_key()));
        ::usleep(1000);
    }
    EXPECT_EQ(got, "x\r");

    console_detach_terminal();
    ::tcgetattr(slave, &now);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    ::close(slave);
    ::close(master);
}

TEST_F(Console, Cp437GlyphsAreSingleUnicodeCharacters) {
    std::vector<char32_t> seen;
    for (int b = 0; b < 256; ++b) {
        std::string_view u = cp437_to_utf8(static_cast<std::uint8_t>(b));
        ASSERT_FALSE(u.empty()) << b;
        unsigned char lead = static_cast<unsigned char>(u[0]);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The size must be what the first byte announces, so each entry is one character and fills
        // one cell of the mirror.
        ASSERT_EQ(u.size(), len) << b;
        seen.push_back(MiniTerminal::decode_utf8(u));
        // No glyph may be a control character, since printing one would move the terminal's cursor
        // or be lost, and the rest of the row would shift.
        ASSERT_TRUE(seen.back() >= 0x20 && seen.back() != 0x7F) << b;
    }
    struct Known {
        int byte;
        char32_t cp;
    };
    // Fixed points across the table. The other checks look only at form and uniqueness, and a
    // table with two entries swapped would pass them.
    for (Known k : {Known{0x00, U' '}, {0x01, U'☺'}, {0x1B, U'←'}, {0x41, U'A'}, {0x7F, U'⌂'}, {0x80, U'Ç'},
                    {0xB3, U'│'}, {0xC4, U'─'}, {0xDA, U'┌'}, {0xBF, U'┐'}, {0xC0, U'└'}, {0xD9, U'┘'},
                    {0xDB, U'█'}, {0xE1, U'ß'}, {0xFE, U'■'}})
        EXPECT_EQ(seen[static_cast<std::size_t>(k.byte)], k.cp) << k.byte;
    // Byte 0 is drawn as a space, like 0x20, so both are left out of the comparison. Any other two
    // bytes must look different, and starting b above a tests each pair once.
    for (int a = 1; a < 256; ++a)
        for (int b = a + 1; b < 256; ++b)
            if (a != 0x20 && b != 0x20) {
                ASSERT_NE(seen[a], seen[b]) << a << " and " << b;
            }
}

// A real terminal emulator, when the machine has one for Python: the same
// glyphs and colours as the array (its version knows no blinking).
TEST_F(Console, MirrorThroughATerminalEmulator) {
    // Needs a Python that can import pyte; on machines without it the test is skipped, not failed.
    if (std::system("/usr/bin/python3 -c 'import pyte' 2>/dev/null") != 0) GTEST_SKIP() << "no pyte";
    draw_test_screen();
    Pipe screen;
    console_attach_terminal(-1, screen.write_end);
    std::string bytes = screen.take();
    std::string dir = test_temp_dir();
    test_write_file(dir + "mirror.bin", bytes);
    // Writes one line per cell, row by row: code point, foreground, background and bold, then a
    // last line with the cursor. A cell without data counts as a space, 32.
    const char* script =
        "import pyte,sys\n"
        "s=pyte.Screen(80,25); st=pyte.ByteStream(s); st.feed(open(sys.argv[1],'rb').read())\n"
        "out=open(sys.argv[2],'w',encoding='utf-8')\n"
        "for y in range(25):\n"
        "  for x in range(80):\n"
        "    c=s.buffer[y][x]; out.write('%d %s %s %d\\n'%(ord(c.data[0]) if c.data else 32,c.fg,c.bg,c.bold))\n"
        "out.write('%d %d\\n'%(s.cursor.x,s.cursor.y))\n";
    test_write_file(dir + "read.py", script);
    std::string cmd = "/usr/bin/python3 " + dir + "read.py " + dir + "mirror.bin " + dir + "cells.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::istringstream cells(test_read_file(dir + "cells.txt"));
    // Indexed by the PC colour number, so blue is 1 and red is 4; "brown" is the emulator's name
    // for ANSI yellow.
    static const char* names[8] = {"black", "blue", "green", "cyan", "red", "magenta", "brown", "white"};
    int wrong = 0;
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c) {
            long cp;
            std::string fg, bg;
            int bold;
            // The fields must be read in the order the script writes them. One field too many or
            // too few would put every later cell out of step.
            cells >> cp >> fg >> bg >> bold;
            std::uint8_t ch = console_screen.cells[r][c][0], a = console_screen.cells[r][c][1];
            // The background is masked to three bits, which leaves the blink bit out of the
            // comparison. Bit 3 of the attribute, the bright half of the foreground colours, has
            // to show up as bold.
            bool same = static_cast<char32_t>(cp) == MiniTerminal::decode_utf8(cp437_to_utf8(ch)) &&
                        fg == names[a & 7] && bg == names[(a >> 4) & 7] && (bold != 0) == ((a & 8) != 0);
            // Reports the first five cells that differ; one report is enough to fail the test, and
            // 2000 would bury the cause.
            if (!same && wrong++ < 5)
                ADD_FAILURE() << "column " << c + 1 << " row " << r + 1 << ": " << cp << " " << fg << " " << bg;
        }
    int x, y;
    cells >> x >> y;
    // The emulator counts from 0, so console position 37,12 reads back as 36 and 11.
    EXPECT_EQ(x, 36);
    EXPECT_EQ(y, 11);
}

}  // namespace
