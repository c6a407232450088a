// Flushing and waiting: the points where output leaves and the door sleeps.
#include "events/events.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "terminal/console.h"
#include "control/control.h"
#include "link/link.h"
#include "events/log_file.h"
#include "os/process.h"
#include "os/wake.h"

namespace {

constexpr int max_control_fds = 16;

void exit_flush() {
    platform_flush();
    link_drain();
}

// Set before main(): a halt at any point of start-up still hands out what
// was written.
const bool exit_flush_set = (process_set_exit_flush(exit_flush), true);

}  // namespace

void platform_flush() {
    link_flush();
    log_file_flush();  // after the caller's output, so the log never runs ahead of the screen
    console_render();
    control_flush();
}

void platform_wait_input(int max_ms) {
    // A send of this flush that finds the caller gone ends the wait before
    // it begins: the waiter's next look at the carrier ends the visit, where
    // a sleep could no longer watch the link and would last the idle limit.
    bool gone_before = link_caller_gone();
    platform_flush();
    if (!gone_before && link_caller_gone()) return;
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
    if (platform_wake_fd() >= 0) {
        wake_slot = n;
        fds[n++] = {platform_wake_fd(), POLLIN, 0};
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
    if (wake_slot >= 0 && fds[wake_slot].revents) platform_wake_clear();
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

bool platform_shift_state_pollable() {
    int fd = console_input_fd();
    if (fd < 0) return false;
    char type = 0;
    return ::ioctl(fd, KDGKBTYPE, &type) == 0;
}

// Every delay is a flush point: what the door has written reaches the
// caller and the local terminal before it pauses, never after.
bool clock_skip_delays = false;

namespace {

void sleep_whole(int ms) {
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // A signal (a hang-up, the wake-up pipe's writers) cuts nanosleep short;
    // the pauses are part of what the sysop sees, so the rest is slept too.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

// A pause is for the caller to see: it watches the link, ends when the
// caller hangs up, and is not slept at all once the caller is gone, so a
// door whose caller has left reaches its next look at the carrier at once
// (an animation's frames would otherwise hold the node and the character).
void clock_delay(int ms) {
    platform_flush();
    if (clock_skip_delays || ms <= 0) return;
    link_sleep_watching(ms);
}

void clock_delay_local(int ms) {
    platform_flush();
    if (clock_skip_delays || ms <= 0) return;
    sleep_whole(ms);
}
