// Keys, edited lines and Yes/No answers from both sides, with the carrier watch.
//
// Every wait for input is a loop of passes over the local keyboard and the
// caller's link. A pass that finds nothing sleeps in platform_wait_input
// until something arrives, so an idle door costs no processor time. The
// waits are also where the door notices that it must end: a lost carrier,
// a request to terminate, or a caller idle for too long.
#include "door/input.h"

#include <cstring>

#include "door/door_state.h"
#include "door/fossil.h"
#include "door/local_windows.h"
#include "door/output.h"
#include "door/text_utils.h"
#include "os/clock.h"
#include "os/settings.h"
#include "terminal/console.h"
#include "events/events.h"
#include "link/link.h"
#include "events/local_terminal.h"
#include "os/process.h"
#include "os/system.h"
#include "text/bytes.h"
#include "os/settings.h"

DoorEnd door_end = DoorEnd::none;

const char* const door_idle_message = " You have been idle too long; the casino closes its doors. ";

namespace {

constexpr std::uint8_t key_nul = 0x00, key_bs = 0x08, key_tab = 0x09, key_lf = 0x0A, key_cr = 0x0D,
                       key_esc = 0x1B, key_del = 0x7F;
constexpr std::uint8_t scan_up = 0x48, scan_down = 0x50;

// A pass that found nothing sleeps until an event (a key, a hang-up, a
// signal, a watcher) or the idle limit; these bound the sleep only where
// something must be asked for rather than waited on.
constexpr int shift_wait_ms = 50;     // the Shift keys can only be asked for
constexpr int carrier_wait_ms = 250;  // a serial line's DCD can only be asked for
constexpr int spinner_wait_ms = 125;  // the arrow turns while the line waits

// The caller's Enter that chose the door can reach it this late (a host's
// relay forwards it after the door has connected); what comes before is dropped.
constexpr int start_quiet_ms = 250;

// The bytes of one escape sequence from the caller's terminal (a cursor or
// function key) come together; an ESC with nothing behind it for this long
// is the Escape key. It covers a slow serial line (33 ms a byte at 300 bps)
// and a host relay's pauses, and is too short for a person to notice.
constexpr int sequence_gap_ms = 100;

// Where an escape sequence from the caller stands.
enum class Sequence : std::uint8_t {
    none,       // no sequence
    esc,        // ESC seen: the Escape key unless a sequence follows
    csi_start,  // ESC [ seen
    csi,        // ESC [ and parameter or intermediate bytes
    csi_fkey,   // ESC [ [: one more byte (F1..F5 of the Linux console)
    ss3,        // ESC O, perhaps with parameter bytes
    escape,     // ESC and intermediate bytes (20h..2Fh)
};

// Spinner phases 0..3: up, left, down, right arrows of the console's font.
constexpr std::uint8_t spinner_arrows[4] = {0x1E, 0x11, 0x1F, 0x10};
// The first draw advances to phase 0, so the arrow starts pointing up.
constexpr int spinner_start_phase = 3;

struct InputState {
    bool local_after_cr = false;     // the last local key was CR
    bool local_extended = false;     // the last local key was 0: a scan code follows
    int idle_limit_s = -1;           // -1 until read from the environment
    std::int64_t last_caller_key_ms = -1;  // -1 until the first wait
    bool ending = false;             // the carrier-lost sequence is running
    Sequence sequence = Sequence::none;  // an escape sequence from the caller under way
    std::int64_t sequence_byte_ms = 0;   // when its last byte came
    int held_key = -1;               // a caller's byte that came behind a lone ESC, next in line
    bool start_quiet = false;        // the first read of the caller still drops what came early
};

InputState input_state;

int fossil_port() { return door_session.com_port - 1; }

int idle_limit_seconds() {
    if (input_state.idle_limit_s < 0) {
        input_state.idle_limit_s = setting_idle_seconds();
    }
    return input_state.idle_limit_s;
}

void note_caller_key() { input_state.last_caller_key_ms = clock_ms(); }

// A key from the local keyboard. An LF right after a CR is the second half
// of one Enter and is dropped (a NUL there is the start of an extended key).
bool next_local_key(std::uint8_t& key) {
    while (console_key_pressed()) {
        std::uint8_t k = console_read_key();
        if (input_state.local_extended) {
            input_state.local_extended = false;
            input_state.local_after_cr = false;
        } else {
            bool second_half = input_state.local_after_cr && k == key_lf;
            input_state.local_after_cr = k == key_cr;
            input_state.local_extended = k == key_nul;
            if (second_half) continue;
        }
        if (!door_caller_attached()) note_caller_key();  // a local visit's keys keep it from idling out
        key = k;
        return true;
    }
    return false;
}

bool is_final_byte(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }
bool is_parameter_byte(std::uint8_t b) { return b >= 0x30 && b <= 0x3F; }
bool is_intermediate_byte(std::uint8_t b) { return b >= 0x20 && b <= 0x2F; }

// The next state of an escape sequence after byte b, or none: the sequence
// is complete (b was its last byte) or b does not belong to it (*taken false).
Sequence sequence_step(Sequence at, std::uint8_t b, bool* taken) {
    *taken = true;
    switch (at) {
    case Sequence::esc:
        if (b == '[') return Sequence::csi_start;
        if (b == 'O') return Sequence::ss3;
        if (is_intermediate_byte(b)) return Sequence::escape;
        if (b >= 0x30 && b <= 0x7E) return Sequence::none;  // ESC and one byte: Alt and a key
        break;
    case Sequence::csi_start:
        if (b == '[') return Sequence::csi_fkey;
        [[fallthrough]];
    case Sequence::csi:
        if (is_parameter_byte(b) || is_intermediate_byte(b)) return Sequence::csi;
        if (is_final_byte(b)) return Sequence::none;
        break;
    case Sequence::csi_fkey:
        if (is_final_byte(b)) return Sequence::none;
        break;
    case Sequence::ss3:
        if (is_parameter_byte(b)) return Sequence::ss3;
        if (is_final_byte(b)) return Sequence::none;
        break;
    case Sequence::escape:
        if (is_intermediate_byte(b)) return Sequence::escape;
        if (b >= 0x30 && b <= 0x7E) return Sequence::none;
        break;
    case Sequence::none:
        break;
    }
    *taken = false;
    return Sequence::none;
}

// The caller's Backspace key sends DEL on many terminals; it edits as BS.
std::uint8_t caller_key(std::uint8_t b) { return b == key_del ? key_bs : b; }

// Takes one byte from the caller into the escape sequence recogniser.
// True with key set when it is a key: an ordinary byte, or the ESC of a
// sequence that broke off at once (the byte that broke it is held for
// next). A sequence is one key that is never returned.
bool sequence_take(std::uint8_t b, std::uint8_t& key) {
    InputState& in = input_state;
    Sequence was = in.sequence;
    if (was != Sequence::none) {
        bool taken = false;
        in.sequence = sequence_step(was, b, &taken);
        in.sequence_byte_ms = clock_ms();
        if (taken) return false;
        if (was == Sequence::esc) {  // a lone ESC, then b
            if (b == key_esc) {
                in.sequence = Sequence::esc;
            } else {
                in.held_key = caller_key(b);
            }
            key = key_esc;
            return true;
        }
        // A sequence cut short by b: what came of it is dropped, b counts.
    }
    if (b == key_esc) {
        in.sequence = Sequence::esc;
        in.sequence_byte_ms = clock_ms();
        return false;
    }
    key = caller_key(b);
    return true;
}

// Milliseconds until a sequence under way is given up, or -1 when none is.
int sequence_wait_left_ms() {
    if (input_state.sequence == Sequence::none) return -1;
    std::int64_t left = input_state.sequence_byte_ms + sequence_gap_ms - clock_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The first screen goes out at once, so the first read of the caller waits
// out the rest of the link's first start_quiet_ms and drops what came in it:
// the Enter a host's relay forwards late is never taken for a key. The wait
// comes after the screen has left (every read flushes first), so neither the
// first screen's time nor its write calls change; it watches the link, so a
// caller who hangs up in it is seen at once, and what came in it is
// dropped in one drain at its end. Kept to itself, as a host with no relay
// in front of the door has no late Enter to wait out.
void start_quiet_time(std::int64_t quiet_left) {
    platform_flush();
    if (link_sleep_watching(static_cast<int>(quiet_left))) link_discard_input();
}

// A first read that comes after the window (a start-up slowed down that
// long) drops nothing, since what is waiting then may have been typed
// after it; what came before the start was dropped when the visit began.
void end_start_quiet() {
    input_state.start_quiet = false;
    std::int64_t quiet_left = start_quiet_ms - link_open_age_ms();
    if (quiet_left > 0 && setting_host_relay()) start_quiet_time(quiet_left);
    note_caller_key();
}

// A key from the caller. A NUL means nothing from a caller (terminals send
// CR NUL for Enter) and is skipped; the link has already dropped the LF or
// NUL after a CR. Escape sequences are taken out: an ESC that nothing
// follows for sequence_gap_ms is the Escape key, an unfinished sequence is
// dropped then.
bool next_remote_key(std::uint8_t& key) {
    InputState& in = input_state;
    if (in.start_quiet) end_start_quiet();
    if (in.held_key >= 0) {
        key = static_cast<std::uint8_t>(in.held_key);
        in.held_key = -1;
        return true;
    }
    for (;;) {
        // A byte that comes after the gap does not belong to the sequence.
        if (sequence_wait_left_ms() == 0) {
            bool lone_esc = in.sequence == Sequence::esc;
            in.sequence = Sequence::none;
            if (lone_esc) {
                key = key_esc;
                return true;
            }
        }
        if (!fossil_rx_ready(fossil_port())) return false;
        std::uint8_t k = fossil_read_byte(fossil_port());
        if (k == key_nul) continue;
        note_caller_key();
        if (sequence_take(k, key)) return true;
    }
}

[[noreturn]] void idle_end() {
    door_end = DoorEnd::idle;
    door_write_line("");
    door_write_line(door_idle_message);
    door_write_line(" Closing FOSSIL Driver ");
    platform_flush();
    link_drain();
    fossil_deinit(fossil_port());
    door_write_line(" Saving Data Files ");
    door_write_line(" Halting program ");
    process_halt(0);
}

// How long the caller may still stay idle, in milliseconds: 0 when the
// limit is reached, -1 when no limit runs (none set, or a local visit with
// a terminal to type on). The idle time counts from the first wait that asks.
int idle_ms_left() {
    if (!door_caller_attached() && console_input_fd() >= 0) return -1;
    int limit = idle_limit_seconds();
    if (limit <= 0) return -1;
    std::int64_t now = clock_ms();
    if (input_state.last_caller_key_ms < 0) input_state.last_caller_key_ms = now;
    std::int64_t left = input_state.last_caller_key_ms + static_cast<std::int64_t>(limit) * 1000 - now;
    return left <= 0 ? 0 : static_cast<int>(left);
}

// The ends that every wait watches for besides the carrier: a request to
// terminate, the local terminal hanging up in local mode, an idle caller.
// A local visit with no terminal to type on (only a watcher's keys can
// come) idles out like a caller rather than waiting for ever.
void watch_for_end(CarrierLostForm form) {
    if (process_terminate_seen || process_interrupt_seen) door_carrier_lost(form);
    if (process_hangup_seen && !door_caller_attached()) door_carrier_lost(form);
    if (idle_ms_left() == 0) idle_end();
}

// Sleeps after a pass that found nothing. A read of that pass may have
// found the caller gone after the pass looked at the carrier (line input
// looks first); the wait, which no longer watches a link at its end, must
// not begin then, so the next pass sees it at once.
void wait_after_quiet_pass(bool line_input) {
    if (door_caller_attached() && !fossil_carrier(fossil_port())) return;
    int ms = idle_ms_left();
    auto at_most = [&ms](int bound) {
        if (ms < 0 || ms > bound) ms = bound;
    };
    if (door_caller_attached() && link_carrier_needs_polling()) at_most(carrier_wait_ms);
    if (line_input && door_session.input_spinner) at_most(spinner_wait_ms);
    if (line_input && platform_shift_state_pollable()) at_most(shift_wait_ms);
    int sequence_left = sequence_wait_left_ms();
    if (sequence_left >= 0) at_most(sequence_left);
    platform_wait_input(ms);
}

struct EditResult {
    bool ended;
    std::uint8_t key;  // the key handled (the scan code for an extended key)
};

// One key of line input, by the editing table.
EditResult edit_line(Text& text, int max_len, std::uint8_t key) {
    switch (key) {
    case key_bs:
        if (!text.empty()) {
            text.pop_back();
            door_write("\b \b");
        }
        return {false, key};
    case key_cr:
        door_write("\r\n");
        return {true, key};
    case key_tab:
    case key_esc:
        return {true, key};
    case key_nul: {
        // Only the local keyboard sends this: its extended code follows.
        std::uint8_t scan = 0;
        if (!next_local_key(scan)) return {false, key};
        return {scan == scan_up || scan == scan_down, scan};
    }
    default:
        if (max_len == -1 || static_cast<int>(text.size()) < max_len) {
            door_write_typed(Text(1, static_cast<char>(key)));
            text.push_back(static_cast<char>(key));  // a 256th character is shown, not kept
        }
        return {false, key};
    }
}

void draw_spinner(int& phase) {
    phase = phase >= 3 ? 0 : phase + 1;
    Text t(1, static_cast<char>(spinner_arrows[phase]));
    t += " \b\b";
    door_write(t);
}

// Runs a program for the sysop on the local terminal, in its normal modes.
int door_exec() {
    platform_flush();
    console_terminal_cooked();
    int result = system_run_shell();
    console_terminal_raw();
    return result;
}


void write_window_line(const Text& t, CarrierLostForm form) {
    if (form == CarrierLostForm::read_key) {
        door_write_line(t);
    } else {
        console_write_text(t);
        console_write_char('\n');
        console_write_char('\r');
    }
}

}  // namespace

// What was written before a key is read leaves now, even when keys are
// already waiting: a caller who types ahead still gets every outcome before
// the next move is played, so the player file is never ahead of the
// caller's screen by more than the moves of one prompt.
std::uint8_t door_read_key() {
    platform_flush();
    for (;;) {
        bool got = false;
        std::uint8_t key = 0, k = 0;
        if (next_local_key(k)) {
            key = k;
            got = true;
        }
        if (door_caller_attached() && next_remote_key(k)) {
            key = k;  // the caller's byte wins; a local key of this pass is lost
            got = true;
        }
        if (door_caller_attached() && !fossil_carrier(fossil_port())) door_carrier_lost(CarrierLostForm::read_key);
        watch_for_end(CarrierLostForm::read_key);
        if (got) return key;
        wait_after_quiet_pass(false);
    }
}

std::uint8_t door_input_line(Text& text, int max_len) {
    platform_flush();  // as in door_read_key
    door_write(text);
    int phase = spinner_start_phase;
    for (;;) {
        if (console_shift_both_held()) door_shell_to_dos();
        if (door_session.input_spinner) draw_spinner(phase);
        if (door_caller_attached() && !fossil_carrier(fossil_port()))
            door_carrier_lost(CarrierLostForm::line_input);
        watch_for_end(CarrierLostForm::line_input);

        bool handled = false, ended = false;
        std::uint8_t last = 0, k = 0;
        // The caller's byte first, then the local key; both count even when
        // the first one ended the line.
        if (door_caller_attached() && next_remote_key(k)) {
            EditResult r = edit_line(text, max_len, k);
            handled = true;
            ended = ended || r.ended;
            last = r.key;
        }
        if (next_local_key(k)) {
            EditResult r = edit_line(text, max_len, k);
            handled = true;
            ended = ended || r.ended;
            last = r.key;
        }
        if (ended) return last;
        if (!handled) wait_after_quiet_pass(true);
    }
}

bool door_yes_no(bool initial) {
    bool choice = initial;
    for (;;) {
        door_write(choice ? "Yes" : "No ");
        std::uint8_t key = ascii_upper(door_read_key());
        if (key == key_cr) return choice;
        if (key == 'Y')
            choice = true;
        else if (key == 'N')
            choice = false;
        else
            choice = !choice;
        door_write("\b\b\b");
    }
}

bool door_carrier_present(int port) { return fossil_carrier(port); }

void door_carrier_lost(CarrierLostForm form) {
    // Nothing in this sequence waits for input, but a second entry must
    // never run it twice.
    if (input_state.ending) process_halt(0);
    input_state.ending = true;
    door_end = process_terminate_seen || process_interrupt_seen ? DoorEnd::terminated : DoorEnd::hung_up;

    bool line_form = form == CarrierLostForm::line_input;
    Text port_line = Text("COM PORT ") + int_to_text(static_cast<std::int16_t>(door_session.com_port)) + " @ " +
                     word_to_text(door_session.baud_rate) + " BPS  (FOSSIL) ";
    if (line_form) door_write_line("");
    door_write_line(" CARRIER NOT DETECTED  ");
    door_write_line(line_form ? Text(" ") + port_line : port_line);

    window_open(2, 9, 78, 15, 15, 4, " NO CARRIER ");
    console_text_color(15);
    write_window_line("", form);
    write_window_line(door_pad_center(" CARRIER NOT DETECTED  ", 70), form);
    write_window_line(door_pad_center(port_line, 70), form);
    local_screen_pause(2000);
    window_close();

    door_write_line(" Closing FOSSIL Driver ");
    fossil_deinit(fossil_port());
    door_write_line(" Saving Data Files ");
    door_write_line(" Halting program ");
    process_halt(0);
}

void door_shell_to_dos() {
    alignas(4096) static std::uint8_t saved_page[sizeof console_screen.cells];  // resident only once used
    std::memcpy(saved_page, console_screen.cells, sizeof saved_page);
    std::uint8_t saved_attr = console_attr();
    int saved_x = console_where_x(), saved_y = console_where_y();

    console_set_attr(7);
    console_clear_window();
    door_exec();  // a shell that cannot be started changes nothing

    std::memcpy(console_screen.cells, saved_page, sizeof saved_page);
    console_set_attr(saved_attr);
    console_goto_xy(saved_x, saved_y);
}

// What the caller typed before the door started is dropped; what comes in
// the rest of the link's first start_quiet_ms is dropped at the first read.
void door_discard_pending_input() {
    note_caller_key();
    if (!door_caller_attached()) return;
    link_discard_input();
    input_state.start_quiet = link_open_age_ms() < start_quiet_ms;
    note_caller_key();
}

void door_reset_key_state() {
    InputState& in = input_state;
    in.local_after_cr = in.local_extended = false;
    in.sequence = Sequence::none;
    in.held_key = -1;
    in.start_quiet = false;
}

void door_set_idle_limit(int seconds) {
    input_state.idle_limit_s = seconds < 0 ? 0 : seconds;
    input_state.last_caller_key_ms = -1;
}
