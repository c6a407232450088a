// The whole door under a stopwatch, side by side with the limit: the real
// binary, started as a BBS starts it with the caller on a socketpair, and
// a bare program (bare_door.c) that only writes the same main-area screen
// and echoes keys, linked against the shared C library and linked static
// as the door is, for 1, 8, 32 and 128 of each running at once. Every
// program has its own socketpair and its own copy of the game directory.
// All three kinds run at once and take turns at what is timed, so a drift
// of the machine's speed falls on each alike. Each row gives the door's
// figure as a ratio to both bare programs and says whether it meets the
// door's target.
//
//   door_bench [idle_seconds] [start_runs]     (defaults 5 and 20)
//
// DODODE_BENCH_DOOR names another door binary to measure (an older build,
// to compare before and after in one run). The counts of system calls
// (all of them up to the first screen, and those of the echoed keys) come
// from strace; without it those rows show -1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_game.h"

namespace {

constexpr int counts[] = {1, 8, 32, 128};
constexpr int max_count = 128;
constexpr int echo_keys = 200;

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}


enum class Kind { bare, bare_static, door };
constexpr Kind kinds[] = {Kind::bare, Kind::bare_static, Kind::door};

struct Program {
    pid_t pid = -1;
    int fd = -1;       // the caller's end of the socketpair
    std::string seen;  // what arrived
};

std::string door_binary;
std::string bare_binary;
std::string bare_static_binary;
std::string screen_file;  // the door's first screen, for the bare program

// Starts one program with the caller's end of a socketpair; with trace_to,
// under strace, which logs its writes there.
Program start(Kind kind, const std::string& dir, const std::string& trace_to = "") {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
    Program p;
    p.pid = fork();
    if (p.pid < 0) die("fork");
    if (p.pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        dup2(sv[1], 3);
        std::vector<std::string> args;
        if (!trace_to.empty()) args = {"/usr/bin/strace", "-qq", "-f", "-o", trace_to};
        if (kind == Kind::door)
            args.insert(args.end(), {door_binary, dir, "1"});
        else
            args.insert(args.end(), {kind == Kind::bare ? bare_binary : bare_static_binary, screen_file});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("TERM=ansi"),
                        const_cast<char*>("DODODE_LINK=fd:3"), const_cast<char*>("DODODE_TELNET=off"), nullptr};
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    close(sv[1]);
    p.fd = sv[0];
    return p;
}

void read_some(Program& p) {
    char buf[16384];
    for (;;) {
        ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        p.seen.append(buf, static_cast<std::size_t>(n));
    }
}

// Reads until text arrives at or after from; false after timeout_ms.
bool wait_for(Program& p, const std::string& text, std::size_t from = 0, int timeout_ms = 30000) {
    double deadline = now_ms() + timeout_ms;
    while (p.seen.find(text, from) == std::string::npos) {
        if (now_ms() > deadline) return false;
        pollfd f{p.fd, POLLIN, 0};
        poll(&f, 1, 20);
        read_some(p);
    }
    return true;
}

