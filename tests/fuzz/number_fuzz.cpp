// Fuzz entry for the number parser: any bytes as a text typed at an amount
// or bet prompt. The parser's answer is checked against a second, plainly
// written reading of the same rules (blanks, one sign, "$" for hexadecimal,
// digits only, the 32-bit limits), and every valid number must come back
// unchanged through its decimal text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "door/text_utils.h"
#include "text/text.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

int digit_of(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The rules, one step at a time; the value is kept exact up to the limits
// and marked too big beyond them.
bool reference_parse(std::string_view s, std::int64_t& value) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    bool hex = i < s.size() && s[i] == '$';
    if (hex) ++i;
    if (i == s.size()) return false;
    std::int64_t magnitude = 0;
    bool too_big = false;
    for (; i < s.size(); ++i) {
        int d = digit_of(s[i], hex);
        if (d < 0) return false;
        if (!too_big) magnitude = magnitude * (hex ? 16 : 10) + d;
        if (magnitude > 0xFFFFFFFFLL) too_big = true;
    }
    if (too_big) return false;
    if (hex) {
        std::uint32_t pattern = static_cast<std::uint32_t>(magnitude);
        if (negative) pattern = 0u - pattern;
        value = static_cast<std::int32_t>(pattern);
        return true;
    }
    if (negative ? magnitude > 2147483648LL : magnitude > 2147483647LL) return false;
    value = negative ? -magnitude : magnitude;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A text holds 255 characters; longer input is cut, as a typed line is.
    Text t(std::string_view(reinterpret_cast<const char*>(data), size));
    check(t.size() <= Text::max_length);
    std::int64_t expected = 0;
    bool valid = reference_parse(t.view(), expected);

    std::int32_t parsed = 12345;
    check(text_parse(t, parsed) == valid);
    if (valid) check(parsed == expected);
    std::int32_t as_long = text_to_long(t);
    check(as_long == (valid ? expected : 0));
    // The 16-bit conversions keep the low 16 bits of the same value.
    auto low = static_cast<std::uint16_t>(static_cast<std::uint32_t>(as_long) & 0xFFFFu);
    check(text_to_word(t) == low);
    check(text_to_int(t) == static_cast<std::int16_t>(low));

    // What the program writes, it reads back.
    std::int32_t again = 0;
    check(text_parse(long_to_text(as_long), again) && again == as_long);
    check(text_to_int(int_to_text(static_cast<std::int16_t>(low))) == static_cast<std::int16_t>(low));
    check(text_to_word(word_to_text(low)) == low);
    return 0;
}
