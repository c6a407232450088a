// The local ANSI interpreter: draws the door's output on the local screen.
//
// Every byte the door shows comes through ansi_feed. Plain bytes are drawn
// at once; an escape sequence is collected in ansi_buffer until its final
// letter and then carried out with console operations, so the sysop sees
// what an ANSI caller sees. The set of sequences is small and fixed, and
// anything else is drawn as text. Parameters have at most two digits: a
// longer one turns the sequence into text and leaves the command without it.
#include "door/local_ansi.h"

#include "door/door_state.h"
#include "os/clock.h"
#include "terminal/console.h"

AnsiState ansi_state;

namespace {

constexpr std::uint8_t esc = 0x1B;
constexpr std::size_t buffer_limit = 50;  // ESC and "[" included
constexpr int screen_last_column = 80;    // cursor moves clamp to the fixed screen, not the window
constexpr int screen_last_row = 25;

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

bool is_final_letter(std::uint8_t c) {
    switch (c) {
        case 'A': case 'B': case 'C': case 'D': case 'H': case 'J': case 'K':
        case 'f': case 'm': case 's': case 'u':
            return true;
        default:
            return false;
    }
}

// Each character goes to ansi_show (an ESC draws as its glyph); the
// collected sequence is gone afterwards.
void show_literally(const Text& t) {
    for (std::size_t i = 0; i < t.size(); ++i) ansi_show(t.byte(i));
    ansi_state.ansi_buffer.clear();
}

// ANSI colour numbers (30..37, 40..47 less the tens) to PC colours.
constexpr int pc_colour_of_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void reset_rendition() {
    door_session.current_fg = 7;
    door_session.current_bg = 0;
    ansi_state.ansi_bold = ansi_state.ansi_blink = ansi_state.ansi_reverse = false;
}

// ESC [ ... m: the flags are only noted here; ansi_show folds them into the
// colours before the next character.
void select_graphic_rendition(std::uint8_t final_letter) {
    if (ansi_state.ansi_buffer == "\x1b[") reset_rendition();
    for (;;) {
        int n = ansi_take_param(final_letter);
        if (n == ansi_param_absent) break;
        if (n == 0) reset_rendition();
        if (n == 1) ansi_state.ansi_bold = true;
        if (n == 5) ansi_state.ansi_blink = true;
        if (n == 7) ansi_state.ansi_reverse = true;
        if (n >= 30 && n <= 37) door_session.current_fg = static_cast<std::int16_t>(pc_colour_of_ansi[n - 30]);
        if (n >= 40 && n <= 47) door_session.current_bg = static_cast<std::int16_t>(pc_colour_of_ansi[n - 40]);
        if (n == 1 || n == 5 || n == 7 || (n >= 30 && n <= 47)) ansi_state.ansi_attr_pending = true;
    }
}

int param_or(int n, int absent_value) { return n == ansi_param_absent ? absent_value : n; }

// ESC [ n J with n = 0 (to the end of the screen) or 1 (from its start):
// the rows from the cursor's row down, or up to it, across the whole width.
void erase_screen_part(bool to_end) {
    int x = console_where_x(), y = console_where_y();
    if (to_end)
        console_window(1, y, screen_last_column, screen_last_row);
    else
        console_window(1, 1, screen_last_column, y);
    console_text_background(0);
    console_clear_window();
    console_window(1, 1, screen_last_column, screen_last_row);
    console_goto_xy(x, y);
}

// Carries out the sequence in ansi_buffer that the final letter c ends.
void run_command(std::uint8_t c) {
    switch (c) {
        case 'A': {  // ESC [ n A: cursor up
            int n = param_or(ansi_take_param(c), 1);
            int y = console_where_y();
            console_goto_xy(console_where_x(), y - n < 1 ? 1 : y - n);
            break;
        }
        case 'B': {  // ESC [ n B: cursor down
            int n = param_or(ansi_take_param(c), 1);
            int y = console_where_y();
            console_goto_xy(console_where_x(), y + n > screen_last_row ? screen_last_row : y + n);
            break;
        }
        case 'C': {  // ESC [ n C: cursor right
            int n = param_or(ansi_take_param(c), 1);
            int x = console_where_x();
            console_goto_xy(x + n > screen_last_column ? screen_last_column : x + n, console_where_y());
            break;
        }
        case 'D': {  // ESC [ n D: cursor left
            int n = param_or(ansi_take_param(c), 1);
            int x = console_where_x();
            console_goto_xy(x - n < 1 ? 1 : x - n, console_where_y());
            break;
        }
        case 'H':    // ESC [ row ; column H: cursor position
        case 'f': {  // ESC [ row ; column f: the same
            int row = param_or(ansi_take_param(c), 1);
            int column = param_or(ansi_take_param(c), 1);
            if (row == 0) row = 1;
            if (column == 0) column = 1;
            if (column <= screen_last_column && row <= screen_last_row) console_goto_xy(column, row);
            break;
        }
        case 'J': {  // ESC [ n J: erase in display
            int n = ansi_take_param(c);
            if (n == 2) {
                console_text_background(0);
                console_clear_window();
            } else if (n == 0 || n == 1) {
                erase_screen_part(n == 0);
            }
            break;
        }
        case 'K':  // ESC [ K: erase to the end of the line (parameters ignored)
            console_text_background(0);
            console_clear_eol();
            break;
        case 'm':  // ESC [ ... m: select graphic rendition
            select_graphic_rendition(c);
            break;
        case 's':  // ESC [ s: save the cursor position
            ansi_state.ansi_saved_row = static_cast<std::int16_t>(console_where_y());
            ansi_state.ansi_saved_col = static_cast<std::int16_t>(console_where_x());
            break;
        case 'u':  // ESC [ u: restore it, once
            if (ansi_state.ansi_saved_row != -1) console_goto_xy(ansi_state.ansi_saved_col, ansi_state.ansi_saved_row);
            ansi_state.ansi_saved_row = -1;
            ansi_state.ansi_saved_col = -1;
            break;
        default:
            break;
    }
}

// Folds pending SGR flags into the stored colours (once per pending flag).
void fold_pending_attributes() {
    if (!ansi_state.ansi_attr_pending) return;
    DoorSession& s = door_session;
    if (ansi_state.ansi_bold) s.current_fg = static_cast<std::int16_t>(s.current_fg | 8);
    if (ansi_state.ansi_blink) s.current_fg = static_cast<std::int16_t>(s.current_fg | 16);
    if (ansi_state.ansi_reverse) {
        std::int16_t fg = s.current_fg;
        s.current_fg = s.current_bg;
        s.current_bg = fg;
    }
    ansi_state.ansi_attr_pending = false;
}

// BS at the start of a line erases the last cell of the line above. In a
// window narrower than the screen that is the window's last column: column 80
// would lie outside it and the erase would hit the cell under the cursor.
void backspace() {
    int x = console_where_x(), y = console_where_y();
    if (x > 1) {
        console_write_char(0x08);
        console_write_char(' ');
        console_write_char(0x08);
    } else if (y > 1) {
        int last = console_screen.win_right - console_screen.win_left + 1;
        console_goto_xy(last, y - 1);
        console_write_char(' ');
        console_goto_xy(last, y - 1);
    }
}

// TAB stops every 8 columns; a stop at column 80 or beyond starts a new line.
void tab() {
    int x = console_where_x();
    int next = (x / 8 + 1) * 8;
    if (x < screen_last_column && next < screen_last_column) {
        console_goto_xy(next, console_where_y());
    } else {
        console_write_char('\r');
        console_write_char('\n');
    }
}

// The door's own BELs always ring; one a caller types comes back in its
// echo, and rings at most once a second, so a caller cannot hold the
// sysop's bell down.
bool typed_bell_may_ring() {
    if (!door_session.echoing_typed) return true;
    constexpr std::int64_t typed_bell_gap_ms = 1000;
    std::int64_t now = clock_ms();
    if (ansi_state.typed_bell_ms >= 0 && now - ansi_state.typed_bell_ms < typed_bell_gap_ms) return false;
    ansi_state.typed_bell_ms = now;
    return true;
}

}  // namespace

