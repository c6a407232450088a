// The local ANSI interpreter against the screen array: bytes in, cells and
// cursor out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door/door_state.h"
#include "door/local_ansi.h"
#include "door/local_windows.h"
#include "door/output.h"
#include "terminal/console.h"
#include "test_support.h"

// Kept as a literal of its own so that it can be joined to whatever follows. A hex escape takes in
// every hex digit after it, so a digit or a letter from a to f written straight after \x1b in the
// same literal would change the character.
#define ESC "\x1b"

namespace {

// Goes straight to the interpreter without door_write, so pipe and caret codes are not translated
// here. The length comes from the string object, which lets embedded NUL bytes through.
void feed(const std::string& bytes) {
    for (char c : bytes) ansi_feed(static_cast<std::uint8_t>(c));
}

// Every cell '#' in attribute 1Eh, so clearing shows.
void fill_screen() {
    // Writes the cells directly, glyph in [0] and attribute in [1], so neither the cursor nor the
    // window moves.
    for (auto& row : console_screen.cells)
        for (auto& cell : row) cell[0] = '#', cell[1] = 0x1E;
}

std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Rows count from 1. Only the given prefix is compared, so a trailing space in an expectation
// matters: "ab " also proves that nothing was printed after the b.
struct RowCheck {
    int row;
    std::string starts_with;  // the row's first characters
};

// The last two members have defaults, but a case that narrows the window must spell out filled as
// well, because the initialisers are positional. A window_bottom of 24 leaves row 25 outside the
// window, as a status row.
struct ScreenCase {
    const char* name;
    std::string bytes;            // fed to ansi_feed
    std::vector<RowCheck> rows;   // rows afterwards
    int x, y;                     // absolute cursor afterwards
    bool filled = false;          // the screen starts full of '#'
    int window_bottom = 25;       // console window rows 1..window_bottom
};

// The screen, the interpreter and the door session are globals, so each test starts from
// test_reset. The table tests run many cases inside one test and have to reset again for each.
class LocalAnsi : public ::testing::Test {
protected:
    void SetUp() override { test_reset(); }
};

TEST_F(LocalAnsi, ScreenTable) {
    const std::string hashes(80, '#');
    // Two results need working out. For ESC[100C the refused number is printed as six characters,
    // taking the cursor to column 7, and the command then runs without a number and moves one
    // further, to 8. The length limit counts what precedes the final letter: ESC, [, 47 semicolons
    // and a 1 make 50 and still form a sequence, while 49 semicolons make 51, and all 52
    // characters are printed, leaving the cursor at 53.
    const std::vector<ScreenCase> cases = {
        {"plain text", "Hello", {{1, "Hello   "}}, 6, 1},
        {"cr lf", "ab\r\ncd", {{1, "ab "}, {2, "cd "}}, 3, 2},
        {"lf keeps the column", "ab\ncd", {{1, "ab  "}, {2, "  cd"}}, 5, 2},
        {"position", ESC "[5;10H*", {{5, spaces(9) + "*"}}, 11, 5},
        {"position f", ESC "[5;10f", {}, 10, 5},
        {"position, empty row", ESC "[;10H", {}, 10, 1},
        {"position, no parameters", "abc" ESC "[H", {}, 1, 1},
        {"position, zero row and column", "abc" ESC "[0;0H", {}, 1, 1},
        {"position, row only", ESC "[7H", {}, 1, 7},
        {"position below the screen", "ab" ESC "[26;1H", {}, 3, 1},
        {"position right of the screen", "ab" ESC "[2;81H", {}, 3, 1},
        {"position outside the window", "ab" ESC "[25;1H", {}, 3, 1, false, 24},
        {"up zero stays", ESC "[5;5H" ESC "[0A", {}, 5, 5},
        {"up", ESC "[5;5H" ESC "[A", {}, 5, 4},
        {"up clamps at row 1", ESC "[5;5H" ESC "[9A", {}, 5, 1},
        {"down", ESC "[5;5H" ESC "[3B", {}, 5, 8},
        {"down clamps at row 25", ESC "[5;5H" ESC "[99B", {}, 5, 25},
        {"down past the window does nothing", ESC "[5;5H" ESC "[99B", {}, 5, 5, false, 24},
        {"right", ESC "[2C", {}, 3, 1},
        {"right clamps at column 80", ESC "[99C", {}, 80, 1},
        {"left clamps at column 1", ESC "[1;40H" ESC "[99D", {}, 1, 1},
        {"save and restore", ESC "[3;4H" ESC "[s" ESC "[10;20H" ESC "[u", {}, 4, 3},
        {"restore only once", ESC "[3;4H" ESC "[s" ESC "[u" ESC "[10;20H" ESC "[u", {}, 20, 10},
        {"restore without save", ESC "[10;20H" ESC "[u", {}, 20, 10},
        {"unknown final letter is text", ESC "[E", {{1, ESC "[E "}}, 4, 1},
        {"ESC and not a bracket", ESC "x", {{1, ESC "x "}}, 3, 1},
        {"two ESC start nothing", ESC ESC "[2C", {{1, ESC ESC "[2C"}}, 6, 1},
        {"second bracket", ESC "[[5C", {{1, ESC "[[5C"}}, 6, 1},
        {"parameter then unknown letter", ESC "[12;3q", {{1, ESC "[12;3q "}}, 8, 1},
        {"three digits: text, then the command without it", ESC "[100C", {{1, ESC "[100C "}}, 8, 1},
        {"three digits in the column", ESC "[5;100H", {{1, ESC "[100H"}}, 1, 5},
        {"sequence over 50 characters is text", ESC "[" + std::string(49, ';') + "C",
         {{1, ESC "[" + std::string(49, ';') + "C"}}, 53, 1},
        {"50 characters are still a sequence", ESC "[" + std::string(47, ';') + "1C", {{1, "  "}}, 1, 1},
        {"clear screen", ESC "[2J", {{1, spaces(80)}, {25, spaces(80)}}, 1, 1, true},
        {"clear screen keeps the status row", "x" ESC "[2J", {{24, spaces(80)}, {25, hashes}}, 1, 1, true, 24},
        {"erase down", ESC "[5;3H" ESC "[0J", {{4, hashes}, {5, spaces(80)}, {25, spaces(80)}}, 3, 5, true},
        {"erase down through the status row", ESC "[5;3H" ESC "[0J", {{4, hashes}, {25, spaces(80)}}, 3, 5, true,
         24},
        {"erase up", ESC "[5;3H" ESC "[1J", {{5, spaces(80)}, {6, hashes}}, 3, 5, true},
        {"erase without a parameter does nothing", ESC "[J", {{1, hashes}}, 1, 1, true},
        {"erase 3 does nothing", ESC "[3J", {{1, hashes}}, 1, 1, true},
        {"erase line", ESC "[2;5H" ESC "[K", {{2, "####" + spaces(76)}, {3, hashes}}, 5, 2, true},
        {"erase line ignores parameters", ESC "[2;5H" ESC "[2K", {{2, "####" + spaces(76)}}, 5, 2, true},
        {"tab from column 1", "\t*", {{1, spaces(7) + "*"}}, 9, 1},
        {"tab from column 8", ESC "[1;8H\t", {}, 16, 1},
        {"tab from column 71", ESC "[1;71H\t", {}, 72, 1},
        {"tab from column 72 starts a line", ESC "[1;72H\t", {}, 1, 2},
        {"tab from column 75 starts a line", ESC "[1;75H\t", {}, 1, 2},
        {"tab from column 80 starts a line", ESC "[1;80H\t", {}, 1, 2},
        {"backspace erases", "abc\b", {{1, "ab  "}}, 3, 1},
        {"backspace at column 1 erases the row above", ESC "[4;80HZ" ESC "[5;1H\b", {{4, spaces(80)}}, 80, 4},
        {"backspace at home does nothing", "\b", {{1, "  "}}, 1, 1},
        {"vertical tab goes home", ESC "[9;9H\x0b", {}, 1, 1},
        {"form feed clears", "\x0c", {{1, spaces(80)}}, 1, 1, true},
        {"bell shows nothing", "a\ab", {{1, "ab "}}, 3, 1},
        {"NUL is a glyph", std::string("a\0b", 3), {{1, std::string("a\0b ", 4)}}, 4, 1},
        {"high bytes are glyphs", "\xC4\xDA\xFF", {{1, "\xC4\xDA\xFF "}}, 4, 1},
        {"wrap at column 80", std::string(81, 'w'), {{1, std::string(80, 'w')}, {2, "w "}}, 2, 2},
        {"scroll at the bottom", ESC "[25;1Hlast\r\nnew", {{24, "last"}, {25, "new "}}, 4, 25},
        {"scroll inside the window", ESC "[24;1Hlast\r\n", {{23, "last"}, {24, spaces(80)}, {25, hashes}}, 1, 24,
         true, 24},
    };
    for (const ScreenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp ran once for the whole table; without this, cells, colours and the window would
        // leak from one case into the next.
        test_reset();
        if (c.filled) fill_screen();
        // Has to come before the bytes are fed, since positions, scrolling and clearing are judged
        // against the window in force at that moment.
        if (c.window_bottom != 25) console_window(1, 1, 80, c.window_bottom);
        feed(c.bytes);
        for (const RowCheck& r : c.rows) EXPECT_EQ(test_screen_row(r.row).substr(0, r.starts_with.size()), r.starts_with) << "row " << r.row;
        EXPECT_EQ(console_screen.cursor_x, c.x);
        EXPECT_EQ(console_screen.cursor_y, c.y);
        // Each case must end with its sequence either carried out or printed as text. Input that
        // stops in the middle of a sequence does not fit this table; SequenceSplitAcrossWrites
        // covers that.
        EXPECT_TRUE(ansi_state.ansi_buffer.empty());
    }
}

// The attribute holds the foreground in its low four bits, the background in bits 4 to 6 and blink
// in bit 7.
struct ColourCase {
    const char* name;
    std::string bytes;     // through door_write (pipe and caret codes work)
    std::uint8_t attr;     // attribute of the last character written
};

TEST_F(LocalAnsi, ColourTable) {
    // ANSI and the screen attribute number colours differently, with red and blue trading places.
    // ESC[32;44m is green 2 on ANSI blue 4, which is stored as background 1, giving 12h. ESC[1;31m
    // is red, stored as 4, plus 8 for bold, giving 0Ch. Reverse turns 47h into 74h.
    const std::vector<ColourCase> cases = {
        {"default", "X", 0x07},
        {"bold red", ESC "[1;31mX", 0x0C},
        {"reset with an empty SGR", ESC "[1;31mA" ESC "[mX", 0x07},
        {"reset with SGR 0", ESC "[1;31mA" ESC "[0mX", 0x07},
        {"foreground and background", ESC "[32;44mX", 0x12},
        {"ANSI colour order", ESC "[33;46mX", 0x36},
        {"blink sets bit 7", ESC "[5;36mX", 0x83},
        {"reverse swaps", ESC "[37;41m" ESC "[7mX", 0x74},
        {"38 and 39 change nothing", ESC "[38mX", 0x07},
        {"bold stays in force for the next colour", ESC "[1mA" ESC "[34mX", 0x09},
        {"pipe foreground", "|14X", 0x0E},
        {"pipe background", "|17X", 0x17},
        {"pipe background above 23", "|31X", 0x77},
        {"caret 8 blinks light green", "^8X", 0x8A},
        {"caret 6 white on blue", "^6X", 0x1F},
        {"a pipe code after bold is not made bold", ESC "[1mA|02X", 0x02},
        {"a three-digit SGR is text", ESC "[100mX", 0x07},
    };
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.name);
        test_reset();
        door_write(Text(c.bytes));
        int x = console_screen.cursor_x - 1, y = console_screen.cursor_y;
        // The cursor stands one past the last character. Column 1 means that the character filled
        // column 80 and the cursor wrapped, so it is found on the row above.
        if (x < 1) x = 80, --y;
        EXPECT_EQ(test_screen_attr(x, y), c.attr);
    }
}

