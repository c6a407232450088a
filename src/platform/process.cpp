// Placeholder until this module is written.
#include "platform/process.h"
#include <cstdlib>
// Keeps the exit hook and signal flags, and ends the process through std::exit, which runs atexit
// handlers but not destructors of callers' locals.
TerminationState process_termination;
volatile int process_hangup_seen = 0;
volatile int process_terminate_seen = 0;
volatile int process_interrupt_seen = 0;
static ExitHook current_hook = nullptr;
ExitHook process_exit_hook() { return current_hook; }
void process_set_exit_hook(ExitHook hook) { current_hook = hook; }
void process_halt(int code) { std::exit(code); }
// A waiting parent sees only the low 8 bits: 256 reads as 0.
void process_runtime_error(int number, std::uintptr_t) { std::exit(number); }
void process_add_cleanup(void (*)()) {}
void process_install_signal_handlers() {}
