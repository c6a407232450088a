// What does not read never holds the door up, and an idle door sleeps: the
// real binary with a local terminal that nobody reads against one that is
// read, an idle door's wake-ups, and a watcher that stops reading.
#include <gtest/gtest.h>
#include <glob.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

void take_available(int fd, std::string& into) {
    char buf[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

// Reads the caller's side, and the local terminal only when read_local,
// until text arrives from the caller at or after from.
bool caller_waits_for(DoorRun& run, std::size_t from, const std::string& text, int timeout_ms = 10000,
                      bool read_local = false) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        take_available(run.caller_fd, run.caller_seen);
        if (read_local) take_available(run.pty_fd, run.local_seen);
        if (run.caller_seen.find(text, from) != std::string::npos) return true;
        if (Clock::now() > deadline) return false;
        pollfd p[2] = {{run.caller_fd, POLLIN, 0}, {read_local ? run.pty_fd : -1, POLLIN, 0}};
        ::poll(p, 2, 50);
    }
}

// Times the process went to sleep so far.
long sleeps_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long total = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

class QuietE2E : public ::testing::Test {
protected:
    std::string dir = e2e_game_dir(3);
    void SetUp() override { e2e_write_drop_file(dir, "1", 1, "Quiet Caller"); }

    DoorRun start(bool local_pty) {
        DoorOptions o;
        o.args = {dir, "1"};
        o.caller_socket = true;
        o.local_pty = local_pty;
        o.env = e2e_sanitizer_env();
        DoorRun run = door_start(o);
        EXPECT_TRUE(caller_waits_for(run, 0, "Your Command"));
        return run;
    }
};

// The caller's round trips in the bank, the local terminal read all along
// or never: a local screen nobody reads costs the caller nothing.
TEST_F(QuietE2E, ALocalTerminalNobodyReadsNeverSlowsTheCaller) {
    constexpr int round_trips = 1000;// far more than the pseudo-terminal's buffer holds
    double seconds[2] = {0, 0};
    // A generous margin: a stall of the old kind cost a hundred times more.
    auto limit = [](double read_seconds) { return 4 * read_seconds + 0.5; };
    for (int read_local : {1, 0}) {
        DoorRun run = start(true);
        std::size_t from = run.caller_seen.size();
        door_send(run, "6\r");
        ASSERT_TRUE(caller_waits_for(run, from, "Your Command"));
        auto t0 = Clock::now();
        for (int i = 0; i < round_trips; ++i) {
            from = run.caller_seen.size();
            door_send(run, std::string(1, static_cast<char>('a' + i % 3)));  // echoed only: a new line each time
            ASSERT_TRUE(caller_waits_for(run, from, "Your Command", 10000, read_local));
            if (!read_local && Clock::now() - t0 > std::chrono::duration<double>(limit(seconds[1]))) break;  // lost already
        }
        seconds[read_local] = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!read_local) {
            // Read again, the terminal catches up and follows the screen at once.
            door_read_for(run, 300);
            run.local_seen.clear();
            from = run.caller_seen.size();
            door_send(run, "L");
            ASSERT_TRUE(caller_waits_for(run, from, "Your Command"));
            EXPECT_TRUE(door_wait_for(run, "\x1b[", 5000, true)) << "the local terminal stopped following the screen";
        }
        door_kill(run);
    }
    EXPECT_LT(seconds[0], limit(seconds[1])) << "unread " << seconds[0] << " s, read " << seconds[1] << " s";
}

// The node's control socket, whatever it is named.
std::string control_socket(const std::string& dir) {
    glob_t g{};
    std::string path;
    if (::glob((dir + ".dodode/*.sock").c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) path = g.gl_pathv[0];
    ::globfree(&g);
    return path;
}

// At a prompt the door sleeps until something happens, with or without a
// watcher that has stopped reading; the stalled watcher, reading again,
// is sent the newest screen without anything else waking the door.
TEST_F(QuietE2E, AnIdleDoorSleepsAndAStalledWatcherCostsNothing) {
    DoorRun run = start(false);
    auto idle_sleeps = [&] {
        ::usleep(300000);
        long before = sleeps_of(run.pid);
        ::usleep(2500000);
        return sleeps_of(run.pid) - before;
    };
    EXPECT_LE(idle_sleeps(), 1) << "an idle door woke by itself";

    std::string path = control_socket(dir);
    ASSERT_FALSE(path.empty());
    int watcher = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = test_unix_address(path);
    ASSERT_EQ(::connect(watcher, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Screens enough to fill the watcher's socket while it reads nothing.
    for (int i = 0; i < 15; ++i) {
        std::size_t from = run.caller_seen.size();
        door_send(run, "2\r");
        ASSERT_TRUE(caller_waits_for(run, from, "Press Any Key"));
        from = run.caller_seen.size();
        door_send(run, "x");
        ASSERT_TRUE(caller_waits_for(run, from, "Your Command"));
    }
    EXPECT_LE(idle_sleeps(), 1) << "a watcher that does not read woke the door";

    // Reading again, the watcher ends at the screen the door shows now.
    std::string got;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    auto newest_shows_prompt = [&] {
        // Messages: a type byte, a 16-bit little-endian length, the payload.
        std::string last_screen;
        for (std::size_t at = 0; at + 3 <= got.size();) {
            std::size_t length = static_cast<unsigned char>(got[at + 1]) | static_cast<unsigned char>(got[at + 2]) << 8;
            if (at + 3 + length > got.size()) break;
            if (got[at] == 'S') last_screen = got.substr(at + 3, length);
            at += 3 + length;
        }
        std::string chars;
        for (std::size_t i = 0; i + 1 < last_screen.size(); i += 2) chars.push_back(last_screen[i]);
        std::size_t prompt = chars.rfind("Your Command");
        std::size_t press = chars.rfind("Press Any Key");
        return prompt != std::string::npos && (press == std::string::npos || press < prompt);
    };
    while (!newest_shows_prompt() && Clock::now() < deadline) {
        pollfd p{watcher, POLLIN, 0};
        ::poll(&p, 1, 50);
        char buf[16384];
        ssize_t n;
        while ((n = ::recv(watcher, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(newest_shows_prompt()) << "the watcher did not get the newest screen";
    ::close(watcher);
    door_kill(run);
}

}  // namespace
