// The local text console: the screen array, its window and cursor, the key
// queue, and the mirror of the array on the sysop's terminal.
//
// Everything the door draws lands in console_screen first; the terminal only
// ever shows a copy of it, drawn at flush points by console_render. The
// editing rules (wrap, scroll, the four control bytes) are those of the PC
// console library the door was written against, so the array looks exactly
// like the text-mode screen the sysop of a DOS node would have seen.
#include "terminal/console.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/keyboard.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/clock.h"
#include "os/process.h"
#include "terminal/screen_render.h"
#include "os/wake.h"

// On a page of its own: a 4 KB image that straddled two would keep both.
alignas(4096) ConsoleScreen console_screen;
bool console_check_break = false;

namespace {

constexpr std::uint8_t blank_attr = 0x07;  // light grey on black
constexpr std::uint8_t esc = 0x1B;

// ---------------------------------------------------------------- screen

ConsoleScreen& scr() { return console_screen; }

void put_cell(int column, int row, std::uint8_t c, std::uint8_t a) {
    if (column < 1 || column > screen_columns || row < 1 || row > screen_rows) return;
    scr().cells[row - 1][column - 1][0] = c;
    scr().cells[row - 1][column - 1][1] = a;
}

void fill_rect(int left, int top, int right, int bottom, std::uint8_t a) {
    for (int r = top; r <= bottom; ++r)
        for (int c = left; c <= right; ++c) put_cell(c, r, ' ', a);
}

// The window moves up one line; the line that comes in at the bottom is blank.
void scroll_window_up() {
    ConsoleScreen& s = scr();
    int width = (s.win_right - s.win_left + 1) * 2;
    for (int r = s.win_top; r < s.win_bottom; ++r)
        std::memmove(&s.cells[r - 1][s.win_left - 1][0], &s.cells[r][s.win_left - 1][0], static_cast<std::size_t>(width));
    fill_rect(s.win_left, s.win_bottom, s.win_right, s.win_bottom, s.attr);
}

void line_feed() {
    ConsoleScreen& s = scr();
    if (s.cursor_y < s.win_bottom)
        ++s.cursor_y;
    else
        scroll_window_up();
}

// The screen record may have been written by hand (tests, the shell's
// restore); every edit starts from a sane window and cursor.
void keep_screen_sane() {
    ConsoleScreen& s = scr();
    if (s.win_left < 1 || s.win_right > screen_columns || s.win_left > s.win_right || s.win_top < 1 ||
        s.win_bottom > screen_rows || s.win_top > s.win_bottom) {
        s.win_left = 1, s.win_top = 1, s.win_right = screen_columns, s.win_bottom = screen_rows;
    }
    if (s.cursor_x < s.win_left || s.cursor_x > s.win_right) s.cursor_x = s.win_left;
    if (s.cursor_y < s.win_top || s.cursor_y > s.win_bottom) s.cursor_y = s.win_top;
}

}  // namespace

void console_init() {
    ConsoleScreen& s = scr();
    for (auto& row : s.cells)
        for (auto& cell : row) cell[0] = ' ', cell[1] = blank_attr;
    s.win_left = 1, s.win_top = 1, s.win_right = screen_columns, s.win_bottom = screen_rows;
    s.cursor_x = 1, s.cursor_y = 1;
    s.attr = blank_attr;
}

void console_window(int left, int top, int right, int bottom) {
    if (left < 1 || top < 1 || right > screen_columns || bottom > screen_rows || left > right || top > bottom) return;
    ConsoleScreen& s = scr();
    s.win_left = static_cast<std::uint8_t>(left), s.win_top = static_cast<std::uint8_t>(top);
    s.win_right = static_cast<std::uint8_t>(right), s.win_bottom = static_cast<std::uint8_t>(bottom);
    s.cursor_x = s.win_left, s.cursor_y = s.win_top;
}

int console_where_x() {
    keep_screen_sane();
    return scr().cursor_x - scr().win_left + 1;
}

int console_where_y() {
    keep_screen_sane();
    return scr().cursor_y - scr().win_top + 1;
}

