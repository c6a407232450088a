// Text: the one string type of the door and the casino.
//
// A byte string of at most 255 characters in code page 437, stored the way
// the binary files store their text slots: a length byte followed by 255
// character bytes. Anything that would make a text longer than 255
// characters (construction, appending, concatenation) is cut at 255.
// No allocation ever happens; a Text is a plain 256-byte value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

struct Text {
    static constexpr std::size_t max_length = 255;

    std::uint8_t length = 0;            // characters in use
    char chars[max_length] = {};        // the characters; the rest are zero

    Text() = default;
    Text(const char* s) { append(std::string_view(s)); }          // NOLINT: texts are written as literals everywhere
    Text(std::string_view s) { append(s); }                       // NOLINT
    Text(const std::string& s) { append(std::string_view(s)); }   // NOLINT
    Text(std::size_t count, char c) {
        for (std::size_t i = 0; i < count && length < max_length; ++i) chars[length++] = c;
    }

    std::size_t size() const { return length; }
    bool empty() const { return length == 0; }
    std::string_view view() const { return std::string_view(chars, length); }
    std::string str() const { return std::string(chars, length); }
    const char* data() const { return chars; }

    char operator[](std::size_t i) const { return chars[i]; }
    char& operator[](std::size_t i) { return chars[i]; }
    std::uint8_t byte(std::size_t i) const { return static_cast<std::uint8_t>(chars[i]); }
    char back() const { return chars[length - 1]; }

    // Appends as much of s as fits; the rest is dropped.
    Text& append(std::string_view s) {
        std::size_t room = max_length - length;
        std::size_t n = s.size() < room ? s.size() : room;
        if (n > 0) std::memcpy(chars + length, s.data(), n);
        length = static_cast<std::uint8_t>(length + n);
        return *this;
    }
    Text& push_back(char c) {
        if (length < max_length) chars[length++] = c;
        return *this;
    }
    void pop_back() {
        if (length > 0) chars[--length] = 0;
    }
    void clear() { *this = Text(); }
    // Removes count characters starting at pos (0-based), clipped to the text.
    void erase(std::size_t pos, std::size_t count) {
        if (pos >= length) return;
        if (count > length - pos) count = length - pos;
        std::memmove(chars + pos, chars + pos + count, length - pos - count);
        length = static_cast<std::uint8_t>(length - count);
        std::memset(chars + length, 0, max_length - length);
    }
    // Characters pos .. pos+count-1 (0-based), clipped to the text.
    Text substr(std::size_t pos, std::size_t count = max_length) const {
        if (pos >= length) return Text();
        if (count > length - pos) count = length - pos;
        return Text(std::string_view(chars + pos, count));
    }
    // Position of the first occurrence of needle, or npos.
    std::size_t find(std::string_view needle, std::size_t from = 0) const { return view().find(needle, from); }
    std::size_t find(char c, std::size_t from = 0) const { return view().find(c, from); }
    static constexpr std::size_t npos = std::string_view::npos;

    Text& operator+=(std::string_view s) { return append(s); }
    Text& operator+=(const Text& t) { return append(t.view()); }
    Text& operator+=(char c) { return push_back(c); }
    Text& operator+=(const char* s) { return append(std::string_view(s)); }

    friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
    friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const Text& a, const char* b) { return a.view() == std::string_view(b); }
};

static_assert(sizeof(Text) == 256, "Text must match the 256-byte text slot of the binary files");

inline Text operator+(Text a, const Text& b) { return a += b; }
inline Text operator+(Text a, std::string_view b) { return a += b; }
inline Text operator+(Text a, const char* b) { return a += std::string_view(b); }
inline Text operator+(Text a, char c) { return a += c; }
inline Text operator+(const char* a, const Text& b) { return Text(a) += b; }
inline Text operator+(std::string_view a, const Text& b) { return Text(a) += b; }
