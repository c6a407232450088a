// The node's screen as the PC's text mode held it: 80x25 cells of a
// character and an attribute, with the console window and cursor. The
// console edits it; the renderer draws it.
#pragma once

#include <cstdint>

constexpr int screen_columns = 80;
constexpr int screen_rows = 25;

struct ConsoleScreen {
    std::uint8_t cells[screen_rows][screen_columns][2];  // [row][column] = character, attribute
    std::uint8_t win_left, win_top, win_right, win_bottom;  // console window, absolute, 1-based
    std::uint8_t cursor_x, cursor_y;                         // cursor, absolute, 1-based
    std::uint8_t attr;                                       // text attribute: fg + bg*16, bit 7 blinks
};