void console_goto_xy(int x, int y) {
    keep_screen_sane();
    ConsoleScreen& s = scr();
    if (x < 1 || y < 1 || x > s.win_right - s.win_left + 1 || y > s.win_bottom - s.win_top + 1) return;
    s.cursor_x = static_cast<std::uint8_t>(s.win_left + x - 1);
    s.cursor_y = static_cast<std::uint8_t>(s.win_top + y - 1);
}

void console_set_attr(std::uint8_t attr) { scr().attr = attr; }
std::uint8_t console_attr() { return scr().attr; }

// Any of bits 4..7 in the colour means "blinking": the attribute's bit 7.
void console_text_color(int fg) {
    unsigned v = static_cast<unsigned>(fg);
    std::uint8_t a = static_cast<std::uint8_t>((scr().attr & 0x70) | (v & 0x0F));
    if (v & ~0x0Fu) a |= 0x80;
    scr().attr = a;
}

void console_text_background(int bg) {
    unsigned v = static_cast<unsigned>(bg) & 7u;
    scr().attr = static_cast<std::uint8_t>((scr().attr & 0x8F) | (v << 4));
}

void console_clear_window() {
    keep_screen_sane();
    ConsoleScreen& s = scr();
    fill_rect(s.win_left, s.win_top, s.win_right, s.win_bottom, s.attr);
    s.cursor_x = s.win_left, s.cursor_y = s.win_top;
}

void console_clear_eol() {
    keep_screen_sane();
    ConsoleScreen& s = scr();
    fill_rect(s.cursor_x, s.cursor_y, s.win_right, s.cursor_y, s.attr);
}

void console_write_char(std::uint8_t c) {
    keep_screen_sane();
    ConsoleScreen& s = scr();
    switch (c) {
        case 0x07:  // BEL
            console_tone(800, 100);
            break;
        case 0x08:  // BS: left, without erasing, never past the window's edge
            if (s.cursor_x > s.win_left) --s.cursor_x;
            break;
        case 0x0A:  // LF: down one line, the column stays
            line_feed();
            break;
        case 0x0D:  // CR
            s.cursor_x = s.win_left;
            break;
        default:
            put_cell(s.cursor_x, s.cursor_y, c, s.attr);
            if (s.cursor_x < s.win_right) {
                ++s.cursor_x;
            } else {
                s.cursor_x = s.win_left;
                line_feed();
            }
            break;
    }
}

void console_put_char_at(int column, int row, std::uint8_t c) { put_cell(column, row, c, scr().attr); }

void console_write_text(const Text& t) {
    for (std::size_t i = 0; i < t.size(); ++i) console_write_char(t.byte(i));
}

void console_write_text(std::string_view s) {
    for (char c : s) console_write_char(static_cast<std::uint8_t>(c));
}

// ---------------------------------------------------------------- keyboard

