// Code page 437, the PC's character set, as Unicode: how the local mirror,
// the sysop's tool and a UTF-8 caller see the door's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Unicode look-alike of a code page 437 byte, as UTF-8.
std::string_view cp437_to_utf8(std::uint8_t c);
// A text of code page 437 bytes as UTF-8, every byte by the table: control
// bytes show as the PC's pictures (ESC as ←), so nothing from a file can
// steer the terminal it is shown on.
std::string cp437_text_to_utf8(std::string_view cp437);
// The terminal columns UTF-8 text made of these glyphs takes: one for each
// character (every glyph of the table is one column wide).
std::size_t utf8_columns(std::string_view s);
