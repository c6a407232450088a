// The screen renderer, and the node's control socket as the door serves it:
// who may connect, what a watcher is sent, where its keys go, and what a
// killed door, a second door and a watcher that stops reading leave behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>

#include "terminal/console.h"
#include "control/control.h"
#include "tool/control_client.h"
#include "os/files.h"
#include "terminal/screen_render.h"
#include "test_support.h"
#include "text/cp437.h"

namespace {

// ---------------------------------------------------------------- a terminal

// Just enough of a terminal to replay what the renderer writes: cursor
// position, SGR, erase display, line wrap off, UTF-8 glyphs. Anything else
// counts as unexpected.
struct ReplayTerminal {
    // The first index is the row and the second the column, both from 0; the last picks the glyph
    // byte (0) or the attribute byte (1), the layout ScreenImage uses, so show() can copy it
    // whole.
    std::uint8_t cells[screen_rows][screen_columns][2];
    // Counted from 1 as in the escape sequences, so a glyph at x, y lands in cells[y - 1][x - 1].
    int x = 1, y = 1;
    // A PC text attribute: the low four bits are the foreground, the next three the background and
    // the top bit is blink.
    std::uint8_t attr = 0x07;
    // Tests want this to stay 0. Bad input is counted instead of thrown, so a replay can go on and
    // the cells can still be compared.
    int unexpected = 0;

    ReplayTerminal() { fill(0xEE); }  // junk the renderer must clear
    void fill(std::uint8_t junk) {
        for (auto& row : cells)
            for (auto& cell : row) cell[0] = junk, cell[1] = junk;
    }
    // Starts the replay from a screen already drawn, for output that holds only changes. attr
    // stays 0x07, so output that leaned on an attribute left over from earlier drawing would show
    // up as mismatches.
    void show(const ScreenImage& image) {
        std::memcpy(cells, image.cells, sizeof cells);
        x = image.cursor_x, y = image.cursor_y;
    }

    // The inverse of cp437_to_utf8, built on first use and then shared by the replays: from a
    // glyph's UTF-8 bytes back to its code page byte.
    static std::map<std::string, std::uint8_t>& glyph_bytes() {
        static std::map<std::string, std::uint8_t> map = [] {
            std::map<std::string, std::uint8_t> m;
            // Counting down lets the lowest byte win where two share one glyph, since the last
            // write stays. If 00h and 20h both come out as a space, it reads back as 00h, which
            // glyph() folds into 20h before comparing.
            for (int b = 255; b >= 0; --b)
                m[std::string(cp437_to_utf8(static_cast<std::uint8_t>(b)))] = static_cast<std::uint8_t>(b);
            return m;
        }();
        return map;
    }

    // Applies the semicolon-separated numbers from left to right on top of the current attribute,
    // so "0;93;44" goes 0x07, 0x0E, 0x1E.
    void sgr(const std::string& params) {
        // ANSI numbers colours with red in the lowest bit and blue in the third, the PC the other
        // way round, so the table swaps those bits: ANSI 1 (red) becomes 4 and ANSI 4 (blue)
        // becomes 1.
        static constexpr std::uint8_t ansi_to_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
        std::size_t at = 0;
        // The test is <= so that empty parameters still make one pass: atoi of an empty string is
        // 0, which makes a bare "m" a reset.
        while (at <= params.size()) {
            std::size_t end = params.find(';', at);
            if (end == std::string::npos) end = params.size();
            int n = std::atoi(params.substr(at, end - at).c_str());
            if (n == 0) attr = 0x07;
            else if (n >= 30 && n <= 37) attr = static_cast<std::uint8_t>((attr & 0xF0) | ansi_to_pc[n - 30]);
            else if (n >= 90 && n <= 97) attr = static_cast<std::uint8_t>((attr & 0xF0) | (8 + ansi_to_pc[n - 90]));
            else if (n >= 40 && n <= 47) attr = static_cast<std::uint8_t>((attr & 0x8F) | (ansi_to_pc[n - 40] << 4));
            else if (n == 5) attr |= 0x80;
            else ++unexpected;
            at = end + 1;
        }
    }