namespace {

// Keys waiting to be read, oldest first. Typing faster than the door reads
// for 256 keys loses the newest ones, as a full keyboard buffer did.
struct KeyQueue {
    std::uint8_t bytes[256];
    int head = 0;   // index of the oldest key
    int count = 0;  // keys waiting
};
KeyQueue key_queue;

void queue_key(std::uint8_t b) {
    KeyQueue& q = key_queue;
    if (q.count == static_cast<int>(sizeof q.bytes)) return;
    q.bytes[(q.head + q.count) % sizeof q.bytes] = b;
    ++q.count;
}

void queue_extended_key(std::uint8_t scan) {
    if (key_queue.count + 2 > static_cast<int>(sizeof key_queue.bytes)) return;  // never half a key
    queue_key(0);
    queue_key(scan);
}

// PC scan codes of the extended keys a terminal can send.
enum ScanCode : std::uint8_t {
    scan_f1 = 0x3B,  // F1..F10 are 3Bh..44h
    scan_home = 0x47,
    scan_up = 0x48,
    scan_page_up = 0x49,
    scan_left = 0x4B,
    scan_right = 0x4D,
    scan_end = 0x4F,
    scan_down = 0x50,
    scan_page_down = 0x51,
    scan_insert = 0x52,
    scan_delete = 0x53,
};

// The terminal's bytes not yet turned into keys (an escape sequence may
// arrive in pieces).
struct TerminalInput {
    std::uint8_t bytes[64];
    int length = 0;
};
TerminalInput terminal_input;

constexpr int sequence_incomplete = 0;   // could still become a key sequence
constexpr int sequence_not_a_key = -1;   // ESC followed by something else

// The key of a cursor-like final letter (ESC [ A, ESC O A and the like); 0 for none.
std::uint8_t scan_of_letter(std::uint8_t letter) {
    switch (letter) {
        case 'A': return scan_up;
        case 'B': return scan_down;
        case 'C': return scan_right;
        case 'D': return scan_left;
        case 'H': return scan_home;
        case 'F': return scan_end;
        case 'P': return scan_f1;  // F1..F4 as ESC O P..S
        case 'Q': return scan_f1 + 1;
        case 'R': return scan_f1 + 2;
        case 'S': return scan_f1 + 3;
        default: return 0;
    }
}

// The key of ESC [ n ~; 0 for none.
std::uint8_t scan_of_tilde(int n) {
    switch (n) {
        case 1: case 7: return scan_home;
        case 2: return scan_insert;
        case 3: return scan_delete;
        case 4: case 8: return scan_end;
        case 5: return scan_page_up;
        case 6: return scan_page_down;
        case 11: case 12: case 13: case 14: case 15: return static_cast<std::uint8_t>(scan_f1 + n - 11);
        case 17: case 18: case 19: case 20: case 21: return static_cast<std::uint8_t>(scan_f1 + 5 + n - 17);
        default: return 0;
    }
}

// Looks at an escape sequence at p[0] (which is ESC). Returns the bytes it
// takes, with *scan set to the key (0 for a sequence that is no key and is
// dropped), or sequence_incomplete / sequence_not_a_key.
int match_key_sequence(const std::uint8_t* p, int length, std::uint8_t* scan) {
    *scan = 0;
    if (length < 2) return sequence_incomplete;
    if (p[1] == 'O') {  // SS3: application cursor keys, F1..F4
        if (length < 3) return sequence_incomplete;
        *scan = scan_of_letter(p[2]);
        return 3;
    }
    if (p[1] != '[') return sequence_not_a_key;
    if (length < 3) return sequence_incomplete;
    if (p[2] == '[') {  // ESC [ [ A..E: F1..F5 of the Linux console
        if (length < 4) return sequence_incomplete;
        if (p[3] >= 'A' && p[3] <= 'E') *scan = static_cast<std::uint8_t>(scan_f1 + p[3] - 'A');
        return 4;
    }
    // CSI: parameters, intermediates, one final byte. The first parameter
    // picks the key; a modifier after ";" (Shift, Ctrl) is ignored.
    int first = 0;
    bool in_first = true;
    for (int i = 2; i < length; ++i) {
        std::uint8_t b = p[i];
        if (b >= '0' && b <= '9') {
            if (in_first && first < 1000) first = first * 10 + (b - '0');
        } else if (b >= 0x20 && b <= 0x3F) {
            in_first = false;
        } else if (b >= 0x40 && b <= 0x7E) {
            *scan = b == '~' ? scan_of_tilde(first) : scan_of_letter(b);
            return i + 1;
        } else {
            return i;  // a broken sequence: dropped up to the odd byte
        }
    }
    if (length >= static_cast<int>(sizeof terminal_input.bytes)) return length;  // endless: dropped
    return sequence_incomplete;
}

// A Ctrl-C typed on the local keyboard ends the program, when asked for.
void typed_byte(std::uint8_t b) {
    if (b == 0x03 && console_check_break) process_halt(0);
    // The terminal's Backspace key sends DEL; the keyboard it stands in for sent BS.
    if (b == 0x7F) b = 0x08;
    queue_key(b);
}

// Turns the collected terminal bytes into keys. An unfinished escape
// sequence stays for the next read unless final: then its ESC is a key.
void decode_terminal_input(bool final) {
    TerminalInput& in = terminal_input;
    int used = 0;
    while (used < in.length) {
        const std::uint8_t* p = in.bytes + used;
        int left = in.length - used;
        if (p[0] != esc) {
            typed_byte(p[0]);
            ++used;
            continue;
        }
        std::uint8_t scan = 0;
        int n = match_key_sequence(p, left, &scan);
        if (n == sequence_incomplete && !final) break;
        if (n == sequence_incomplete || n == sequence_not_a_key) {
            typed_byte(esc);
            ++used;
            continue;
        }
        if (scan != 0) queue_extended_key(scan);
        used += n;
    }
    std::memmove(in.bytes, in.bytes + used, static_cast<std::size_t>(in.length - used));
    in.length -= used;
}

}  // namespace

