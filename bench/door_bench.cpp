// The whole door under a stopwatch: the real binary, started as a BBS
// starts it, with 1, 8 and 32 doors running at once on one game directory.
//
//   door_bench [idle_seconds] [start_runs]     (defaults 10 and 20)
//
// Prints one table: the time from exec to the first main-area prompt in
// local mode, write calls per main-area screen to a caller on a socket,
// the CPU a door idle at a prompt uses, how soon a caller's key is echoed,
// and the most memory a door ever held.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int record_size = 236;
constexpr int max_doors = 32;

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "door_bench: %s\n", what);
    std::exit(1);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A game directory: PLAYER.DAT with a character for every node, a drop file per node.
std::string make_game_dir() {
    char name[] = "/tmp/dodode-bench-XXXXXX";
    if (!mkdtemp(name)) die("no temporary directory");
    std::string dir = std::string(name) + "/";
    std::string players;
    for (int r = 0; r < max_doors + 2; ++r) {
        std::string rec(record_size, '\0');
        std::string who = "Gambler" + std::to_string(r + 1);
        rec[0] = static_cast<char>(who.size());
        std::memcpy(&rec[1], who.data(), who.size());
        std::uint32_t gold = 100000;
        for (int k = 0; k < 4; ++k) rec[109 + k] = rec[113 + k] = static_cast<char>((gold >> (8 * k)) & 0xFF);
        players += rec;
    }
    write_file(dir + "PLAYER.DAT", players);
    for (int node = 1; node <= max_doors + 1; ++node)
        write_file(dir + "INFO." + std::to_string(node),
                   std::to_string(node - 1) + "\r\n3\r\nNO\r\n\r\n\r\nBench Caller\r\n\r\n\r\n1\r\n38400\r\n\r\n");
    return dir;
}

struct Door {
    pid_t pid = -1;
    int fd = -1;          // the caller's socket, or the pty's master in local mode
    std::string seen;     // what arrived
};

