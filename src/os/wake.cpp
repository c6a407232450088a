// The wake pipe: signal handlers write one byte to it, so a wait that is
// asleep in poll() returns at once even when the signal came just before
// poll() started.
#include "os/wake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct WakePipe {
    int read_fd = -1, write_fd = -1;
    WakePipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_fd = fds[0];
            write_fd = fds[1];
        }
    }
};

// Made before main(), so a signal handler always finds it ready.
WakePipe wake_pipe;

}  // namespace

void platform_wake_clear() {
    char buf[64];
    while (::read(wake_pipe.read_fd, buf, sizeof buf) > 0) {
    }
}

// Called from signal handlers: write() is async-signal-safe, errno is kept.
void platform_wake() {
    if (wake_pipe.write_fd < 0) return;
    int saved = errno;
    char b = 1;
    ssize_t ignored = ::write(wake_pipe.write_fd, &b, 1);
    (void)ignored;
    errno = saved;
}

int platform_wake_fd() { return wake_pipe.read_fd; }
