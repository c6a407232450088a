// Drawing the 80x25 screen array on a terminal: the one renderer that both
// the local terminal mirror and the sysop's watch tool use.
//
// The terminal is driven with cursor positioning and SGR colours only, line
// wrap off, code page 437 glyphs as UTF-8: any ANSI terminal of 80x25 or
// more shows the screen cell for cell as the PC's text mode did.
#pragma once

#include <cstdint>
#include <string>

#include "terminal/screen.h"

// What a terminal shows: the cells and where its cursor stands.
struct ScreenImage {
    std::uint8_t cells[screen_rows][screen_columns][2];  // [row][column] = character, attribute
    std::uint8_t cursor_x, cursor_y;                      // absolute, 1-based
};

// The image of the console screen as it stands now.
ScreenImage screen_image_of(const ConsoleScreen& screen);

// Appends to out the bytes that turn a terminal showing before into one
// showing after; before == nullptr means the terminal shows something
// unknown, so everything is drawn. Nothing is appended when the two are the
// same. The SGR state of the terminal is never assumed: the first cell drawn
// sets its colours.
void screen_render(const ScreenImage* before, const ScreenImage& after, std::string& out);

// The same for a terminal of rows rows (at most the screen's): the rows
// below it are never drawn, so none of them moves the cursor off the last.
void screen_render_rows(const ScreenImage* before, const ScreenImage& after, int rows, std::string& out);

// The image of the console screen for a terminal of rows rows. With fewer
// rows than the screen the status line (the last row) stays on the
// terminal's last row, and above it the rest of the rows show the text
// area's rows from top on, top moved as little as it takes to keep the
// cursor in view. With room enough it is screen_image_of.
ScreenImage screen_image_fitted(const ConsoleScreen& screen, int rows, int& top);
// The same for an image of the whole screen (a watched node's).
ScreenImage screen_image_fit(const ScreenImage& all, int rows, int& top);

// One PC attribute as an SGR sequence: ANSI colour order, bright
// foregrounds as 90..97, bit 7 as blink.
void screen_render_attr(std::uint8_t attr, std::string& out);
