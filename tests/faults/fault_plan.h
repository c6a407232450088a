/* What the fault libraries share: which call of which kind fails, with
 * which error, read once from the environment (DODODE_FAULT_KIND,
 * DODODE_FAULT_AT, DODODE_FAULT_ERRNO), and the counters of calls, mapped
 * from the file DODODE_FAULT_COUNTS so the test reads them after _exit. */
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static volatile int64_t* counts;
static int fail_kind = -1;
static int64_t fail_at = 0;
static int fail_errno = EIO;

/* own: slots counters used when no file is named; names: the kinds, in
 * counter order. */
static void fault_plan_read(int64_t* own, int slots, const char* const* names, int kinds) {
    counts = own;
    const char* path = getenv("DODODE_FAULT_COUNTS");
    if (path) {
        /* The library's own open may be counted: the C library's is wanted. */
        int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
        int fd = real_open(path, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            void* m = mmap(NULL, sizeof(int64_t) * (size_t)slots, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) counts = (volatile int64_t*)m;
            close(fd);
        }
    }
    const char* kind = getenv("DODODE_FAULT_KIND");
    const char* at = getenv("DODODE_FAULT_AT");
    const char* err = getenv("DODODE_FAULT_ERRNO");
    if (kind && at)
        for (int i = 0; i < kinds; ++i)
            if (strcmp(kind, names[i]) == 0) fail_kind = i;
    if (at) fail_at = atoll(at);
    if (err) fail_errno = atoi(err);
}

#define REAL(name)                         \
    static __typeof__(&name) real_##name; \
    if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)
