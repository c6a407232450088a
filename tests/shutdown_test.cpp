// The door runtime's start and end: door_runtime_init, the exit hook
// chain through the fatal-error report, the report's exact lines on the
// local screen, and the real binary ending with a fatal signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "door/door_state.h"
#include "door/local_windows.h"
#include "door/output.h"
#include "door/shutdown.h"
#include "e2e_support.h"
#include "terminal/console.h"
#include "os/process.h"
#include "test_support.h"

namespace {

// With a blank and a corner on the left and a corner and a blank on the right, the 69 line bytes
// make a frame 73 columns wide.
const std::string rule(69, '\xC4');

// Takes at most 69 characters: a longer text would wrap the unsigned subtraction to a huge count
// and the string constructor would throw.
std::string padded(const std::string& s) { return s + std::string(69 - s.size(), ' '); }

// The seven lines of the report for error 216 at $0000:$01A5, as they land
// on a screen whose cells held dots: trailing blanks are part of them.
std::vector<std::string> report_216_at_1a5() {
    return {
        "",
        " \xDA" + rule + "\xBF ",
        " \xB3" + padded(" Program terminated with error number 216.") + "\xB3 ",
        " \xB3" + padded(" Error occured at address $0000:$01A5") + "\xB3 ",
        " \xB3" + padded(" Error Class: CRITICAL") + "\xB3",
        " \xB3" + padded(" General Protection fault.") + "\xB3",
        " \xC0" + rule + "\xD9 ",
    };
}

// The result is a whole 80-column row, and an empty text gives 80 dots. Comparing against it shows
// both what was written and where the writing stopped.
std::string dots_after(const std::string& s) { return s + std::string(80 - s.size(), '.'); }

// The start of a row; for rows the window scrolled in, whose rest is blank.
std::string row_head(int row, const std::string& line) { return test_screen_row(row).substr(0, line.size()); }

// Replaces only the character of each cell; the attribute stays as it was, so an attribute check
// can still tell a written cell from an untouched one.
void fill_screen_with_dots() {
    for (auto& row : console_screen.cells)
        for (auto& cell : row) cell[0] = '.';
}

// The termination state and the exit hook are global to the process, so each test sets them up
// through this fixture and gives them back afterwards.
class Report : public ::testing::Test {
protected:
    void SetUp() override {
        test_reset(true);  // a remote call: the report must still stay local
        // The window ends at row 24, so row 25 lies outside it and must keep its dots however far
        // the report scrolls.
        console_window(1, 1, 80, 24);
        fill_screen_with_dots();
        console_goto_xy(1, 1);
        console_set_attr(0x1E);
    }
    // Without this, the error and the hook of one test would still be in place when the next one
    // runs.
    void TearDown() override {
        process_termination = TerminationState{};
        process_set_exit_hook(nullptr);
    }
    // The second member marks an end by a runtime error. With it false the same number draws
    // nothing, as NormalEndDrawsNothingWhateverTheCode shows.
    static void fail_with(int number, std::uint16_t segment, std::uint16_t offset) {
        process_termination = TerminationState{number, true, segment, offset};
    }
};

// Global because an exit hook is a plain function without arguments and has no other place to
// leave its result.
std::string trace;
void earlier_hook() {
    // Row 3 is right only for a report begun on row 1: the opening line end and the top border
    // take rows 1 and 2.
    trace += test_screen_row(3).find("Program terminated") != std::string::npos ? "[after report]" : "[before report]";
}

// Death-test children hand the screen to the parent through stderr.
void print_screen() {
    // The 25 rows go out in one write straight to the descriptor, so nothing is left in a stdio
    // buffer when the child ends.
    std::string all;
    for (int r = 1; r <= 25; ++r) all += test_screen_row(r) + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, all.data(), all.size());
    (void)ignored;
}

// The sysop's terminal as the renderer leaves it: a small reader of what
// the renderer sends (cursor moves, colours, UTF-8 glyphs), one cell per
// character, enough to read the rows back.
struct TerminalPicture {
    // A cell is a string because one glyph may take up to four UTF-8 bytes. Positions here count
    // from 0, unlike the console's.
    std::vector<std::vector<std::string>> cells = std::vector<std::vector<std::string>>(25, std::vector<std::string>(80, " "));
    int x = 0, y = 0;