    // Walks the bytes once, taking an escape sequence or one UTF-8 glyph per step. State carries
    // over between calls, but a sequence split across two calls is not joined.
    void feed(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size();) {
            if (bytes[i] == '\x1b') {
                // A sequence runs up to the first of these letters. With none left, or without the
                // '[', its length is unknown, so the replay stops there and what follows stays
                // undrawn.
                std::size_t end = bytes.find_first_of("HJlhm", i);
                if (end == std::string::npos || bytes[i + 1] != '[') {
                    ++unexpected;
                    return;
                }
                std::string params = bytes.substr(i + 2, end - i - 2);
                char final = bytes[end];
                if (final == 'H') {
                    // Both numbers have to be written out. With no parameters both come out as 0,
                    // which is off the screen, and a glyph drawn there counts as unexpected.
                    std::size_t semi = params.find(';');
                    y = std::atoi(params.substr(0, semi).c_str());
                    x = std::atoi(params.substr(semi + 1).c_str());
                } else if (final == 'J' && params == "2") {
                    // Erasing paints with the attribute in force at that moment, so a reset has to
                    // come before the erase to get plain 0x07 blanks. The cursor stays where it
                    // is.
                    for (auto& row : cells)
                        for (auto& cell : row) cell[0] = ' ', cell[1] = attr;
                } else if (final == 'm') {
                    sgr(params);
                } else if (!(final == 'l' && params == "?7")) {
                    // The only mode change accepted is "?7l", wrap off. Turning wrap on again, or
                    // erasing with a parameter other than 2, is counted here.
                    ++unexpected;
                }
                i = end + 1;
                continue;
            }
            unsigned char lead = static_cast<unsigned char>(bytes[i]);
            // The lead byte gives the glyph's length. If the text ends in the middle of a glyph,
            // substr returns the shorter piece, which is not in the map and so counts as
            // unexpected.
            std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            auto found = glyph_bytes().find(bytes.substr(i, len));
            // The position is tested before the cells are touched, because a cursor move can carry
            // numbers outside the array.
            if (found == glyph_bytes().end() || x < 1 || x > screen_columns || y < 1 || y > screen_rows) {
                ++unexpected;
            } else {
                cells[y - 1][x - 1][0] = found->second;
                cells[y - 1][x - 1][1] = attr;
                // After a glyph in the last column the cursor stays there, so the next glyph would
                // overwrite it. The renderer has to move explicitly to reach the next row.
                if (x < screen_columns) ++x;  // line wrap is off
            }
            i += len;
        }
    }

    // 00h draws as a blank, so a blank shown for it is right.
    static std::uint8_t glyph(std::uint8_t c) { return c == 0x00 ? 0x20 : c; }
    // Counts cells, not bytes: a cell wrong in both glyph and attribute adds one.
    int mismatches(const ScreenImage& image) const {
        int wrong = 0;
        for (int r = 0; r < screen_rows; ++r)
            for (int c = 0; c < screen_columns; ++c)
                if (glyph(cells[r][c][0]) != glyph(image.cells[r][c][0]) || cells[r][c][1] != image.cells[r][c][1])
                    ++wrong;
        return wrong;
    }
};

// A screen with every glyph and every attribute somewhere on it.
ScreenImage busy_image(unsigned seed) {
    ScreenImage image{};
    unsigned v = seed;
    for (int r = 0; r < screen_rows; ++r)
        for (int c = 0; c < screen_columns; ++c) {
            // A linear congruential step on unsigned numbers, whose overflow wraps by definition,
            // so a seed gives the same screen on each run.
            v = v * 1103515245u + 12345u;
            // The cast keeps the low eight bits, so the glyphs run through 0 to 255 again and
            // again: row 3, column 16 is cell 256 and holds 00h. They do not depend on the seed;
            // only the attributes do.
            image.cells[r][c][0] = static_cast<std::uint8_t>(r * screen_columns + c);
            // Taken from the higher bits because the low bits of such a generator repeat after
            // very few steps.
            image.cells[r][c][1] = static_cast<std::uint8_t>(v >> 16);
        }
    // Well inside the screen and away from where drawing ends, so the cursor is right only if the
    // output moves it there. FullRedrawShowsEveryCellAndTheCursor expects these numbers literally.
    image.cursor_x = 36, image.cursor_y = 11;
    return image;
}

ScreenImage blank_image() {
    ScreenImage image{};
    for (auto& row : image.cells)
        for (auto& cell : row) cell[0] = ' ', cell[1] = 0x07;
    image.cursor_x = image.cursor_y = 1;
    return image;
}

TEST(ScreenRender, FullRedrawShowsEveryCellAndTheCursor) {
    for (unsigned seed : {1u, 7u, 99u}) {
        ScreenImage image = busy_image(seed);
        std::string out;
        // With no earlier screen the renderer may assume nothing. The replay starts full of junk,
        // so a cell that was left out shows up as a mismatch.
        screen_render(nullptr, image, out);
        ReplayTerminal term;
        term.feed(out);
        EXPECT_EQ(term.unexpected, 0);
        EXPECT_EQ(term.mismatches(image), 0) << seed;
        EXPECT_EQ(term.x, 36);
        EXPECT_EQ(term.y, 11);
        // rfind with position 0 can match only at the start, which makes this a "begins with"
        // test.
        EXPECT_EQ(out.rfind("\x1b[?7l\x1b[0m\x1b[2J", 0), 0u);  // wrap off before anything is drawn
    }
}

