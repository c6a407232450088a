// Pop-up windows and the status line, checked cell by cell on the screen array.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "door/colour_encoders.h"
#include "door/door_state.h"
#include "door/local_windows.h"
#include "door/output.h"
#include "terminal/console.h"
#include "test_support.h"

namespace {

using Cells = std::vector<std::uint8_t>;

// The copy holds character and attribute bytes alike, so comparing two snapshots catches a wrong
// colour as well as a wrong letter. It is returned by value and stays as it was while later calls
// draw on the screen.
Cells screen_cells() {
    const auto* p = &console_screen.cells[0][0][0];
    return Cells(p, p + sizeof console_screen.cells);
}

// A screen where every cell differs from its neighbours, so a restore that
// is off by one cell shows.
void draw_pattern() {
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c) {
            // The modulo keeps the character between '!' (33) and 'z' (122). One step right
            // changes it by 1 and one step down by 7, so a shift in either direction gives a
            // mismatch.
            console_screen.cells[r][c][0] = static_cast<std::uint8_t>('!' + (r * 7 + c) % 90);
            // The sum reaches 24 * 11 + 79 = 343, so the cast wraps it into one byte.
            console_screen.cells[r][c][1] = static_cast<std::uint8_t>(r * 11 + c);
        }
}

// Holds the console state that screen_cells() does not cover: the active window, the cursor and
// the current attribute.
struct CursorAndAttr {
    int left, top, right, bottom, x, y;
    std::uint8_t attr;
};

CursorAndAttr console_state() {
    const ConsoleScreen& s = console_screen;
    return {s.win_left, s.win_top, s.win_right, s.win_bottom, s.cursor_x, s.cursor_y, s.attr};
}

void expect_same(const CursorAndAttr& a, const CursorAndAttr& b) {
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.top, b.top);
    EXPECT_EQ(a.right, b.right);
    EXPECT_EQ(a.bottom, b.bottom);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.attr, b.attr);
}

class LocalWindows : public ::testing::Test {
protected:
    // The screen, the window stack and the door session are globals shared by the tests, so what
    // one test leaves behind must not reach the next.
    void SetUp() override { test_reset(); }
};

const Text no_carrier_title(" NO CARRIER ");

// The outer rectangle is columns 2..78, rows 9..15. Foreground 15 on background 4 gives the
// attribute 4 * 16 + 15 = 0x4F that the tests look for.
void open_carrier_box() { window_open(2, 9, 78, 15, 15, 4, no_carrier_title); }

TEST_F(LocalWindows, CarrierLostBoxLayout) {
    draw_pattern();
    open_carrier_box();
    // The shade keeps background 4 but has foreground 0. It is expected on the right side and
    // along the bottom, while the top, the left side and the bottom left corner keep the full
    // colours.
    const std::uint8_t colours = 0x4F, shade = 0x40;
    struct Cell {
        int column, row;
        std::uint8_t c, attr;
    };
    // The frame stands one column inside the rectangle, at 3 and 77, with blank margins at 2 and
    // 78. The title has 73 columns (4..76) to sit in: its 12 characters leave 61, of which 30 go
    // to the left, so it covers 34..45.
    const Cell cells[] = {
        {2, 9, ' ', colours},   {3, 9, 0xDA, colours},  {4, 9, 0xC4, colours},   {33, 9, 0xC4, colours},
        {34, 9, ' ', colours},  {35, 9, 'N', colours},  {45, 9, ' ', colours},   {46, 9, 0xC4, colours},
        {76, 9, 0xC4, colours}, {77, 9, 0xBF, shade},   {78, 9, ' ', shade},     {2, 12, ' ', colours},
        {3, 12, 0xB3, colours}, {4, 12, ' ', colours},  {76, 12, ' ', colours},  {77, 12, 0xB3, shade},
        {78, 12, ' ', shade},   {2, 15, ' ', colours},  {3, 15, 0xC0, colours},  {4, 15, 0xC4, shade},
        {76, 15, 0xC4, shade},  {77, 15, 0xD9, shade},  {78, 15, ' ', shade},
    };
    for (const Cell& c : cells) {
        SCOPED_TRACE(testing::Message() << "column " << c.column << " row " << c.row);
        EXPECT_EQ(test_screen_char(c.column, c.row), c.c);
        EXPECT_EQ(test_screen_attr(c.column, c.row), c.attr);
    }
    EXPECT_EQ(test_screen_row(9).substr(33, 12), " NO CARRIER ");
    // Outside the box nothing changed.
    EXPECT_EQ(test_screen_char(1, 12), '!' + (11 * 7 + 0) % 90);
    // Screen positions count from 1 but draw_pattern() counts from 0, so column 79, row 9 is r =
    // 8, c = 78: 134 % 90 = 44, and '!' + 44 is 'M'.
    EXPECT_EQ(test_screen_char(79, 9), '!' + (8 * 7 + 78) % 90);
    EXPECT_EQ(test_screen_char(2, 8), '!' + (7 * 7 + 1) % 90);
    EXPECT_EQ(test_screen_char(2, 16), '!' + (15 * 7 + 1) % 90);
    // The text area: columns 4..76, rows 10..14, cleared, cursor at its corner.
    EXPECT_EQ(console_screen.win_left, 4);
    EXPECT_EQ(console_screen.win_right, 76);
    EXPECT_EQ(console_screen.win_top, 10);
    EXPECT_EQ(console_screen.win_bottom, 14);
    EXPECT_EQ(console_screen.cursor_x, 4);
    EXPECT_EQ(console_screen.cursor_y, 10);
    EXPECT_EQ(test_screen_row(10).substr(3, 73), std::string(73, ' '));
    EXPECT_EQ(test_screen_attr(40, 14), colours);
}