TEST_F(LocalAnsi, LineFeedScrollsInBlackButTextKeepsItsBackground) {
    // The line feed on row 25 scrolls A up to row 24. The fresh row is filled with 07h, yet B
    // still gets 17h, because the scroll leaves the session's background at 1.
    door_write(Text("|17" ESC "[25;1HA\r\nB"));
    EXPECT_EQ(test_screen_char(1, 24), 'A');
    EXPECT_EQ(test_screen_attr(1, 24), 0x17);
    EXPECT_EQ(test_screen_char(1, 25), 'B');
    EXPECT_EQ(test_screen_attr(1, 25), 0x17);
    EXPECT_EQ(test_screen_attr(2, 25), 0x07);  // the rest of the new line is black
    EXPECT_EQ(door_session.current_bg, 1);
}

TEST_F(LocalAnsi, ClearUsesBlackBackgroundAndTheCurrentForeground) {
    door_write(Text("|14|17x" ESC "[2J"));
    EXPECT_EQ(test_screen_attr(40, 12), 0x0E);
    // The clear also homed the cursor, so y lands at 1,1. Its 1Eh shows that background 1 was only
    // set aside for the clear, not lost.
    door_write(Text("y"));
    EXPECT_EQ(test_screen_attr(1, 1), 0x1E);
}