bool console_key_pressed() {
    console_poll_terminal();
    return key_queue.count > 0;
}

std::uint8_t console_read_key() {
    KeyQueue& q = key_queue;
    if (q.count == 0) return 0;
    std::uint8_t b = q.bytes[q.head];
    q.head = (q.head + 1) % static_cast<int>(sizeof q.bytes);
    --q.count;
    return b;
}

void console_push_keys(std::string_view keys) {
    for (char c : keys) queue_key(static_cast<std::uint8_t>(c));
}

// ---------------------------------------------------------------- the terminal

namespace {

// The sysop's terminal and what it shows at the moment.
struct TerminalMirror {
    bool attached = false;
    int in_fd = -1, out_fd = -1;
    bool input_closed = false;       // end of file seen on in_fd
    bool output_broken = false;      // out_fd refused a write for good
    bool modes_saved = false;        // in_fd is a tty and saved_modes holds its modes
    termios saved_modes{};
    bool raw = false;                // our raw modes are in force
    bool shadow_valid = false;       // shadow holds what the terminal shows, its cursor included
    bool bell_pending = false;
    bool cleanup_registered = false;
    int rows = screen_rows, columns = screen_columns;  // the terminal's size; the screen's when it tells none
    int top = 1;                                      // the text area's first row shown, on fewer rows
    bool too_small_shown = false;                     // the terminal shows the line asking for more room
};
TerminalMirror mirror;
// What the sysop's terminal shows, kept apart from the settings above (some
// start non-zero, so they are stored with the program's initialised data):
// zero until a terminal is attached, a door with none never writes it. A
// page of its own, so that neither does it share one with what that door
// writes.
struct alignas(4096) ShadowPage {
    ScreenImage image;
};
ShadowPage shadow_page;
ScreenImage& shadow = shadow_page.image;

// The smallest terminal the local screen fits: every column, and every row
// but one of the text area, which scrolls under the status line.
constexpr int least_columns = screen_columns, least_rows = screen_rows - 1;

volatile sig_atomic_t terminal_resized = 0;

void on_window_change(int) {
    terminal_resized = 1;
    platform_wake();
}

void read_terminal_size() {
    winsize ws{};
    if (::ioctl(mirror.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        mirror.rows = ws.ws_row;
        mirror.columns = ws.ws_col;
    } else {
        mirror.rows = screen_rows;
        mirror.columns = screen_columns;
    }
}

bool terminal_too_small() { return mirror.columns < least_columns || mirror.rows < least_rows; }

// One render's bytes; a full redraw of the worst screen needs about 46 KB.
// The room is taken when a terminal is attached (never from a signal
// handler), so drawing the fatal-error report from one never allocates, and
// a door without a local terminal never has it.
constexpr std::size_t render_buffer_room = 96 * 1024;
std::string render_buffer;

// At the last render before the terminal is handed back (to the shell, at
// exit), a terminal that stops reading costs at most this.
constexpr int write_time_limit_ms = 500;

void out(std::string_view s) { render_buffer.append(s); }

void out_number(int n) {
    char digits[12];
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
    out(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
}

void out_goto(int column, int row) {
    out("\x1b[");
    out_number(row);
    out(";");
    out_number(column);
    out("H");
}

long long now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Hands the terminal what it takes of the buffer, waiting at most wait_ms
// for room (0: not at all); what it did not take stays at the buffer's
// start, to go first next time. The descriptor may be shared with the
// sysop's shell, so it is non-blocking only while the door writes.
void write_render_buffer(int wait_ms) {
    if (render_buffer.empty() || mirror.output_broken) return;
    int fd = mirror.out_fd;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    long long deadline = now_ms() + wait_ms;
    std::size_t done = 0;
    while (done < render_buffer.size()) {
        ssize_t n = ::write(fd, render_buffer.data() + done, render_buffer.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            long long left = deadline - now_ms();
            pollfd p{fd, POLLOUT, 0};
            if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) >= 0) continue;
            break;
        }
        mirror.output_broken = true;  // closed, hung up: nothing will ever get there
        break;
    }
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags);
    if (mirror.output_broken)
        render_buffer.clear();
    else
        render_buffer.erase(0, done);
}