    // The cursor stops at the last column instead of wrapping, so glyphs past column 80 overwrite
    // that cell and never spill into the next row.
    void put(const std::string& glyph) {
        if (y < 25 && x < 80) cells[y][x] = glyph;
        if (x < 79) ++x;
    }
    // Only the cursor position and the full clear change the picture; colours and other sequences
    // are dropped.
    void csi(const std::string& params, char final) {
        if (final == 'H') {
            // Missing numbers keep the default 1, so an empty ESC [H goes to the top left, while
            // "5;10" gives y = 4 and x = 9.
            int row = 1, col = 1;
            std::sscanf(params.c_str(), "%d;%d", &row, &col);
            y = row - 1, x = col - 1;
        } else if (final == 'J' && params == "2") {
            // Clearing leaves the cursor where it is; the sender has to move it.
            for (auto& r : cells) r.assign(80, " ");
        }
    }
    void feed(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size();) {
            // The unsigned type matters: as a negative char, a UTF-8 byte would pass the test for
            // control bytes below 20h and be skipped.
            unsigned char c = static_cast<unsigned char>(bytes[i]);
            if (c == 0x1B && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                // Runs over the parameters up to the final byte in 40h..7Eh. For ESC [5;10H at i =
                // 0, j stops at 6 and the parameters are the four bytes from 2 on.
                std::size_t j = i + 2;
                while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7E)) ++j;
                // A sequence cut off at the end of the bytes is dropped, and nothing of it is kept
                // for a later call.
                if (j >= bytes.size()) break;
                csi(bytes.substr(i + 2, j - i - 2), bytes[j]);
                i = j + 1;
            } else if (c == '\r') {
                x = 0, ++i;
            } else if (c == '\n') {
                // A line feed keeps the column and stops at the last row; this picture does not
                // scroll.
                if (y < 24) ++y;
                ++i;
            } else if (c < 0x20) {
                ++i;
            } else {
                // The lead byte gives the length of the glyph: E2h is below F0h but not below E0h,
                // so the frame's E2 94 82 is taken as three bytes for one cell.
                std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                put(bytes.substr(i, n));
                i += n;
            }
        }
    }
    // The line feed after each row keeps a search from matching text that runs from one row into
    // the next.
    std::string all_rows() const {
        std::string s;
        for (auto& r : cells) {
            for (auto& g : r) s += g;
            s += "\n";
        }
        return s;
    }
};

// The program is still running on return; both callers collect its end with door_wait_exit.
DoorRun start_usage_screen() {
    DoorOptions o;
    o.local_pty = true;  // no arguments: the usage screen, then a 1.5 s pause
    DoorRun run = door_start(o);
    return run;
}

}  // namespace

// ---- pure helpers --------------------------------------------------------

TEST(ShutdownTables, HexWordIsADollarAndFourUpperCaseDigits) {
    // 000F and 01A5 would show missing leading zeros, ABCD lower-case digits.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x0000, "$0000"}, {0x01A5, "$01A5"}, {0x000F, "$000F"}, {0x1000, "$1000"},
        {0xABCD, "$ABCD"}, {0xFFFF, "$FFFF"}, {0x0A0B, "$0A0B"},
    };
    for (auto& [value, text] : cases) EXPECT_EQ(hex_word(value), Text(text)) << value;
}

TEST(ShutdownTables, ClassLinesByRange) {
    // Both ends of each range are here with the number just outside: 1 to 18, 100 to 106, 150 to
    // 162 and 200 to 216. The class names are padded to eight characters, so every line has the
    // same length.
    const std::pair<int, const char*> cases[] = {
        {0, " Error Class: UNKNOWN "},   {1, " Error Class: DOS     "},   {2, " Error Class: DOS     "},
        {7, " Error Class: DOS     "},   {18, " Error Class: DOS     "},  {19, " Error Class: UNKNOWN "},
        {99, " Error Class: UNKNOWN "},  {100, " Error Class: I/O     "}, {106, " Error Class: I/O     "},
        {107, " Error Class: UNKNOWN "}, {149, " Error Class: UNKNOWN "}, {150, " Error Class: CRITICAL"},
        {162, " Error Class: CRITICAL"}, {163, " Error Class: UNKNOWN "}, {199, " Error Class: UNKNOWN "},
        {200, " Error Class: CRITICAL"}, {216, " Error Class: CRITICAL"}, {217, " Error Class: UNKNOWN "},
        {-1, " Error Class: UNKNOWN "},
    };
    for (auto& [number, line] : cases) EXPECT_EQ(error_class_line(number), Text(line)) << number;
}

