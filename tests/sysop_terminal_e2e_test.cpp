// The sysop's terminal and the signals a host sends, with the real binary:
// every signal that would end the program ends the visit as SIGTERM does
// (closing steps run, the terminal gets its old modes back), SIGTERM ends a
// visit promptly even while a slow caller holds the output, and a caller
// who types BELs rings the sysop's bell at most once a second.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_ledger.h"
#include "e2e_support.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The modes of a pseudo-terminal nobody has touched yet.
termios fresh_pty_modes() {
    int master = -1, slave = -1;
    termios t{};
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return t;
    ::tcgetattr(master, &t);
    ::close(slave);
    ::close(master);
    return t;
}

std::string modes_text(const termios& t) {
    char s[160];
    std::snprintf(s, sizeof s, "iflag %o oflag %o cflag %o lflag %o vmin %d vtime %d", t.c_iflag, t.c_oflag,
                  t.c_cflag, t.c_lflag, t.c_cc[VMIN], t.c_cc[VTIME]);
    return s;
}

struct Ending {
    int sig;
    const char* name;
};

const Ending endings[] = {
    {SIGTERM, "SIGTERM"}, {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"},
    {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGPROF, "SIGPROF"}, {SIGVTALRM, "SIGVTALRM"},
};

std::size_t count_bells(std::string_view bytes) { return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\a')); }

}  // namespace

// One local visit per signal, all at once, each on its own terminal.
TEST(EndingSignals, EachEndsTheVisitAndRestoresTheTerminal) {
    const termios fresh = fresh_pty_modes();
    std::vector<DoorRun> runs;
    std::vector<int> terminals;  // kept open past the door's end, to read its modes
    for (const Ending& e : endings) {
        (void)e;
        DoorOptions o;
        o.args = {e2e_game_dir(3), "LOCAL"};  // a game each: a character plays on one node at a time
        o.local_pty = true;
        o.env = e2e_sanitizer_env();
        runs.push_back(door_start(o));
        terminals.push_back(::dup(runs.back().pty_fd));
    }
    for (std::size_t i = 0; i < runs.size(); ++i)
        ASSERT_TRUE(door_wait_for(runs[i], "Your Command", 10000, true)) << endings[i].name;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        termios raw{};
        ::tcgetattr(terminals[i], &raw);
        EXPECT_NE(modes_text(raw), modes_text(fresh)) << "the door never put the terminal in raw mode";
        ::kill(runs[i].pid, endings[i].sig);
    }
    std::vector<DoorRun*> all;
    for (auto& r : runs) all.push_back(&r);
    ASSERT_TRUE(door_wait_exit_all(all, 20000)) << "a door outlived its signal";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const char* name = endings[i].name;
        EXPECT_EQ(runs[i].exit_code, 0) << name;
        EXPECT_NE(screen_text(runs[i].local_seen).find("Halting program"), std::string::npos)
            << name << ": the closing steps did not run";
        termios after{};
        ASSERT_EQ(::tcgetattr(terminals[i], &after), 0) << name;
        EXPECT_EQ(modes_text(after), modes_text(fresh)) << name << " left the terminal in the door's modes";
        ::close(terminals[i]);
    }
}