// The terminal is about to be left to someone else: what is still owed
// goes now, within the bounded wait, and the next render starts afresh.
void flush_render_buffer() {
    write_render_buffer(write_time_limit_ms);
    if (!render_buffer.empty()) mirror.shadow_valid = false;  // it shows something unknown: draw it all next time
    render_buffer.clear();
}

void set_raw_modes() {
    if (!mirror.modes_saved || mirror.raw) return;
    termios t = mirror.saved_modes;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(mirror.in_fd, TCSANOW, &t) == 0) mirror.raw = true;
}

void restore_modes() {
    if (mirror.modes_saved && mirror.raw) ::tcsetattr(mirror.in_fd, TCSANOW, &mirror.saved_modes);
    mirror.raw = false;
}

// Leaves the terminal as the sysop's shell expects it: plain colours, line
// wrap back on, the cursor below the door's screen when it is going away.
void hand_terminal_back(bool cursor_below) {
    if (!mirror.output_broken) {
        out("\x1b[0m\x1b[?7h");
        if (cursor_below) {
            out_goto(1, mirror.rows < screen_rows ? mirror.rows : screen_rows);
            out("\r\n");
        }
        flush_render_buffer();
    }
    restore_modes();
}

void terminal_cleanup() { console_detach_terminal(); }

// Exit paths that skip the process's clean-ups (a return from main) still
// get the terminal's modes back.
void terminal_modes_at_exit() { restore_modes(); }

}  // namespace

void console_attach_terminal(int in_fd, int out_fd) {
    if (mirror.attached) console_detach_terminal();
    render_buffer.reserve(render_buffer_room);
    mirror.attached = true;
    mirror.in_fd = in_fd;
    mirror.out_fd = out_fd;
    mirror.input_closed = in_fd < 0;
    mirror.output_broken = out_fd < 0;
    mirror.modes_saved = in_fd >= 0 && ::isatty(in_fd) && ::tcgetattr(in_fd, &mirror.saved_modes) == 0;
    mirror.raw = false;
    mirror.shadow_valid = false;
    mirror.bell_pending = false;
    mirror.top = 1;
    mirror.too_small_shown = false;
    terminal_input.length = 0;
    if (!mirror.cleanup_registered) {
        process_add_cleanup(terminal_cleanup);
        std::atexit(terminal_modes_at_exit);
        struct sigaction sa {};
        sa.sa_handler = on_window_change;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGWINCH, &sa, nullptr);
        mirror.cleanup_registered = true;
    }
    read_terminal_size();
    set_raw_modes();
    console_render();
}

void console_detach_terminal() {
    if (!mirror.attached) return;
    hand_terminal_back(true);
    mirror.attached = false;
    mirror.in_fd = mirror.out_fd = -1;
    mirror.shadow_valid = false;
    mirror.modes_saved = false;
    terminal_input.length = 0;
}

bool console_terminal_attached() { return mirror.attached; }

int console_input_fd() { return mirror.attached && !mirror.input_closed ? mirror.in_fd : -1; }

void console_terminal_cooked() {
    if (!mirror.attached) return;
    hand_terminal_back(false);
}

void console_terminal_raw() {
    if (!mirror.attached) return;
    set_raw_modes();
    mirror.shadow_valid = false;  // the shell has drawn over everything
    console_render();
}

void console_tone(int hz, int ms) {
    (void)hz, (void)ms;  // a terminal has one bell
    if (mirror.attached) mirror.bell_pending = true;
}