void send_keys(Program& p, const std::string& keys) {
    if (write(p.fd, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) die("a program stopped reading keys");
}

void end(Program& p) {
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
    close(p.fd);
}

std::string proc(pid_t pid, const char* file) { return read_file("/proc/" + std::to_string(pid) + "/" + file); }

// A "Name:   value" line of a /proc file, as a number.
double proc_field(pid_t pid, const char* file, const char* name) {
    std::istringstream lines(proc(pid, file));
    std::size_t n = std::strlen(name);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return std::atof(line.c_str() + n + 1);
    return -1;
}

// Processor time the process has had, in seconds.
double cpu_seconds(pid_t pid) {
    std::istringstream sched(proc(pid, "schedstat"));
    double ns = 0;
    return sched >> ns ? ns / 1e9 : 0;
}

// Times the process went to sleep and was woken again.
double wakeups(pid_t pid) {
    return proc_field(pid, "status", "voluntary_ctxt_switches") + proc_field(pid, "status", "nonvoluntary_ctxt_switches");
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
    double start_ms = 0;
    double writes = 0;
    double calls_to_screen = 0;  // system calls from exec to the first write to the caller
    double calls_per_key = 0;    // system calls per echoed key, at a line prompt
    double wakeups_per_s = 0;  // mean of the programs
    double idle_cpu_all = 0;   // all programs together, percent of one processor
    double echo_median_ms = 0, echo_p99_ms = 0;
    double hwm_mb = 0;   // worst
    double pss_kib = 0;  // mean, at a prompt
    int keys_lost = 0;
};

std::vector<std::string> dirs;

using KindFigures = Figures[std::size(kinds)];

// Exec to the first prompt, while count - 1 of each kind idle at theirs.
// The kinds take turns run after run, so whatever the machine does
// meanwhile falls on all of them alike.
void measure_starts(int runs, KindFigures& f) {
    std::vector<double> times[std::size(kinds)];
    for (int i = 0; i < runs; ++i)
        for (std::size_t k = 0; k < std::size(kinds); ++k) {
            double t0 = now_ms();
            Program p = start(kinds[k], dirs[max_count]);
            if (!wait_for(p, "Your Command")) die("no first prompt");
            times[k].push_back(now_ms() - t0);
            end(p);
        }
    for (std::size_t k = 0; k < std::size(kinds); ++k) f[k].start_ms = median(times[k]);
}

bool has_strace() { return access("/usr/bin/strace", X_OK) == 0; }

// The system calls of a trace: one line each, without strace's notes of
// signals and exits and without the second half of a call it split.
std::vector<std::string> traced_calls(const std::string& log) {
    std::istringstream lines(read_file(log));
    std::vector<std::string> calls;
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = line.find_first_not_of("0123456789 ");  // the process id strace -f puts first
        if (at == std::string::npos) continue;
        line = line.substr(at);
        if (line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0 || line.rfind("<...", 0) == 0) continue;
        if (line.find("<detached") != std::string::npos) continue;  // a call still asleep when strace let go
        calls.push_back(line);
    }
    return calls;
}

bool is_write_to_caller(const std::string& call) {
    for (const char* name : {"write(3,", "writev(3,", "sendto(3,", "sendmsg(3,"})
        if (call.rfind(name, 0) == 0) return true;
    return false;
}

// Write calls to the caller up to the first prompt, and every system call
// from the exec up to the first of them.
void count_start_calls(Kind kind, Figures& f) {
    f.writes = f.calls_to_screen = -1;
    if (!has_strace()) return;
    std::string log = dirs[max_count] + "trace";
    Program p = start(kind, dirs[max_count], log);
    if (!wait_for(p, "Your Command")) die("a traced program showed no prompt");
    usleep(200000);
    end(p);
    std::vector<std::string> calls = traced_calls(log);
    unlink(log.c_str());
    int writes = 0, before = -1;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (!is_write_to_caller(calls[i])) continue;
        if (before < 0) before = static_cast<int>(i) + 1;  // the write itself counts
        ++writes;
    }
    f.writes = writes;
    f.calls_to_screen = before;
}