[[noreturn]] void exec_door(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// A door for a remote caller on node, the caller's end on a socketpair.
// With trace_to, the door runs under strace, which logs its writes there.
Door start_remote(const std::string& dir, int node, const std::string& trace_to = "") {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
    Door d;
    d.pid = fork();
    if (d.pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        dup2(sv[1], 3);
        std::vector<std::string> args;
        if (!trace_to.empty()) args = {"/usr/bin/strace", "-qq", "-o", trace_to, "-e", "trace=write,writev,sendto,sendmsg"};
        args.insert(args.end(), {DODODE_BINARY, dir, std::to_string(node)});
        exec_door(args, {"PATH=/usr/bin:/bin", "TERM=ansi", "DODODE_LINK=fd:3", "DODODE_TELNET=off"});
    }
    close(sv[1]);
    d.fd = sv[0];
    return d;
}

// A door in local mode on a pseudo-terminal of 80 x 25.
Door start_local(const std::string& dir) {
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    Door d;
    d.pid = forkpty(&d.fd, nullptr, nullptr, &ws);
    if (d.pid < 0) die("forkpty");
    if (d.pid == 0) exec_door({DODODE_BINARY, dir, "LOCAL"}, {"PATH=/usr/bin:/bin", "TERM=xterm"});
    return d;
}

void read_some(Door& d) {
    char buf[16384];
    for (;;) {
        pollfd p{d.fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        ssize_t n = read(d.fd, buf, sizeof buf);
        if (n <= 0) return;
        d.seen.append(buf, static_cast<std::size_t>(n));
    }
}

// Reads until text arrives at or after from; false after timeout_ms.
bool wait_for(Door& d, const std::string& text, std::size_t from = 0, int timeout_ms = 20000) {
    double deadline = now_ms() + timeout_ms;
    while (d.seen.find(text, from) == std::string::npos) {
        if (now_ms() > deadline) return false;
        pollfd p{d.fd, POLLIN, 0};
        poll(&p, 1, 20);
        read_some(d);
    }
    return true;
}

void send_keys(Door& d, const std::string& keys) {
    if (write(d.fd, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) die("a door stopped reading keys");
}

void end_door(Door& d) {
    kill(d.pid, SIGKILL);
    waitpid(d.pid, nullptr, 0);
    close(d.fd);
}

// Leaves the casino from the main area and waits for the door to end.
void leave(Door& d) {
    send_keys(d, "5\r");
    for (int i = 0; i < 500; ++i) {
        read_some(d);
        if (waitpid(d.pid, nullptr, WNOHANG) == d.pid) {
            close(d.fd);
            return;
        }
        usleep(10000);
    }
    end_door(d);
}

// Processor time the process has had, in seconds (the scheduler's count in
// nanoseconds where the kernel keeps it, else the clock ticks of /proc/PID/stat).
double cpu_seconds(pid_t pid) {
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    if (sched >> ns) return ns / 1e9;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close_paren = stat.rfind(')');
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double peak_memory_mb(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, int p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

struct Figures {
    double start_ms = 0, start_peak_mb = 0;
    double writes_per_screen = 0;
    double idle_share_mean = 0, idle_share_max = 0;
    double echo_median_ms = 0, echo_p99_ms = 0;
    double peak_mb = 0;
};

// Exec to the first main-area prompt of a local door, the median of runs.
void measure_start(const std::string& dir, int runs, Figures& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        double t0 = now_ms();
        Door d = start_local(dir);
        if (!wait_for(d, "Your Command")) die("a local door showed no main area");
        times.push_back(now_ms() - t0);
        f.start_peak_mb = std::max(f.start_peak_mb, peak_memory_mb(d.pid));
        leave(d);
    }
    f.start_ms = median(times);
}

// Write calls a door makes for each main-area screen: a visit that redraws
// the main area many times, less one that does not, under strace.
double count_writes(const std::string& dir, int node, int redraws) {
    std::string log = dir + "trace-" + std::to_string(node) + "-" + std::to_string(redraws);
    Door d = start_remote(dir, node, log);
    if (!wait_for(d, "Your Command")) die("a traced door showed no main area");
    for (int i = 0; i < redraws; ++i) {
        std::size_t from = d.seen.size();
        send_keys(d, "\r");
        if (!wait_for(d, "Your Command", from)) die("no redraw");
    }
    leave(d);
    std::istringstream lines(read_file(log));
    int writes = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("sendto(3,", 0) == 0 || line.rfind("write(3,", 0) == 0 || line.rfind("writev(3,", 0) == 0 ||
            line.rfind("sendmsg(3,", 0) == 0)
            ++writes;
    unlink(log.c_str());
    return writes;
}

// n doors idle at the main area, then all of their callers type at the
// bank's amount prompt at the same moment, key after key.
void measure_running(const std::string& dir, int n, int idle_seconds, Figures& f) {
    std::vector<Door> doors;
    for (int i = 0; i < n; ++i) doors.push_back(start_remote(dir, i + 1));
    for (Door& d : doors)
        if (!wait_for(d, "Your Command")) die("a door showed no main area");
    usleep(300000);

    std::vector<double> before;
    for (Door& d : doors) before.push_back(cpu_seconds(d.pid));
    double t0 = now_ms();
    sleep(static_cast<unsigned>(idle_seconds));
    double wall = (now_ms() - t0) / 1000.0;
    f.idle_share_mean = f.idle_share_max = 0;
    for (std::size_t i = 0; i < doors.size(); ++i) {
        double share = (cpu_seconds(doors[i].pid) - before[i]) / wall;
        f.idle_share_mean += share / static_cast<double>(n);
        f.idle_share_max = std::max(f.idle_share_max, share);
    }

    for (Door& d : doors) {
        std::size_t from = d.seen.size();
        send_keys(d, "6\rD");
        if (!wait_for(d, "1 for All", from)) die("no amount prompt");
    }
    usleep(200000);
    for (Door& d : doors) read_some(d);
    std::vector<double> samples;
    for (int key = 0; key < 200; ++key) {
        // A digit, then the backspace that takes it back: the line never fills.
        const std::string typed = key % 2 ? "\b" : "7";
        const std::string echo = key % 2 ? "\b \b" : "7";
        std::vector<double> sent(doors.size());
        std::vector<std::size_t> from(doors.size());
        for (std::size_t i = 0; i < doors.size(); ++i) {
            from[i] = doors[i].seen.size();
            sent[i] = now_ms();
            send_keys(doors[i], typed);
        }
        std::vector<bool> got(doors.size(), false);
        for (std::size_t left = doors.size(); left > 0;) {
            std::vector<pollfd> fds;
            for (Door& d : doors) fds.push_back({d.fd, POLLIN, 0});
            poll(fds.data(), fds.size(), 1000);
            double t = now_ms();
            for (std::size_t i = 0; i < doors.size(); ++i) {
                if (got[i]) continue;
                read_some(doors[i]);
                if (doors[i].seen.find(echo, from[i]) == std::string::npos) continue;
                got[i] = true;
                --left;
                samples.push_back(t - sent[i]);
            }
            if (t - sent[0] > 10000) die("a key was not echoed");
        }
        if (key % 20 == 19) usleep(20000);  // now and then the doors are asleep when the key comes
    }
    f.echo_median_ms = median(samples);
    f.echo_p99_ms = percentile(samples, 99);
    f.peak_mb = 0;
    for (Door& d : doors) f.peak_mb = std::max(f.peak_mb, peak_memory_mb(d.pid));
    for (Door& d : doors) end_door(d);
}

}  // namespace

int main(int argc, char** argv) {
    int idle_seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    int start_runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    signal(SIGPIPE, SIG_IGN);
    std::string dir = make_game_dir();
    {
        Door first = start_local(dir);  // creates DODODE.CFG before the doors race for it
        if (!wait_for(first, "Your Command")) die("the door does not start");
        leave(first);
    }

    const int counts[] = {1, 8, 32};
    Figures figures[3];
    for (int c = 0; c < 3; ++c) {
        int n = counts[c];
        std::fprintf(stderr, "door_bench: %d door%s at once...\n", n, n == 1 ? "" : "s");
        // The other doors of the count idle at a prompt while one is started or traced.
        std::vector<Door> others;
        for (int i = 1; i < n; ++i) others.push_back(start_remote(dir, i));
        for (Door& d : others)
            if (!wait_for(d, "Your Command")) die("a door showed no main area");
        measure_start(dir, start_runs, figures[c]);
        const int redraws = 20;
        figures[c].writes_per_screen = (count_writes(dir, n, redraws) - count_writes(dir, n, 0)) / redraws;
        for (Door& d : others) end_door(d);
        measure_running(dir, n, idle_seconds, figures[c]);
    }

    auto row = [&](const char* what, const char* unit, const char* target, auto get) {
        std::printf("%-48s", what);
        for (const Figures& f : figures) std::printf(" %10.3f", get(f));
        std::printf("  %-4s %s\n", unit, target);
    };
    std::printf("%-48s %10s %10s %10s  %s\n", "figure (doors running at once)", "1", "8", "32", "target");
    row("exec to first main-area prompt, local, median", "ms", "<= 10", [](const Figures& f) { return f.start_ms; });
    row("write calls per main-area screen, socket caller", "", "<= 2",
        [](const Figures& f) { return f.writes_per_screen; });
    row(("CPU of a door idle at a prompt, " + std::to_string(idle_seconds) + " s, mean").c_str(), "%", "<= 0.2",
        [](const Figures& f) { return 100 * f.idle_share_mean; });
    row(("CPU of a door idle at a prompt, " + std::to_string(idle_seconds) + " s, worst").c_str(), "%", "<= 0.2",
        [](const Figures& f) { return 100 * f.idle_share_max; });
    row("echo of a caller's key, median", "ms", "<= 1", [](const Figures& f) { return f.echo_median_ms; });
    row("echo of a caller's key, 99th percentile", "ms", "", [](const Figures& f) { return f.echo_p99_ms; });
    row("peak memory of a remote door (VmHWM), worst", "MB", "<= 8", [](const Figures& f) { return f.peak_mb; });
    row("peak memory of a local door (VmHWM), worst", "MB", "<= 8", [](const Figures& f) { return f.start_peak_mb; });

    std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "door_bench: %s is left behind\n", dir.c_str());
    return 0;
}
