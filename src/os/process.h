// The process: halting through the exit sequence, the exit hook chain, and
// the runtime-error state that a fatal signal leaves for the report.
#pragma once

#include <cstdint>

using ExitHook = void (*)();

// The current exit hook. A hook that installs itself saves the one it
// replaces and, as its last step, makes that one current again; the exit
// sequence then runs it, and so on until no hook is left.
ExitHook process_exit_hook();
void process_set_exit_hook(ExitHook hook);

// Runs the exit hook chain: the current hook, then whichever hook it left
// current, until none is. Part of process_halt; tests call it directly.
void process_run_exit_hooks();

// Termination state, read by the exit hooks.
struct TerminationState {
    int exit_code;            // the code the process ends with
    bool error_present;       // a fatal runtime error ended the program
    std::uint16_t error_segment, error_offset;  // where, as two 16-bit halves
};
extern TerminationState process_termination;

// Ends the program with code: runs the exit hook chain, then the platform's
// own clean-ups (flush, drain the link, restore the terminals), then exits.
[[noreturn]] void process_halt(int code);

// Ends the program after a fatal runtime error (exit code = error number).
// address is the code location as the report shows it, already relative to
// the program's load base (process_code_address).
[[noreturn]] void process_runtime_error(int number, std::uintptr_t address);

// A code address as the report shows it: relative to the start of the
// program's image, or of the shared library that holds it.
std::uintptr_t process_code_address(std::uintptr_t absolute);

// True once the exit sequence has begun.
bool process_exit_started();

// Platform clean-ups run after the hooks, last registered first.
void process_add_cleanup(void (*cleanup)());
// What the exit sequence runs after the hooks and before the clean-ups: the
// flush of everything written so far, set by the layer that owns the flush
// points (which stands above this one).
void process_set_exit_flush(void (*flush)());
// Whether the caller is still there, for the waits of the layers below the
// link (a lock wait ends when the caller has gone); set by the link while it
// is open.
void process_set_carrier_check(bool (*carrier)());
// A hang-up or a request to end has come, or the carrier check says the
// caller is gone: a wait should end now.
bool process_visit_ending();

// Fatal signals become runtime errors (SIGSEGV/SIGBUS/SIGILL 216, SIGFPE 200,
// stack overflow 202, SIGABRT 204); out of memory is 203. SIGHUP and SIGPIPE
// never kill the program: they mark the carrier lost. SIGTERM (and SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM) and SIGINT
// set a flag the input waits and the link's flush act on. Also makes a return from main() or a plain
// exit() run the exit sequence.
void process_install_signal_handlers();
// Holds back the fatal signals, as another process sends them, over a step
// the exit sequence must find either done or not begun (a write and the note
// that it was made). Only for a step that cannot fault: a fault while they
// are held ends the program at once, without the report.
void process_hold_fatal_signals();
void process_release_fatal_signals();
extern volatile int process_hangup_seen;     // SIGHUP or SIGPIPE arrived
extern volatile int process_terminate_seen;  // SIGTERM or another request to end arrived
extern volatile int process_interrupt_seen;  // SIGINT (Ctrl-C on a cooked local terminal)