// Attaches strace to a program that waits at a line prompt, types keys
// one at a time, each after the echo of the one before, and counts the
// system calls in between: per key, what an echo costs.
double count_key_calls(Program& p) {
    constexpr int keys = 20;
    if (!has_strace()) return -1;
    std::string log = "/tmp/dodode-bench-keys-" + std::to_string(p.pid);
    pid_t tracer = fork();
    if (tracer < 0) die("fork");
    if (tracer == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        std::string pid = std::to_string(p.pid);
        execl("/usr/bin/strace", "strace", "-qq", "-o", log.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Attached once the kernel names the tracer.
    double deadline = now_ms() + 10000;
    while (proc_field(p.pid, "status", "TracerPid") <= 0) {
        if (now_ms() > deadline) die("strace did not attach");
        usleep(5000);
    }
    usleep(100000);
    for (int key = 0; key < keys; ++key) {
        const std::string typed = key % 2 ? "\b" : "7";
        const std::string echo = key % 2 ? "\b \b" : "7";
        std::size_t from = p.seen.size();
        send_keys(p, typed);
        if (!wait_for(p, echo, from, 10000)) die("a traced program did not echo");
        usleep(2000);
    }
    usleep(100000);
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    std::vector<std::string> calls = traced_calls(log);
    unlink(log.c_str());
    return static_cast<double>(calls.size()) / keys;
}

// Types keys to all of ps at the same moment, key after key (a digit,
// then the backspace that takes it back: the line never fills), and
// notes how long each echo took.
void type_keys(std::vector<Program>& ps, int keys, std::vector<double>& samples, int& lost) {
    for (int key = 0; key < keys; ++key) {
        const std::string typed = key % 2 ? "\b" : "7";
        const std::string echo = key % 2 ? "\b \b" : "7";
        std::vector<double> sent(ps.size());
        std::vector<std::size_t> from(ps.size());
        for (std::size_t i = 0; i < ps.size(); ++i) {
            from[i] = ps[i].seen.size();
            sent[i] = now_ms();
            send_keys(ps[i], typed);
        }
        std::vector<bool> got(ps.size(), false);
        std::vector<pollfd> fds;
        for (Program& p : ps) fds.push_back({p.fd, POLLIN, 0});
        for (std::size_t left = ps.size(); left > 0;) {
            poll(fds.data(), fds.size(), 1000);
            double t = now_ms();
            for (std::size_t i = 0; i < ps.size(); ++i) {
                if (got[i] || !fds[i].revents) continue;
                read_some(ps[i]);
                if (ps[i].seen.find(echo, from[i]) == std::string::npos) continue;
                got[i] = true;
                fds[i].fd = -1;
                --left;
                samples.push_back(t - sent[i]);
            }
            if (t - sent[0] > 10000) {
                lost += static_cast<int>(left);
                break;
            }
        }
        if (key % 20 == 19) usleep(20000);  // now and then the programs are asleep when the key comes
    }
}

// n programs of each kind at once. First n - 1 of each idle while the
// starts are timed; then n of each at a prompt (the door's bank amount
// prompt) idle for a while, all kinds at the same time, and every caller
// of a kind types at the same moment. The kinds type in turns, in one
// order and then the other, so a drift of the machine's speed cancels.
void measure(int n, int idle_seconds, int start_runs, KindFigures& f) {
    std::vector<Program> ps[std::size(kinds)];
    auto wait_prompts = [&](std::size_t from) {
        for (auto& kind_ps : ps)
            for (std::size_t i = from; i < kind_ps.size(); ++i)
                if (!wait_for(kind_ps[i], "Your Command")) die("no first prompt");
    };
    // Bare programs read no game directory; only the doors need their own.
    for (std::size_t k = 0; k < std::size(kinds); ++k)
        for (int i = 1; i < n; ++i) ps[k].push_back(start(kinds[k], dirs[i]));
    wait_prompts(0);
    measure_starts(start_runs, f);
    for (std::size_t k = 0; k < std::size(kinds); ++k) count_start_calls(kinds[k], f[k]);

    for (std::size_t k = 0; k < std::size(kinds); ++k) ps[k].push_back(start(kinds[k], dirs[0]));
    wait_prompts(ps[0].size() - 1);
    // The door drops what its caller sends in the link's first quarter
    // second (a host's late Enter), so the first keys wait that out.
    usleep(300000);
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        if (kinds[k] != Kind::door) continue;
        for (Program& p : ps[k]) {
            std::size_t from = p.seen.size();
            send_keys(p, "6\rD");
            if (!wait_for(p, "1 for All", from)) die("no amount prompt");
        }
    }
    usleep(300000);
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        for (Program& p : ps[k]) read_some(p);
        f[k].calls_per_key = count_key_calls(ps[k].back());
        read_some(ps[k].back());
    }

    std::vector<double> cpu0[std::size(kinds)], wake0[std::size(kinds)];
    for (std::size_t k = 0; k < std::size(kinds); ++k)
        for (Program& p : ps[k]) cpu0[k].push_back(cpu_seconds(p.pid)), wake0[k].push_back(wakeups(p.pid));
    double t0 = now_ms();
    sleep(static_cast<unsigned>(idle_seconds));
    double wall = (now_ms() - t0) / 1000.0;
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        f[k].idle_cpu_all = f[k].wakeups_per_s = f[k].pss_kib = 0;
        for (std::size_t i = 0; i < ps[k].size(); ++i) {
            f[k].idle_cpu_all += 100 * (cpu_seconds(ps[k][i].pid) - cpu0[k][i]) / wall;
            f[k].wakeups_per_s += (wakeups(ps[k][i].pid) - wake0[k][i]) / wall / n;
            f[k].pss_kib += proc_field(ps[k][i].pid, "smaps_rollup", "Pss") / n;
        }
    }

    constexpr int rounds = 4;
    std::vector<double> samples[std::size(kinds)];
    for (auto& fk : f) fk.keys_lost = 0;
    for (int round = 0; round < rounds; ++round)
        for (std::size_t j = 0; j < std::size(kinds); ++j) {
            std::size_t k = round % 2 ? std::size(kinds) - 1 - j : j;
            type_keys(ps[k], echo_keys / rounds, samples[k], f[k].keys_lost);
        }
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        f[k].echo_median_ms = median(samples[k]);
        f[k].echo_p99_ms = percentile(samples[k], 99);
        f[k].hwm_mb = 0;
        for (Program& p : ps[k]) f[k].hwm_mb = std::max(f[k].hwm_mb, proc_field(p.pid, "status", "VmHWM") / 1024.0);
        for (Program& p : ps[k]) end(p);
    }
}