TEST_F(LocalWindows, CloseRestoresCellsCursorAndAttribute) {
    draw_pattern();
    console_window(1, 1, 80, 24);
    console_goto_xy(17, 11);
    // Neither this attribute nor the cursor position above is a value the box would set itself, so
    // the comparison at the end passes only if both were really saved.
    console_set_attr(0x3A);
    Cells before = screen_cells();
    CursorAndAttr state = console_state();
    open_carrier_box();
    door_write("|14Carrier lost|07 on node 1");
    window_close();
    EXPECT_TRUE(screen_cells() == before);
    CursorAndAttr after = console_state();
    state.bottom = 25;  // the bottom entry is the whole screen, as it stood at start-up
    expect_same(after, state);
    // Entry 0 stands for the screen itself and stays in use after the last close; the first window
    // opened takes entry 1.
    EXPECT_FALSE(window_stack[1].in_use);
    EXPECT_TRUE(window_stack[0].in_use);
}

TEST_F(LocalWindows, TextInsideTakesItsColoursFromTheDoorNotTheWindow) {
    open_carrier_box();
    // The code changes only the foreground; the background is the door's own 0, not the window's
    // 4, hence 0x0A.
    door_write("|10A");
    EXPECT_EQ(test_screen_char(4, 10), 'A');
    EXPECT_EQ(test_screen_attr(4, 10), 0x0A);
    window_close();
    open_carrier_box();
    // Writing straight to the console bypasses the door's colours, so the window's 0x4F shows.
    console_write_char('B');
    EXPECT_EQ(test_screen_attr(4, 10), 0x4F);
}

TEST_F(LocalWindows, NestedWindowsReturnToTheOneBelow) {
    draw_pattern();
    Cells before = screen_cells();
    window_open(5, 5, 40, 15, 14, 1, " one ");
    console_goto_xy(3, 4);
    console_set_attr(0x1E);
    Cells with_one = screen_cells();
    window_open(20, 10, 60, 20, 15, 2, " two ");
    // The cursor and attribute of the covered window go into that window's own entry, here 1, when
    // the next one opens. The position is relative to its text area, as console_goto_xy() took it.
    EXPECT_EQ(window_stack[1].saved_col, 3);
    EXPECT_EQ(window_stack[1].saved_row, 4);
    EXPECT_EQ(window_stack[1].saved_attr, 0x1E);
    console_write_text(std::string_view("inside two"));
    window_close();
    EXPECT_TRUE(screen_cells() == with_one);
    // The text area lies two columns and one row inside the rectangle: 5..40 by 5..15 becomes
    // 7..38 by 6..14.
    EXPECT_EQ(console_screen.win_left, 7);  // the first window's text area
    EXPECT_EQ(console_screen.win_right, 38);
    EXPECT_EQ(console_screen.win_top, 6);
    EXPECT_EQ(console_screen.win_bottom, 14);
    EXPECT_EQ(console_where_x(), 3);
    EXPECT_EQ(console_where_y(), 4);
    EXPECT_EQ(console_attr(), 0x1E);
    window_close();
    EXPECT_TRUE(screen_cells() == before);
    window_close();  // none open: nothing happens
    EXPECT_TRUE(screen_cells() == before);
}