void ansi_init() {
    ansi_state = AnsiState();
    door_session.current_fg = 7;
    door_session.current_bg = 0;
}

void ansi_feed(std::uint8_t c) {
    Text& buffer = ansi_state.ansi_buffer;
    if (c != esc && buffer.empty()) {
        ansi_show(c);
    } else if (c == esc) {
        // An ESC inside a sequence starts nothing: both are shown.
        if (buffer.empty())
            buffer = "\x1b";
        else
            show_literally(buffer + static_cast<char>(c));
    } else if (buffer.size() == 1) {
        if (c == '[')
            buffer.push_back('[');
        else
            show_literally(buffer + static_cast<char>(c));
    } else if (c == '[') {
        show_literally(buffer + '[');
    } else if (is_final_letter(c)) {
        run_command(c);
        buffer.clear();
    } else if (!is_digit(c) && c != ';') {
        show_literally(buffer + static_cast<char>(c));
    } else {
        buffer.push_back(static_cast<char>(c));
        if (buffer.size() > buffer_limit) show_literally(buffer);
    }
}

int ansi_take_param(std::uint8_t final_letter) {
    Text& buffer = ansi_state.ansi_buffer;
    // After a parameter was shown as text the buffer is empty: nothing is left.
    if (buffer.size() < 2) return ansi_param_absent;
    if (buffer.view().substr(2).find_first_of("0123456789") == std::string_view::npos) return ansi_param_absent;
    if (buffer[2] == ';') {  // an empty parameter counts as 0
        buffer.erase(2, 1);
        return 0;
    }
    int n = 0;
    std::size_t digits = 0;
    while (2 + digits < buffer.size() && digits < 3 && is_digit(buffer.byte(2 + digits))) {
        n = n * 10 + (buffer[2 + digits] - '0');
        ++digits;
    }
    if (digits == 0) return ansi_param_absent;  // cannot happen: only digits and ";" are collected
    if (digits == 3) {
        show_literally(buffer + static_cast<char>(final_letter));
        return ansi_param_absent;
    }
    buffer.erase(2, digits);
    if (buffer.size() > 2 && buffer[2] == ';') buffer.erase(2, 1);
    return n;
}

void ansi_show(std::uint8_t c) {
    fold_pending_attributes();
    console_text_color(door_session.current_fg);
    console_text_background(door_session.current_bg);
    switch (c) {
        case 0x07:  // BEL
            if (typed_bell_may_ring()) console_tone(2000, 75);
            break;
        case 0x08:  // BS
            backspace();
            break;
        case 0x09:  // TAB
            tab();
            break;
        case 0x0A:  // LF: a line scrolled in is black
            console_text_background(0);
            console_write_char(c);
            break;
        case 0x0B:  // VT: home of the window
            console_goto_xy(1, 1);
            break;
        case 0x0C:  // FF: clear the window in black
            console_text_background(0);
            console_clear_window();
            break;
        case 0x0D:  // CR
            console_text_background(0);
            console_write_char(c);
            break;
        default:
            console_write_char(c);
            break;
    }
}
