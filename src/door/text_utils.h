// Number and text conversions and small text operations.
#pragma once

#include <cstdint>

#include "text/text.h"

Text int_to_text(std::int16_t value);
Text long_to_text(std::int32_t value);
Text word_to_text(std::uint16_t value);
// Whole amounts of gold beyond 32 bits (payouts computed in 64 bits).
Text wide_to_text(std::int64_t value);

// 0 for anything that is not a whole number (see text_parse).
std::int16_t text_to_int(const Text& t);
std::uint16_t text_to_word(const Text& t);
std::int32_t text_to_long(const Text& t);
// The common parse: false for invalid text.
bool text_parse(const Text& t, std::int32_t& value);

Text upper_case(const Text& t);
// The test the door puts to its files before using them: the name holds a
// regular file that opens for reading, not through a link in its own place
// (file_is_regular_readable).
bool file_exists(const Text& name);
Text pad_right(const Text& t, int width);
Text repeat_text(const Text& t, std::uint16_t count);
// Head as the result, tail through the second argument.
Text split_at_word(const Text& t, int width, Text& tail);
Text with_article(const Text& t);
