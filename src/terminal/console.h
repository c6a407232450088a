// The local text console: the node's 80x25 screen and keyboard.
//
// The screen is an array of (character, attribute) byte pairs laid out
// exactly like PC text-mode video memory (row-major, 160 bytes a row), with a
// console window, a cursor and a text attribute. The array is the truth:
// window save/restore and the shell copy its bytes, tests read it directly.
// When a local terminal is attached, the array is mirrored to it (code page
// 437 glyphs as UTF-8, PC attributes as ANSI colours), redrawing only cells
// that changed, at each flush point (console_render).
//
// Coordinates are 1-based. Window coordinates are absolute screen columns
// and rows; cursor positions given to or returned by console_goto_xy and
// console_where_x/y are relative to the current window.
#pragma once

#include <cstdint>
#include <string_view>

#include "terminal/screen.h"
#include "text/text.h"


extern ConsoleScreen console_screen;

// Resets the screen to blank light grey on black, whole-screen window, cursor home.
void console_init();

// Window and cursor.
void console_window(int left, int top, int right, int bottom);  // ignored unless valid; cursor to its top-left
int console_where_x();
int console_where_y();
void console_goto_xy(int x, int y);  // relative to the window; a place outside it is ignored

// Colours. A foreground with any of bits 4..7 set shows as (value AND 15), blinking.
void console_set_attr(std::uint8_t attr);
std::uint8_t console_attr();
void console_text_color(int fg);
void console_text_background(int bg);

// Editing inside the window.
void console_clear_window();  // fills the window with blanks in the current attribute, cursor to its top-left
void console_clear_eol();     // blanks from the cursor to the window's right edge
// Writes one byte the way the console library did: 07h beeps, 08h moves left
// (without erasing) inside the window, 0Ah moves down, 0Dh goes to the
// window's first column; every other byte is drawn with the current
// attribute. The cursor wraps at the window's right edge and the window
// scrolls up at its bottom (the new line is blank in the current attribute).
void console_write_char(std::uint8_t c);
void console_write_text(const Text& t);
void console_write_text(std::string_view s);
// Draws c in the current attribute at an absolute screen place, without
// moving the cursor and without wrapping or scrolling (frames use it, so a
// frame in the screen's last corner does not scroll the screen).
void console_put_char_at(int column, int row, std::uint8_t c);

// Keyboard: keys typed on the attached terminal, or pushed by tests and the
// sysop's watch tool. Extended keys arrive as 0 and then the scan code.
bool console_key_pressed();
std::uint8_t console_read_key();  // only after console_key_pressed() said yes; 0 when empty
void console_push_keys(std::string_view keys);
// True when the keyboard says both Shift keys are held (Linux console only).
bool console_shift_both_held();
// The terminal's input descriptor for poll(), or -1.
int console_input_fd();
// Reads whatever the attached terminal has typed into the key queue. Never
// blocks; only the rest of an escape sequence is waited for, a few milliseconds.
void console_poll_terminal();

// When set, Ctrl-C (03h) typed on the local terminal ends the program.
extern bool console_check_break;

// A tone of hz for ms milliseconds on the local terminal (a bell), or nothing.
void console_tone(int hz, int ms);

// The terminal mirror.
void console_attach_terminal(int in_fd, int out_fd);  // raw mode on in_fd when it is a tty; full redraw
void console_detach_terminal();                       // restores the terminal's modes
bool console_terminal_attached();
// Draws what changed since the last render, as far as the terminal takes
// it without waiting; no-op without a terminal.
void console_render();
// The terminal's output descriptor while it still owes bytes of a render
// (poll it for room, then render again), or -1.
int console_output_pending_fd();
// Restores the terminal's original modes (for the shell and at exit) and back.
void console_terminal_cooked();
void console_terminal_raw();