TEST(ScreenRender, ChangesDrawOnlyWhatDiffers) {
    struct Case {
        const char* name;
        void (*change)(ScreenImage&);
        // An upper limit that catches redrawing too much; the replay below catches drawing too
        // little. A lone cursor move to row 25, column 80 is "\x1b[25;80H", exactly 8 bytes.
        std::size_t at_most;  // bytes
    };
    // The new values must differ from what busy_image puts there, or a case would test nothing.
    // Cell [4][9] is number 329, so it holds 73 ('I') before it becomes 'Z'.
    const Case cases[] = {
        {"nothing", [](ScreenImage&) {}, 0},
        {"the cursor only", [](ScreenImage& s) { s.cursor_x = 80, s.cursor_y = 25; }, 8},
        {"one cell", [](ScreenImage& s) { s.cells[4][9][0] = 'Z'; }, 40},
        {"one attribute", [](ScreenImage& s) { s.cells[4][9][1] ^= 0x80; }, 40},
        {"the last column then the next row",
         [](ScreenImage& s) {
             // Neighbours in the order of drawing but not on the screen: with wrap off, writing
             // the first does not bring the cursor to the second.
             s.cells[2][79][0] = 0xC4;
             s.cells[3][0][0] = 0xB3;
         },
         80},
        {"the bottom right corner", [](ScreenImage& s) { s.cells[24][79][0] = 0xD9; }, 40},
        {"a whole row",
         [](ScreenImage& s) {
             // Eighty one-byte glyphs leave 60 bytes for moves and attributes, so repeating the
             // attribute for each cell would go over the limit.
             for (auto& cell : s.cells[12]) cell[0] = '#', cell[1] = 0x1E;
         },
         140},
        {"a cursor off the screen", [](ScreenImage& s) { s.cursor_x = 0, s.cursor_y = 200; }, 8},
    };
    for (const Case& k : cases) {
        ScreenImage before = busy_image(3);
        ScreenImage after = before;
        k.change(after);
        std::string out;
        screen_render(&before, after, out);
        EXPECT_LE(out.size(), k.at_most) << k.name << ": " << testing::PrintToString(out);
        ReplayTerminal term;
        // The replay starts from the old screen, so a cell that changed but was not sent keeps its
        // old content and is counted.
        term.show(before);
        term.feed(out);
        EXPECT_EQ(term.unexpected, 0) << k.name;
        EXPECT_EQ(term.mismatches(after), 0) << k.name;
        // A coordinate off the screen is expected to become 1, and the two are judged separately:
        // x 0 and y 200 give 1 and 1.
        int want_x = after.cursor_x >= 1 && after.cursor_x <= 80 ? after.cursor_x : 1;
        int want_y = after.cursor_y >= 1 && after.cursor_y <= 25 ? after.cursor_y : 1;
        if (!out.empty() || k.at_most == 0) {
            EXPECT_EQ(term.x, want_x) << k.name;
            EXPECT_EQ(term.y, want_y) << k.name;
        }
    }
}

TEST(ScreenRender, AnyScreenToAnyOther) {
    ScreenImage a = busy_image(5), b = busy_image(6), blank = blank_image();
    // Screens a and b have the same glyphs and differ in attributes alone; the two steps through
    // the blank screen change glyphs as well.
    for (auto [from, to] : {std::pair{&a, &b}, {&b, &blank}, {&blank, &a}}) {
        std::string out;
        screen_render(from, *to, out);
        ReplayTerminal term;
        term.show(*from);
        term.feed(out);
        EXPECT_EQ(term.unexpected, 0);
        EXPECT_EQ(term.mismatches(*to), 0);
    }
}

// The exact text matters here, not just its effect. The leading 0 clears what was set before, so
// blink does not leak into the next attribute. 0x9C splits into foreground 12 (bright red, 91),
// background 1 (blue, 44) and the blink bit (5).
TEST(ScreenRender, AttributesAsSgr) {
    struct Case {
        std::uint8_t attr;
        const char* sgr;
    };
    for (Case k : {Case{0x07, "\x1b[0;37;40m"}, {0x00, "\x1b[0;30;40m"}, {0x70, "\x1b[0;30;47m"},
                   {0x1E, "\x1b[0;93;44m"}, {0x4F, "\x1b[0;97;41m"}, {0x9C, "\x1b[0;91;44;5m"},
                   {0x08, "\x1b[0;90;40m"}, {0x63, "\x1b[0;36;43m"}}) {
        std::string out;
        screen_render_attr(k.attr, out);
        EXPECT_EQ(out, k.sgr) << int(k.attr);
    }
}

// ---------------------------------------------------------------- the socket

