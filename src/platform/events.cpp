// Flushing and waiting: the points where output leaves and the door sleeps.
//
// Owns the wake pipe: signal handlers write one byte to it, so a wait that
// is asleep in poll() returns at once even when the signal came just before
// poll() started.
#include "platform/events.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"
#include "platform/control.h"
#include "platform/link.h"
#include "platform/log_file.h"

namespace {

constexpr int max_control_fds = 16;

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

void empty_wake_pipe() {
    char buf[64];
    while (::read(wake_pipe.read_fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

void platform_flush() {
    link_flush();
    log_file_flush();  // after the caller's output, so the log never runs ahead of the screen
    console_render();
    control_flush();
}

void platform_wait_input(int max_ms) {
    platform_flush();
    pollfd fds[4 + max_control_fds];
    int n = 0;
    int console_fd = console_input_fd();
    int link_fd = link_input_fd();
    int console_slot = -1;
    if (console_fd >= 0) {
        console_slot = n;
        fds[n++] = {console_fd, POLLIN, 0};
    }
    int link_slot = -1;
    if (link_fd >= 0 && link_fd != console_fd) {
        link_slot = n;
        fds[n++] = {link_fd, POLLIN | POLLRDHUP, 0};
    }
    int wake_slot = -1;
    if (wake_pipe.read_fd >= 0) {
        wake_slot = n;
        fds[n++] = {wake_pipe.read_fd, POLLIN, 0};
    }
    // A local terminal that has not taken the last screen is written to
    // again as soon as it can take more.
    int mirror_fd = console_output_pending_fd();
    int mirror_slot = -1;
    if (mirror_fd >= 0) {
        mirror_slot = n;
        fds[n++] = {mirror_fd, POLLOUT, 0};
    }
    int control_slot = n;
    n += control_poll(fds + n, max_control_fds);

    int r = ::poll(fds, static_cast<nfds_t>(n), max_ms);
    if (r < 0) return;  // a signal
    if (link_slot >= 0 && !(fds[link_slot].revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL))) link_carrier_seen();
    if (r == 0) return;
    if (wake_slot >= 0 && fds[wake_slot].revents) empty_wake_pipe();
    if (console_slot >= 0 && fds[console_slot].revents) console_poll_terminal();
    if (link_slot >= 0 && fds[link_slot].revents) {
        // Take in what came, and notice a hang-up, so a descriptor that stays
        // readable (end of file) does not wake every later wait at once.
        link_take_input_after_wait();
        if (fds[link_slot].revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) link_carrier();
    }
    if (mirror_slot >= 0 && fds[mirror_slot].revents) console_render();
    for (int i = control_slot; i < n; ++i)
        if (fds[i].revents) {
            control_service();
            break;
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

bool platform_shift_state_pollable() {
    int fd = console_input_fd();
    if (fd < 0) return false;
    char type = 0;
    return ::ioctl(fd, KDGKBTYPE, &type) == 0;
}
