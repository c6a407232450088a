// Number and text conversions and small text operations.
//
// Every conversion from text gives a quiet 0 for anything that is not a
// whole number: callers answer bad input with their own messages.
#include "door/text_utils.h"

#include <charconv>

#include "os/files.h"
#include "text/bytes.h"

// Without printf: its machinery keeps a page of the C library's own
// variables for every door that uses it.
Text wide_to_text(std::int64_t value) {
    char buf[24];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
    return Text(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Text int_to_text(std::int16_t value) { return wide_to_text(value); }
Text long_to_text(std::int32_t value) { return wide_to_text(value); }
Text word_to_text(std::uint16_t value) { return wide_to_text(value); }

static int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (!hex) return -1;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool text_parse(const Text& t, std::int32_t& value) {
    std::size_t i = 0, n = t.size();
    while (i < n && t[i] == ' ') ++i;
    bool negative = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    bool hex = false;
    if (i < n && t[i] == '$') {
        hex = true;
        ++i;
    }
    if (i >= n) return false;
    // Accumulate in 64 bits; stop as soon as the value cannot fit any more.
    std::int64_t acc = 0;
    const std::int64_t limit = hex ? 0xFFFFFFFFLL : (negative ? 2147483648LL : 2147483647LL);
    for (; i < n; ++i) {
        int d = digit_value(t[i], hex);
        if (d < 0) return false;
        acc = acc * (hex ? 16 : 10) + d;
        if (acc > limit) return false;
    }
    if (hex) {
        // A hexadecimal value is a 32-bit pattern, negated when a minus was given.
        std::uint32_t pattern = static_cast<std::uint32_t>(acc);
        if (negative) pattern = 0u - pattern;
        value = static_cast<std::int32_t>(pattern);
    } else {
        value = static_cast<std::int32_t>(negative ? -acc : acc);
    }
    return true;
}

std::int32_t text_to_long(const Text& t) {
    std::int32_t v = 0;
    return text_parse(t, v) ? v : 0;
}

// The 16-bit conversions keep the low 16 bits, unchecked: 70000 is 4464, -1 is 65535.
std::int16_t text_to_int(const Text& t) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(text_to_long(t)) & 0xFFFFu));
}

std::uint16_t text_to_word(const Text& t) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(text_to_long(t)) & 0xFFFFu);
}

Text upper_case(const Text& t) {
    Text r = t;
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = ascii_upper(r[i]);
    return r;
}

bool file_exists(const Text& name) { return file_is_regular_readable(name.str()); }

Text pad_right(const Text& t, int width) {
    if (width < 0) width = 0;
    Text r = t;
    while (r.size() < static_cast<std::size_t>(width) && r.size() < Text::max_length) r.push_back(' ');
    while (r.size() > static_cast<std::size_t>(width)) r.pop_back();
    return r;
}

Text repeat_text(const Text& t, std::uint16_t count) {
    Text r;
    if (t.empty()) return r;
    for (std::uint16_t i = 0; i < count && r.size() < Text::max_length; ++i) r += t;
    return r;
}

// With no blank to break at (or width 0), the whole text fits nowhere: the
// head is the first width characters and the tail the rest, so a caller that
// loops on the tail always gets to the end.
Text split_at_word(const Text& t, int width, Text& tail) {
    Text s = t;
    if (!s.empty() && s[0] == ' ') s.erase(0, 1);
    if (width < 0) width = 0;
    std::size_t w = static_cast<std::size_t>(width);
    if (s.size() <= w) {
        tail = Text();
        return s;
    }
    for (std::size_t p = w; p >= 1; --p) {
        if (s[p - 1] == ' ') {
            tail = s.substr(p - 1);
            return s.substr(0, p);
        }
    }
    if (w == 0) w = 1;
    tail = s.substr(w);
    return s.substr(0, w);
}

Text with_article(const Text& t) {
    Text s = t;
    std::size_t blanks = 0;
    while (blanks < s.size() && s[blanks] == ' ') ++blanks;
    s.erase(0, blanks);
    char first = s.empty() ? ' ' : s[0];
    first = ascii_upper(first);
    bool vowel = first == 'A' || first == 'E' || first == 'I' || first == 'O' || first == 'U';
    return Text(vowel ? "an " : "a ") + s;
}
