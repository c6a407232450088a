/* A library the fault-injection tests put in front of the C library with
 * LD_PRELOAD: it counts the door's file operations and makes the Nth call
 * of one kind fail, and it notices any allocation made after a fatal
 * signal has been delivered.
 *
 *   DODODE_FAULT_COUNTS  a file of fault_kinds 64-bit counters, updated at
 *                        every counted call (mapped, so it survives _exit)
 *   DODODE_FAULT_KIND    the kind to fail (open, read, pwrite, write,
 *                        fdatasync, fallocate, rename, link, lock, fstat,
 *                        fchown, fchmod, mkdir, unlink, close, ftruncate,
 *                        socket, bind, listen)
 *   DODODE_FAULT_AT      which call of that kind fails, from 1
 *   DODODE_FAULT_ERRNO   the error it fails with (default EIO)
 *
 * Only operations on the casino's files count: opens and mkdirs of paths
 * outside /dev and /proc, descriptor calls on regular files (fstat on
 * folders too: the run area is one), and every change of owner or mode,
 * unlink, socket, bind and listen. A close that fails has closed the
 * descriptor all the same, as the kernel's does. Allocations after
 * SIGSEGV or SIGBUS reached the program's handler (and frees, which take
 * the same locks) are counted in the kind "fatal-malloc". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fault_plan.h"

enum {
    k_open, k_read, k_pwrite, k_write, k_fdatasync, k_fallocate, k_rename, k_link, k_lock,
    k_fstat, k_fchown, k_fchmod, k_mkdir, k_unlink, k_close, k_ftruncate, k_socket, k_bind, k_listen,
    k_fatal_malloc, kinds
};
static const char* const kind_names[kinds] = {
    "open",   "read",   "pwrite", "write", "fdatasync", "fallocate", "rename", "link",   "lock",   "fstat",
    "fchown", "fchmod", "mkdir",  "unlink", "close",    "ftruncate", "socket", "bind",   "listen", "fatal-malloc"};

static int64_t own_counts[kinds];
/* Set once by the trampoline and never cleared: whatever the process allocates from then on is
   counted. */
static volatile sig_atomic_t in_fatal = 0;
static int ready = 0;

static void setup(void) {
    if (ready) return;
    ready = 1;
    fault_plan_read(own_counts, kinds, kind_names, kinds);
}

/* True when this call is to fail. */
static int counted(int kind) {
    /* The failing call takes a number too, and the test is for equality, so a single call fails
       and later ones go through. With kind link and call 1, the first link() makes n 1 and fails;
       a retry makes it 2 and succeeds. */
    setup();
    int64_t n = __atomic_add_fetch(&counts[kind], 1, __ATOMIC_SEQ_CST);
    return kind == fail_kind && n == fail_at;
}

static int real_fstat_of(int fd, struct stat* st) {
    static int (*real)(int, struct stat*);
    if (!real) real = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
    return real(fd, st);
}

static int regular_fd(int fd) {
    struct stat st;
    return real_fstat_of(fd, &st) == 0 && S_ISREG(st.st_mode);
}

static int file_or_folder_fd(int fd) {
    struct stat st;
    return real_fstat_of(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

static int casino_path(const char* path) {
    return path && strncmp(path, "/dev/", 5) != 0 && strncmp(path, "/proc/", 6) != 0;
}

static int open_common(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
    /* The path is checked first, so an open under /dev takes no number. A failure returns before
       the real call: nothing is created or truncated. */
    if (casino_path(path) && counted(k_open)) {
        errno = fail_errno;
        return -1;
    }
    typedef int (*open_fn)(const char*, int, ...);
    typedef int (*openat_fn)(int, const char*, int, ...);
    /* -1000 marks a caller without a directory argument; it differs from AT_FDCWD, which openat
       callers may pass. */
    if (dirfd == -1000) {
        open_fn f = (open_fn)dlsym(RTLD_NEXT, name);
        return f(path, flags, mode);
    }
    openat_fn f = (openat_fn)dlsym(RTLD_NEXT, name);
    return f(dirfd, path, flags, mode);
}

static mode_t mode_arg(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0; }

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    return open_common("open", -1000, path, flags, m);
}
/* The 64-bit names are separate symbols, and a program built for large files calls them directly.
   They share the counter of the plain names. */
int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    return open_common("open64", -1000, path, flags, m);
}
int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    return open_common("openat", dirfd, path, flags, m);
}
int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    return open_common("openat64", dirfd, path, flags, m);
}

