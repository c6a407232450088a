// Operating-system services: the command line, the program's own path, the
// environment, the sysop's shell, the host system's name and version, and
// the descriptors the door inherits.
#include "os/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>


namespace {
int saved_argc = 0;
std::string log_lines;  // written to standard error as the program ends
bool stderr_callers = false;  // standard error is the caller's terminal
char** saved_argv = nullptr;

// The shell's path: COMSPEC, else SHELL, else /bin/sh. A relative name is
// taken from the current directory, never looked up in PATH: BBS packages
// start doors with environments of their own making.
std::string shell_path() {
    std::string path = system_env("COMSPEC");
    if (path.empty()) path = system_env("SHELL");
    if (path.empty()) path = "/bin/sh";
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
    }
    return path;
}

// In the child: default signal handling and an empty mask, then the shell.
// An exec that fails reports its errno through report_fd.
[[noreturn]] void exec_shell(const std::string& path, int report_fd) {
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGTERM, SIGCHLD}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const char* argv[] = {path.c_str(), nullptr};
    execv(path.c_str(), const_cast<char* const*>(argv));
    int err = errno;
    ssize_t ignored = write(report_fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

void write_log_lines() {
    ssize_t ignored = write(STDERR_FILENO, log_lines.data(), log_lines.size());
    (void)ignored;
}

// The major.minor head of a kernel release such as "6.1.0-18-amd64".
std::string major_minor(const char* release) {
    std::string out;
    int dots = 0;
    for (const char* p = release; *p; ++p) {
        if (*p == '.') {
            if (++dots == 2) break;
        } else if (*p < '0' || *p > '9') {
            break;
        }
        out.push_back(*p);
    }
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out.empty() ? std::string("0") : out;
}
}  // namespace

void system_set_args(int argc, char** argv) {
    saved_argc = argc;
    saved_argv = argv;
}

int system_arg_count() { return saved_argc > 0 ? saved_argc - 1 : 0; }

Text system_arg(int n) {
    if (n < 1 || n >= saved_argc || !saved_argv[n]) return Text();
    return Text(saved_argv[n]);
}

std::string system_arg_whole(int n) {
    if (n < 1 || n >= saved_argc || !saved_argv[n]) return std::string();
    return saved_argv[n];
}

Text system_program_path() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) return Text(std::string_view(path, static_cast<std::size_t>(n)));
    if (saved_argc > 0 && saved_argv[0]) return Text(saved_argv[0]);
    return Text();
}

std::string system_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Like system(3), the door ignores Ctrl-C and Ctrl-\ while the shell runs:
// they belong to the shell and must not end the visit behind it.
int system_run_shell() {
    std::string path = shell_path();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;

    struct sigaction ignore {}, old_int {}, old_quit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);

    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        exec_shell(path, report[1]);
    }
    close(report[1]);
    int status = -1;
    if (child > 0) {
        int exec_errno = 0;
        ssize_t got;
        while ((got = read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
        }
        int raw = 0;
        pid_t done;
        while ((done = waitpid(child, &raw, 0)) < 0 && errno == EINTR) {
        }
        if (got <= 0 && done == child) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    close(report[0]);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    return status;
}

// Written at the very end, after the clean-ups have handed the local
// terminal back, so on a sysop's terminal the line lands below the door's
// screen instead of inside it.
void system_log_at_exit(const std::string& line) {
    if (line.empty() || stderr_callers) return;
    std::string entry = "dodode: " + line + "\n";
    if (log_lines.find(entry) != std::string::npos) return;
    if (log_lines.empty()) std::atexit(write_log_lines);
    log_lines += entry;
}

void system_set_stderr_is_callers(bool callers) { stderr_callers = callers; }
bool system_stderr_is_callers() { return stderr_callers; }

std::string system_os_name() {
    utsname u{};
    if (uname(&u) != 0) return "Linux";
    return u.sysname;
}

std::string system_os_version() {
    utsname u{};
    if (uname(&u) != 0) return "0";
    return major_minor(u.release);
}

void system_cloexec_inherited(int keep_fd) {
    // One call marks them all where the kernel can (Linux 5.11 and later);
    // an older kernel says EINVAL or ENOSYS and the descriptors are looked
    // up one by one.
    unsigned keep = keep_fd >= 3 ? static_cast<unsigned>(keep_fd) : 0;
    bool marked = keep == 0 ? ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0
                            : (keep == 3 || ::close_range(3, keep - 1, CLOSE_RANGE_CLOEXEC) == 0) &&
                                  ::close_range(keep + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
    if (marked) return;
    auto mark = [keep_fd](int fd) {
        if (fd < 3 || fd == keep_fd) return;
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    };
    if (DIR* dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            int fd = std::atoi(entry->d_name);
            if (fd != own) mark(fd);
        }
        closedir(dir);
        return;
    }
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) mark(fd);
}
