/* A library the fault-injection tests put in front of the C library with
 * LD_PRELOAD: it counts the door's file operations and makes the Nth call
 * of one kind fail, and it notices any allocation made after a fatal
 * signal has been delivered.
 *
 *   DODODE_FAULT_COUNTS  a file of fault_kinds 64-bit counters, updated at
 *                        every counted call (mapped, so it survives _exit)
 *   DODODE_FAULT_KIND    the kind to fail (open, read, pwrite, write,
 *                        fdatasync, fallocate, rename, link, lock, fstat)
 *   DODODE_FAULT_AT      which call of that kind fails, from 1
 *   DODODE_FAULT_ERRNO   the error it fails with (default EIO)
 *
 * Only operations on the casino's files count: opens of paths outside
 * /dev and /proc, and descriptor calls on regular files. Allocations after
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
#include <sys/stat.h>
#include <unistd.h>

enum { k_open, k_read, k_pwrite, k_write, k_fdatasync, k_fallocate, k_rename, k_link, k_lock, k_fstat, k_fatal_malloc, kinds };
static const char* const kind_names[kinds] = {"open",      "read",   "pwrite", "write", "fdatasync", "fallocate",
                                              "rename",    "link",   "lock",   "fstat", "fatal-malloc"};

static volatile int64_t* counts;
static int64_t own_counts[kinds];
static int fail_kind = -1;
static int64_t fail_at = 0;
static int fail_errno = EIO;
static volatile sig_atomic_t in_fatal = 0;
static int ready = 0;

static void setup(void) {
    if (ready) return;
    ready = 1;
    counts = own_counts;
    const char* path = getenv("DODODE_FAULT_COUNTS");
    if (path) {
        int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
        int fd = real_open(path, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            void* m = mmap(NULL, sizeof(int64_t) * kinds, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) counts = (volatile int64_t*)m;
            close(fd);
        }
    }
    const char* kind = getenv("DODODE_FAULT_KIND");
    const char* at = getenv("DODODE_FAULT_AT");
    const char* err = getenv("DODODE_FAULT_ERRNO");
    if (kind && at)
        for (int i = 0; i < kinds; ++i)
            if (strcmp(kind, kind_names[i]) == 0) fail_kind = i;
    if (at) fail_at = atoll(at);
    if (err) fail_errno = atoi(err);
}

/* True when this call is to fail. */
static int counted(int kind) {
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

static int casino_path(const char* path) {
    return path && strncmp(path, "/dev/", 5) != 0 && strncmp(path, "/proc/", 6) != 0;
}

#define REAL(name)                         \
    static __typeof__(&name) real_##name; \
    if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static int open_common(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
    if (casino_path(path) && counted(k_open)) {
        errno = fail_errno;
        return -1;
    }
    typedef int (*open_fn)(const char*, int, ...);
    typedef int (*openat_fn)(int, const char*, int, ...);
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

/* A look at a regular file that fails as the file system's own would. */
int fstat(int fd, struct stat* st) {
    if (regular_fd(fd) && counted(k_fstat)) {
        errno = fail_errno;
        return -1;
    }
    return real_fstat_of(fd, st);
}
int fstat64(int fd, struct stat64* st) { return fstat(fd, (struct stat*)st); }

static int fcntl_common(const char* name, int fd, int cmd, void* arg) {
    typedef int (*fcntl_fn)(int, int, ...);
    fcntl_fn f = (fcntl_fn)dlsym(RTLD_NEXT, name);
    int lock_cmd = cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
    if (lock_cmd && regular_fd(fd)) {
        const struct flock* l = (const struct flock*)arg;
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
        program_fatal[sig] = *act;
        struct sigaction mine = *act;
        mine.sa_flags |= SA_SIGINFO;
        mine.sa_sigaction = fatal_trampoline;
        return real_sigaction(sig, &mine, old);
    }
    return real_sigaction(sig, act, old);
}

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static void note_allocation(void) {
    if (in_fatal && counts) __atomic_add_fetch(&counts[k_fatal_malloc], 1, __ATOMIC_SEQ_CST);
}

extern void __libc_free(void*);

void free(void* p) {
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
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