/* The parameter list must name its descriptor fd, since the body uses it. An injected failure does
   no part of the work, so a failed write leaves no partial bytes. */
#define FD_CALL(kind, name, ret, params, args)       \
    ret name params {                                \
        REAL(name);                                  \
        if (regular_fd(fd) && counted(kind)) {       \
            errno = fail_errno;                      \
            return -1;                               \
        }                                            \
        return real_##name args;                     \
    }

FD_CALL(k_read, pread, ssize_t, (int fd, void* b, size_t n, off_t o), (fd, b, n, o))
FD_CALL(k_read, pread64, ssize_t, (int fd, void* b, size_t n, off_t o), (fd, b, n, o))
FD_CALL(k_pwrite, pwrite, ssize_t, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o))
FD_CALL(k_pwrite, pwrite64, ssize_t, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o))
FD_CALL(k_write, write, ssize_t, (int fd, const void* b, size_t n), (fd, b, n))
FD_CALL(k_fdatasync, fdatasync, int, (int fd), (fd))
FD_CALL(k_fdatasync, fsync, int, (int fd), (fd))
FD_CALL(k_fallocate, fallocate, int, (int fd, int m, off_t o, off_t l), (fd, m, o, l))
FD_CALL(k_fallocate, fallocate64, int, (int fd, int m, off_t o, off_t l), (fd, m, o, l))
FD_CALL(k_lock, flock, int, (int fd, int op), (fd, op))
FD_CALL(k_ftruncate, ftruncate, int, (int fd, off_t l), (fd, l))
FD_CALL(k_ftruncate, ftruncate64, int, (int fd, off_t l), (fd, l))

int fstat(int fd, struct stat* st) {
    if (file_or_folder_fd(fd) && counted(k_fstat)) {
        errno = fail_errno;
        return -1;
    }
    return real_fstat_of(fd, st);
}
int fstat64(int fd, struct stat64* st) {
    REAL(fstat64);
    if (file_or_folder_fd(fd) && counted(k_fstat)) {
        errno = fail_errno;
        return -1;
    }
    return real_fstat64(fd, st);
}

int close(int fd) {
    REAL(close);
    int failing = regular_fd(fd) && counted(k_close);
    int r = real_close(fd);
    if (failing) {
        errno = fail_errno;
        return -1;
    }
    return r;
}

/* Calls counted whatever they are given. */
#define ANY_CALL(kind, name, ret, params, args) \
    ret name params {                           \
        REAL(name);                             \
        if (counted(kind)) {                    \
            errno = fail_errno;                 \
            return -1;                          \
        }                                       \
        return real_##name args;                \
    }

ANY_CALL(k_fchown, fchown, int, (int fd, uid_t u, gid_t g), (fd, u, g))
ANY_CALL(k_fchown, fchownat, int, (int d, const char* p, uid_t u, gid_t g, int f), (d, p, u, g, f))
ANY_CALL(k_fchmod, fchmod, int, (int fd, mode_t m), (fd, m))
ANY_CALL(k_fchmod, fchmodat, int, (int d, const char* p, mode_t m, int f), (d, p, m, f))
ANY_CALL(k_unlink, unlink, int, (const char* p), (p))
ANY_CALL(k_unlink, unlinkat, int, (int d, const char* p, int f), (d, p, f))
ANY_CALL(k_socket, socket, int, (int d, int t, int p), (d, t, p))
ANY_CALL(k_bind, bind, int, (int fd, const struct sockaddr* a, socklen_t l), (fd, a, l))
ANY_CALL(k_listen, listen, int, (int fd, int n), (fd, n))

