// Placeholder until this module is written.
#include "platform/console.h"
// Answers console calls with constants: drawing, colour and key calls change nothing, and
// console_screen is left as constructed. No state passes between calls, so a query gives the same
// answer whatever was set or pushed before it.
ConsoleScreen console_screen;
bool console_check_break = false;
void console_init() {}
void console_window(int, int, int, int) {}
int console_where_x() { return 1; }
int console_where_y() { return 1; }
void console_goto_xy(int, int) {}
void console_set_attr(std::uint8_t) {}
std::uint8_t console_attr() { return 7; }
void console_text_color(int) {}
void console_text_background(int) {}
void console_clear_window() {}
void console_clear_eol() {}
void console_write_char(std::uint8_t) {}
void console_write_text(const Text&) {}
void console_write_text(std::string_view) {}
bool console_key_pressed() { return false; }
std::uint8_t console_read_key() { return 0; }
void console_push_keys(std::string_view) {}
bool console_shift_both_held() { return false; }
// A negative descriptor makes platform_wait_input leave the console out of its poll set.
int console_input_fd() { return -1; }
void console_poll_terminal() {}
void console_tone(int, int) {}
void console_attach_terminal(int, int) {}
void console_detach_terminal() {}
bool console_terminal_attached() { return false; }
void console_render() {}
void console_terminal_cooked() {}
void console_terminal_raw() {}
// One byte for every input, so the output stays valid UTF-8.
std::string_view cp437_to_utf8(std::uint8_t) { return "?"; }
