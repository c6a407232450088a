// The caller's link under load: what an idle door costs, how many writes a
// screen takes, and how soon a caller's key is echoed.
//
//   link_bench [idle_seconds]     (default 10)
//
// Each figure comes from a door in a child process with its caller on a
// socketpair, the benchmark playing the caller. Prints a table.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "door/colour_encoders.h"
#include "door/door_state.h"
#include "door/input.h"
#include "door/local_ansi.h"
#include "door/local_windows.h"
#include "door/output.h"
#include "os/clock.h"
#include "terminal/console.h"
#include "link/link.h"
#include "events/events.h"

namespace {

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A door with a remote caller on fd, as start-up leaves it.
void start_door(int fd) {
    clock_skip_delays = true;
    console_init();
    door_session_reset();
    colour_encoders_init();
    ansi_init();
    local_windows_init();
    door_session.remote_writer = remote_send_text;
    link_open_fd(fd, false);
    door_session.mode = DoorMode::caller;
    door_session.com_port = 1;
    door_session.baud_rate = 38400;
    door_session.input_spinner = false;
    door_set_idle_limit(0);
}

struct Caller {
    pid_t door = -1;
    int fd = -1;
};

// Forks a door that runs body on its end of a socketpair.
Caller fork_door(void (*body)()) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[1]);
        start_door(sv[0]);
        body();
        _exit(0);
    }
    close(sv[0]);
    return {pid, sv[1]};
}

void idle_door() { door_read_key(); }

void echo_door() {
    Text line;
    door_input_line(line, -1);  // no limit: every key is echoed, none ends the line
}

// CPU seconds (user + system) the door used while waiting at a key prompt.
double idle_cpu_share(int seconds) {
    Caller c = fork_door(idle_door);
    double start = now_s();
    sleep(static_cast<unsigned>(seconds));
    if (write(c.fd, "q", 1) != 1) std::exit(1);
    int status = 0;
    rusage ru{};
    wait4(c.door, &status, 0, &ru);
    double wall = now_s() - start;
    close(c.fd);
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return cpu / wall;
}

// Write calls for one screen of about 1 KB.
void screen_writes(std::uint64_t& calls, std::size_t& size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::exit(1);
    start_door(sv[0]);
    LinkStats before = link_stats();
    size = 0;
    door_write("|15|16\x1b[2J\x1b[1;1H");
    for (int i = 0; i < 12; ++i) {
        Text line = Text("|14 ") + Text(std::string(72, static_cast<char>(0xC4))) + "|07 ";
        door_write_line(line);
    }
    clock_delay(100);  // a flush point, as before every pause
    LinkStats after = link_stats();
    calls = after.write_calls - before.write_calls;
    size = static_cast<std::size_t>(after.bytes_written - before.bytes_written);
    link_deinit();
    close(sv[1]);
}

// Median and 99th percentile, in milliseconds, from a caller's key leaving
// to its echo arriving.
void echo_latency(int keys, double& median_ms, double& p99_ms) {
    Caller c = fork_door(echo_door);
    std::vector<double> samples;
    char got;
    for (int i = 0; i < keys; ++i) {
        char k = static_cast<char>('a' + i % 26);
        double t0 = now_s();
        if (write(c.fd, &k, 1) != 1) break;
        pollfd p{c.fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0 || read(c.fd, &got, 1) != 1) break;
        samples.push_back((now_s() - t0) * 1000.0);
        if (i % 50 == 0) usleep(2000);  // now and then the door is asleep when the key comes
    }
    kill(c.door, SIGKILL);
    waitpid(c.door, nullptr, 0);
    close(c.fd);
    std::sort(samples.begin(), samples.end());
    median_ms = samples.empty() ? -1 : samples[samples.size() / 2];
    p99_ms = samples.empty() ? -1 : samples[samples.size() * 99 / 100];
}

}  // namespace

int main(int argc, char** argv) {
    int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (idle_seconds < 1) idle_seconds = 1;

    std::uint64_t calls = 0;
    std::size_t size = 0;
    screen_writes(calls, size);
    double median = 0, p99 = 0;
    echo_latency(2000, median, p99);
    double share = idle_cpu_share(idle_seconds);

    std::printf("%-44s %14s %10s\n", "measure", "figure", "target");
    std::printf("%-44s %13.4f%% %10s\n", ("CPU of a door idle at a key prompt, " + std::to_string(idle_seconds) + " s").c_str(),
                share * 100.0, "<= 0.1%");
    std::printf("%-44s %14llu %10s\n", ("write calls for a screen of " + std::to_string(size) + " bytes").c_str(),
                static_cast<unsigned long long>(calls), "<= 2");
    std::printf("%-44s %11.4f ms %10s\n", "echo of a caller's key, median", median, "<= 0.2 ms");
    std::printf("%-44s %11.4f ms %10s\n", "echo of a caller's key, 99th percentile", p99, "");
    return 0;
}