int mkdir(const char* path, mode_t m) {
    REAL(mkdir);
    if (casino_path(path) && counted(k_mkdir)) {
        errno = fail_errno;
        return -1;
    }
    return real_mkdir(path, m);
}
int mkdirat(int d, const char* path, mode_t m) {
    REAL(mkdirat);
    if (casino_path(path) && counted(k_mkdir)) {
        errno = fail_errno;
        return -1;
    }
    return real_mkdirat(d, path, m);
}

static int fcntl_common(const char* name, int fd, int cmd, void* arg) {
    typedef int (*fcntl_fn)(int, int, ...);
    fcntl_fn f = (fcntl_fn)dlsym(RTLD_NEXT, name);
    int lock_cmd = cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
    if (lock_cmd && regular_fd(fd)) {
        const struct flock* l = (const struct flock*)arg;
        /* Releasing a record lock is neither counted nor failed, whereas the flock wrapper counts
           each operation, LOCK_UN included. A waiting lock chosen to fail returns at once without
           waiting. */
        if (l->l_type != F_UNLCK && counted(k_lock)) {
            errno = fail_errno;
            return -1;
        }
    }
    return f(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntl_common("fcntl", fd, cmd, arg);
}
int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntl_common("fcntl64", fd, cmd, arg);
}

int rename(const char* from, const char* to) {
    REAL(rename);
    /* No path filter here: each rename takes a number, and a failed one leaves both names as they
       were. */
    if (counted(k_rename)) {
        errno = fail_errno;
        return -1;
    }
    return real_rename(from, to);
}

int link(const char* from, const char* to) {
    REAL(link);
    if (counted(k_link)) {
        errno = fail_errno;
        return -1;
    }
    return real_link(from, to);
}

/* The program's fatal-signal handlers run behind one of ours that notes
 * that the fatal path has begun. */
static struct sigaction program_fatal[NSIG];

static void fatal_trampoline(int sig, siginfo_t* info, void* context) {
    /* Set before the program's handler is entered, so its very first allocation is already
       counted. */
    in_fatal = 1;
    struct sigaction* p = &program_fatal[sig];
    if (p->sa_flags & SA_SIGINFO)
        p->sa_sigaction(sig, info, context);
    else if (p->sa_handler != SIG_DFL && p->sa_handler != SIG_IGN)
        p->sa_handler(sig);
}

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    REAL(sigaction);
    if (act && (sig == SIGSEGV || sig == SIGBUS) && getenv("DODODE_FAULT_COUNTS")) {
        /* Saved before the trampoline is installed, so a signal arriving straight afterwards finds
           the handler to pass on to. */
        program_fatal[sig] = *act;
        /* Copying keeps the program's mask and other flags, such as an alternate stack. SA_SIGINFO
           is added because the trampoline takes three arguments; the saved action still tells
           which form the program's handler has. */
        struct sigaction mine = *act;
        mine.sa_flags |= SA_SIGINFO;
        mine.sa_sigaction = fatal_trampoline;
        return real_sigaction(sig, &mine, old);
    }
    return real_sigaction(sig, act, old);
}

/* The C library's own entry points are used instead of dlsym, which may itself allocate and would
   come back into these wrappers. */
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

/* Only an atomic add, with no lock and no call to setup(), so it can run inside a signal handler. */
static void note_allocation(void) {
    if (in_fatal && counts) __atomic_add_fetch(&counts[k_fatal_malloc], 1, __ATOMIC_SEQ_CST);
}

extern void __libc_free(void*);

void free(void* p) {
    /* Freeing null releases nothing and is not counted. */
    if (p) note_allocation();
    __libc_free(p);
}

void* malloc(size_t n) {
    note_allocation();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    note_allocation();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    note_allocation();
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
    note_allocation();
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    note_allocation();
    void* p = __libc_memalign(a, n);
    /* The error is the return value, as callers of posix_memalign expect, and *out is left
       untouched. */
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