TEST(ShutdownTables, EveryDescriptionByteForByte) {
    // Numbers left out here, such as 7 or 13, must give the common " Unknown Error", even where
    // they lie inside a class range.
    const std::pair<int, const char*> described[] = {
        {1, " Invalid function number."},
        {2, " File not found."},
        {3, " Path not found."},
        {4, " Too many open files."},
        {5, " File access denied."},
        {6, " Invalid file handle."},
        {12, " Invalid file access code."},
        {15, " Invalid drive number."},
        {16, " Cannot remove current directory."},
        {17, " Cannot rename across drives."},
        {18, " No More Files."},
        {100, " Disk read error."},
        {101, " Disk write error."},
        {102, " File not assigned."},
        {103, " File not open."},
        {104, " File not open for input."},
        {105, " File not open for output."},
        {106, " Invalid numeric format."},
        {150, " Disk is write-protected."},
        {151, " Unknown unit."},
        {152, " Drive not ready."},
        {153, " Unknown command."},
        {154, " CRC error in data."},
        {155, " Bad drive request structure length."},
        {156, " Disk seek error."},
        {157, " Unknown media type."},
        {158, " Sector not found."},
        {159, " Printer out of paper."},
        {160, " Device write fault."},
        {161, " Device read fault."},
        {162, " Hardware failure."},
        {200, " Division by zero."},
        {201, " Range check error."},
        {202, " Stack overflow error."},
        {203, " Heap overflow error."},
        {204, " Invalid pointer operation."},
        {205, " Floating point overflow."},
        {206, " Floating point underflow."},
        {207, " Invalid floating point operation."},
        {208, " Overlay manager not installed due to error."},
        {209, " Overlay file read error. (Could be incorrect version)"},
        {210, " Object not initialized."},
        {211, " Call to abstract method."},
        {212, " Stream registration error."},
        {213, " Collection index out of range."},
        {214, " Collection overflow error."},
        {215, " Arithmetic overflow error."},
        {216, " General Protection fault."},
    };
    int own = 0;
    for (int number = -5; number <= 1000; ++number) {
        const char* expected = " Unknown Error";
        for (auto& [n, text] : described)
            if (n == number) expected = text, ++own;
        EXPECT_EQ(error_description(number), Text(expected)) << number;
    }
    // Shows that the loop met each of the 48 entries once; a number listed twice or outside -5 to
    // 1000 would change the count.
    EXPECT_EQ(own, 48);
}

// ---- the report on the local screen --------------------------------------

TEST_F(Report, FramedLinesAtTheCursorInTheCurrentColoursOnlyLocally) {
    fail_with(216, 0x0000, 0x01A5);
    runtime_error_report();
    std::vector<std::string> lines = report_216_at_1a5();
    // Entry i lands on row i + 1 because the cursor started on row 1; the whole row is compared,
    // dots included.
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(test_screen_row(static_cast<int>(i) + 1), dots_after(lines[i])) << "row " << i + 1;
    EXPECT_EQ(test_screen_row(8), std::string(80, '.'));  // the last line end left the cursor here
    EXPECT_EQ(console_where_x(), 1);
    EXPECT_EQ(console_where_y(), 8);
    EXPECT_EQ(test_screen_attr(2, 2), 0x1E);
    // Column 73 is the trailing blank after the right border, the last cell the report writes on
    // this row.
    EXPECT_EQ(test_screen_attr(73, 3), 0x1E);
    EXPECT_EQ(test_screen_attr(74, 3), 0x07);  // never touched
    EXPECT_EQ(test_caller_received(), "");
}

