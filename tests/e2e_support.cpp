// Running the real dodode binary from tests.
#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "control/control_protocol.h"
#include "os/files.h"
#include "test_support.h"

namespace {

// A steady clock, so a change of the system time cannot stretch or cut a deadline.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An end of file (a terminal's master says EIO once its other side has
// closed) is kept in ended: such a descriptor stays readable, and polling
// it again would spin until the wait's end.
void read_available(int fd, std::string& into, bool& ended) {
    // A negative fd stands for a side that was not opened or is already closed, which makes
    // reading it harmless.
    if (fd < 0 || ended) return;
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A timeout of 0 makes this drain what is there and return without blocking. POLLHUP must
        // lead to a read too, since that read is what reports the end.
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno == EIO)) ended = true;
        if (n <= 0) return;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

// Reads what both sides have, and notes when the door first wrote: its link
// is open by then.
void read_both(DoorRun& run) {
    read_available(run.caller_fd, run.caller_seen, run.caller_ended);
    read_available(run.pty_fd, run.local_seen, run.local_ended);
    // This is when the output was noticed, which is never before it was written, so the quiet wait
    // can only err on the long side.
    if (run.first_output_ms < 0 && !(run.caller_seen.empty() && run.local_seen.empty())) run.first_output_ms = now_ms();
}

// Waits up to ms for the door to send more on a side still open; a sleep
// when both have ended.
void wait_for_more(const DoorRun& run, int ms) {
    pollfd p[2];
    nfds_t n = 0;
    // A side that has ended is left out, or poll would return at once each time and the callers'
    // loops would spin.
    if (run.caller_fd >= 0 && !run.caller_ended) p[n++] = {run.caller_fd, POLLIN, 0};
    if (run.pty_fd >= 0 && !run.local_ended) p[n++] = {run.pty_fd, POLLIN, 0};
    ::poll(n > 0 ? p : nullptr, n, ms);
}

// The door drops what the caller sends in the first quarter second after
// its link opens (a host's late Enter), so a test's first keys wait that
// out, counted from the door's first output with room to spare.
constexpr int start_quiet_wait_ms = 300;

// Waits up to 10 seconds for the first output, then sleeps for what is left of the quiet time:
// with output at 5000 and the clock at 5120, 180 ms remain. Once that time is over it returns
// without sleeping.
void wait_out_start_quiet(DoorRun& run) {
    if (run.first_output_ms < 0) {
        std::int64_t deadline = now_ms() + 10000;
        while (run.first_output_ms < 0 && now_ms() < deadline) {
            read_both(run);
            if (run.first_output_ms < 0) ::usleep(2000);
        }
    }
    std::int64_t left = run.first_output_ms + start_quiet_wait_ms - now_ms();
    if (left > 0) ::usleep(static_cast<useconds_t>(left * 1000));
}

void write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        // Keys may reach a door that has just ended: that is the door's
        // end to judge, not a SIGPIPE that takes the whole test with it.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // The local side is a terminal, where send fails with ENOTSOCK, so the same bytes go
        // through write.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // On any other error the remaining bytes are dropped without a report; tests learn of it
        // from the door's output or exit.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Runs in the child after the fork and never returns. It puts the link on descriptor 3, where
// DODODE_LINK tells the door to find it.
[[noreturn]] void exec_door(const DoorOptions& o, int link_fd) {
    if (link_fd >= 0) {
        // The socket was made close-on-exec. dup2 gives a copy without that flag, but onto the
        // same number it would change nothing, so a link already on 3 has the flag cleared by
        // fcntl.
        if (link_fd != 3) {
            ::dup2(link_fd, 3);
            ::close(link_fd);
        } else {
            ::fcntl(3, F_SETFD, 0);
        }
    }
    // Exit code 126 means the directory could not be entered and 127 that the program could not be
    // run. _exit skips the parent's exit handlers and buffers, which the fork copied.
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    // The environment is built from nothing, so the test's own variables reach the door only when
    // they are put in o.env.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=ansi"};
    if (link_fd >= 0) {
        env.push_back("DODODE_LINK=fd:3");
        env.push_back("DODODE_TELNET=off");
    }
    for (auto& [k, v] : o.env) {
        // The "=" belongs to the prefix so that TERM does not also remove TERMINFO. An entry
        // replaces a default or an earlier entry of the same name.
        std::string prefix = k + "=";
        for (auto it = env.begin(); it != env.end();)
            it = it->rfind(prefix, 0) == 0 ? env.erase(it) : it + 1;
        env.push_back(prefix + v);
    }
    std::string program = o.program.empty() ? e2e_door_program() : o.program;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // These pointers lead into the strings of env, so env must not change from here until execve.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

}  // namespace

// An unset or empty variable falls back to the built-in path.
std::string e2e_door_program() {
    const char* v = std::getenv("DODODE_TEST_DOOR");
    return v && *v ? v : DODODE_BINARY;
}

