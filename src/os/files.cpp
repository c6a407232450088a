// Files as the operating system gives them (POSIX).
//
// Every call retries when a signal interrupts it: SIGHUP marks a lost
// carrier and must never turn a record transfer into a half transfer.
#include "os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "os/process.h"
#include "os/shared_files.h"

namespace {

// Non-blocking for the open, so a FIFO under a file's name cannot hang the
// door; it is refused below, as is anything but a regular file. The flag
// stays: reads, writes and lock waits of a regular file do not heed it on
// Linux. O_NOCTTY: a terminal device under that name must not become the
// door's controlling terminal on the way to being refused.
int open_regular(const std::string& path, int flags, struct stat* seen = nullptr) {
    if (path.empty()) return -1;
    flags |= O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd;
    do fd = ::open(path.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (seen) *seen = st;
    return fd;
}

}  // namespace

// O_NOFOLLOW: whoever may write into the game directory could put a link
// there in a record file's place, and the door would write gold bytes into
// whatever it points at. A link in the path's directories is still followed,
// so a game directory that is itself a link works.
int file_open_existing(const std::string& path, bool writable, struct stat* seen) {
    return open_regular(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW, seen);
}

int file_open_to_read(const std::string& path) { return open_regular(path, O_RDONLY); }

bool file_is_regular(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool file_name_taken(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

int file_create_new(const std::string& path) {
    if (path.empty()) return -1;
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, shared_files_model_known() ? 0600 : 0666);
    while (fd < 0 && errno == EINTR);
    // A file that could not be brought to the model safely is not kept.
    if (fd >= 0 && shared_files_model_known() && !shared_file_adopt(fd, false, path)) {
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    return fd;
}

void file_close(int fd) {
    if (fd >= 0) ::close(fd);
}

long file_read_at(int fd, void* buffer, std::size_t count, std::int64_t offset) {
    if (fd < 0 || offset < 0) return -1;
    auto* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, p + done, count - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done > 0 ? static_cast<long>(done) : -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

long file_read_once(int fd, void* buffer, std::size_t count, std::int64_t offset) {
    if (fd < 0 || offset < 0) return -1;
    ssize_t n;
    do n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

bool file_write_at(int fd, const void* buffer, std::size_t count, std::int64_t offset) {
    if (fd < 0 || offset < 0) return false;
    auto* p = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd, p + done, count - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool file_reserve(int fd, std::int64_t offset, std::size_t count) {
    if (fd < 0 || offset < 0) return false;
    // Not posix_fallocate: where the file system cannot reserve, its
    // fallback writes zero bytes into holes, racing the other nodes' records.
    int r;
    do r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(count));
    while (r != 0 && errno == EINTR);
    return r == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

bool file_replace_at(int fd, const void* bytes, const void* old_bytes, std::size_t count, std::int64_t offset) {
    if (!file_reserve(fd, offset, count)) return false;
    if (file_write_at(fd, bytes, count, offset) && file_sync(fd)) return true;
    file_write_at(fd, old_bytes, count, offset);
    return false;
}

std::int64_t file_size(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool file_sync(int fd) {
    int r;
    do r = ::fdatasync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

// Asked again every few milliseconds rather than waited for in F_SETLKW,
// which neither a hang-up nor a request to end can cut short for good: a
// signal only interrupts it, and the wait must be taken up again or given up.
LockWait file_lock(int fd, bool exclusive, int bound_ms) {
    constexpr long step_ns = 5 * 1000000L;
    struct flock lock {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end of the file, however long it grows
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (::fcntl(fd, F_SETLK, &lock) == 0) return LockWait::locked;
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) return LockWait::failed;
        if (process_visit_ending()) return LockWait::ended;
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        long long waited_ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited_ms >= bound_ms) return LockWait::busy;
        timespec pause{0, step_ns};
        ::nanosleep(&pause, nullptr);
    }
}

LinkResult file_link(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return LinkResult::made;
    return errno == EEXIST ? LinkResult::name_taken : LinkResult::failed;
}

bool file_rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

void file_remove(const std::string& path) { ::unlink(path.c_str()); }

bool directory_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool directory_create(const std::string& path) {
    if (path.empty()) return false;
    if (directory_exists(path)) return true;
    // Parents first, so "a/b/c" works when only "a" exists.
    std::size_t end = path.find_last_not_of('/');
    std::size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) directory_create(path.substr(0, slash));
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    return errno == EEXIST && directory_exists(path);
}

// Read a little at a time into the stack: the C library's directory
// reader takes a 32 KiB buffer from the heap, whose pages would stay with
// the door for its whole visit.
std::vector<std::string> directory_names(const std::string& path) {
    std::vector<std::string> names;
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    alignas(dirent64) char entries[1024];
    for (ssize_t n; (n = ::getdents64(fd, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(entries + at);
            at += e->d_reclen;
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
    }
    ::close(fd);
    return names;
}

void directory_sync(const std::string& path) {
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool file_is_regular_readable(const std::string& path) {
    int fd = file_open_existing(path, false);
    if (fd < 0) return false;
    file_close(fd);
    return true;
}

// Asked once and kept, since every log line and temporary name needs it;
// a child of fork() (the tests make them) asks again.
long file_process_id() {
    static long pid = 0;
    if (pid == 0) {
        static bool forget_on_fork = ::pthread_atfork(nullptr, nullptr, [] { pid = 0; }) == 0;
        long now = static_cast<long>(::getpid());
        if (forget_on_fork) pid = now;
        return now;
    }
    return pid;
}

std::string file_temp_name(const std::string& path) { return path + ".new-" + std::to_string(file_process_id()); }

CreateResult file_create_whole(const std::string& path, const void* bytes, std::size_t count) {
    std::string temp = file_temp_name(path);
    file_remove(temp);  // left by a run that died here under the same id
    int fd = file_create_new(temp);
    if (fd < 0) return CreateResult::not_created;
    bool written = file_write_at(fd, bytes, count, 0) && file_sync(fd);
    file_close(fd);
    CreateResult result = CreateResult::write_failed;
    if (written) {
        switch (file_link(temp, path)) {
        case LinkResult::made: result = CreateResult::made; break;
        case LinkResult::name_taken: result = CreateResult::name_taken; break;
        case LinkResult::failed:
            result = file_rename(temp, path) ? CreateResult::made : CreateResult::not_named;
            break;
        }
    }
    file_remove(temp);
    std::size_t slash = path.rfind('/');
    if (result == CreateResult::made) directory_sync(slash == std::string::npos ? "." : path.substr(0, slash + 1));
    return result;
}