// Explains the ScreenTable case in which erase down wipes row 25 despite a 24-row window: the
// window itself is widened and stays that way afterwards.
TEST_F(LocalAnsi, EraseDownLeavesTheWholeScreenAsWindow) {
    console_window(1, 1, 80, 24);
    feed(ESC "[3;1H" ESC "[0J");
    EXPECT_EQ(console_screen.win_bottom, 25);
    EXPECT_EQ(console_screen.win_top, 1);
}

TEST_F(LocalAnsi, SgrFlagsFoldIntoTheStoredColours) {
    feed(ESC "[1;5;33mX");
    // ANSI yellow 3 is stored as 6, bold adds 8 and blink adds 16. On the screen the blink moves
    // to bit 7, so the cell holds 80h + 0Eh = 8Eh.
    EXPECT_EQ(door_session.current_fg, 6 | 8 | 16);
    EXPECT_EQ(test_screen_attr(1, 1), 0x8E);
    EXPECT_FALSE(ansi_state.ansi_attr_pending);
    feed(ESC "[m");
    // No character has been printed since the reset, so the stored colour must change when the
    // sequence ends, not at the next glyph.
    EXPECT_EQ(door_session.current_fg, 7);
    EXPECT_FALSE(ansi_state.ansi_bold || ansi_state.ansi_blink || ansi_state.ansi_reverse);
}

