// The screen renderer: the terminal bytes that bring a terminal from one
// picture of the 80x25 screen array to another.
//
// It only appends to a string whose room the caller may have reserved, so
// the local mirror can draw the fatal-error report without allocating.
#include "terminal/screen_render.h"
#include "text/cp437.h"

#include <cstring>

namespace {

void append_number(int n, std::string& out) {
    char digits[12];
    int len = 0;
    unsigned v = n < 0 ? 0u : static_cast<unsigned>(n);
    do {
        digits[len++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && len < static_cast<int>(sizeof digits));
    while (len > 0) out.push_back(digits[--len]);
}

void append_goto(int column, int row, std::string& out) {
    out.append("\x1b[");
    append_number(row, out);
    out.push_back(';');
    append_number(column, out);
    out.push_back('H');
}

// A cursor outside the screen (a hand-written record) is shown at its edge's start.
int shown_column(std::uint8_t x) { return x >= 1 && x <= screen_columns ? x : 1; }
int shown_row(std::uint8_t y, int rows) { return y >= 1 && y <= rows ? y : 1; }

}  // namespace

ScreenImage screen_image_of(const ConsoleScreen& screen) {
    ScreenImage image;
    for (int r = 0; r < screen_rows; ++r)
        for (int c = 0; c < screen_columns; ++c) {
            image.cells[r][c][0] = screen.cells[r][c][0];
            image.cells[r][c][1] = screen.cells[r][c][1];
        }
    image.cursor_x = screen.cursor_x;
    image.cursor_y = screen.cursor_y;
    return image;
}

void screen_render_attr(std::uint8_t a, std::string& out) {
    static constexpr int pc_to_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    int fg = a & 0x0F, bg = (a >> 4) & 0x07;
    out.append("\x1b[0;");
    append_number(fg < 8 ? 30 + pc_to_ansi[fg] : 90 + pc_to_ansi[fg - 8], out);
    out.push_back(';');
    append_number(40 + pc_to_ansi[bg], out);
    if (a & 0x80) out.append(";5");
    out.push_back('m');
}

ScreenImage screen_image_fitted(const ConsoleScreen& screen, int rows, int& top) {
    return screen_image_fit(screen_image_of(screen), rows, top);
}

ScreenImage screen_image_fit(const ScreenImage& all, int rows, int& top) {
    if (rows >= screen_rows) {
        top = 1;
        return all;
    }
    int shown = rows - 1;  // rows of the text area above the status line
    int cursor = all.cursor_y;
    if (cursor < screen_rows) {
        if (cursor < top) top = cursor;
        if (cursor > top + shown - 1) top = cursor - shown + 1;
    }
    if (top < 1) top = 1;
    if (top > screen_rows - shown) top = screen_rows - shown;
    ScreenImage fitted{};
    for (int r = 0; r < screen_rows; ++r)
        for (int c = 0; c < screen_columns; ++c) fitted.cells[r][c][0] = ' ', fitted.cells[r][c][1] = 0x07;
    for (int r = 0; r < shown; ++r) std::memcpy(fitted.cells[r], all.cells[top - 1 + r], sizeof fitted.cells[r]);
    std::memcpy(fitted.cells[rows - 1], all.cells[screen_rows - 1], sizeof fitted.cells[rows - 1]);
    fitted.cursor_x = all.cursor_x;
    if (cursor == screen_rows)
        fitted.cursor_y = static_cast<std::uint8_t>(rows);
    else if (cursor >= top && cursor < top + shown)
        fitted.cursor_y = static_cast<std::uint8_t>(cursor - top + 1);
    else
        fitted.cursor_y = 1;
    return fitted;
}

void screen_render(const ScreenImage* before, const ScreenImage& after, std::string& out) {
    screen_render_rows(before, after, screen_rows, out);
}

void screen_render_rows(const ScreenImage* before, const ScreenImage& after, int rows, std::string& out) {
    if (rows > screen_rows) rows = screen_rows;
    bool full = before == nullptr;
    if (full) out.append("\x1b[?7l\x1b[0m\x1b[2J");  // no line wrap: drawing column 80 never scrolls
    int at_x = -1, at_y = -1;  // where the terminal's cursor stands after the last glyph, -1 unknown
    int attr = -1;             // the terminal's colours as this render leaves them, -1 untouched
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < screen_columns; ++c) {
            const std::uint8_t* cell = after.cells[r][c];
            if (!full && cell[0] == before->cells[r][c][0] && cell[1] == before->cells[r][c][1]) continue;
            if (at_x != c || at_y != r) append_goto(c + 1, r + 1, out);
            if (attr != cell[1]) screen_render_attr(cell[1], out);
            out.append(cp437_to_utf8(cell[0]));
            attr = cell[1];
            // With line wrap off the cursor stays on column 80 after drawing there.
            at_x = c + 1 < screen_columns ? c + 1 : -1;
            at_y = r;
        }
    }
    int x = shown_column(after.cursor_x), y = shown_row(after.cursor_y, rows);
    bool moved = full || shown_column(before->cursor_x) != x || shown_row(before->cursor_y, rows) != y;
    if (attr != -1 || moved) append_goto(x, y, out);
}