TEST_F(Report, LinesForOtherErrors) {
    struct Case {
        int number;
        std::uint16_t segment, offset;
        const char* terminated;
        const char* address;
        const char* class_line;
        const char* description;
    };
    // Number 7 has a class but no description of its own, 107 has neither, and 209 has the longest
    // description. The addresses check that segment and offset are not swapped.
    const Case cases[] = {
        {2, 0x0000, 0x01A5, " Program terminated with error number 2.", " Error occured at address $0000:$01A5",
         " Error Class: DOS     ", " File not found."},
        {7, 0x0012, 0xBEEF, " Program terminated with error number 7.", " Error occured at address $0012:$BEEF",
         " Error Class: DOS     ", " Unknown Error"},
        {107, 0xFFFF, 0xFFFF, " Program terminated with error number 107.", " Error occured at address $FFFF:$FFFF",
         " Error Class: UNKNOWN ", " Unknown Error"},
        {209, 0x0001, 0x0000, " Program terminated with error number 209.", " Error occured at address $0001:$0000",
         " Error Class: CRITICAL", " Overlay file read error. (Could be incorrect version)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // The fixture runs this only once per test. Without the extra call the second report would
        // start on row 8 and the checks would read the first one again.
        SetUp();
        fail_with(c.number, c.segment, c.offset);
        runtime_error_report();
        EXPECT_EQ(test_screen_row(3), dots_after(" \xB3" + padded(c.terminated) + "\xB3 "));
        EXPECT_EQ(test_screen_row(4), dots_after(" \xB3" + padded(c.address) + "\xB3 "));
        // No blank follows the border here, so column 73 must still show its dot.
        EXPECT_EQ(test_screen_row(5), dots_after(" \xB3" + padded(c.class_line) + "\xB3"));
        EXPECT_EQ(test_screen_row(6), dots_after(" \xB3" + padded(c.description) + "\xB3"));
    }
}

TEST_F(Report, NormalEndDrawsNothingWhateverTheCode) {
    // Codes 2 and 216 have descriptions as errors, so what decides is the error flag and not the
    // number.
    for (int code : {0, 2, 216}) {
        process_termination = TerminationState{code, false, 0, 0};
        runtime_error_report();
        for (int r = 1; r <= 24; ++r) ASSERT_EQ(test_screen_row(r), std::string(80, '.')) << code;
        EXPECT_EQ(console_where_y(), 1);
    }
}

TEST_F(Report, ScrollsInsideTheWindowAboveTheStatusLine) {
    // From row 22 two line ends move down to row 24 and the other five scroll. The top border,
    // written on row 23, ends on row 18, and entry i on row i + 17.
    console_goto_xy(1, 22);
    fail_with(216, 0, 0x1A5);
    runtime_error_report();
    std::vector<std::string> lines = report_216_at_1a5();
    // Seven line ends from row 22 scroll the window five rows; row 25 stays.
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(row_head(static_cast<int>(i) + 17, lines[i]), lines[i]) << i;
    // The last line end scrolled in this row and nothing was written on it afterwards.
    EXPECT_EQ(test_screen_row(24), std::string(80, ' '));
    EXPECT_EQ(test_screen_row(25), std::string(80, '.'));
}

TEST_F(Report, ANarrowPopUpWindowDoesNotChopTheReport) {
    // Two columns by two rows would cut every line, so the rows checked below prove that the
    // report does not write inside this window.
    console_window(1, 1, 2, 2);  // as while the environment report asks the driver
    fail_with(216, 0, 0x1A5);
    runtime_error_report();
    std::vector<std::string> lines = report_216_at_1a5();
    // All seven line ends scroll here: the top border is written on row 24 and six more line ends
    // lift it to row 18.
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(row_head(static_cast<int>(i) + 17, lines[i]), lines[i]) << i;  // scrolled in from row 24
    EXPECT_EQ(test_screen_row(25), std::string(80, '.'));
}

TEST_F(Report, InvisibleColoursBecomeLightGrey) {
    console_set_attr(0x44);  // red on red
    fail_with(216, 0, 0x1A5);
    runtime_error_report();
    // The background half, 4, stays and only the text colour changes from 4 to 7.
    EXPECT_EQ(test_screen_attr(2, 2), 0x47);
}

TEST_F(Report, RunsFirstThenHandsTheChainToTheHookItReplaced) {
    trace.clear();
    // Must come before the installation, which remembers the hook it finds.
    process_set_exit_hook(earlier_hook);
    install_runtime_error_report();
    install_runtime_error_report();  // a second install must not make it save itself
    EXPECT_EQ(process_exit_hook(), runtime_error_report);
    fail_with(216, 0, 0x1A5);
    process_run_exit_hooks();
    // The exact text also shows that the earlier hook ran once, not twice.
    EXPECT_EQ(trace, "[after report]");
    EXPECT_EQ(process_exit_hook(), nullptr);
}

// ---- the door core's start ----------------------------------------------

TEST(DoorRuntimeInit, StatusLineWriterFlagsAndBanner) {
    test_reset(true);
    // Cleared so that the check below can only pass if door_runtime_init sets the writer itself.
    door_session.remote_writer = nullptr;
    door_runtime_init();
    EXPECT_EQ(door_status_text(), Text("Generic Quillon Door"));
    EXPECT_EQ(door_session.remote_writer, remote_send_command);
    EXPECT_FALSE(door_caller_attached());
    std::string banner = " Uses Quillon Door Library ";
    EXPECT_EQ(test_screen_row(1).substr(0, banner.size()), banner);
    EXPECT_EQ(test_screen_attr(2, 1), 12);
    EXPECT_EQ(console_where_y(), 2);
    EXPECT_EQ(test_caller_received(), "");
}

TEST(DoorRuntimeStartDeathTest, AFaultAfterStartDrawsTheReportThenEarlierHooksRun) {
    // print_screen is installed first, so it becomes the earlier hook and runs after the report is
    // drawn. The pattern then needs the banner, the report and its class in this order, and the
    // exit code shows SIGFPE turned into error 200.
    EXPECT_EXIT(
        {
            process_set_exit_hook(print_screen);
            door_runtime_start();
            raise(SIGFPE);
        },
        ::testing::ExitedWithCode(200),
        "Uses Quillon Door Library.*Program terminated with error number 200\\..*Error Class: CRITICAL.* Division by "
        "zero\\.");
}

// ---- the real binary -----------------------------------------------------

TEST(ShutdownEndToEnd, FatalSignalDuringTheUsagePauseShowsTheReport) {
    struct Case {
        int signal;
        int code;
        const char* description;
    };
    // Each signal must come out as an ordinary exit code equal to the error number, not as a death
    // by signal.
    for (const Case& c : {Case{SIGSEGV, 216, " General Protection fault."}, Case{SIGFPE, 200, " Division by zero."}}) {
        SCOPED_TRACE(c.code);
        DoorRun run = start_usage_screen();
        // The signal may go out only after the usage text has been seen. An assertion ends the
        // test otherwise, before the kill.
        ASSERT_TRUE(door_wait_for(run, "USAGE:", 5000, true)) << run.local_seen;
        ::kill(run.pid, c.signal);
        EXPECT_EQ(door_wait_exit(run), c.code);
        TerminalPicture picture;
        picture.feed(run.local_seen);
        std::string shown = picture.all_rows();
        EXPECT_NE(shown.find("Program terminated with error number " + std::to_string(c.code) + "."), std::string::npos)
            << shown;
        // E2 94 82 is the UTF-8 form of the vertical line that the screen cells hold as B3h.
        EXPECT_NE(shown.find("\xE2\x94\x82 Error Class: CRITICAL"), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.description), std::string::npos) << shown;
        EXPECT_NE(shown.find("USAGE:"), std::string::npos) << shown;  // drawn below what was there
    }
}

TEST(ShutdownEndToEnd, NormalEndDrawsNoReport) {
    DoorRun run = start_usage_screen();
    EXPECT_EQ(door_wait_exit(run), 0);
    TerminalPicture picture;
    picture.feed(run.local_seen);
    // Proves the picture holds the program's output, so that the missing report below means
    // something.
    EXPECT_NE(picture.all_rows().find("USAGE:"), std::string::npos);
    EXPECT_EQ(run.local_seen.find("Error Class"), std::string::npos);
    EXPECT_EQ(picture.all_rows().find("terminated with error"), std::string::npos);
}
