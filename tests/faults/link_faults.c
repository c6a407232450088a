/* A library the link fault tests put in front of the C library with
 * LD_PRELOAD: it counts the calls the door makes on the caller's link and
 * makes the Nth call of one kind fail.
 *
 *   DODODE_LINK_FDS      the link's descriptors, comma-separated ("3", "0,1")
 *   DODODE_FAULT_COUNTS  a file of link_kinds 64-bit counters, updated at
 *                        every counted call (mapped, so it survives _exit);
 *                        the two slots after them get the CLOCK_MONOTONIC
 *                        times of the failed call and of the program's
 *                        exit, in microseconds
 *   DODODE_FAULT_KIND    the kind to fail: send (send, sendto, sendmsg,
 *                        write, writev), recv (recv, recvfrom, read), poll
 *                        (a poll that watches a link descriptor), ioctl
 *   DODODE_FAULT_AT      which call of that kind fails, from 1
 *   DODODE_FAULT_ERRNO   the error it fails with (default EIO)
 *   DODODE_FAULT_FROM    with this set, the failing call and every later one
 *                        of its kind fail (a line that stays broken) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "fault_plan.h"

enum { k_send, k_recv, k_poll, k_ioctl, link_kinds };
static const char* const kind_names[link_kinds] = {"send", "recv", "poll", "ioctl"};

static int64_t own_counts[link_kinds + 2];
static int fail_from = 0;
static int link_fds[4] = {-1, -1, -1, -1};
static int ready = 0;

static void setup(void) {
    if (ready) return;
    ready = 1;
    fault_plan_read(own_counts, link_kinds + 2, kind_names, link_kinds);
    const char* fds = getenv("DODODE_LINK_FDS");
    for (int i = 0; fds && *fds && i < 4; ++i) {
        char* end = NULL;
        link_fds[i] = (int)strtol(fds, &end, 10);
        fds = *end == ',' ? end + 1 : end;
    }
    fail_from = getenv("DODODE_FAULT_FROM") != NULL;
}

static int64_t now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* The program's end, as exit() reaches it (after the door's own exit sequence). */
__attribute__((destructor)) static void note_exit(void) {
    setup();
    counts[link_kinds + 1] = now_us();
}

static int is_link(int fd) {
    setup();
    for (int i = 0; i < 4; ++i)
        if (link_fds[i] >= 0 && link_fds[i] == fd) return 1;
    return 0;
}

/* True when this call is to fail (errno set then). */
static int counted(int kind) {
    setup();
    int64_t n = __atomic_add_fetch(&counts[kind], 1, __ATOMIC_SEQ_CST);
    if (kind != fail_kind || !(n == fail_at || (fail_from && n > fail_at))) return 0;
    if (n == fail_at) counts[link_kinds] = now_us();
    errno = fail_errno;
    return 1;
}

#define LINK_CALL(kind, name, ret, params, args)  \
    ret name params {                             \
        REAL(name);                               \
        if (is_link(fd) && counted(kind)) return -1; \
        return real_##name args;                  \
    }

LINK_CALL(k_send, send, ssize_t, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
LINK_CALL(k_send, sendto, ssize_t, (int fd, const void* b, size_t n, int f, const struct sockaddr* a, socklen_t l),
          (fd, b, n, f, a, l))
LINK_CALL(k_send, sendmsg, ssize_t, (int fd, const struct msghdr* m, int f), (fd, m, f))
LINK_CALL(k_send, write, ssize_t, (int fd, const void* b, size_t n), (fd, b, n))
LINK_CALL(k_send, writev, ssize_t, (int fd, const struct iovec* v, int n), (fd, v, n))
LINK_CALL(k_recv, recv, ssize_t, (int fd, void* b, size_t n, int f), (fd, b, n, f))
LINK_CALL(k_recv, recvfrom, ssize_t, (int fd, void* b, size_t n, int f, struct sockaddr* a, socklen_t* l),
          (fd, b, n, f, a, l))
LINK_CALL(k_recv, read, ssize_t, (int fd, void* b, size_t n), (fd, b, n))
/* The fortified forms a build with _FORTIFY_SOURCE calls instead. */
LINK_CALL(k_recv, __recv_chk, ssize_t, (int fd, void* b, size_t n, size_t room, int f), (fd, b, n, room, f))
LINK_CALL(k_recv, __recvfrom_chk, ssize_t,
          (int fd, void* b, size_t n, size_t room, int f, struct sockaddr* a, socklen_t* l), (fd, b, n, room, f, a, l))
LINK_CALL(k_recv, __read_chk, ssize_t, (int fd, void* b, size_t n, size_t room), (fd, b, n, room))

int poll(struct pollfd* fds, nfds_t n, int timeout) {
    REAL(poll);
    for (nfds_t i = 0; i < n; ++i)
        if (is_link(fds[i].fd)) {
            if (counted(k_poll)) return -1;
            break;
        }
    return real_poll(fds, n, timeout);
}

int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t room) {
    REAL(__poll_chk);
    for (nfds_t i = 0; i < n; ++i)
        if (is_link(fds[i].fd)) {
            if (counted(k_poll)) return -1;
            break;
        }
    return real___poll_chk(fds, n, timeout, room);
}

int ioctl(int fd, unsigned long request, ...) {
    REAL(ioctl);
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (is_link(fd) && counted(k_ioctl)) return -1;
    return real_ioctl(fd, request, arg);
}
