// The process layer: the exit sequence and its hooks, fatal signals as
// runtime errors, the signals that only wake the door, the clock, the
// shared random source and the operating-system services.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "os/clock.h"
#include "events/events.h"
#include "os/process.h"
#include "os/wake.h"
#include "os/random.h"
#include "os/system.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer through __SANITIZE_ADDRESS__, Clang through __has_feature,
// so both branches set one macro for the tests to ask about. Where neither applies the macro stays
// undefined, and a plain #if reads it as 0.
#define DODODE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DODODE_ASAN 1
#endif
#endif

namespace {

// What the hooks and clean-ups of one test did, in order.
std::string trace;

// Death-test children report through stderr; write(2) needs no stdio lock.
void say(const char* s) {
    // The result is stored only because an ignored write may draw a compiler warning. A short or
    // failed write shows up in the parent as a marker missing from the child's output.
    ssize_t ignored = ::write(STDERR_FILENO, s, std::strlen(s));
    (void)ignored;
}

// A hook that was current before hook_b took over.
void hook_a() { trace += "a"; }

// Installs itself the way a module does: saves the hook it replaces and
// makes it current again as its last step.
ExitHook saved_by_b = nullptr;
// The chain goes on only because the hook makes its predecessor current again: the runner then
// finds hook_a and calls it next. hook_a puts nothing back, so the chain ends there.
void hook_b() {
    trace += "b";
    process_set_exit_hook(saved_by_b);
}
// Saving must come before installing. The other way round saved_by_b would hold hook_b itself, and
// hook_a would be lost from the chain.
void install_hook_b() {
    saved_by_b = process_exit_hook();
    process_set_exit_hook(hook_b);
}

// A chain without an end of its own. Each run adds one x, so the length of the trace counts the
// calls the runner made.
void hook_that_restores_itself() {
    trace += "x";
    process_set_exit_hook(hook_that_restores_itself);
}

void say_hook() { say("[hook]"); }
void say_cleanup_1() { say("[cleanup1]"); }
void say_cleanup_2() { say("[cleanup2]"); }
// Enters the exit sequence a second time from inside it, with a code that differs from the first
// so the test can tell which one won.
void halt_again() { process_halt(9); }

// A page that faults on every access, so the fault is the hardware's and
// no sanitizer sees a null pointer first.
volatile char* fault_page() {
    // PROT_NONE gives a real, mapped address that allows neither reading nor writing. The page is
    // not unmapped, because its users run in death-test children that end with the fault.
    void* p = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<volatile char*>(p);
}

// Kept out of line: the address test looks for the fault inside this function.
__attribute__((noinline)) void touch_fault_page() { *fault_page() = 1; }

// The marker goes out before the fault, so the output shows how many times the hook was entered.
void hook_that_faults() {
    say("[faulting hook]");
    touch_fault_page();
}

// cltd extends the 1 in eax into edx, xorl clears ecx, and idivl then divides 1 by 0. The
// processor traps, and the system delivers that as SIGFPE.
void divide_by_zero() {
#if defined(__x86_64__)
    // The CPU's own divide, so the sanitizers do not step in first.
    asm volatile("movl $1, %%eax\n\tcltd\n\txorl %%ecx, %%ecx\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
#else
    // Not every processor traps on an integer division by zero, so elsewhere the signal is sent
    // directly.
    raise(SIGFPE);
#endif
}

int recurse_forever(int depth) {
    if (depth < 0) return 0;  // never: the stack runs out first
    volatile char frame[4096];
    // Writing to the volatile frame here and reading it after the inner call keeps each level's
    // 4096 bytes in use and stops the compiler from turning the recursion into a loop. A stack of
    // 8 MiB is used up within 2048 levels.
    frame[0] = static_cast<char>(depth);
    return recurse_forever(depth + 1) + frame[0];
}

// A compiler may drop an allocation whose result goes unused; storing the pointer in a volatile
// variable prevents that.
char* volatile kept_allocation = nullptr;
void allocate_too_much() {
    // Being volatile, the size is unknown at compile time, so the compiler cannot judge the
    // request in advance. Half of PTRDIFF_MAX is still a legal array size, yet far more than an
    // allocator can supply, so the failure is one of memory and not of a bad length.
    volatile std::size_t huge = static_cast<std::size_t>(PTRDIFF_MAX) / 2;
    kept_allocation = new char[huge];
    // Reached only if the allocation succeeded, in which case the child does not end with the
    // expected error.
    say("allocated");
}

// Memory used up for real, small block after small block, under a limit a
// few MiB above what the process has: the hook that follows builds a text
// on the heap, as the door's closing does, in the room given back.
void hook_that_allocates() {
    std::string line(8192, 'x');
    say(line.size() == 8192 ? "[hook]" : "[short]");
}

void use_up_memory() {
    std::string status = test_read_file("/proc/self/status");
    std::size_t at = status.find("VmData:");
    long data_kib = at == std::string::npos ? 0 : std::atol(status.c_str() + at + 7);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(data_kib + 4096) * 1024;
    if (data_kib <= 0 || ::setrlimit(RLIMIT_DATA, &limit) != 0) std::_Exit(90);
    for (;;) kept_allocation = new char[1024];
}

// Installs the handlers and a hook that tells the parent what happened.
void prepare_child() {
    // With both in place, "[hook]" on stderr proves that the exit sequence ran and that the child
    // was not simply killed by its signal.
    process_install_signal_handlers();
    process_set_exit_hook(say_hook);
}

std::string os_release() {
    utsname u{};
    ::uname(&u);
    return u.release;
}

}  // namespace

// ---- the exit hook chain -------------------------------------------------

TEST(ProcessExitHooks, LaterHookRunsFirstThenTheOneItSaved) {
    // The trace is shared by the tests in this process, so each test that reads it empties it
    // first.
    trace.clear();
    process_set_exit_hook(hook_a);
    install_hook_b();
    EXPECT_EQ(process_exit_hook(), hook_b);
    process_run_exit_hooks();
    EXPECT_EQ(trace, "ba");
    // The runner leaves no hook installed: hook_a was the last to run and did not clear anything
    // itself.
    EXPECT_EQ(process_exit_hook(), nullptr);
}

TEST(ProcessExitHooks, AHookThatKeepsReinstallingItselfStillEnds) {
    trace.clear();
    process_set_exit_hook(hook_that_restores_itself);
    process_run_exit_hooks();
    // The runner stops after 64 calls. The hook has installed itself again during the last of
    // them, so the null check below shows that the runner also drops what is left over.
    EXPECT_EQ(trace.size(), 64u);
    EXPECT_EQ(process_exit_hook(), nullptr);
}

TEST(ProcessExitHooksDeathTest, HaltRunsHooksThenCleanupsLastFirstAndExitsWithCode) {
    // EXPECT_EXIT runs the block in a child process, so its hooks and clean-ups do not reach the
    // other tests. The markers stand side by side in the pattern, which therefore checks their
    // order as well: the hook first, then the clean-ups from the newest to the oldest.
    EXPECT_EXIT(
        {
            process_add_cleanup(say_cleanup_1);
            process_add_cleanup(say_cleanup_2);
            process_set_exit_hook(say_hook);
            process_halt(7);
        },
        ::testing::ExitedWithCode(7), "\\[hook\\]\\[cleanup2\\]\\[cleanup1\\]");
}

TEST(ProcessExitHooksDeathTest, HaltFromInsideTheSequenceEndsWithTheFirstCode) {
    // The hook calls process_halt(9) while process_halt(5) is still at work; the code must stay 5
    // and the child must still end. The empty pattern accepts any output, so only the exit code
    // counts here.
    EXPECT_EXIT(
        {
            process_set_exit_hook(halt_again);
            process_halt(5);
        },
        ::testing::ExitedWithCode(5), "");
}

TEST(ProcessExitHooksDeathTest, ReturnFromMainStillRunsTheSequence) {
    // Returning from main has the same effect as calling std::exit, so this covers a program that
    // ends without process_halt. The hook must run and the code 3 must survive.
    EXPECT_EXIT(
        {
            prepare_child();
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "\\[hook\\]");
}

// ---- runtime errors ------------------------------------------------------

TEST(ProcessRuntimeErrorDeathTest, SetsNumberAndSplitsTheAddress) {
    EXPECT_EXIT(
        {
            process_set_exit_hook([] {
                const TerminationState& t = process_termination;
                // The address is split into 16-bit halves: 0x123456 gives segment 0x0012 and
                // offset 0x3456. As the check runs inside a hook, it also shows that the state is
                // filled in before the hooks are called, and that the error number serves as the
                // exit code.
                if (t.error_present && t.exit_code == 216 && t.error_segment == 0x0012 && t.error_offset == 0x3456)
                    say("[state ok]");
            });
            process_runtime_error(216, 0x123456);
        },
        ::testing::ExitedWithCode(216), "\\[state ok\\]");
}

TEST(ProcessRuntimeErrorDeathTest, FatalSignalsEndWithTheirErrorNumbers) {
    // Each also leaves one line on standard error, after the hooks, that
    // names the signal and the exit code: under a BBS its log is all a
    // sysop has of a crash.
    struct Case {
        const char* name;
        void (*crash)();
        int number;
        const char* line;
    };
    const Case cases[] = {
        {"access to an unmapped page", touch_fault_page, 216, "signal SIGSEGV \\(a memory fault\\), exit code 216"},
        {"division by zero", divide_by_zero, 200, "signal SIGFPE \\(an arithmetic fault\\), exit code 200"},
        {"SIGSEGV sent by kill", [] { raise(SIGSEGV); }, 216, "signal SIGSEGV \\(a memory fault\\), exit code 216"},
        {"SIGBUS", [] { raise(SIGBUS); }, 216, "signal SIGBUS \\(a bus error\\), exit code 216"},
        {"SIGILL", [] { raise(SIGILL); }, 216, "signal SIGILL \\(an illegal instruction\\), exit code 216"},
        {"abort", [] { std::abort(); }, 204, "signal SIGABRT \\(an abort\\), exit code 204"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                prepare_child();
                c.crash();
            },
            ::testing::ExitedWithCode(c.number), std::string("\\[hook\\].*dodode: ended by ") + c.line + "\n$");
    }
}

TEST(ProcessRuntimeErrorDeathTest, StackOverflowIsErrorTwoHundredTwo) {
    EXPECT_EXIT(
        {
            prepare_child();
            recurse_forever(0);
        },
        ::testing::ExitedWithCode(202), "\\[hook\\].*dodode: ended by signal SIGSEGV \\(a stack overflow\\), exit code 202");
}

TEST(ProcessRuntimeErrorDeathTest, OutOfMemoryIsErrorTwoHundredThree) {
#if DODODE_ASAN
    GTEST_SKIP() << "the address sanitizer reports a huge allocation itself";
#endif
    EXPECT_EXIT(
        {
            prepare_child();
            allocate_too_much();
        },
        ::testing::ExitedWithCode(203), "\\[hook\\].*dodode: ended by running out of memory, exit code 203");
}

TEST(ProcessRuntimeErrorDeathTest, MemoryUsedUpLeavesRoomForTheClosing) {
#if DODODE_ASAN
    GTEST_SKIP() << "the address sanitizer maps its own memory outside any limit a test could set";
#endif
    EXPECT_EXIT(
        {
            process_install_signal_handlers();
            process_set_exit_hook(hook_that_allocates);
            use_up_memory();
        },
        ::testing::ExitedWithCode(203), "\\[hook\\]");
}

TEST(ProcessRuntimeErrorDeathTest, AFaultInsideTheExitSequenceEndsItAtOnce) {
    EXPECT_EXIT(
        {
            process_install_signal_handlers();
            process_set_exit_hook(hook_that_faults);
            divide_by_zero();
        },
        ::testing::ExitedWithCode(200),
        "^\\[faulting hook\\]dodode: ended by signal SIGFPE \\(an arithmetic fault\\), exit code 200\n$");
}

TEST(ProcessRuntimeErrorDeathTest, AddressOfAFaultInTheProgramIsRelativeToItsImage) {
    // The fault happens in touch_fault_page, which lies inside the program:
    // the reported address is inside the image, far below a real pointer.
    EXPECT_EXIT(
        {
            process_install_signal_handlers();
            process_set_exit_hook([] {
                // Joins the two halves again: the segment is the upper 16 bits, the offset the
                // lower 16.
                std::uintptr_t a = (std::uintptr_t{process_termination.error_segment} << 16) |
                                   process_termination.error_offset;
                // The function's real address goes through the same conversion, so both values
                // count from the same base and can be compared.
                std::uintptr_t fn = process_code_address(reinterpret_cast<std::uintptr_t>(&touch_fault_page));
                // The faulting instruction lies somewhere after the function's first byte, so a
                // window of 512 bytes is accepted instead of equality.
                if (a >= fn && a < fn + 512) say("[near touch_fault_page]");
            });
            touch_fault_page();
        },
        ::testing::ExitedWithCode(216), "\\[near touch_fault_page\\]");
}

// ---- signals that only wake the door -------------------------------------

TEST(ProcessSignalsDeathTest, HangUpPipeTerminateAndInterruptSetFlagsAndWake) {
    EXPECT_EXIT(
        {
            process_install_signal_handlers();
            raise(SIGHUP);
            if (process_hangup_seen) say("[hup]");
            process_hangup_seen = 0;
            int p[2];
            if (::pipe(p) == 0) {
                ::close(p[0]);
                // Writing to a pipe whose reading end is closed raises SIGPIPE. Surviving it, the
                // write fails with EPIPE, and the flag, cleared just before, shows that this
                // signal set it and not the earlier SIGHUP.
                if (::write(p[1], "x", 1) < 0 && errno == EPIPE && process_hangup_seen) say("[pipe]");
            }
            raise(SIGTERM);
            if (process_terminate_seen) say("[term]");
            raise(SIGINT);
            if (process_interrupt_seen) say("[int]");
            char b;
            if (platform_wake_fd() >= 0 && ::read(platform_wake_fd(), &b, 1) == 1) say("[woken]");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[hup\\]\\[pipe\\]\\[term\\]\\[int\\]\\[woken\\]");
}

// ---- the clock -----------------------------------------------------------

TEST(Clock, DelaySleepsItsWholeTimeThroughSignals) {
    // A signal that lands in the middle (as a hang-up would) must not cut
    // the pause short: the pauses are part of what the sysop sees.
    struct sigaction sa {}, old {};
    // SIGALRM would end the process by default, so it needs a handler, even an empty one. With no
    // SA_RESTART flag set, a sleeping system call comes back early, which is the case clock_delay
    // must make up for.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    bool saved = clock_skip_delays;
    clock_skip_delays = false;
    // One alarm after 20000 microseconds, that is 20 ms into the 80 ms pause; the 0 means that it
    // does not repeat.
    ualarm(20000, 0);
    std::int64_t start = clock_ms();
    clock_delay(80);
    std::int64_t slept = clock_ms() - start;
    // The flag and the old handler go back before the check, so a failure leaves nothing changed
    // for later tests.
    clock_skip_delays = saved;
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(slept, 80);
}

TEST(Clock, SkippedDelaysAndTimeOfDayFields) {
    clock_skip_delays = true;
    std::int64_t start = clock_ms();
    clock_delay(5000);
    // The limit is the pause itself: any shorter time proves that it was skipped, even on a slow
    // machine.
    EXPECT_LT(clock_ms() - start, 5000);
    TimeOfDay t = clock_time_of_day();
    EXPECT_TRUE(t.hour >= 0 && t.hour < 24);
    EXPECT_TRUE(t.minute >= 0 && t.minute < 60);
    // Sixty is allowed because a clock may show a leap second.
    EXPECT_TRUE(t.second >= 0 && t.second <= 60);
    EXPECT_TRUE(t.hundredths >= 0 && t.hundredths < 100);
}

// ---- the shared random source --------------------------------------------

TEST(Random, FixedSeedRepeatsAndReseedingThenDoesNothing) {
    random_fix_seed(99);
    std::vector<double> first;
    for (int i = 0; i < 20; ++i) first.push_back(random_real());
    random_fix_seed(99);
    std::vector<double> again;
    for (int i = 0; i < 10; ++i) again.push_back(random_real());
    random_reseed();  // the games reseed before every spin and shuffle
    for (int i = 0; i < 10; ++i) again.push_back(random_real());
    // The reseed fell between the tenth and eleventh numbers. The lists match exactly only if it
    // neither restarted nor changed the fixed sequence.
    EXPECT_EQ(first, again);
    random_fix_seed(100);
    // A generator that ignored its seed would pass the comparison above; this catches it.
    EXPECT_NE(random_real(), first[0]);
}

// The games reseed from the time of day in hundredths, so one spin's seed
// is often the last one's plus one: the first draws of neighbouring seeds
// must look as unrelated as any others.
TEST(Random, NeighbouringSeedsGiveUnrelatedFirstDraws) {
    std::set<std::uint32_t> wheel;
    double sum = 0;
    int rising = 0;
    double last = 0;
    constexpr int seeds = 2000;
    for (std::uint32_t s = 0; s < seeds; ++s) {
        random_fix_seed(4320000 + s);  // noon, in hundredths of a second
        double r = random_real();
        sum += r;
        rising += r > last;
        last = r;
        random_fix_seed(4320000 + s);
        wheel.insert(random_below(37));
    }
    EXPECT_EQ(wheel.size(), 37u);
    EXPECT_NEAR(sum / seeds, 0.5, 0.03);
    EXPECT_NEAR(static_cast<double>(rising) / seeds, 0.5, 0.05);  // no drift from one seed to the next
}

TEST(Random, RealsStayBelowOneAndWholeNumbersBelowN) {
    random_fix_seed(12345);
    for (int i = 0; i < 10000; ++i) {
        double r = random_real();
        ASSERT_GE(r, 0.0);
        ASSERT_LT(r, 1.0);
    }
    for (std::uint32_t n : {0u, 1u, 2u, 37u, 1000u, 4294967295u}) {
        SCOPED_TRACE(n);
        // Zero is a legal argument: its bound is raised to 1, so the only accepted answer is 0.
        // The list ends with the largest 32-bit value.
        for (int i = 0; i < 2000; ++i) ASSERT_LT(random_below(n), n < 1 ? 1u : n);
    }
    std::set<std::uint32_t> seen;  // a roulette wheel: every number comes up
    for (int i = 0; i < 5000; ++i) seen.insert(random_below(37));
    // 5000 draws give each of the 37 numbers about 135 chances, and the seed fixed above makes the
    // outcome the same on each run.
    EXPECT_EQ(seen.size(), 37u);
}

// ---- operating-system services -------------------------------------------

TEST(System, ArgumentsAreOneBasedAndEmptyWhenAbsent) {
    std::string long_arg(300, 'x');
    char prog[] = "dodode", a1[] = "/games/kelm/", a2[] = "LOCAL";
    char* argv[] = {prog, a1, a2, long_arg.data(), nullptr};
    // The count of 4 includes the program's name, so three arguments remain, and index 0 reads as
    // empty instead of giving that name.
    system_set_args(4, argv);
    EXPECT_EQ(system_arg_count(), 3);
    EXPECT_EQ(system_arg(1), Text("/games/kelm/"));
    EXPECT_EQ(system_arg(2), Text("LOCAL"));
    EXPECT_EQ(system_arg(3).size(), 255u);  // cut like every text
    EXPECT_TRUE(system_arg(0).empty());
    EXPECT_TRUE(system_arg(4).empty());
    // A null vector with a count of 0 must be accepted, and the count must come out as 0, not as
    // -1 for the absent program name.
    system_set_args(0, nullptr);
    EXPECT_EQ(system_arg_count(), 0);
}

TEST(System, ProgramPathIsTheRunningExecutable) {
    Text path = system_program_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(::access(path.str().c_str(), X_OK), 0);
}

TEST(System, EnvironmentAndOsVersion) {
    ::setenv("DODODE_TEST_VALUE", "some value", 1);
    EXPECT_EQ(system_env("DODODE_TEST_VALUE"), "some value");
    ::unsetenv("DODODE_TEST_VALUE");
    EXPECT_EQ(system_env("DODODE_TEST_VALUE"), "");

    utsname u{};
    ::uname(&u);
    EXPECT_EQ(system_os_name(), u.sysname);
    std::string v = system_os_version();
    // One number, or two joined by a dot. A system release of 6.8.0-generic would give 6.8, which
    // the next check accepts as its beginning.
    EXPECT_TRUE(std::regex_match(v, std::regex("[0-9]+(\\.[0-9]+)?"))) << v;
    EXPECT_EQ(os_release().rfind(v, 0), 0u) << v;
}

// COMSPEC and SHELL belong to the whole process, so they are saved before each test and put back
// after it, even when an assertion ends the test early.
class SystemShell : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_temp_dir();
        saved_comspec = system_env("COMSPEC");
        saved_shell = system_env("SHELL");
    }
    void TearDown() override {
        restore("COMSPEC", saved_comspec);
        restore("SHELL", saved_shell);
    }
    // system_env gives an empty text for an absent variable, so an empty saved value is put back
    // by removing the variable.
    static void restore(const char* name, const std::string& value) {
        if (value.empty())
            ::unsetenv(name);
        else
            ::setenv(name, value.c_str(), 1);
    }
    // A shell stand-in that leaves a mark and ends with code.
    std::string script(const std::string& name, int code) {
        // The name is appended without a separator, so the directory must already end in a slash.
        std::string path = dir + name;
        // The mark file tells ran() which script was started, and the exit code tells what
        // system_run_shell passed back. The quotes keep a path with blanks in one piece.
        test_write_file(path, "#!/bin/sh\necho ran > '" + dir + name + ".mark'\nexit " + std::to_string(code) + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    bool ran(const std::string& name) { return ::access((dir + name + ".mark").c_str(), F_OK) == 0; }

    std::string dir, saved_comspec, saved_shell;
};

TEST_F(SystemShell, ComspecFirstThenShell) {
    ::setenv("COMSPEC", script("comspec", 3).c_str(), 1);
    ::setenv("SHELL", script("shell", 4).c_str(), 1);
    // The two scripts end with different codes, so the status alone already names the one that
    // ran.
    EXPECT_EQ(system_run_shell(), 3);
    EXPECT_TRUE(ran("comspec"));
    EXPECT_FALSE(ran("shell"));

    ::setenv("COMSPEC", "", 1);  // set but empty counts as not set
    EXPECT_EQ(system_run_shell(), 4);
    EXPECT_TRUE(ran("shell"));
}

TEST_F(SystemShell, RelativeNameIsTakenFromTheCurrentDirectoryNotPath) {
    script("myshell", 0);
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The working directory is shared by the whole process. Both results are therefore kept in
    // variables and checked only after the old directory is back, so a failed check cannot leave
    // later tests elsewhere.
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    ::setenv("COMSPEC", "myshell", 1);
    int status = system_run_shell();
    ::setenv("COMSPEC", "sh", 1);  // /bin/sh is on PATH, but not in this directory
    int missing = system_run_shell();
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(ran("myshell"));
    // A search along PATH would have found sh and started it; -1 shows that only the current
    // directory was tried.
    EXPECT_EQ(missing, -1);
}

TEST_F(SystemShell, AProgramThatCannotStartGivesMinusOne) {
    ::setenv("COMSPEC", (dir + "no-such-shell").c_str(), 1);
    // Two ways of failing to start: a file that does not exist, and below one that exists but may
    // not be executed. Both give -1, which no exit status of a shell can be.
    EXPECT_EQ(system_run_shell(), -1);
    std::string not_executable = dir + "plain.txt";
    test_write_file(not_executable, "hello\n");
    ::setenv("COMSPEC", not_executable.c_str(), 1);
    EXPECT_EQ(system_run_shell(), -1);
}

TEST(SystemDeathTest, InheritedDescriptorsBecomeCloseOnExecExceptTheKeptOne) {
    // The call changes descriptors of the whole process, so it runs in a child. The kept
    // descriptor and stderr must stay inheritable while the other is marked, and the exit code
    // carries the verdict back to the parent.
    EXPECT_EXIT(
        {
            int keep = ::open("/dev/null", O_RDONLY);
            int other = ::open("/dev/null", O_RDONLY);
            system_cloexec_inherited(keep);
            bool ok = !(::fcntl(keep, F_GETFD) & FD_CLOEXEC) && (::fcntl(other, F_GETFD) & FD_CLOEXEC) &&
                      !(::fcntl(STDERR_FILENO, F_GETFD) & FD_CLOEXEC);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