TEST_F(LocalWindows, TenthWindowIsRefusedAndItsCloseClosesNothing) {
    // The ninth rectangle is 9..49 by 9..19, so all nine fit on the screen and fill entries 1..9.
    for (int i = 1; i <= 9; ++i) window_open(i, i, 40 + i, 10 + i, 15, i % 8, "w");
    Cells nine = screen_cells();
    CursorAndAttr state = console_state();
    window_open(30, 12, 70, 20, 14, 4, " tenth ");
    EXPECT_TRUE(screen_cells() == nine);
    expect_same(console_state(), state);
    // A refused open still counts as one to be closed. Otherwise code that pairs its calls would
    // take down window nine here.
    window_close();  // matches the refused open
    EXPECT_TRUE(window_stack[9].in_use);
    EXPECT_TRUE(screen_cells() == nine);
    window_close();
    EXPECT_FALSE(window_stack[9].in_use);
    EXPECT_TRUE(window_stack[8].in_use);
}

TEST_F(LocalWindows, RectanglesThatDoNotFitAreRefused) {
    draw_pattern();
    Cells before = screen_cells();
    // The first four leave the screen by one at the left, right, top and bottom. The fifth has its
    // sides swapped, the sixth is 4 columns wide and the seventh 2 rows high, which leaves no text
    // area.
    const int bad[][4] = {{0, 5, 20, 10}, {60, 5, 81, 10}, {5, 0, 20, 10}, {5, 20, 20, 26},
                          {20, 5, 10, 10}, {5, 5, 8, 10},  {5, 5, 20, 6}};
    for (const auto& r : bad) window_open(r[0], r[1], r[2], r[3], 15, 4, "x");
    EXPECT_TRUE(screen_cells() == before);
    window_open(2, 2, 10, 6, 15, 4, "ok");
    Cells with_ok = screen_cells();
    // Seven refused opens still await their closes, yet this close belongs to the latest open and
    // removes the window.
    window_close();
    EXPECT_TRUE(screen_cells() == before);
    for (std::size_t i = 0; i < std::size(bad) + 2; ++i) window_close();  // the refused ones, then none
    EXPECT_TRUE(screen_cells() == before);

    // A refused open over an open window: its close leaves that window open.
    window_open(2, 2, 10, 6, 15, 4, "ok");
    window_open(0, 0, 0, 0, 15, 4, "bad");
    window_close();
    EXPECT_TRUE(window_stack[1].in_use);
    EXPECT_TRUE(screen_cells() == with_ok);
    window_close();
    EXPECT_TRUE(screen_cells() == before);
}

TEST_F(LocalWindows, WindowOverTheWholeScreenDoesNotScroll) {
    draw_pattern();
    Cells before = screen_cells();
    window_open(1, 1, 80, 25, 15, 1, " all ");
    EXPECT_EQ(test_screen_char(79, 25), 0xD9);
    // Writing column 80 of row 25 is what would normally wrap the cursor and scroll the screen.
    EXPECT_EQ(test_screen_char(80, 25), ' ');
    EXPECT_EQ(test_screen_char(2, 1), 0xDA);  // still on row 1: nothing scrolled
    window_close();
    EXPECT_TRUE(screen_cells() == before);
}

TEST_F(LocalWindows, TitleTable) {
    struct Row {
        const char* name;
        int left, right;
        std::string title;
        int column;          // where the title starts
        std::string shown;   // what of it stands there
    };
    // A title has right - left - 3 columns, starting at left + 2. For 10..20 that is 7 from column
    // 12: "ab" leaves 5 spare, 2 of them to the left, so it starts at 14.
    const std::vector<Row> rows = {
        {"centred", 2, 78, " NO CARRIER ", 34, " NO CARRIER "},
        {"odd space goes right", 10, 20, "ab", 14, "ab"},
        {"exactly fits", 10, 20, "1234567", 12, "1234567"},
        {"too long keeps its front", 10, 20, "123456789", 12, "1234567"},
        {"far too long", 1, 6, std::string(200, 'T'), 3, "TT"},
        {"empty", 10, 20, "", 12, std::string(7, '\xC4')},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // SetUp() runs once for the whole table, so each row needs its own reset.
        test_reset();
        window_open(r.left, 3, r.right, 8, 15, 4, Text(r.title));
        EXPECT_EQ(test_screen_row(3).substr(static_cast<std::size_t>(r.column - 1), r.shown.size()), r.shown);
        EXPECT_EQ(test_screen_char(r.left + 1, 3), 0xDA);
        EXPECT_EQ(test_screen_char(r.right - 1, 3), 0xBF);
        EXPECT_EQ(test_screen_char(r.right, 3), ' ');
    }
}