// The caller (on the door's standard input/output, a pseudo-terminal as
// BBS packages give doors) reads a few bytes at a time while the door has
// screens and screens to send: the door's flush used to keep waiting for
// room after SIGTERM, and hosts follow SIGTERM with SIGKILL after about 5
// seconds.
TEST(EndingSignals, TermEndsTheVisitWhileACallerReadsSlowly) {
    std::string dir = e2e_game_dir(3);
    e2e_write_drop_file(dir, "1", 1, "Slow Sue");
    DoorOptions o;
    o.args = {dir, "1"};
    o.local_pty = true;  // with the default stdio link: the caller's terminal
    o.env = e2e_sanitizer_env();
    DoorRun run = door_start(o);
    ASSERT_TRUE(door_wait_for(run, "Your Command", 8000, true)) << run.local_seen;
    door_send_local(run, std::string(1000, '\r'));  // each Enter draws the main area again
    auto read_slowly = [&](int ms) {
        auto start = Clock::now();
        char buf[16];
        while (ms_since(start) < ms && !door_ended(run)) {
            ssize_t n = ::read(run.pty_fd, buf, sizeof buf);
            if (n <= 0) break;
            ::usleep(300 * 1000);  // a few bytes at a time, never a pause the door would give up on
        }
    };
    read_slowly(1500);
    ASSERT_FALSE(door_ended(run));
    auto termed = Clock::now();
    ::kill(run.pid, SIGTERM);
    read_slowly(20000);
    long long took = ms_since(termed);
    if (!door_ended(run)) door_kill(run);
    EXPECT_EQ(run.exit_code, 0);
    // The closing steps' 2 s pause is the only wait left; before, the door
    // went on waiting for the caller to take its screen first (4.5 s).
    EXPECT_LT(took, 4000) << "SIGTERM took " << took << " ms to end the visit under a slow reader";
}

namespace {

// A caller on a socket, the local screen on a pseudo-terminal: the sysop's
// node with a remote caller.
DoorRun start_watched_caller(const std::string& dir) {
    e2e_write_drop_file(dir, "1", 0, "Bell Ringer");
    DoorOptions o;
    o.args = {dir, "1"};
    o.caller_socket = true;
    o.local_pty = true;
    o.env = e2e_sanitizer_env();
    return door_start(o);
}

}  // namespace

// BELs typed at a line prompt as fast as a script can: each is echoed to
// the caller as before, but the local terminal rings once a second at most.
TEST(CallersBell, ABelFloodRingsTheLocalBellAtMostOnceASecond) {
    std::string dir = e2e_game_dir(3);
    DoorRun run = start_watched_caller(dir);
    ASSERT_TRUE(door_wait_for(run, "Your Command")) << run.caller_seen;
    door_send(run, "4\r");
    ASSERT_TRUE(door_wait_for(run, "want to bet? "));
    door_read_for(run, 200);
    std::size_t local_from = run.local_seen.size(), caller_from = run.caller_seen.size();
    auto flood_start = Clock::now();
    std::size_t sent = 0;
    while (ms_since(flood_start) < 3000) {
        door_send(run, "\a\a\a\a\a");
        sent += 5;
        door_read_for(run, 10);
    }
    door_read_for(run, 500);
    double seconds = static_cast<double>(ms_since(flood_start)) / 1000.0;
    std::size_t rung = count_bells(std::string_view(run.local_seen).substr(local_from));
    EXPECT_GE(rung, 1u) << "the caller's first BEL did not ring";
    EXPECT_LE(static_cast<double>(rung), seconds + 1.0) << rung << " bells in " << seconds << " s from " << sent << " BELs";
    EXPECT_EQ(count_bells(std::string_view(run.caller_seen).substr(caller_from)), sent) << "the caller's echo changed";
    door_hang_up(run);
    EXPECT_EQ(door_wait_exit(run), 0);
}

// The door's own BELs (here one in the casino's name, shown in the main
// area's heading) ring every time, however close together.
TEST(CallersBell, TheDoorsOwnBellsRingEachTime) {
    std::string dir = e2e_game_dir(3);
    std::string config = config_with_jackpot(100000);
    const std::string name = "Bell\aHall";
    config[1024] = static_cast<char>(name.size());
    std::memcpy(&config[1025], name.data(), name.size());
    test_write_file(dir + "DODODE.CFG", config);
    DoorRun run = start_watched_caller(dir);
    std::size_t from = 0;
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command")) << run.caller_seen;
    constexpr int redraws = 4;
    for (int i = 0; i < redraws; ++i) {
        door_send(run, "\r");  // Enter alone draws the main area again
        ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
        door_read_for(run, 100);
    }
    EXPECT_EQ(count_bells(run.local_seen), static_cast<std::size_t>(redraws + 1));
    door_hang_up(run);
    EXPECT_EQ(door_wait_exit(run), 0);
}
