// The output pipeline: every text the door shows passes through here.
#pragma once

#include <cstdint>

#include "text/text.h"

void door_write(const Text& t);
void door_write_line(const Text& t);
// door_write for the echo of keys someone typed: a BEL among them rings the
// local bell at most once a second (the caller gets every byte as always).
void door_write_typed(const Text& t);
std::uint16_t door_visible_length(const Text& t);
Text door_pad_center(const Text& t, int width);

// Inside the door runtime.
void door_put_plain(const Text& t);
void door_put_plain_char(std::uint8_t c);
void door_set_fg(int colour);
void door_set_bg(int colour);
void remote_send_char(std::uint8_t b);
void remote_send_text(const Text& t);
// A colour command of the caller's emulation: its bytes leave as they are,
// also when glyphs leave as UTF-8.
void remote_send_command(const Text& t);
