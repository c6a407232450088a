// The output pipeline: pipe codes, caret codes, the local screen and the caller.
//
// A text goes through two filters. The pipe filter takes out "|nn" colour
// codes (both sides); the caret filter takes out "^n" codes (local screen
// only). What is left is drawn by the local ANSI interpreter and sent to
// the caller unchanged. Both filters keep their state between writes, so a
// code split across two writes still works.
#include "door/output.h"

#include "door/colour_encoders.h"
#include "door/door_state.h"
#include "door/fossil.h"
#include "door/local_ansi.h"
#include "door/text_utils.h"
#include "terminal/console.h"
#include "link/link.h"

namespace {

struct CaretColours {
    int fg, bg;
};
constexpr CaretColours caret_colours[10] = {
    {15, 0}, {3, 0}, {13, 0}, {11, 0}, {9, 0}, {14, 0}, {15, 1}, {12, 0}, {138, 0}, {10, 0},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint8_t house_glyph = 0x7F;  // the house of code page 437, the DEL control elsewhere

// BBS terminal programs draw 7Fh as the house and move on; xterm-type
// terminals ignore it and stay. So that both end one column right of where
// it was, the cell is blanked first (the house draws over the blank), and
// afterwards the cursor is put in its column from the line's start. CR,
// cursor left and cursor right are understood by every ANSI terminal; the
// row is never named, so a caller's screen with more rows than the local
// one is no matter. The column is the local screen's, which the caller's
// follows. At the last column a terminal would wrap: nothing is added there.
bool house_needs_repair(std::uint8_t c) {
    if (c != house_glyph || link_sends_utf8()) return false;          // UTF-8 has a glyph for it
    if (door_session.emulation != 1 && door_session.emulation != 6) return false;  // ANSI and RIPscrip
    return ansi_state.ansi_buffer.empty() && console_screen.cursor_x < screen_columns;
}

void caret_filter(char c) {
    DoorSession& s = door_session;
    if (c == '^') {
        s.caret_pending = true;
        return;
    }
    if (s.caret_pending) {
        s.caret_pending = false;
        if (is_digit(c)) {
            const CaretColours& cc = caret_colours[c - '0'];
            s.current_fg = static_cast<std::int16_t>(cc.fg);
            s.current_bg = static_cast<std::int16_t>(cc.bg);
            console_text_color(cc.fg);
            console_text_background(cc.bg);
        } else {
            door_put_plain_char('^');
            door_put_plain_char(static_cast<std::uint8_t>(c));
        }
        return;
    }
    door_put_plain_char(static_cast<std::uint8_t>(c));
}

void pipe_filter(char c) {
    DoorSession& s = door_session;
    if (s.pipe_state > 0) {
        if (is_digit(c)) {
            ++s.pipe_state;
            s.pipe_digits.push_back(c);
        } else {
            // Not a code after all: what was held back is shown as text.
            caret_filter('|');
            if (!s.pipe_digits.empty()) caret_filter(s.pipe_digits[0]);
            caret_filter(c);
            s.pipe_state = 0;
            s.pipe_digits.clear();
        }
    } else if (c == '|') {
        s.pipe_state = 1;
    } else {
        caret_filter(c);
    }
    if (s.pipe_state == 3) {
        int n = (s.pipe_digits[0] - '0') * 10 + (s.pipe_digits[1] - '0');
        s.pipe_state = 0;
        s.pipe_digits.clear();
        if (n < 16)
            door_set_fg(n);
        else
            door_set_bg(n - 16);
    }
}

// ESC "[255D" would move the cursor 255 columns left; it reaches neither side.
Text without_cursor_home_sequence(const Text& t) {
    static constexpr std::string_view seq = "\x1b[255D";
    Text r = t;
    for (std::size_t at = r.find(seq); at != Text::npos; at = r.find(seq)) r.erase(at, seq.size());
    return r;
}

}  // namespace

void door_write(const Text& t) {
    Text clean = without_cursor_home_sequence(t);
    for (std::size_t i = 0; i < clean.size(); ++i) pipe_filter(clean[i]);
}

void door_write_typed(const Text& t) {
    door_session.echoing_typed = true;
    door_write(t);
    door_session.echoing_typed = false;
}

void door_write_line(const Text& t) {
    door_write(t);
    door_write("\n\r");
}

std::uint16_t door_visible_length(const Text& t) {
    Text r = t;
    for (std::size_t at = r.find('^'); at != Text::npos; at = r.find('^')) r.erase(at, 2);
    for (std::size_t at = r.find('|'); at != Text::npos; at = r.find('|')) r.erase(at, 3);
    return static_cast<std::uint16_t>(r.size());
}

// A text that cannot reach the width within 255 characters stops growing
// once it is full (widths near 255 with codes in the text); it is never
// longer than a text can be.
Text door_pad_center(const Text& t, int width) {
    if (width < 0) width = 0;
    if (width > 255) width = 255;
    Text r = t;
    while (door_visible_length(r) / 2 < width / 2 && r.size() < Text::max_length) {
        r = Text(" ") + r + " ";
    }
    while (door_visible_length(r) != width) {
        if (door_visible_length(r) < width) {
            if (r.size() >= Text::max_length) break;
            r.push_back(' ');
        } else {
            r.erase(0, 1);
        }
    }
    return r;
}

void door_put_plain_char(std::uint8_t c) {
    bool to_caller = door_session.mode == DoorMode::caller;
    bool repair = to_caller && house_needs_repair(c);
    int column = console_screen.cursor_x;
    ansi_feed(c);
    if (!to_caller) return;
    if (repair) remote_send_text(" \x1b[D");
    remote_send_char(c);
    if (repair) remote_send_text("\r\x1b[" + int_to_text(static_cast<std::int16_t>(column)) + "C");
}

void door_put_plain(const Text& t) {
    for (std::size_t i = 0; i < t.size(); ++i) door_put_plain_char(t.byte(i));
}

void door_set_fg(int colour) {
    if (door_caller_attached()) emulation_set_fg(colour);
    console_text_color(colour);
    door_session.current_fg = static_cast<std::int16_t>(colour);
}

// Backgrounds from pipe codes 24..99 show as (value AND 7), and the caller
// is sent that same background, so both sides agree.
void door_set_bg(int colour) {
    if (door_caller_attached()) emulation_set_bg(colour & 7);
    console_text_background(colour & 7);
    door_session.current_bg = static_cast<std::int16_t>(colour);
}

void remote_send_char(std::uint8_t b) {
    if (!door_caller_attached()) return;
    // No wait for the transmitter: the link collects bytes and makes room for
    // each itself, and its flush is bounded.
    fossil_send_byte(door_session.com_port - 1, b);
}

void remote_send_text(const Text& t) {
    for (std::size_t i = 0; i < t.size(); ++i) remote_send_char(t.byte(i));
}

// The link makes room for each byte itself, as for remote_send_char.
void remote_send_command(const Text& t) {
    if (!door_caller_attached()) return;
    for (std::size_t i = 0; i < t.size(); ++i) link_send_raw_byte(t.byte(i));
}