// The cuts fall inside both numbers, so the unfinished sequence has to survive between door_write
// calls. Joined up it is ESC[10;20H: row 10, column 20.
TEST_F(LocalAnsi, SequenceSplitAcrossWrites) {
    door_write(Text(ESC "[1"));
    door_write(Text("0;2"));
    door_write(Text("0H*"));
    EXPECT_EQ(test_screen_char(20, 10), '*');
}

TEST_F(LocalAnsi, CursorMovesStayInsideAPopUpWindow) {
    console_window(10, 5, 30, 10);
    // Positions are relative to the window: column 4 is 10 + 4 - 1 = 13 and row 3 is 5 + 3 - 1 = 7
    // on the screen.
    feed(ESC "[3;4H*");
    EXPECT_EQ(test_screen_char(13, 7), '*');
    feed(ESC "[20;1H");  // row 20 of the window does not exist
    // The refused move leaves the cursor just after the star. console_where_x and console_where_y
    // count from the window's corner, whereas cursor_x and cursor_y below are absolute.
    EXPECT_EQ(console_where_x(), 5);
    EXPECT_EQ(console_where_y(), 3);
    feed(ESC "[2J");
    EXPECT_EQ(test_screen_char(13, 7), ' ');
    EXPECT_EQ(console_screen.cursor_x, 10);
    EXPECT_EQ(console_screen.cursor_y, 5);
}

