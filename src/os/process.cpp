// The process: the exit sequence, the exit hook chain, the runtime-error
// state and the signals that end or interrupt the program.
//
// Every way out goes through one sequence: the exit hooks (the fatal-error
// report among them), then the platform's clean-ups (output flushed, the
// link drained, the terminals restored), then the exit itself. A fatal
// signal enters the same sequence as a runtime error with its number and
// the code address where it happened, so the report can name both.
#include "os/process.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "os/system.h"
#include "os/wake.h"

// The C++ runtime's own clean-up (part of its ABI, for memory checkers):
// frees the pool (some 70 KiB) it keeps for throwing exceptions when memory
// is out.
namespace __gnu_cxx {
void __freeres() noexcept;
}
// Bounds of the program's own code, provided by the linker.
extern "C" char __executable_start;
extern "C" char etext;

TerminationState process_termination;
volatile int process_hangup_seen = 0;
volatile int process_terminate_seen = 0;
volatile int process_interrupt_seen = 0;

namespace {

// Runtime error numbers the platform raises.
constexpr int error_division_by_zero = 200;
constexpr int error_stack_overflow = 202;
constexpr int error_heap_overflow = 203;
constexpr int error_invalid_pointer = 204;
constexpr int error_protection_fault = 216;

constexpr int max_cleanups = 16;
constexpr int max_chained_hooks = 64;    // a hook chain longer than this is a loop
constexpr unsigned watchdog_seconds = 5;  // a fatal exit that hangs (a held lock) is cut short
constexpr std::uintptr_t stack_band = 64 * 1024;        // faults this close to the stack pointer
constexpr std::uintptr_t stack_guard_gap = 1024 * 1024;  // the kernel's gap below the stack

ExitHook current_hook = nullptr;
void (*cleanups[max_cleanups])() = {};
int cleanup_count = 0;
volatile sig_atomic_t exit_started = 0;  // the exit sequence has begun

// Fatal signals run here, so a full stack can still report. On pages of
// its own: no other variable's use makes one of them resident.
alignas(4096) char signal_stack[512 * 1024];
std::uintptr_t stack_low = 0;    // lowest address the main stack may grow to, 0 when unknown
std::uintptr_t stack_start = 0;  // the stack pointer when the handlers were installed
bool handlers_installed = false;

void (*exit_flush)() = nullptr;  // hands out the output written so far

// What ended the program after a runtime error, for its one line on
// standard error: under a BBS the local screen's report is seen by no one,
// and the BBS's log would hold only the exit code.
const char* volatile fatal_cause = "a runtime error";
volatile sig_atomic_t fatal_told = 0;

// Signal-safe: a fixed buffer and one write(), nothing allocated or locked.
void tell_fatal(int number) {
    if (fatal_told || system_stderr_is_callers()) return;
    fatal_told = 1;
    char line[160];
    std::size_t n = 0;
    auto put = [&](const char* s) {
        while (*s && n < sizeof line - 1) line[n++] = *s++;
    };
    char digits[12];
    int d = 0;
    unsigned v = static_cast<unsigned>(number) & 0xFF;
    do digits[d++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    put("dodode: ended by ");
    put(fatal_cause);
    put(", exit code ");
    while (d > 0 && n < sizeof line - 1) line[n++] = digits[--d];
    put("\n");
    ssize_t ignored = ::write(2, line, n);
    (void)ignored;
}

const char* signal_cause(int sig) {
    switch (sig) {
    case SIGSEGV: return "signal SIGSEGV (a memory fault)";
    case SIGBUS: return "signal SIGBUS (a bus error)";
    case SIGILL: return "signal SIGILL (an illegal instruction)";
    case SIGFPE: return "signal SIGFPE (an arithmetic fault)";
    case SIGABRT: return "signal SIGABRT (an abort)";
    }
    return "a signal";
}
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
sigset_t mask_before_hold;  // the mask process_release_fatal_signals puts back

void run_cleanups() {
    if (exit_flush) exit_flush();
    while (cleanup_count > 0) cleanups[--cleanup_count]();
}

bool in_program_image(std::uintptr_t address) {
    return address >= reinterpret_cast<std::uintptr_t>(&__executable_start) &&
           address < reinterpret_cast<std::uintptr_t>(&etext);
}

// The return addresses on the stack, innermost first, from the unwinder
// that is linked into the program: nothing is loaded at run time for it.
struct FrameList {
    void** frames;
    int max, count;
};

_Unwind_Reason_Code note_frame(_Unwind_Context* context, void* list_ptr) {
    auto* list = static_cast<FrameList*>(list_ptr);
    if (list->count >= list->max) return _URC_END_OF_STACK;
    list->frames[list->count++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

int stack_frames(void** frames, int max) {
    FrameList list{frames, max, 0};
    _Unwind_Backtrace(note_frame, &list);
    return list.count;
}

// The call site in the program that led into a library: the first frame
// back inside the program's image after one outside it. 0 when none.
std::uintptr_t program_call_site() {
    void* frames[64];
    int count = stack_frames(frames, 64);
    bool left_program = false;
    for (int i = 0; i < count; ++i) {
        auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (!in_program_image(address))
            left_program = true;
        else if (left_program)
            return address;
    }
    return 0;
}

// The code address to report for a fault at pc: pc itself inside the
// program, else the program's call into the library that faulted.
std::uintptr_t report_address(std::uintptr_t pc) {
    if (!in_program_image(pc)) {
        std::uintptr_t site = program_call_site();
        if (site != 0) pc = site;
    }
    return process_code_address(pc);
}

std::uintptr_t interrupted_pc([[maybe_unused]] const siginfo_t* info, const void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return reinterpret_cast<std::uintptr_t>(info->si_addr);
#endif
}

std::uintptr_t interrupted_sp(const void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
    (void)uc;
    return 0;
#endif
}

void find_stack_low();

// A stack overflow faults just below the stack pointer, or in the gap the
// kernel keeps below the stack's lowest possible page.
bool is_stack_overflow(const siginfo_t* info, const void* context) {
    if (info->si_code <= 0) return false;  // sent by kill(), not a fault
    find_stack_low();
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (stack_low != 0 && address + stack_guard_gap + stack_band >= stack_low && address < stack_low + stack_band)
        return true;
    std::uintptr_t sp = interrupted_sp(context);
    return sp != 0 && address < stack_start && address + stack_band >= sp && address < sp + stack_band;
}

void on_watchdog(int) {
    tell_fatal(process_termination.exit_code);
    _exit(process_termination.exit_code & 0xFF);
}

// A fatal exit that hangs (a lock the fault left held) is cut short.
void arm_watchdog() {
    struct sigaction sa {};
    sa.sa_handler = on_watchdog;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm(watchdog_seconds);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    int number = error_protection_fault;  // SIGSEGV, SIGBUS, SIGILL
    if (sig == SIGFPE)
        number = error_division_by_zero;
    else if (sig == SIGABRT)
        number = error_invalid_pointer;  // the allocator found a bad pointer, or an assertion failed
    else if (sig == SIGSEGV && is_stack_overflow(info, context))
        number = error_stack_overflow;
    // Already before the walk of the stack for the report's address: the
    // unwinder takes locks the interrupted code may hold.
    if (!process_termination.error_present)  // a first error's cause stands
        fatal_cause = number == error_stack_overflow ? "signal SIGSEGV (a stack overflow)" : signal_cause(sig);
    if (!exit_started) {
        process_termination.exit_code = number;
        arm_watchdog();
    }
    process_runtime_error(number, report_address(interrupted_pc(info, context)));
}

void on_out_of_memory() {
    __gnu_cxx::__freeres();  // the runtime's exception pool: room to draw the report in
    if (!exit_started) fatal_cause = "running out of memory";
    std::set_new_handler(nullptr);
    process_runtime_error(error_heap_overflow, report_address(0));
}

// The wake-ups keep errno intact: they land in the middle of system calls.
void on_hangup(int) {
    int saved = errno;
    process_hangup_seen = 1;
    platform_wake();
    errno = saved;
}

void on_terminate(int) {
    int saved = errno;
    process_terminate_seen = 1;
    platform_wake();
    errno = saved;
}

void on_interrupt(int) {
    int saved = errno;
    process_interrupt_seen = 1;
    platform_wake();
    errno = saved;
}

// A return from main() or a plain exit() still runs the hooks and clean-ups.
void exit_sequence_at_exit() {
    if (exit_started) return;
    exit_started = 1;
    process_run_exit_hooks();
    run_cleanups();
}

// The main stack may grow to its size limit below its top, and its top is
// where the kernel put the program's name, the last string it copied there.
// (Asking the threads library instead reads /proc/self/maps through stdio,
// which costs a start more than everything else before the first prompt.)
// Worked out when a fault needs it, from the fault handler: getauxval and
// getrlimit only read what is there, so a start does not pay for it.
void find_stack_low() {
    if (stack_low != 0 || stack_start == 0) return;
    const char* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    rlimit limit{};
    if (name == nullptr || getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t top = (reinterpret_cast<std::uintptr_t>(name) + std::strlen(name) + page) & ~(page - 1);
    if (top <= stack_start || limit.rlim_cur >= top) return;
    stack_low = top - limit.rlim_cur;
}

void install_fatal(int sig) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;  // a fault in the report re-enters and ends at once
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// No SA_RESTART: the signal must cut a wait short so the door notices it.
void install_wake_up(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

}  // namespace

ExitHook process_exit_hook() { return current_hook; }
void process_set_exit_hook(ExitHook hook) { current_hook = hook; }

void process_run_exit_hooks() {
    for (int n = 0; current_hook != nullptr && n < max_chained_hooks; ++n) {
        ExitHook hook = current_hook;
        current_hook = nullptr;
        hook();
    }
    current_hook = nullptr;
}

void process_set_exit_flush(void (*flush)()) { exit_flush = flush; }

namespace {
bool (*carrier_check)() = nullptr;  // the link's, while it is open
}  // namespace

void process_set_carrier_check(bool (*carrier)()) { carrier_check = carrier; }

bool process_visit_ending() {
    return process_hangup_seen || process_terminate_seen || (carrier_check && !carrier_check());
}
bool process_exit_started() { return exit_started != 0; }

void process_hold_fatal_signals() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : fatal_signals) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &mask_before_hold);
}

// A fatal signal that came meanwhile is taken here, the step done.
void process_release_fatal_signals() { sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr); }

void process_add_cleanup(void (*cleanup)()) {
    if (cleanup_count < max_cleanups) cleanups[cleanup_count++] = cleanup;
}

void process_halt(int code) {
    if (exit_started) _exit(process_termination.exit_code & 0xFF);  // halted from inside the sequence
    exit_started = 1;
    process_termination.exit_code = code;
    process_run_exit_hooks();
    run_cleanups();
    std::exit(code);
}

void process_runtime_error(int number, std::uintptr_t address) {
    if (exit_started) {
        // A fault inside the exit sequence ends it at once; a first error's number stands.
        int code = process_termination.error_present ? process_termination.exit_code : number;
        tell_fatal(code);
        _exit(code & 0xFF);
    }
    exit_started = 1;
    process_termination.exit_code = number;
    process_termination.error_present = true;
    process_termination.error_segment = static_cast<std::uint16_t>((address >> 16) & 0xFFFF);
    process_termination.error_offset = static_cast<std::uint16_t>(address & 0xFFFF);
    arm_watchdog();
    process_run_exit_hooks();
    run_cleanups();  // the terminals put back first, so the line comes below the report
    tell_fatal(number);
    _exit(number & 0xFF);
}

std::uintptr_t process_code_address(std::uintptr_t absolute) {
    if (in_program_image(absolute)) return absolute - reinterpret_cast<std::uintptr_t>(&__executable_start);
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(absolute), &info) != 0 && info.dli_fbase != nullptr)
        return absolute - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    return absolute;
}

void process_install_signal_handlers() {
    if (handlers_installed) return;
    handlers_installed = true;
    char here;
    stack_start = reinterpret_cast<std::uintptr_t>(&here);
    stack_t ss{};
    ss.ss_sp = signal_stack;
    ss.ss_size = sizeof signal_stack;
    sigaltstack(&ss, nullptr);

    for (int sig : fatal_signals) install_fatal(sig);
    install_wake_up(SIGHUP, on_hangup);
    install_wake_up(SIGPIPE, on_hangup);
    // Every other signal whose default would end the program ends the
    // visit as SIGTERM does, so the terminals are put back and the closing
    // steps run (a host's timers, limits and profilers send some of these).
    for (int sig : {SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM})
        install_wake_up(sig, on_terminate);
    install_wake_up(SIGINT, on_interrupt);

    // The door throws no exception and catches none, so the pool the C++
    // runtime keeps for throwing one when memory is out is the door's
    // reserve instead: given back when memory runs out, it is the room the
    // report is drawn in. Unused, only its first bytes are ever written,
    // where a reserve of its own would make the heap's top pages resident.
    std::set_new_handler(on_out_of_memory);
    std::atexit(exit_sequence_at_exit);
}