// A terminal that stops reading (nobody looks at it, a slow serial
// console) never holds the door up: it gets what it takes without waiting.
// While the bytes of the last render are not all taken, the screen's later
// changes are only kept in the array; once they are, the next render draws
// what differs from what the terminal then shows, every change in between
// in one go.
namespace {

// Its picture takes a page of stack: only a door with a local terminal
// comes here, so one without never touches that page.
[[gnu::noinline]] void render_to_terminal() {
    TerminalMirror& m = mirror;
    if (!render_buffer.empty()) {
        write_render_buffer(0);
        if (!render_buffer.empty()) return;
    }
    if (terminal_resized) {
        terminal_resized = 0;
        int rows = m.rows, columns = m.columns;
        read_terminal_size();
        if (rows != m.rows || columns != m.columns) m.shadow_valid = m.too_small_shown = false;
    }
    if (terminal_too_small()) {
        // One line instead of a picture the terminal would cut and wrap.
        if (m.too_small_shown) return;
        m.too_small_shown = true;
        m.shadow_valid = false;
        out("\x1b[0m\x1b[?7h\x1b[2J\x1b[H");
        char line[128];
        int n = std::snprintf(line, sizeof line, "The local screen needs %dx%d; this terminal is %dx%d.",
                              least_columns, least_rows, m.columns, m.rows);
        out(std::string_view(line, static_cast<std::size_t>(n)));
        write_render_buffer(0);
        return;
    }
    int rows = m.rows < screen_rows ? m.rows : screen_rows;
    ScreenImage now = screen_image_fitted(console_screen, rows, m.top);
    if (m.shadow_valid && !m.bell_pending && std::memcmp(&now, &shadow, sizeof now) == 0) return;
    screen_render_rows(m.shadow_valid ? &shadow : nullptr, now, rows, render_buffer);  // the watch tool's renderer too
    if (m.bell_pending) out("\a");
    m.bell_pending = false;
    shadow = now;
    m.shadow_valid = true;
    write_render_buffer(0);
}

}  // namespace

void console_render() {
    if (mirror.attached && !mirror.output_broken) render_to_terminal();
}

int console_output_pending_fd() {
    return mirror.attached && !mirror.output_broken && !render_buffer.empty() ? mirror.out_fd : -1;
}

void console_poll_terminal() {
    TerminalMirror& m = mirror;
    if (!m.attached || m.input_closed || m.in_fd < 0) return;
    TerminalInput& in = terminal_input;
    // An ESC alone is the Escape key; one that starts a sequence has its
    // other bytes right behind it. A few milliseconds tell the two apart.
    constexpr int sequence_wait_ms = 8;
    long long deadline = -1;
    for (;;) {
        int wait = 0;
        if (in.length > 0) {
            if (deadline < 0) deadline = now_ms() + sequence_wait_ms;
            long long left = deadline - now_ms();
            if (left <= 0) break;
            wait = static_cast<int>(left);
        }
        pollfd p{m.in_fd, POLLIN, 0};
        int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            if (in.length == 0) return;
            continue;
        }
        ssize_t n = ::read(m.in_fd, in.bytes + in.length, sizeof in.bytes - static_cast<std::size_t>(in.length));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            m.input_closed = true;  // the terminal went away: no more keys from it
            break;
        }
        in.length += static_cast<int>(n);
        decode_terminal_input(false);
        if (in.length == 0) {
            pollfd again{m.in_fd, POLLIN, 0};
            if (::poll(&again, 1, 0) <= 0) return;  // everything typed so far is in the queue
        }
    }
    decode_terminal_input(true);
}

bool console_shift_both_held() {
    if (!mirror.attached || mirror.in_fd < 0) return false;
    char state = 6;  // TIOCLINUX 6: the keyboard's shift state (Linux virtual consoles only)
    if (::ioctl(mirror.in_fd, TIOCLINUX, &state) != 0) return false;
    constexpr int both = (1 << KG_SHIFTL) | (1 << KG_SHIFTR);
    return (static_cast<unsigned char>(state) & both) == both;
}