TEST_F(LocalWindows, StatusLineOnRowTwentyFive) {
    door_status_line(" Casino ");
    std::string row = test_screen_row(25);
    // The text is centred in 78 columns, not 80: (78 - 8) / 2 = 35 blanks stand before it, and 37
    // remain after it.
    EXPECT_EQ(row, std::string(35, ' ') + " Casino " + std::string(37, ' '));
    EXPECT_EQ(row.substr(0, 78).find("Casino"), 36u);
    for (int c = 1; c <= 80; ++c) ASSERT_EQ(test_screen_attr(c, 25), 0x70) << c;
    EXPECT_EQ(door_status_text(), " Casino ");
    EXPECT_EQ(console_screen.win_top, 1);
    EXPECT_EQ(console_screen.win_bottom, 24);
    EXPECT_EQ(console_screen.cursor_x, 1);
    EXPECT_EQ(console_screen.cursor_y, 1);
    // Rows 1..24 scroll under it.
    for (int i = 0; i < 30; ++i) door_write_line("line");
    EXPECT_EQ(test_screen_row(25), row);
    // The last line's own line end scrolled once more, so row 24 is empty and the text stands on
    // row 23.
    EXPECT_EQ(test_screen_row(24), std::string(80, ' '));
    EXPECT_EQ(test_screen_row(23).substr(0, 5), "line ");
}

TEST_F(LocalWindows, StatusLinePutsTheColoursBack) {
    door_write("|12|17x");
    std::uint8_t attr = console_attr();
    door_status_line(" |04Kelmoor Casino |00 >CARRIER LOST<|07 ");
    EXPECT_EQ(door_session.current_fg, 12);
    EXPECT_EQ(door_session.current_bg, 1);
    EXPECT_EQ(console_attr(), attr);
    // The text's own codes colour the row.
    std::size_t k = test_screen_row(25).find("Kelmoor");
    ASSERT_NE(k, std::string::npos);
    // Code 04 changes the foreground only, so the row's background 7 gives 0x74; the later 00
    // brings back 0x70.
    EXPECT_EQ(test_screen_attr(static_cast<int>(k) + 1, 25), 0x74);
    std::size_t lost = test_screen_row(25).find(">CARRIER");
    EXPECT_EQ(test_screen_attr(static_cast<int>(lost) + 1, 25), 0x70);
    // The closing 07 in the text must not colour the rest of the row, or this cell would be 0x77.
    EXPECT_EQ(test_screen_attr(80, 25), 0x70);
}

TEST_F(LocalWindows, LongStatusTextLosesItsFront) {
    std::string text;
    for (int i = 0; i < 90; ++i) text.push_back(static_cast<char>('a' + i % 26));
    door_status_line(Text(text));
    // Of 90 characters the last 78 stay, so the first 12 go. Window titles are cut at the other
    // end.
    EXPECT_EQ(test_screen_row(25).substr(0, 78), text.substr(12));
    EXPECT_EQ(test_screen_row(25).substr(78), "  ");
}

TEST_F(LocalWindows, StatusLineSendsTheCallerOnlyColourChanges) {
    test_reset(true);
    door_set_fg(0);
    door_set_bg(7);
    door_set_fg(4);
    std::string colours = test_caller_received();
    // Guards the comparison below, which would prove nothing if both strings were empty.
    ASSERT_FALSE(colours.empty());
    test_reset(true);
    door_status_line(" |04Casino");
    EXPECT_EQ(test_caller_received(), colours);
    EXPECT_EQ(door_session.mode, DoorMode::caller);
    // The mode has to be back at caller by now, or this text would not arrive.
    door_write("after");
    EXPECT_EQ(test_caller_received(), "after");
}

// The last close goes by entry 0, which is all 25 rows, and not by the rows 1..24 the status line
// had set; code that relies on those has to set them again.
TEST_F(LocalWindows, LastCloseLeavesTheWholeScreenEvenUnderAStatusLine) {
    door_status_line("status");
    open_carrier_box();
    door_status_line("status again");
    window_close();
    EXPECT_EQ(console_screen.win_bottom, 25);
}

}  // namespace
