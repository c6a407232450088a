// The wake pipe: signal handlers write one byte to it, so a wait that is
// asleep in poll() returns at once even when the signal came just before
// poll() started.
#include "os/wake.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Made by the first wait, after the first screen has gone out. A signal
// that comes before then is kept in missed, and the pipe starts with its
// byte, so the first wait returns at once and its caller sees the signal.
volatile sig_atomic_t read_fd = -1, write_fd = -1;
volatile sig_atomic_t missed = 0;
bool tried = false;

void make_pipe() {
    tried = true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd = fds[0];
    write_fd = fds[1];
    if (missed) platform_wake();
}

}  // namespace

void platform_wake_clear() {
    if (read_fd < 0) return;
    char buf[64];
    while (::read(read_fd, buf, sizeof buf) > 0) {
    }
}

// Called from signal handlers: write() is async-signal-safe, errno is kept.
void platform_wake() {
    if (write_fd < 0) {
        missed = 1;
        return;
    }
    int saved = errno;
    char b = 1;
    ssize_t ignored = ::write(write_fd, &b, 1);
    (void)ignored;
    errno = saved;
}

int platform_wake_fd() {
    if (!tried) make_pipe();
    return read_fd;
}