std::string e2e_tool_program() {
    const char* v = std::getenv("DODODE_TEST_TOOL");
    return v && *v ? v : DODODE_TOOL_BINARY;
}

// Starts the door in a child, with a socket as the caller's line and a terminal as the local
// screen, each optional. The caller must later reap the child, for example with door_wait_exit.
DoorRun door_start(const DoorOptions& o) {
    DoorRun run;
    int sv[2] = {-1, -1};
    // Close-on-exec keeps both ends from leaking into other doors started meanwhile. A leaked copy
    // of the test's end would keep the line open after door_hang_up.
    if (o.caller_socket && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    if (o.local_pty) {
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        int master = -1;
        pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
        if (pid < 0) std::abort();
        if (pid == 0) exec_door(o, sv[1]);
        run.pid = pid;
        run.pty_fd = master;
    } else {
        pid_t pid = ::fork();
        if (pid < 0) std::abort();
        if (pid == 0) {
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            if (!o.stderr_path.empty()) {
                // Opened for appending, so several runs can share one file; if it cannot be
                // opened, stderr stays on /dev/null.
                int err = ::open(o.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (err >= 0) ::dup2(err, 2);
            }
            exec_door(o, sv[1]);
        }
        run.pid = pid;
    }
    // The parent must drop its copy of the door's end, or the caller's side would never see an end
    // of file when the door exits.
    if (sv[1] >= 0) ::close(sv[1]);
    run.caller_fd = sv[0];
    return run;
}

// Searches all the raw output since the start, so text from an earlier step matches again and a
// colour sequence inside the text prevents a match. Use door_wait_for_after or door_wait_shown
// where that matters.
bool door_wait_for(DoorRun& run, std::string_view text, int timeout_ms, bool local) {
    std::int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        read_both(run);
        const std::string& seen = local ? run.local_seen : run.caller_seen;
        if (seen.find(text) != std::string::npos) return true;
        std::int64_t left = deadline - now_ms();
        if (left <= 0 || (local ? run.local_ended : run.caller_ended)) return false;
        wait_for_more(run, static_cast<int>(left < 50 ? left : 50));
    }
}

void door_send(DoorRun& run, std::string_view bytes) {
    wait_out_start_quiet(run);
    write_all(run.caller_fd, bytes);
}
void door_send_local(DoorRun& run, std::string_view bytes) {
    wait_out_start_quiet(run);
    write_all(run.pty_fd, bytes);
}
// Reads nothing itself: some other call must have noticed the first output, or this stays false.
bool door_past_start_quiet(const DoorRun& run) {
    return run.first_output_ms >= 0 && now_ms() >= run.first_output_ms + start_quiet_wait_ms;
}
// Skips the quiet wait, so the bytes may arrive while the door still drops its input.
void door_send_early(DoorRun& run, std::string_view bytes, bool local) {
    write_all(local ? run.pty_fd : run.caller_fd, bytes);
}

bool door_wait_control_socket(DoorRun& run, const std::string& dir, const std::string& node, int timeout_ms) {
    std::string socket = control_run_dir(dir) + control_socket_name(node, run.pid);
    std::int64_t deadline = now_ms() + timeout_ms;
    // Reading while waiting keeps the door from stalling on output that nobody takes.
    while (!file_name_taken(socket)) {
        if (now_ms() >= deadline) return false;
        door_read_for(run, 5);
    }
    return true;
}

void door_hang_up(DoorRun& run) {
    if (run.caller_fd >= 0) ::close(run.caller_fd);
    // With -1 here, later reads and writes of this side do nothing. The door still has to be
    // waited for.
    run.caller_fd = -1;
}

// Reads in each round, because a door blocked on a full buffer would never reach its exit. A door
// that outlasts the timeout is killed and reported as -1.
int door_wait_exit(DoorRun& run, int timeout_ms) {
    std::int64_t deadline = now_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        read_both(run);
        pid_t r = ::waitpid(run.pid, &status, WNOHANG);
        if (r == run.pid) break;
        if (now_ms() > deadline) {
            ::kill(run.pid, SIGKILL);
            ::waitpid(run.pid, &status, 0);
            run.exit_code = -1;
            return -1;
        }
        ::usleep(5000);
    }
    // Output written just before the exit may still be buffered, so it is read once more before
    // the terminal is closed.
    read_both(run);
    if (run.pty_fd >= 0) ::close(run.pty_fd);
    run.pty_fd = -1;
    // A death by signal becomes 128 plus its number, so a SIGSEGV (11) gives 139.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run.exit_code;
}

std::string e2e_game_dir(int records) {
    std::string dir = test_temp_dir();
    test_write_file(dir + "PLAYER.DAT", test_player_file(records));
    return dir;
}

std::string e2e_shared_game_dir(int records, std::string& why) {
    std::string dir = test_shared_temp_dir(why);
    // An empty dir means that no shared directory could be had, and no file is written then.
    if (!dir.empty()) test_write_file(dir + "PLAYER.DAT", test_player_file(records));
    return dir;
}

