// Keys, edited lines and Yes/No answers from both sides; the carrier watch
// and the other ends of a visit (they end the process: death tests).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "door/door_state.h"
#include "door/input.h"
#include "door/output.h"
#include "terminal/console.h"
#include "link/link.h"
#include "os/process.h"
#include "test_support.h"

namespace {

class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_reset(true);
        door_session.input_spinner = false;  // start-up turns it off before the first prompt
        door_set_idle_limit(0);
    }
    void TearDown() override { door_set_idle_limit(0); }
};

using InputDeathTest = InputTest;

// True when every one of the texts stands somewhere on the local screen.
bool screen_shows(std::initializer_list<const char*> texts) {
    std::string all;
    for (int r = 1; r <= 25; ++r) all += test_screen_row(r) + "\n";
    for (const char* t : texts)
        if (all.find(t) == std::string::npos) return false;
    return true;
}

}  // namespace

// ---- line input ----

struct LineCase {
    const char* name;
    std::string initial;
    int max_len;
    std::string remote;  // bytes from the caller, queued before the call
    std::string local;   // local keys, queued before the call
    std::string text;    // the line afterwards
    int key;             // the key that ended it
    std::string echo;    // what the caller saw
};

TEST_F(InputTest, LineEditingTable) {
    using namespace std::string_literals;
    const std::string full(255, 'd');
    const LineCase cases[] = {
        {"typed and Enter", "", -1, "abc\r", "", "abc", 13, "abc\r\n"},
        {"Backspace removes the last character", "", -1, "ab\bc\r", "", "ac", 13, "ab\b \bc\r\n"},
        {"Backspace on an empty line does nothing", "", -1, "\b\b\r", "", "", 13, "\r\n"},
        {"a default is shown and kept", "1", -1, "\r", "", "1", 13, "1\r\n"},
        {"a default can be edited", "12", -1, "\b3\r", "", "13", 13, "12\b \b3\r\n"},
        {"Tab ends without echo", "", -1, "ab\t", "", "ab", 9, "ab"},
        {"Escape ends without echo", "", -1, "x\x1b", "", "x", 27, "x"},
        {"the limit refuses more without echo", "", 2, "abc\r", "", "ab", 13, "ab\r\n"},
        {"a limit of 0 takes nothing", "", 0, "ab\r", "", "", 13, "\r\n"},
        {"control characters are kept", "", -1, "\x01\r", "", "\x01", 13, "\x01\r\n"},
        {"a caller's NUL is nothing", "", -1, "a\0b\r"s, "", "ab", 13, "ab\r\n"},
        {"a 256th character is echoed, not kept", full, -1, "x\r", "", full, 13, full + "x\r\n"},
        {"local keys edit the same way", "", -1, "", "hi\b!\r", "h!", 13, "hi\b \b!\r\n"},
        {"local cursor up ends the line", "", -1, "", "\0H"s, "", 0x48, ""},
        {"local cursor down ends the line", "7", -1, "", "\0P"s, "7", 0x50, "7"},
        {"other local extended keys are ignored", "", -1, "", "\0;z\r"s, "z", 13, "z\r\n"},
        {"both sides in one pass are both handled", "", -1, "\r", "x", "x", 'x', "\r\nx"},
        {"the caller's DEL removes the last character", "", -1, "ab\x7f" "c\r", "", "ac", 13, "ab\b \bc\r\n"},
        {"the caller's DEL on an empty line does nothing", "", -1, "\x7f\r", "", "", 13, "\r\n"},
        {"cursor keys change nothing and echo nothing", "", -1, "1\x1b[A\x1b[D\x1bOB2\r", "", "12", 13, "12\r\n"},
        {"editing, function and modified keys too", "3", -1, "\x1b[2~\x1b[15~\x1b[1;5C\x1b[[A\x1bOP\x1bO5Q\r", "", "3",
         13, "3\r\n"},
        {"Alt and a key is one sequence", "", -1, "\x1bx4\r", "", "4", 13, "4\r\n"},
        {"a sequence cut short by a control byte: the byte counts", "", -1, "5\x1b[1\r", "", "5", 13, "5\r\n"},
        {"ESC then Enter together: Escape ends the line", "ab", -1, "\x1b\r", "", "ab", 27, "ab"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        test_reset(true);
        door_session.input_spinner = false;
        test_caller_send(c.remote);
        test_local_keys(c.local);
        Text line(c.initial);
        std::uint8_t key = door_input_line(line, c.max_len);
        EXPECT_EQ(line.str(), c.text);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(test_caller_received(), c.echo);
    }
}

TEST_F(InputTest, TypedLineIsShownOnTheLocalScreen) {
    test_caller_send("Bet 5\r");
    Text line;
    door_input_line(line, -1);
    EXPECT_EQ(test_screen_row(1).substr(0, 6), "Bet 5 ");
}

TEST_F(InputTest, EnterAsCrLfDoesNotLeakIntoTheNextInput) {
    // The second half of the caller's Enter must not become the first
    // character of the next amount (a bank amount "\n1" would not be a number).
    test_caller_send("1\r\n");
    Text first;
    door_input_line(first, -1);
    test_caller_send("5\r\n");
    Text second;
    door_input_line(second, -1);
    EXPECT_EQ(first.str(), "1");
    EXPECT_EQ(second.str(), "5");
    test_caller_send("Y");
    EXPECT_EQ(door_read_key(), 'Y');

    test_local_keys("2\r\n");
    Text local_line;
    door_input_line(local_line, -1);
    EXPECT_EQ(local_line.str(), "2");
    test_local_keys("k\n");  // a lone LF later is a key again
    EXPECT_EQ(door_read_key(), 'k');
    EXPECT_EQ(door_read_key(), '\n');
}

TEST_F(InputTest, SpinnerDrawsAnArrowAtTheCursor) {
    door_session.input_spinner = true;
    test_caller_send("\r");
    Text line;
    door_input_line(line, -1);
    EXPECT_EQ(test_caller_received(), "\x1e \b\b\r\n");
}

// ---- single keys ----

TEST_F(InputTest, ReadKeyFromEitherSide) {
    using namespace std::string_literals;
    test_caller_send("r");
    EXPECT_EQ(door_read_key(), 'r');
    test_local_keys("l");
    EXPECT_EQ(door_read_key(), 'l');
    // A local extended key is two calls.
    test_local_keys("\0H"s);
    EXPECT_EQ(door_read_key(), 0);
    EXPECT_EQ(door_read_key(), 0x48);
    // A caller's NUL is no key, and does not take the place of a local key.
    test_caller_send("\0"s);
    test_local_keys("L");
    EXPECT_EQ(door_read_key(), 'L');
    // No echo.
    EXPECT_EQ(test_caller_received(), "");
}

// What door_read_key gives for the caller's bytes: DEL is Backspace, an
// escape sequence is never returned and the read goes on, an ESC with
// something that cannot follow it is the Escape key and that byte is next.
TEST_F(InputTest, ReadKeyTakesEscapeSequencesOut) {
    struct Row {
        const char* name;
        std::string sent;
        std::string keys;  // what door_read_key returns, in order
    };
    const Row rows[] = {
        {"DEL is Backspace", "\x7f", "\b"},
        {"a cursor key, then a key", "\x1b[Ak", "k"},
        {"every kind of sequence in a row", "\x1b[A\x1bOD\x1b[6~\x1b[1;2B\x1b[[E\x1b(0\x1b" "7k", "k"},
        {"ESC then Enter", "\x1b\r", "\x1b\r"},
        {"ESC ESC [ A: the first ESC alone", "\x1b\x1b[Ak", "\x1bk"},
        {"ESC then DEL", "\x1b\x7f", "\x1b\b"},
        {"ESC then a byte above 7Fh", "\x1b\xe8", "\x1b\xe8"},
        {"a lone ESC at the end", "y\x1b", "y\x1b"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        test_reset(true);
        test_caller_send(r.sent);
        std::string got;
        while (got.size() < r.keys.size()) got.push_back(static_cast<char>(door_read_key()));
        EXPECT_EQ(got, r.keys);
        EXPECT_EQ(test_caller_received(), "");
    }
}

// Bytes that come more than the gap after the ESC or the sequence's last
// byte do not belong to it: a lone ESC stays the Escape key, an unfinished
// sequence is dropped and the late bytes are keys. A local key ends the
// first read while the caller's bytes wait half read.
TEST_F(InputTest, LateBytesAreNotPartOfASequence) {
    struct Row {
        const char* name;
        std::string first, late;
        std::string keys;
    };
    const Row rows[] = {
        {"a lone ESC, then [A later", "\x1b", "[A", "\x1b[A"},
        {"ESC [ 1, then 5~ later", "\x1b[1", "5~", "5~"},
        {"ESC O, then B later", "\x1bO", "B", "B"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        test_reset(true);
        test_caller_send(r.first);
        test_local_keys("z");
        EXPECT_EQ(door_read_key(), 'z');
        ::poll(nullptr, 0, 150);  // longer than the gap
        test_caller_send(r.late);
        std::string got;
        while (got.size() < r.keys.size()) got.push_back(static_cast<char>(door_read_key()));
        EXPECT_EQ(got, r.keys);
    }
}

TEST_F(InputTest, CallersByteWinsAndTheLocalKeyOfThatPassIsLost) {
    test_caller_send("a");
    test_local_keys("b");
    EXPECT_EQ(door_read_key(), 'a');
    test_caller_send("c");
    EXPECT_EQ(door_read_key(), 'c');
}

TEST_F(InputTest, CarriageReturnThenLineFeedIsOneKey) {
    test_caller_send("\r\nY");
    EXPECT_EQ(door_read_key(), 13);
    EXPECT_EQ(door_read_key(), 'Y');
}

TEST_F(InputTest, LocalModeNeverLooksAtTheLink) {
    test_reset(false);
    test_local_keys("z");
    EXPECT_EQ(door_read_key(), 'z');
}

// What comes in the link's first quarter second is dropped at the first
// read (the real binary's tests show that); a key after it counts.
TEST_F(InputTest, DiscardDropsWhatCameBeforeTheDoor) {
    test_caller_send("\r");
    door_discard_pending_input();
    ::poll(nullptr, 0, 300);
    test_caller_send("\nk");  // the rest of that Enter arrives late
    EXPECT_EQ(door_read_key(), 'k');
}

// ---- Yes/No ----

TEST_F(InputTest, YesNoTable) {
    struct Row {
        const char* name;
        bool initial;
        std::string keys;
        bool result;
        std::string echo;
    };
    const Row rows[] = {
        {"Enter keeps Yes", true, "\r", true, "Yes"},
        {"Enter keeps No", false, "\r", false, "No "},
        {"Y then Enter", false, "y\r", true, "No \b\b\bYes"},
        {"N then Enter", true, "N\r", false, "Yes\b\b\bNo "},
        {"Y when already Yes", true, "Y\r", true, "Yes\b\b\bYes"},
        {"another key flips", true, "x\r", false, "Yes\b\b\bNo "},
        {"another key flips back", false, "  \r", false, "No \b\b\bYes\b\b\bNo "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        test_reset(true);
        test_caller_send(r.keys);
        EXPECT_EQ(door_yes_no(r.initial), r.result);
        EXPECT_EQ(test_caller_received(), r.echo);
    }
}

// ---- the sysop's shell ----

TEST_F(InputTest, ShellPutsTheScreenBackAsItWas) {
    for (const char* shell : {"/bin/true", "/nonexistent/shell"}) {
        SCOPED_TRACE(shell);
        ::setenv("COMSPEC", shell, 1);
        door_write("Casino screen");
        console_set_attr(0x1E);
        console_goto_xy(7, 4);
        ConsoleScreen before = console_screen;
        door_shell_to_dos();
        EXPECT_EQ(std::memcmp(before.cells, console_screen.cells, sizeof before.cells), 0);
        EXPECT_EQ(console_attr(), 0x1E);
        EXPECT_EQ(console_where_x(), 7);
        EXPECT_EQ(console_where_y(), 4);
    }
    ::unsetenv("COMSPEC");
}

// ---- the ends of a visit ----

namespace {

void expect_line_form_screen() {
    if (!screen_shows({" CARRIER NOT DETECTED  ", " COM PORT 1 @ 38400 BPS  (FOSSIL) ", " Closing FOSSIL Driver ",
                       " Saving Data Files ", " Halting program "}))
        _exit(3);
}
void expect_read_key_screen() {
    // The read-key form's port line has no leading blank.
    if (!screen_shows({" CARRIER NOT DETECTED  ", "\nCOM PORT 1 @ 38400 BPS  (FOSSIL) ", " Halting program "}))
        _exit(3);
}

}  // namespace

TEST_F(InputDeathTest, HangUpAtAKeyPromptEndsWithCodeZero) {
    test_caller_hang_up();
    EXPECT_EXIT(
        {
            process_set_exit_hook(expect_read_key_screen);
            door_read_key();
            _exit(4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(InputDeathTest, HangUpAtALinePromptEndsWithCodeZero) {
    test_caller_hang_up();
    EXPECT_EXIT(
        {
            process_set_exit_hook(expect_line_form_screen);
            Text line("partly typed");
            door_input_line(line, -1);
            _exit(4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(InputDeathTest, HangUpInsideYesNoEndsWithCodeZero) {
    test_caller_hang_up();
    EXPECT_EXIT(
        {
            door_yes_no(true);
            _exit(4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(InputDeathTest, TerminateEndsTheVisitInOrder) {
    // A fast speed above 32767 is shown as the positive number it is.
    door_session.baud_rate = 57600;
    test_caller_received();
    EXPECT_EXIT(
        {
            process_terminate_seen = 1;
            door_read_key();
            _exit(4);
        },
        ::testing::ExitedWithCode(0), "");
    std::string seen = test_caller_received();
    EXPECT_NE(seen.find(" CARRIER NOT DETECTED  \n\rCOM PORT 1 @ 57600 BPS  (FOSSIL) \n\r"), std::string::npos)
        << seen;
    EXPECT_NE(seen.find(" Closing FOSSIL Driver \n\r"), std::string::npos) << seen;
    // The link is closed before the last two lines.
    EXPECT_EQ(seen.find(" Halting program "), std::string::npos) << seen;
}

TEST_F(InputDeathTest, AnIdleCallerIsSentAway) {
    test_caller_received();
    EXPECT_EXIT(
        {
            door_set_idle_limit(1);
            test_local_keys("s");  // the sysop's keys do not keep the caller's visit alive
            door_read_key();
            door_read_key();
            _exit(4);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(test_caller_received().find(door_idle_message), std::string::npos);
}

TEST_F(InputTest, CarrierPresentAsksTheLink) {
    EXPECT_TRUE(door_carrier_present(0));
    test_caller_hang_up();
    EXPECT_FALSE(door_carrier_present(0));
}
