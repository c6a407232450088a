// Local pop-up windows and the status line (the sysop's screen only).
#pragma once

#include <cstdint>

#include "text/text.h"

struct WindowRecord {
    bool in_use = false;
    std::uint8_t* saved_area = nullptr;  // the covered cells, row by row (the entry's own fixed store)
    std::uint8_t left = 0, top = 0, right = 0, bottom = 0;  // absolute, frame included
    std::uint8_t saved_attr = 0;   // attribute when the window above was opened
    std::uint8_t saved_col = 0, saved_row = 0;  // cursor inside this window then
};

constexpr int window_stack_size = 10;
extern WindowRecord window_stack[window_stack_size];

void local_windows_init();
// An open with nine windows already open, or with a rectangle that does not
// fit on the screen with a frame and a text area, draws nothing; the close
// that matches it does nothing either.
void window_open(int left, int top, int right, int bottom, int fg, int bg, const Text& title);
void window_close();
void window_draw_frame(int left, int top, int right, int bottom, int bg, int fg);
// Waits for the display's retrace before drawing; a terminal has none.
void wait_vertical_retrace();
void door_status_line(const Text& t);
// The text of the status line as last drawn (for the sysop's node list).
const Text& door_status_text();
