// From the caller's hang-up to the door's exit: the real binary with the
// caller on a socketpair, hung up (its end closed) at the main prompt, at
// a line prompt (the bank's "Deposit how much", whose default amount
// leaves after the prompt), and inside the first quarter second, just after
// the first screen arrives. The exit is the moment waitpid returns.
//
//   hangup_bench [runs]     (default 20 of each)
//
// DODODE_BENCH_DOOR names another door binary to measure (an older build).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_game.h"

namespace {



struct Door {
    pid_t pid = -1;
    int fd = -1;
    std::string seen;
    double opened_ms = 0;
};

Door start(const std::string& binary, const std::string& dir) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
    Door d;
    d.opened_ms = now_ms();
    d.pid = fork();
    if (d.pid < 0) die("fork");
    if (d.pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        dup2(sv[1], 3);
        std::string b = binary, g = dir, n = "1";
        char* argv[] = {b.data(), g.data(), n.data(), nullptr};
        char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("TERM=ansi"),
                        const_cast<char*>("DODODE_LINK=fd:3"), const_cast<char*>("DODODE_TELNET=off"), nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    close(sv[1]);
    d.fd = sv[0];
    return d;
}

// Reads until text has come (any bytes at all for an empty text).
bool wait_for(Door& d, const std::string& text, int timeout_ms = 10000) {
    double deadline = now_ms() + timeout_ms;
    char buf[16384];
    while (text.empty() ? d.seen.empty() : d.seen.find(text) == std::string::npos) {
        if (now_ms() > deadline) return false;
        pollfd f{d.fd, POLLIN, 0};
        poll(&f, 1, 20);
        ssize_t n = recv(d.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) d.seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

void pause_ms(int ms) { poll(nullptr, 0, ms); }

// Hangs up and times the door's end; -1 when it took more than 30 s (killed).
double hang_up(Door& d) {
    double t0 = now_ms();
    close(d.fd);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(d.pid, &status, WNOHANG);
        if (r == d.pid) return now_ms() - t0;
        if (now_ms() - t0 > 30000) {
            kill(d.pid, SIGKILL);
            waitpid(d.pid, nullptr, 0);
            return -1;
        }
        pause_ms(1);
    }
}

enum class Where { main_prompt, line_prompt, first_quarter_second };

double one_run(const std::string& binary, const std::string& dir, Where where) {
    Door d = start(binary, dir);
    if (where == Where::first_quarter_second) {
        if (!wait_for(d, "")) die("no first screen");
        double age = now_ms() - d.opened_ms;
        if (age >= 250) std::fprintf(stderr, "hangup_bench: the first screen came after %.0f ms\n", age);
        return hang_up(d);
    }
    if (!wait_for(d, "Your Command")) die("no main prompt");
    pause_ms(300);  // past the quarter second, and asleep at the prompt
    if (where == Where::line_prompt) {
        const char keys[] = "6\rD";
        if (write(d.fd, keys, 3) != 3) die("keys");
        if (!wait_for(d, "Deposit how much")) die("no line prompt");
        pause_ms(100);
    }
    return hang_up(d);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    if (runs < 1) runs = 1;
    const char* other = std::getenv("DODODE_BENCH_DOOR");
    std::string binary = other ? other : DODODE_BINARY;
    char root_template[] = "/tmp/hangup-bench-XXXXXX";
    if (!mkdtemp(root_template)) die("mkdtemp");
    std::string root = std::string(root_template) + "/";
    struct Case {
        const char* name;
        Where where;
    };
    const Case cases[] = {{"at the main prompt", Where::main_prompt},
                          {"at a line prompt (Deposit how much)", Where::line_prompt},
                          {"in the first quarter second", Where::first_quarter_second}};
    std::printf("hang-up to exit, %d runs each, %s\n", runs, binary.c_str());
    std::printf("%-38s %9s %9s %9s\n", "where", "median ms", "max ms", "over 1 s");
    int game = 0;
    for (const Case& c : cases) {
        std::vector<double> ms;
        int slow = 0;
        for (int i = 0; i < runs; ++i) {
            double t = one_run(binary, make_game_dir(root, game++, 1), c.where);
            if (t < 0 || t > 1000) ++slow;
            ms.push_back(t < 0 ? 30000 : t);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-38s %9.1f %9.1f %9d\n", c.name, ms[ms.size() / 2], ms.back(), slow);
    }
    std::string cleanup = "rm -rf '" + root + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