void e2e_write_drop_file(const std::string& dir, const std::string& node, int record_index, const std::string& name,
                         int com_port, int baud) {
    std::string lines[11] = {std::to_string(record_index), "3", "NO", "", "", name, "", "", std::to_string(com_port),
                             std::to_string(baud), ""};
    std::string text;
    for (auto& l : lines) text += l + "\r\n";
    test_write_file(dir + "INFO." + node, text);
}

// Lasts the full time even when both sides have ended, since wait_for_more then just sleeps. With
// ms at 0 it reads once.
void door_read_for(DoorRun& run, int ms) {
    std::int64_t deadline = now_ms() + ms;
    for (;;) {
        read_both(run);
        std::int64_t left = deadline - now_ms();
        if (left <= 0) return;
        wait_for_more(run, static_cast<int>(left < 50 ? left : 50));
    }
}

namespace {

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Call it only once the child has been reaped, with the status from waitpid. It leaves caller_fd
// open.
void finish_run(DoorRun& run, int status) {
    read_both(run);
    if (run.pty_fd >= 0) ::close(run.pty_fd);
    run.pty_fd = -1;
    run.exit_code = exit_code_of(status);
    run.exited_ms = now_ms();
}

}  // namespace

// Watches all the doors in one loop, so that each one's output is read while others are still
// running; waiting for them in turn could leave a later one blocked on a full buffer.
bool door_wait_exit_all(const std::vector<DoorRun*>& runs, int timeout_ms) {
    std::int64_t deadline = now_ms() + timeout_ms;
    std::vector<bool> done(runs.size(), false);
    std::size_t left = runs.size();
    while (left > 0) {
        std::vector<pollfd> fds;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (done[i]) continue;
            read_both(*runs[i]);
            int status = 0;
            if (::waitpid(runs[i]->pid, &status, WNOHANG) == runs[i]->pid) {
                finish_run(*runs[i], status);
                done[i] = true;
                --left;
                continue;
            }
            if (runs[i]->caller_fd >= 0 && !runs[i]->caller_ended) fds.push_back({runs[i]->caller_fd, POLLIN, 0});
            if (runs[i]->pty_fd >= 0 && !runs[i]->local_ended) fds.push_back({runs[i]->pty_fd, POLLIN, 0});
        }
        if (left == 0) break;
        if (now_ms() > deadline) {
            for (std::size_t i = 0; i < runs.size(); ++i) {
                if (done[i]) continue;
                door_kill(*runs[i]);
                // Set after door_kill, whose finish_run has stored 137 for the SIGKILL; -1 marks a
                // timeout instead.
                runs[i]->exit_code = -1;
            }
            return false;
        }
        ::poll(fds.data(), fds.size(), 10);
    }
    return true;
}

// The blocking waitpid after SIGKILL leaves no zombie behind. The child must not have been reaped
// before, as its number could by then belong to another process.
void door_kill(DoorRun& run) {
    ::kill(run.pid, SIGKILL);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    finish_run(run, status);
}

// Here from is an offset into the raw caller_seen, unlike that of door_wait_shown, and it is not
// moved on a match.
bool door_wait_for_after(DoorRun& run, std::size_t from, std::string_view text, int timeout_ms) {
    std::int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        read_both(run);
        if (run.caller_seen.size() > from && run.caller_seen.find(text, from) != std::string::npos) return true;
        std::int64_t left = deadline - now_ms();
        if (left <= 0 || run.caller_ended) return false;
        wait_for_more(run, static_cast<int>(left < 50 ? left : 50));
    }
}

// Gives the sanitizer settings in the form DoorOptions::env takes, since exec_door passes nothing
// on by itself. Variables that are not set are left out.
std::vector<std::pair<std::string, std::string>> e2e_sanitizer_env() {
    std::vector<std::pair<std::string, std::string>> env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) env.emplace_back(name, v);
    return env;
}

// Sends input too large for one write and reads between sends, so that the door and the test
// cannot each wait for the other to empty a full buffer. True means the socket took all the bytes,
// not that the door has read them. The timeout starts after the quiet wait.
bool door_feed(DoorRun& run, std::string_view bytes, int timeout_ms) {
    wait_out_start_quiet(run);
    std::int64_t deadline = now_ms() + timeout_ms;
    while (!bytes.empty()) {
        if (run.caller_fd < 0 || now_ms() > deadline) return false;
        read_both(run);
        ssize_t n = ::send(run.caller_fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A full buffer or an interruption is retried after a poll of at most 10 ms; any other
        // error ends the feed.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd p{run.caller_fd, POLLIN | POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
    return true;
}

bool door_ended(DoorRun& run) {
    // A child can be reaped only once, so a stored exit code answers later calls without another
    // waitpid.
    if (run.exit_code != -1) return true;
    int status = 0;
    if (::waitpid(run.pid, &status, WNOHANG) != run.pid) return false;
    finish_run(run, status);
    return true;
}
