// Placeholder until this module is written.
#include "door/local_windows.h"
WindowRecord window_stack[window_stack_size];
static Text status_text;
void local_windows_init() {}
void window_open(int, int, int, int, int, int, const Text&) {}
void window_close() {}
void window_draw_frame(int, int, int, int, int, int) {}
void door_status_line(const Text& t) { status_text = t; }
const Text& door_status_text() { return status_text; }
