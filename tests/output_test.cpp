// The output pipeline: what the local screen shows and what the caller
// receives, byte for byte, for pipe codes, caret codes and plain text.
#include <gtest/gtest.h>

#include "door/colour_encoders.h"
#include "door/door_state.h"
#include "door/output.h"
#include "terminal/console.h"
#include "test_support.h"

namespace {

std::string row_text(int row, int from, int count) { return test_screen_row(row).substr(from - 1, count); }

}  // namespace

TEST(Output, CodesShownSentAndApplied) {
    struct Row {
        const char* name;
        std::vector<const char*> writes;
        const char* shown;   // row 1 from column 1
        std::string sent;    // bytes the ANSI caller receives
    };
    const Row rows[] = {
        {"pipe colour", {"|07Hello"}, "Hello", "\x1b[0;37mHello"},
        {"bright fg", {"|15X"}, "X", "\x1b[1;37mX"},
        {"background", {"|20X"}, "X", "\x1b[41mX"},
        {"bar then non digit", {"|5x"}, "|5x", "|5x"},
        {"bar alone", {"|x"}, "|x", "|x"},
        {"double bar", {"||07A"}, "||07A", "||07A"},
        {"code split across writes", {"ab|0", "7X"}, "abX", "ab\x1b[0;37mX"},
        {"caret colour local only", {"^5Hi"}, "Hi", "Hi"},
        {"caret then non digit", {"^xy"}, "^xy", "^xy"},
        {"two carets act as one", {"^^5Hi"}, "Hi", "Hi"},
        {"pipe before caret pairing", {"^|07A"}, "^A", "\x1b[0;37m^A"},
        {"cursor home sequence dropped", {"a\x1b[255Db"}, "ab", "ab"},
        {"sequence rebuilt after removal is dropped too", {"a\x1b[2\x1b[255D55Db"}, "ab", "ab"},
        {"same code twice sends twice", {"|07|07Z"}, "Z", "\x1b[0;37m\x1b[0;37mZ"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        test_reset(true);
        for (const char* w : r.writes) door_write(w);
        std::string shown = r.shown;
        EXPECT_EQ(row_text(1, 1, static_cast<int>(shown.size())), shown);
        EXPECT_EQ(test_caller_received(), r.sent);
    }
}

TEST(Output, ColoursReachTheScreen) {
    test_reset(true);
    door_write("|12A|17B^5C|08|16D");
    EXPECT_EQ(test_screen_attr(1, 1), 0x0C);
    EXPECT_EQ(test_screen_attr(2, 1), 0x1C);
    EXPECT_EQ(test_screen_attr(3, 1), 0x0E);  // caret 5: yellow on black
    EXPECT_EQ(test_screen_attr(4, 1), 0x08);
    EXPECT_EQ(door_session.current_fg, 8);
    EXPECT_EQ(door_session.current_bg, 0);
}

TEST(Output, HighBackgroundCodesShowAndSendTheLowThreeBits) {
    test_reset(true);
    door_write("|99X");  // background 83 -> 3
    EXPECT_EQ(test_screen_attr(1, 1) >> 4, 3);
    EXPECT_EQ(test_caller_received(), "\x1b[46mX");
}

TEST(Output, WriteLineEndsWithLfCr) {
    test_reset(true);
    door_write_line("");
    EXPECT_EQ(test_caller_received(), "\n\r");
}

TEST(Output, RemoteOutputClearShowsLocallyButStillSendsColours) {
    test_reset(true);
    door_session.mode = DoorMode::caller_held;
    door_write("|04secret");
    EXPECT_EQ(row_text(1, 1, 6), "secret");
    EXPECT_EQ(test_caller_received(), "\x1b[0;31m");
}

TEST(Output, NothingReachesTheLinkWithoutACaller) {
    test_reset(true);
    door_session.mode = DoorMode::unattached;
    door_write("|07Hello|20");
    EXPECT_EQ(test_caller_received(), "");
    EXPECT_EQ(row_text(1, 1, 5), "Hello");
}

TEST(Output, VisibleLengthAndCentring) {
    EXPECT_EQ(door_visible_length("|07Hello"), 5);
    EXPECT_EQ(door_visible_length("^5Hi"), 2);
    EXPECT_EQ(door_visible_length("a|b"), 1);
    EXPECT_EQ(door_visible_length(""), 0);
    EXPECT_EQ(door_visible_length("^|07A"), 3);
    EXPECT_EQ(door_pad_center("Hello", 10), "  Hello   ");
    EXPECT_EQ(door_pad_center("Abcd", 10), "   Abcd   ");
    EXPECT_EQ(door_pad_center("Hello World!", 10), "llo World!");
    EXPECT_EQ(door_pad_center("|04AB", 4), " |04AB ");
    // A width the text cannot reach within 255 characters stops at 255.
    Text codes;
    for (int i = 0; i < 40; ++i) codes += "|07";
    EXPECT_LE(door_pad_center(codes, 250).size(), 255u);
}

TEST(Output, EncodersPerEmulation) {
    struct Row {
        int emulation;
        const char* text;
        std::string sent;
    };
    const Row rows[] = {
        {1, "|07", "\x1b[0;37m"},
        {1, "|15", "\x1b[1;37m"},
        {1, "|20", "\x1b[41m"},
        {6, "|12", "\x1b[1;31m"},
        {4, "|12|17", std::string("\x1d\x0c\x1d\x1c", 4)},
        {3, "|12|17", std::string("\x16\x01\x0c", 3)},
        {2, "|09|01", "\x03" "7\x03" "7"},
        {2, "|17|18", "\x03" "4"},
        {2, "|08", "\x03" "4"},
        {5, "|20|03", "|20|03"},
        {0, "|07|20", ""},
        {7, "|07|20", ""},
        {8, "|07|20", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        test_reset(true);
        door_session.emulation = static_cast<std::uint8_t>(r.emulation);
        door_write(r.text);
        EXPECT_EQ(test_caller_received(), r.sent) << "emulation " << r.emulation;
    }
}

// The house (7Fh) reaches an ANSI caller blanked first and followed by its
// column from the line's start, so terminals that ignore 7Fh end where the
// ones that draw it do. UTF-8 has a glyph for it; the other emulations have
// no cursor moves; at the last column a terminal wraps; inside an escape
// sequence it is no glyph. The local screen only ever draws it.
TEST(Output, HouseIsFollowedByItsColumn) {
    struct Row {
        const char* name;
        bool utf8;
        int emulation;
        std::string text;
        std::string sent;
        int house_column;  // where the local screen shows it, 0 for nowhere
    };
    const std::string spaces(79, ' ');
    const Row rows[] = {
        {"first column", false, 1, "\x7f", " \x1b[D\x7f\r\x1b[1C", 1},
        {"after text", false, 1, "ab\x7f" "c", "ab \x1b[D\x7f\r\x1b[3Cc", 3},
        {"two in a row", false, 1, "\x7f\x7f", " \x1b[D\x7f\r\x1b[1C \x1b[D\x7f\r\x1b[2C", 2},
        {"RIPscrip callers speak ANSI", false, 6, "x\x7f", "x \x1b[D\x7f\r\x1b[2C", 2},
        {"last column", false, 1, spaces + "\x7f", spaces + "\x7f", 80},
        {"inside an escape sequence", false, 1, "\x1b[\x7f", "\x1b[\x7f", 3},
        {"AVATAR", false, 3, "\x7f", "\x7f", 1},
        {"UTF-8", true, 1, "a\x7f", "a\xe2\x8c\x82", 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.utf8) ::setenv("DODODE_CHARSET", "utf8", 1);
        test_reset(true);
        ::unsetenv("DODODE_CHARSET");
        door_session.emulation = static_cast<std::uint8_t>(r.emulation);
        door_write(Text(r.text));
        EXPECT_EQ(test_caller_received(), r.sent);
        EXPECT_EQ(test_screen_char(r.house_column, 1), 0x7F);
        EXPECT_EQ(test_screen_row(1).find('\x1b') == std::string::npos, r.name != std::string("inside an escape sequence"));
    }
}

// With UTF-8 for the caller, 03h and 16h of a text are glyphs like any
// other; only the colour commands of the WWIV, AVATAR and LVI emulations
// leave as they are.
TEST(Output, Utf8CallersGetColourCommandsAsTheyAre) {
    struct Row {
        int emulation;
        std::string text;
        std::string sent;
    };
    const Row rows[] = {
        {1, "\x03" "4\x16\x01\x8f", "\xe2\x99\xa5" "4\xe2\x96\xac\xe2\x98\xba\xc3\x85"},
        {1, "|12\x03" "A", "\x1b[1;31m\xe2\x99\xa5" "A"},
        {2, "|09\x03" "5", "\x03" "7\xe2\x99\xa5" "5"},
        {3, "|12\x16", std::string("\x16\x01\x0c", 3) + "\xe2\x96\xac"},
        {4, "|12", std::string("\x1d\x0c", 2)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.emulation);
        ::setenv("DODODE_CHARSET", "utf8", 1);
        test_reset(true);
        ::unsetenv("DODODE_CHARSET");
        door_session.emulation = static_cast<std::uint8_t>(r.emulation);
        door_write(Text(r.text));
        EXPECT_EQ(test_caller_received(), r.sent);
    }
}