TEST_F(LocalAnsi, BackspaceAtTheStartOfAWindowRowErasesItsLastColumn) {
    console_window(10, 5, 30, 10);
    feed("abc" ESC "[2;1H\b");
    // The window is 30 - 10 + 1 = 21 columns wide, so stepping back from row 2 ends in column 21
    // of row 1, which is screen column 30.
    EXPECT_EQ(console_where_x(), 21);
    EXPECT_EQ(console_where_y(), 1);
    feed("Z");
    EXPECT_EQ(test_screen_char(30, 5), 'Z');
    EXPECT_EQ(test_screen_char(10, 6), ' ');
}

TEST_F(LocalAnsi, ClearScreenSparesTheStatusLineButEraseDownDoesNot) {
    door_status_line("status");
    door_write(Text("text" ESC "[2J"));
    EXPECT_NE(test_screen_row(25).find("status"), std::string::npos);
    EXPECT_EQ(test_screen_row(1), std::string(80, ' '));
    door_write(Text(ESC "[24;1H" ESC "[0J"));
    EXPECT_EQ(test_screen_row(25), std::string(80, ' '));
}

TEST_F(LocalAnsi, FullTextThenMoreLandsInPlace) {
    door_write(Text(std::string(300, 'x')));  // cut at 255 characters
    door_write(Text("ok"));
    // 255 characters fill three rows of 80 and 15 columns of the fourth, so ok takes columns 16
    // and 17.
    EXPECT_EQ(test_screen_row(4).substr(0, 18), std::string(15, 'x') + "ok ");
    EXPECT_EQ(console_screen.cursor_x, 18);
    EXPECT_EQ(console_screen.cursor_y, 4);
}

// Hostile bytes: whatever comes before, text afterwards lands where it should.
TEST_F(LocalAnsi, HostileInputLeavesTheInterpreterUsable) {
    // Several entries stop in the middle of a sequence, so the next write begins with the
    // interpreter still collecting. The entry with NUL bytes gives its length because a plain
    // literal would end at the first one.
    const std::vector<std::string> garbage = {
        ESC "[" + std::string(200, '9'),
        ESC "[" + std::string(200, ';'),
        ESC "[123456789;987654321H",
        ESC,
        ESC "[",
        ESC "[5;",
        std::string("\0\0" ESC "[\0", 5),
        "\x80\x9b\xff\xfe" ESC "[\x9b",
        ESC "[99;99;99;99;99;99;99;99;99;99;99;99;99;99;99;99;99;99;99;99m",
        std::string(300, '\x08'),
        std::string(300, '\t'),
    };
    for (const std::string& g : garbage) {
        // PrintToString escapes control bytes, which keeps a failure message readable.
        SCOPED_TRACE(testing::PrintToString(g));
        test_reset();
        door_write(Text(g));
        // A leftover ESC or half sequence may spoil the leading ESC[m and turn it into text. The
        // form feed then wipes whatever was printed, and only after that does the positioning have
        // to work. Column 7 gives the six spaces expected before ok.
        door_write(Text(ESC "[m" "\x0c" ESC "[3;7Hok"));
        EXPECT_EQ(test_screen_row(3).substr(0, 9), "      ok ");
        EXPECT_EQ(test_screen_attr(7, 3), 0x07);
        EXPECT_LE(ansi_state.ansi_buffer.size(), 51u);
    }
}

}  // namespace
