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
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/events.h"
#include "platform/link.h"
#include "platform/local_terminal.h"
#include "platform/process.h"
#include "platform/system.h"

const char* const door_idle_message = " You have been idle too long; the casino closes its doors. ";

namespace {

constexpr std::uint8_t key_nul = 0x00, key_bs = 0x08, key_tab = 0x09, key_lf = 0x0A, key_cr = 0x0D,
                       key_esc = 0x1B;
constexpr std::uint8_t scan_up = 0x48, scan_down = 0x50;

// How long a pass that found nothing sleeps. Events (keys, hang-ups,
// signals) end the sleep at once; the timeout only bounds what must be
// asked for rather than waited on.
constexpr int quiet_wait_ms = 1000;
constexpr int shift_wait_ms = 50;     // the Shift keys can only be asked for
constexpr int carrier_wait_ms = 250;  // a serial line's DCD can only be asked for
constexpr int spinner_wait_ms = 125;  // the arrow turns while the line waits

constexpr int default_idle_seconds = 600;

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
};

InputState input_state;

int fossil_port() { return door_session.com_port - 1; }

int idle_limit_seconds() {
    if (input_state.idle_limit_s < 0) {
        std::int32_t v = 0;
        Text setting(system_env("DODODE_IDLE"));
        if (setting.empty() || !text_parse(setting, v) || v < 0)
            input_state.idle_limit_s = default_idle_seconds;
        else
            input_state.idle_limit_s = v;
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
        if (!door_session.remote_active) note_caller_key();  // a local visit's keys keep it from idling out
        key = k;
        return true;
    }
    return false;
}

// A byte from the caller. A NUL means nothing from a caller (terminals send
// CR NUL for Enter) and is skipped; the link has already dropped the LF or
// NUL after a CR.
bool next_remote_key(std::uint8_t& key) {
    while (fossil_rx_ready(fossil_port())) {
        std::uint8_t k = fossil_read_byte(fossil_port());
        if (k == key_nul) continue;
        note_caller_key();
        key = k;
        return true;
    }
    return false;
}

[[noreturn]] void idle_end() {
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

// The ends that every wait watches for besides the carrier: a request to
// terminate, the local terminal hanging up in local mode, an idle caller.
// A local visit with no terminal to type on (only a watcher's keys can
// come) idles out like a caller rather than waiting for ever.
void watch_for_end(CarrierLostForm form) {
    if (process_terminate_seen || process_interrupt_seen) door_carrier_lost(form);
    if (process_hangup_seen && !door_session.remote_active) door_carrier_lost(form);
    if (!door_session.remote_active && console_input_fd() >= 0) return;
    int limit = idle_limit_seconds();
    if (limit <= 0) return;
    std::int64_t now = clock_ms();
    if (input_state.last_caller_key_ms < 0) input_state.last_caller_key_ms = now;
    if (now - input_state.last_caller_key_ms >= static_cast<std::int64_t>(limit) * 1000) idle_end();
}

// Sleeps after a pass that found nothing.
void wait_after_quiet_pass(bool line_input) {
    int ms = quiet_wait_ms;
    if (door_session.remote_active && link_carrier_needs_polling() && ms > carrier_wait_ms) ms = carrier_wait_ms;
    if (line_input && door_session.input_spinner && ms > spinner_wait_ms) ms = spinner_wait_ms;
    if (line_input && ms > shift_wait_ms && platform_shift_state_pollable()) ms = shift_wait_ms;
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

std::uint8_t ascii_upper(std::uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 32) : c; }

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
        if (door_session.remote_active && next_remote_key(k)) {
            key = k;  // the caller's byte wins; a local key of this pass is lost
            got = true;
        }
        if (door_session.remote_active && !fossil_carrier(fossil_port())) door_carrier_lost(CarrierLostForm::read_key);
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
        if (door_session.remote_active && !fossil_carrier(fossil_port()))
            door_carrier_lost(CarrierLostForm::line_input);
        watch_for_end(CarrierLostForm::line_input);

        bool handled = false, ended = false;
        std::uint8_t last = 0, k = 0;
        // The caller's byte first, then the local key; both count even when
        // the first one ended the line.
        if (door_session.remote_active && next_remote_key(k)) {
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
    static std::uint8_t saved_page[sizeof console_screen.cells];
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

void door_discard_pending_input() {
    note_caller_key();
    if (!door_session.remote_active) return;
    while (fossil_rx_ready(fossil_port())) fossil_read_byte(fossil_port());
}

void door_set_idle_limit(int seconds) {
    input_state.idle_limit_s = seconds < 0 ? 0 : seconds;
    input_state.last_caller_key_ms = -1;
}
