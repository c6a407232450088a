// The local screen on a terminal one row short: the status line keeps the
// terminal's last row, and the rows above follow the cursor.
#include <gtest/gtest.h>

#include <string>

#include "terminal/console.h"
#include "terminal/screen_render.h"

namespace {

// Row r (1..25) of the array holds the letter 'a' + r - 1 in column 1.
void mark_rows() {
    console_init();
    for (int r = 1; r <= screen_rows; ++r) console_put_char_at(1, r, static_cast<std::uint8_t>('a' + r - 1));
}

char shown_at(const ScreenImage& image, int row) { return static_cast<char>(image.cells[row - 1][0][0]); }

}  // namespace

TEST(ScreenFit, TwentyFourRowsFollowTheCursor) {
    struct Step {
        int cursor_row;     // where the door's cursor is
        int top;            // the text row shown first after it
        int cursor_shown;   // the terminal row the cursor lands on
    };
    // One session: the cursor goes down to the last text row (the screen
    // scrolls there), up to the top after a clear, and onto the status line.
    const Step steps[] = {
        {1, 1, 1}, {23, 1, 23}, {24, 2, 23}, {24, 2, 23}, {12, 2, 11}, {1, 1, 1}, {25, 1, 24},
    };
    mark_rows();
    int top = 1;
    for (const Step& s : steps) {
        SCOPED_TRACE("cursor on row " + std::to_string(s.cursor_row));
        console_screen.cursor_y = static_cast<std::uint8_t>(s.cursor_row);
        ScreenImage fitted = screen_image_fitted(console_screen, 24, top);
        EXPECT_EQ(top, s.top);
        EXPECT_EQ(fitted.cursor_y, s.cursor_shown);
        EXPECT_EQ(shown_at(fitted, 1), 'a' + s.top - 1);
        EXPECT_EQ(shown_at(fitted, 23), 'a' + s.top + 21);
        EXPECT_EQ(shown_at(fitted, 24), 'a' + 24) << "the status line left the last row";
    }
}

TEST(ScreenFit, RoomEnoughIsTheScreenItself) {
    mark_rows();
    console_screen.cursor_y = 24;
    int top = 2;
    ScreenImage fitted = screen_image_fitted(console_screen, 50, top);
    ScreenImage plain = screen_image_of(console_screen);
    EXPECT_EQ(top, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fitted.cells), sizeof fitted.cells),
              std::string(reinterpret_cast<const char*>(plain.cells), sizeof plain.cells));
    EXPECT_EQ(fitted.cursor_y, 24);
}

// Drawn for 24 rows, nothing goes to row 25, which such a terminal does not
// have (a cursor sent there lands on row 24, over the status line).
TEST(ScreenFit, RenderForTwentyFourRowsNeverAddressesRowTwentyFive) {
    mark_rows();
    int top = 1;
    ScreenImage fitted = screen_image_fitted(console_screen, 24, top);
    std::string out;
    screen_render_rows(nullptr, fitted, 24, out);
    EXPECT_EQ(out.find("\x1b[25;"), std::string::npos);
    EXPECT_NE(out.find("\x1b[24;1H"), std::string::npos);
}