bool exists(const std::string& path) {
    // lstat looks at the name itself, so a symlink counts as existing even when its target is
    // gone.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Only the permission bits, without the file type. A missing path gives 0, because the structure
// starts zeroed and lstat leaves it so.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A bound Unix socket at path (listening or not); the descriptor.
int bind_socket(const std::string& path, bool listening) {
    // Closing the descriptor does not remove the name from the file system. The tests use that to
    // leave behind the socket of a door that died.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = test_unix_address(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    if (listening) ::listen(fd, 4);
    return fd;
}

// What a watcher has been sent so far.
struct Seen {
    // The counters add up over the whole connection, while hello, screen and refusal hold just the
    // latest message of their kind. Use one Seen per watcher, or the counts mix.
    int hellos = 0, screens = 0, ends = 0, refusals = 0, garbled = 0;
    bool closed = false;
    ControlHello hello;
    ScreenImage screen{};
    std::string refusal;
};

// Door and watchers live in one process and one thread here, so nothing moves unless a test calls
// control_service() for the door and take() for the watcher in turn.
class ControlSocket : public ::testing::Test {
protected:
    void SetUp() override {
        test_reset();
        dir = test_temp_dir();
    }
    void TearDown() override {
        // Also runs over clients that a test has disconnected already, and control_stop() may
        // follow an earlier stop, so both have to put up with being called twice.
        for (ControlClient& c : clients) control_disconnect(c);
        control_stop();
    }
    // The socket is made at the flush point after control_start.
    void start(const char* node = "5") {
        control_start(Text(dir), Text(node), Text("Sysop Sam"), Text("Player3"));
        control_flush();
    }
    // dir ends in a slash, which is why the name is appended directly.
    std::string run_dir() const { return dir + ".dodode/"; }
    // The socket of a door of node: this process's own unless pid says.
    std::string socket_path(const char* node = "5", long pid = ::getpid()) const {
        return run_dir() + control_socket_name(node, pid);
    }

    // Connects a watcher and serves until it has its hello and screen.
    ControlClient& attach(Seen& seen) {
        clients.emplace_back();
        std::string detail;
        EXPECT_EQ(control_connect(dir, "5", 0, clients.back(), detail), ControlConnect::ok) << detail;
        serve_until(clients.back(), seen, [&] { return seen.screens > 0; });
        return clients.back();
    }

    // Runs the door's side and takes in what c was sent, until done() or a few seconds.
    template <typename Done>
    bool serve_until(ControlClient& c, Seen& seen, Done done) {
        // At most 400 rounds of 10 ms, about four seconds. done() is asked after the messages are
        // taken in, so it judges the newest state, and it may do work of its own, such as draining
        // a second watcher or reading keys.
        for (int i = 0; i < 400; ++i) {
            control_service();
            take(c, seen);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Drains what has arrived until nothing is left or the connection is closed. A garbled message
    // is counted and reading goes on.
    static void take(ControlClient& c, Seen& seen) {
        std::string text;
        for (;;) {
            switch (control_next_message(c, seen.hello, seen.screen, text)) {
            case ControlEvent::none: return;
            case ControlEvent::hello: ++seen.hellos; break;
            case ControlEvent::screen: ++seen.screens; break;
            case ControlEvent::end: ++seen.ends; break;
            case ControlEvent::refused: ++seen.refusals, seen.refusal = text; break;
            case ControlEvent::garbled: ++seen.garbled; break;
            case ControlEvent::closed: seen.closed = true; return;
            }
        }
    }

    // Compares with the console as it is at this moment, so console output written after the last
    // service makes it false until the next screen arrives.
    static bool shows_console(const Seen& seen) {
        ScreenImage now = screen_image_of(console_screen);
        return std::memcmp(now.cells, seen.screen.cells, sizeof now.cells) == 0 &&
               now.cursor_x == seen.screen.cursor_x && now.cursor_y == seen.screen.cursor_y;
    }

    std::string dir;
    std::deque<ControlClient> clients;  // a deque: references to earlier ones stay good
};

TEST_F(ControlSocket, ListensOnAPrivateSocketAndRemovesIt) {
    start();
    ASSERT_TRUE(control_listening());
    EXPECT_EQ(mode_of(run_dir()), 0700u);
    EXPECT_EQ(mode_of(socket_path()), 0600u);
    int fds[16];
    // With no watcher connected there is one descriptor, the listening socket; watchers add
    // theirs.
    EXPECT_EQ(control_poll_fds(fds, 16), 1);
    control_stop();
    EXPECT_FALSE(control_listening());
    EXPECT_FALSE(exists(socket_path()));
    EXPECT_EQ(control_poll_fds(fds, 16), 0);
    // Started again (a test, or a door that had to give up) it works as before.
    start();
    EXPECT_TRUE(control_listening());
}

TEST_F(ControlSocket, NodeTextsThatCannotNameASocket) {
    struct Case {
        const char* node;
        bool listens;
    };
    // The refused texts are empty, hold a slash, dot, space or newline, or are too long: the last
    // has 33 characters.
    for (Case k : {Case{"1", true}, {"LOCAL", true}, {"node_7-b", true}, {"", false}, {"../1", false},
                   {"a/b", false}, {"two words", false}, {".", false}, {"x\n", false},
                   {"123456789012345678901234567890123", false}}) {
        control_start(Text(dir), Text(k.node), Text("c"), Text("p"));
        control_flush();
        EXPECT_EQ(control_listening(), k.listens) << k.node;
        control_stop();
    }
    // Nothing was made anywhere else; only the valid nodes' locks stay.
    EXPECT_EQ(directory_names(dir), std::vector<std::string>{".dodode"});
    std::vector<std::string> left = directory_names(run_dir());
    // Directory order is not fixed, so the names are sorted first; capitals sort before small
    // letters, which puts LOCAL ahead of node_7-b.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"node-1.lock", "node-LOCAL.lock", "node-node_7-b.lock"}));
}

// The caller's first screen does not wait for the socket: it is made at
// the flush point after the start, and never once the door is ending.
TEST_F(ControlSocket, IsMadeAtTheFlushPointAfterTheStart) {
    // Calls control_start directly, since start() would flush at once and hide the state in
    // between.
    control_start(Text(dir), Text("5"), Text("Sysop Sam"), Text("Player3"));
    EXPECT_FALSE(control_listening());
    EXPECT_FALSE(exists(socket_path()));
    control_flush();
    EXPECT_TRUE(control_listening());
    EXPECT_TRUE(exists(socket_path()));
    control_stop();
    // Stopped before any flush: nothing is ever made.
    control_start(Text(dir), Text("5"), Text("Sysop Sam"), Text("Player3"));
    control_stop();
    control_flush();
    EXPECT_FALSE(control_listening());
    EXPECT_FALSE(exists(socket_path()));
}

TEST_F(ControlSocket, ARunDirectoryOpenToOthersIsClosed) {
    // The umask may take bits away from mkdir's mode, so the chmod after it makes sure the
    // directory really starts out open.
    ASSERT_EQ(::mkdir(run_dir().c_str(), 0777), 0);
    ::chmod(run_dir().c_str(), 0777);
    start();
    EXPECT_TRUE(control_listening());
    EXPECT_EQ(mode_of(run_dir()), 0700u);
}

TEST_F(ControlSocket, ARunDirectoryThatIsASymlinkIsNotUsed) {
    std::string elsewhere = test_temp_dir();
    // The link is named without the trailing slash of run_dir(), because it is the name itself
    // that has to be the symlink.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (dir + ".dodode").c_str()), 0);
    start();
    EXPECT_FALSE(control_listening());
    EXPECT_FALSE(exists(elsewhere + "node-5.sock"));
}

TEST_F(ControlSocket, AWatcherGetsWhoIsOnTheNodeAndTheScreen) {
    // Written before the door starts, so the text can reach the watcher only as part of its first
    // full screen.
    console_goto_xy(10, 4);
    console_write_text(std::string_view("Hello, sysop"));
    start();
    Seen seen;
    attach(seen);
    EXPECT_EQ(seen.hellos, 1);
    EXPECT_EQ(seen.hello.node, Text("5"));
    EXPECT_EQ(seen.hello.caller, Text("Sysop Sam"));
    EXPECT_EQ(seen.hello.character, Text("Player3"));
    EXPECT_LE(std::abs(seen.hello.started - static_cast<std::int64_t>(std::time(nullptr))), 5);
    EXPECT_TRUE(shows_console(seen));

    // Changes follow; an unchanged screen is not sent again.
    console_write_text(std::string_view(" - again"));
    ASSERT_TRUE(serve_until(clients.back(), seen, [&] { return shows_console(seen); }));
    int screens = seen.screens;
    // Five services with the console untouched; a screen sent by any of them would raise the
    // count.
    for (int i = 0; i < 5; ++i) control_service();
    take(clients.back(), seen);
    EXPECT_EQ(seen.screens, screens);
}

TEST_F(ControlSocket, WatcherKeysAreLocalKeys) {
    start();
    Seen seen;
    ControlClient& c = attach(seen);
    // The explicit length keeps the zero byte in the string; built from a plain literal it would
    // end after two bytes.
    ASSERT_TRUE(control_send_keys(c, std::string("3\r\0\x48", 4)));
    std::string got;
    serve_until(c, seen, [&] {
        while (console_key_pressed()) got.push_back(static_cast<char>(console_read_key()));
        return got.size() >= 4;
    });
    EXPECT_EQ(got, std::string("3\r\0\x48", 4));
}

TEST_F(ControlSocket, SeveralWatchersSeeOneScreen) {
    start();
    Seen a, b;
    attach(a);
    attach(b);
    for (int i = 0; i < 10; ++i) console_write_text(std::string_view("line of text\r\n"));
    // The second watcher is drained inside the condition, so both are compared with the console in
    // the same round.
    serve_until(clients[0], a, [&] {
        take(clients[1], b);
        return shows_console(a) && shows_console(b);
    });
    EXPECT_TRUE(shows_console(a));
    EXPECT_TRUE(shows_console(b));
}

TEST_F(ControlSocket, AWatcherThatStopsReadingIsSkippedAndCatchesUp) {
    start();
    Seen slow, quick;
    // Attaching the second watcher adds to clients while this reference is in use, which a deque
    // allows and a vector would not.
    ControlClient& stalled = attach(slow);
    attach(quick);
    // Far more screens than the socket holds, while the slow one reads nothing.
    for (int i = 0; i < 120; ++i) {
        // The number changes the screen in each round, so there is something new to send every
        // time.
        console_write_text(std::string_view("screen " + std::to_string(i) + " "));
        control_service();
        take(clients[1], quick);
    }
    ASSERT_TRUE(serve_until(clients[1], quick, [&] { return shows_console(quick); }));
    // Reading again, it ends up at the newest screen, not some old one.
    ASSERT_TRUE(serve_until(stalled, slow, [&] { return shows_console(slow); }));
    // Fewer screens shows that some were left out for the slow watcher instead of queued. No
    // garbled message shows that they were left out whole, not cut in the middle.
    EXPECT_LT(slow.screens, quick.screens);
    EXPECT_EQ(slow.garbled, 0);
}

TEST_F(ControlSocket, AGoneWatcherIsDroppedAndTheRestStay) {
    start();
    Seen a, b;
    attach(a);
    attach(b);
    control_disconnect(clients[0]);
    int fds[16];
    // The door notices a closed connection only while it is serving, so this waits for the count
    // to fall from three descriptors to two.
    serve_until(clients[1], b, [&] { return control_poll_fds(fds, 16) == 2; });
    EXPECT_EQ(control_poll_fds(fds, 16), 2);  // the socket and the one left
    console_write_text(std::string_view("still here"));
    EXPECT_TRUE(serve_until(clients[1], b, [&] { return shows_console(b); }));
}

TEST_F(ControlSocket, TooManyWatchersAreRefused) {
    start();
    std::vector<Seen> seen(control_max_watchers + 1);
    for (int i = 0; i < control_max_watchers; ++i) attach(seen[i]);
    clients.emplace_back();
    std::string detail;
    // Connecting still succeeds for the one too many. The refusal comes afterwards as a message,
    // followed by the close.
    ASSERT_EQ(control_connect(dir, "5", 0, clients.back(), detail), ControlConnect::ok);
    Seen& last = seen.back();
    serve_until(clients.back(), last, [&] { return last.closed; });
    EXPECT_EQ(last.refusals, 1);
    EXPECT_NE(last.refusal.find("too many"), std::string::npos);
    EXPECT_EQ(last.screens, 0);
}

TEST_F(ControlSocket, StoppingTellsTheWatchersTheLastScreenAndTheEnd) {
    start();
    Seen seen;
    ControlClient& c = attach(seen);
    console_write_text(std::string_view(" Halting program "));
    // No control_service() runs between the last console output and the stop, so control_stop()
    // itself has to send the final screen and the end message.
    control_stop();
    // Only the reading side runs now: what was sent before the close can still be read from the
    // socket afterwards.
    for (int i = 0; i < 100 && !seen.closed; ++i) {
        take(c, seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(shows_console(seen));
    EXPECT_EQ(seen.ends, 1);
    EXPECT_TRUE(seen.closed);
}

TEST_F(ControlSocket, StaleSocketsOfTheNodeAreRemoved) {
    ASSERT_EQ(::mkdir(run_dir().c_str(), 0700), 0);
    // Doors that died: nobody listens. One had this process's id.
    for (long pid : {static_cast<long>(::getpid()), 999999001L, 999999002L})
        ::close(bind_socket(socket_path("5", pid), true));
    ::close(bind_socket(socket_path("6", 999999003L), true));  // another node's: its next door clears it
    ControlClient probe;
    std::string detail;
    // The watcher's side reports a dead socket without removing it; clearing up is left to the
    // next door of that node.
    EXPECT_EQ(control_connect(dir, "5", 0, probe, detail), ControlConnect::stale);
    start();
    ASSERT_TRUE(control_listening());
    EXPECT_FALSE(exists(socket_path("5", 999999001L)));
    EXPECT_FALSE(exists(socket_path("5", 999999002L)));
    EXPECT_TRUE(exists(socket_path("6", 999999003L)));
    Seen seen;
    attach(seen);
    EXPECT_EQ(seen.hellos, 1);
}

// Two doors on one node (the host missed a hang-up and gave the node to
// the next caller): both listen, both are watchable, the newest by default.
TEST_F(ControlSocket, TwoDoorsOnOneNodeBothListen) {
    ASSERT_EQ(::mkdir(run_dir().c_str(), 0700), 0);
    constexpr long older_pid = 999999004;
    // Nobody accepts on this socket. A connection still succeeds because the kernel queues it for
    // a listening socket, and that is enough to count as a live door.
    int older = bind_socket(socket_path("5", older_pid), true);
    // Sets the file's time to 1000 seconds after 1970, so the order by age does not depend on how
    // quickly the two sockets were made.
    timespec long_ago[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, socket_path("5", older_pid).c_str(), long_ago, AT_SYMLINK_NOFOLLOW), 0);
    start();
    ASSERT_TRUE(control_listening());
    EXPECT_TRUE(exists(socket_path("5", older_pid)));

    std::vector<ControlDoor> doors;
    std::string problem;
    ASSERT_TRUE(control_list_doors(dir, doors, problem));
    ASSERT_EQ(doors.size(), 2u);
    EXPECT_EQ(doors[0].pid, ::getpid());  // the newest first
    EXPECT_EQ(doors[1].pid, older_pid);

    Seen seen;
    attach(seen);  // pid 0: the newest, this process's door
    EXPECT_EQ(clients.back().pid, ::getpid());
    EXPECT_EQ(seen.hellos, 1);
    ControlClient other;
    std::string detail;
    EXPECT_EQ(control_connect(dir, "5", older_pid, other, detail), ControlConnect::ok) << detail;
    EXPECT_EQ(other.pid, older_pid);
    control_disconnect(other);
    ::close(older);

    // The newest door gone without cleaning up: the one that answers is taken.
    control_stop();
    ::close(bind_socket(socket_path("5", 999999005L), false));
    ::unlink(socket_path("5", older_pid).c_str());
    // Closing left the old name in place and bind fails on an existing name, hence the unlink
    // before it. The new file has a fresh time, so it has to be aged again.
    older = bind_socket(socket_path("5", older_pid), true);
    ASSERT_EQ(::utimensat(AT_FDCWD, socket_path("5", older_pid).c_str(), long_ago, AT_SYMLINK_NOFOLLOW), 0);
    // The newest socket refuses connections, so the search without a process id moves on to the
    // older one. Asking for a process id gets that door or an error, with no fallback.
    EXPECT_EQ(control_connect(dir, "5", 0, other, detail), ControlConnect::ok) << detail;
    EXPECT_EQ(other.pid, older_pid);
    EXPECT_EQ(control_connect(dir, "5", 999999005L, other, detail), ControlConnect::stale);
    EXPECT_EQ(control_connect(dir, "5", 999999006L, other, detail), ControlConnect::no_socket);
    control_disconnect(other);
    ::close(older);
}

TEST_F(ControlSocket, ALiveDoorOnTheNodeKeepsItsSocket) {
    ASSERT_EQ(::mkdir(run_dir().c_str(), 0700), 0);
    // A door making its socket holds the node's lock; one that is bound but
    // not yet listening looks stale, so nobody clears sockets meanwhile.
    int lock = ::open((run_dir() + "node-5.lock").c_str(), O_RDWR | O_CREAT, 0600);
    // flock belongs to the open file, not to the process, so this lock holds off the door's own
    // attempt even though both are in one process.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int half_made = bind_socket(socket_path("5", 999999007L), false);
    start();
    EXPECT_FALSE(control_listening());
    EXPECT_TRUE(exists(socket_path("5", 999999007L)));
    ::listen(half_made, 4);
    ::close(lock);
    // Without the lock, a socket that answers is not taken either.
    start();
    // Closing the descriptor released the lock, so this start gets it. The other socket listens by
    // now and has to survive the clearing.
    EXPECT_TRUE(control_listening());
    EXPECT_TRUE(exists(socket_path("5", 999999007L)));
    ControlClient c;
    std::string detail;
    EXPECT_EQ(control_connect(dir, "5", 999999007L, c, detail), ControlConnect::ok);
    control_disconnect(c);
    ::close(half_made);
}

TEST_F(ControlSocket, SomethingElseAtTheSocketsNameIsLeftAlone) {
    ASSERT_EQ(::mkdir(run_dir().c_str(), 0700), 0);
    test_write_file(socket_path(), "not a socket");
    test_write_file(socket_path("5", 999999008L), "nor this");
    start();
    // The door's own name is taken by a plain file, and it goes without a socket rather than
    // delete something it did not make.
    EXPECT_FALSE(control_listening());
    EXPECT_EQ(test_read_file(socket_path()), "not a socket");
    EXPECT_EQ(test_read_file(socket_path("5", 999999008L)), "nor this");
}

TEST_F(ControlSocket, AGameDirectoryTooLongForASocketAddress) {
    std::string deep = dir;
    // A Unix socket address on Linux holds 108 bytes of path, so at 150 the full path cannot be
    // used as it is, on the door's side or the watcher's.
    while (deep.size() < 150) {
        deep += "deeper-and-deeper/";
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    control_start(Text(deep), Text("5"), Text("c"), Text("p"));
    control_flush();
    ASSERT_TRUE(control_listening());
    EXPECT_TRUE(exists(deep + ".dodode/" + control_socket_name("5", ::getpid())));
    ControlClient c;
    std::string detail;
    ASSERT_EQ(control_connect(deep, "5", 0, c, detail), ControlConnect::ok) << detail;
    EXPECT_EQ(c.pid, ::getpid());
    Seen seen;
    serve_until(c, seen, [&] { return seen.screens > 0; });
    EXPECT_EQ(seen.hellos, 1);
    // This client is not in clients, so TearDown would not disconnect it.
    control_disconnect(c);
    control_stop();
    EXPECT_FALSE(exists(deep + ".dodode/" + control_socket_name("5", ::getpid())));
}

TEST_F(ControlSocket, TheToolFindsTheDoorsWithSockets) {
    ASSERT_EQ(::mkdir(run_dir().c_str(), 0700), 0);
    struct Name {
        const char* name;
        long mtime;  // seconds since 1970
    };
    // Names count only as node, dot, process id, ".sock". Left out are a missing or unusable node,
    // and an id that is missing, not a number, starts with 0 or has ten digits.
    for (Name n : {Name{"node-10.30.sock", 5}, {"node-2.41.sock", 5}, {"node-2.40.sock", 7}, {"node-2.42.sock", 6},
                   {"node-LOCAL.7.sock", 5}, {"node-1.lock", 5}, {"other.sock", 5}, {"node-.5.sock", 5},
                   {"node-a b.5.sock", 5}, {"node-3.sock", 5}, {"node-3.x.sock", 5}, {"node-3.05.sock", 5},
                   {"node-3..sock", 5}, {"node-3.1234567890.sock", 5}}) {
        // Empty plain files are enough, since the listing goes by name and time and does not try
        // to connect.
        test_write_file(run_dir() + n.name, "");
        timespec t[2] = {{n.mtime, 0}, {n.mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (run_dir() + n.name).c_str(), t, 0), 0);
    }
    std::vector<ControlDoor> doors;
    std::string problem;
    EXPECT_TRUE(control_list_doors(dir, doors, problem));
    std::vector<std::string> listed;
    for (const ControlDoor& d : doors) listed.push_back(d.node + "/" + std::to_string(d.pid));
    // Numbered nodes come first in numeric order, 2 before 10, then LOCAL. Within a node the
    // newest is first: times 7, 6 and 5 give 40, 42, 41.
    EXPECT_EQ(listed, (std::vector<std::string>{"2/40", "2/42", "2/41", "10/30", "LOCAL/7"}));
    EXPECT_TRUE(control_list_doors(test_temp_dir(), doors, problem));  // no run directory: no doors
    // The vector still held five doors from the call before, so this also shows that the listing
    // empties it first.
    EXPECT_TRUE(doors.empty());
    ControlClient c;
    std::string detail;
    EXPECT_EQ(control_connect(dir, "9", 0, c, detail), ControlConnect::no_socket);
    EXPECT_EQ(control_connect(test_temp_dir() + "nowhere/", "9", 0, c, detail), ControlConnect::no_socket);
}

// Run as root: a process of another user can neither reach the socket
// through the file system nor, when the modes are opened up, be answered.
TEST_F(ControlSocket, AnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string why;
    dir = test_shared_temp_dir(why);
    if (dir.empty()) GTEST_SKIP() << why;
    start();

    const long door_pid = ::getpid();
    // With the directory open to others but not readable, the door's own
    // socket can be named though not listed.
    auto as_nobody = [&](bool expect_refusal) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(10);
            ControlClient c;
            std::string detail;
            ControlConnect r = control_connect(dir, "5", expect_refusal ? door_pid : 0, c, detail);
            if (!expect_refusal) _exit(r == ControlConnect::permission_denied ? 0 : 11);
            if (r != ControlConnect::ok) _exit(12);
            Seen seen;
            for (int i = 0; i < 400 && !seen.closed; ++i) {
                take(c, seen);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            _exit(seen.refusals == 1 && seen.hellos == 0 && seen.screens == 0 ? 0 : 13);
        }
        int status = 0;
        for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
            control_service();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(as_nobody(false), 0);  // 0700 and 0600 keep it out

    ASSERT_EQ(::chmod(run_dir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);
    EXPECT_EQ(as_nobody(true), 0);  // the door itself says no
    int fds[16];
    EXPECT_EQ(control_poll_fds(fds, 16), 1);  // and keeps no watcher for it
}

}  // namespace