// A target of the door: at most a figure, or at most a multiple of the
// dynamic bare program's, at every count or only at one; a lone door's
// limit can differ.
struct Target {
    const char* text = "";
    double at_most = -1;     // the door's figure
    double bare_times = -1;  // the door's figure over the bare program's
    int only_count = 0;      // 0: judged at every count
    double alone_at_most = -1;  // the door's figure when it runs alone
    bool judged() const { return at_most >= 0 || bare_times >= 0 || alone_at_most >= 0; }
    // 1 met, 0 not, -1 not judged at this count.
    int met(int count, double bare, double door) const {
        bool here = (at_most >= 0 || bare_times >= 0) && (only_count == 0 || only_count == count);
        bool alone = alone_at_most >= 0 && count == 1;
        if (!here && !alone) return -1;
        if (door < 0) return 0;  // not measured
        if (alone) return door <= alone_at_most;
        if (at_most >= 0 && door > at_most) return 0;
        if (bare_times >= 0 && !(bare > 0 && door <= bare_times * bare)) return 0;
        return 1;
    }
};

using Figure = double (*)(const Figures&);

void print_table(const KindFigures (&fig)[std::size(counts)], int idle_seconds) {
    std::printf("%-44s %5s %9s %9s %9s %7s %7s %7s  %-22s %s\n", "figure", "count", "bare", "static", "door", "/bare",
                "/static", "vs 1", "target for the door", "met");
    std::vector<std::string> missed;
    int judged = 0;
    // "vs 1": a door's figure against the same figure with one door running;
    // not for the total of all doors.
    auto rows = [&](const std::string& what, Target target, Figure get, bool per_program = true) {
        bool row_met = true;
        for (std::size_t c = 0; c < std::size(counts); ++c) {
            double b = get(fig[c][0]), st = get(fig[c][1]), d = get(fig[c][2]), d1 = get(fig[0][2]);
            char ratio[16] = "-", ratio_static[16] = "-", vs1[16] = "-";
            if (b > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", d / b);
            if (st > 0) std::snprintf(ratio_static, sizeof ratio_static, "%.2fx", d / st);
            if (per_program && c > 0 && d1 > 0) std::snprintf(vs1, sizeof vs1, "%.2fx", d / d1);
            int ok = target.met(counts[c], b, d);
            if (ok == 0) row_met = false;
            const char* met = ok < 0 ? "" : ok ? "yes" : "NO";
            std::printf("%-44s %5d %9.3f %9.3f %9.3f %7s %7s %7s  %-22s %s\n", c == 0 ? what.c_str() : "", counts[c], b,
                        st, d, ratio, ratio_static, vs1, c == 0 ? target.text : "", met);
        }
        if (!target.judged()) return;
        ++judged;
        if (!row_met) missed.push_back(what);
    };
    rows("exec to the first prompt, median (ms)", {"<= 1.3x bare", -1, 1.3}, [](const Figures& f) { return f.start_ms; });
    rows("write calls for the first screen", {"1", 1}, [](const Figures& f) { return f.writes; });
    rows("system calls up to the first screen", {"<= 60", 60}, [](const Figures& f) { return f.calls_to_screen; });
    rows("system calls per echoed key", {"3", 3}, [](const Figures& f) { return f.calls_per_key; });
    rows("wake-ups per second idle, mean (" + std::to_string(idle_seconds) + " s)", {"0", 0},
         [](const Figures& f) { return f.wakeups_per_s; });
    rows("CPU of all idle programs together (%)", {}, [](const Figures& f) { return f.idle_cpu_all; }, false);
    rows("key echo, median (ms)", {"<= 1.1x bare", -1, 1.1}, [](const Figures& f) { return f.echo_median_ms; });
    rows("key echo, 99th percentile (ms)", {"<= 2x bare", -1, 2}, [](const Figures& f) { return f.echo_p99_ms; });
    rows("peak resident memory, VmHWM, worst (MB)", {"<= 1.3 MB", 1.3}, [](const Figures& f) { return f.hwm_mb; });
    rows("proportional memory, Pss at a prompt (KiB)", {"<= 600 alone, 90 at 128", 90, -1, 128, 600},
         [](const Figures& f) { return f.pss_kib; });
    rows("keys not echoed within 10 s", {"0", 0}, [](const Figures& f) { return static_cast<double>(f.keys_lost); });
    std::printf("\ntargets met: %d of %d rows\n", judged - static_cast<int>(missed.size()), judged);
    for (const std::string& row : missed) std::printf("  not met: %s\n", row.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int idle_seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    int start_runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    signal(SIGPIPE, SIG_IGN);
    const char* other = std::getenv("DODODE_BENCH_DOOR");
    door_binary = other && *other ? other : DODODE_BINARY;
    bare_binary = BARE_BINARY;
    bare_static_binary = BARE_STATIC_BINARY;
    if (!has_strace()) std::fprintf(stderr, "door_bench: no strace: system calls not counted\n");

    char root_name[] = "/tmp/dodode-bench-XXXXXX";
    if (!mkdtemp(root_name)) die("no temporary directory");
    std::string root = std::string(root_name) + "/";
    for (int i = 0; i <= max_count; ++i) dirs.push_back(make_game_dir(root, i, 0));
    {
        // The first visit creates DODODE.CFG; every directory gets a copy,
        // and its main-area screen is what the bare program draws.
        Program first = start(Kind::door, dirs[0]);
        if (!wait_for(first, "Your Command")) die("the door does not start");
        usleep(300000);
        read_some(first);
        end(first);
        std::string cfg = read_file(dirs[0] + "DODODE.CFG");
        for (int i = 1; i <= max_count; ++i) write_file(dirs[i] + "DODODE.CFG", cfg);
        screen_file = root + "screen";
        write_file(screen_file, first.seen);
    }

    KindFigures fig[std::size(counts)];
    for (std::size_t c = 0; c < std::size(counts); ++c) {
        std::fprintf(stderr, "door_bench: %d at once...\n", counts[c]);
        measure(counts[c], idle_seconds, start_runs, fig[c]);
    }
    print_table(fig, idle_seconds);

    std::string cleanup = "rm -rf '" + root + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "door_bench: %s is left behind\n", root.c_str());
    return 0;
}
