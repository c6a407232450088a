// The casino's log file (POSIX): append-only writes under an fcntl lock
// (the size checked and the roll to ".1" are those of the file written to),
// whole lines only; an open that fails is tried again, a failed write gives
// the file up for the run.
#include "events/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "os/shared_files.h"
#include "os/system.h"
#include "link/link.h"
#include "os/process.h"

namespace {

// Group-readable: the sysop's group may read disputes, other users may not
// read who played for how much.
constexpr mode_t log_mode = 0640;
constexpr std::size_t max_pending = 256;  // lines queued between flushes (a screen makes a few)
// The longest wait for the lock, once a run: anyone of the file's group can
// hold it, and a visit must not hang on them.
constexpr int lock_wait_ms = 2000;
constexpr int lock_retry_ms = 10;

struct LogFile {
    std::string path;               // empty: no log
    LogPathFinder find = nullptr;   // makes path the real name at the first open
    std::int64_t max_bytes = 0;     // 0: never rolled
    int fd = -1;                    // open from the first flush on
    bool readable = false;          // fd can read back the file's last byte
    bool given_up = false;          // failed once; nothing more this run
    bool lock_waited_out = false;   // the lock was not had in time once: no more waiting
    bool told_of_retry = false;     // the sysop knows a flush had to be tried again
    std::vector<std::string> pending;  // whole lines with their newline
    // Of pending, the lines already in the file. A fatal error can cut a
    // flush short and run the exit sequence's flush on top of it, which
    // must go on from here: no line twice, none left out.
    std::size_t written = 0;
    bool ended = false;             // the last line is written; nothing more this run
};

LogFile log;

void tell(const std::string& message) {
    if (!system_stderr_is_callers()) std::fprintf(stderr, "dodode: the log %s %s\n", log.path.c_str(), message.c_str());
}

void give_up(const char* what) {
    int saved = errno;
    log.given_up = true;
    log.pending.clear();
    log.written = 0;
    if (log.fd >= 0) ::close(log.fd);
    log.fd = -1;
    tell(std::string("cannot be ") + what + " (" + std::strerror(saved) + "); it is left alone for the rest of this visit");
}

// Never through a symbolic link at the last name, never a FIFO or device.
// Opened for reading too where the file allows it, to look at its last byte.
int open_log(const std::string& path, bool& readable) {
    int fd;
    readable = true;
    do fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, log_mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EACCES) {
        readable = false;
        do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, log_mode);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return -1;
    struct stat st {};
    bool looked = ::fstat(fd, &st) == 0;
    if (!looked || !S_ISREG(st.st_mode)) {
        int saved = looked ? EINVAL : errno;  // not a plain file, or a failed look
        ::close(fd);
        errno = saved;
        return -1;
    }
    // A log just begun takes PLAYER.DAT's group and write bits, so the
    // door of every user who may play can append to it.
    // One left wider than that is not written to.
    if (st.st_size == 0 && st.st_uid == ::geteuid() && !shared_file_adopt(fd, false, path)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool set_lock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int r;
    do r = ::fcntl(fd, F_SETLK, &lock);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

// A step that failed on its own (the open, a look at the file, its lock):
// the lines stay queued, and the next flush tries again from where this one
// stopped, so one failed call loses no line. The sysop is told once a run.
void try_again_later(const char* what, bool locked) {
    int saved = errno;
    if (locked) set_lock(log.fd, F_UNLCK);
    if (log.told_of_retry) return;
    log.told_of_retry = true;
    tell(std::string("cannot be ") + what + " (" + std::strerror(saved) + "); its lines wait for the next try");
}

// A hang-up or a request to end: the visit is closing and must not wait.
bool ending() {
    if (process_hangup_seen || process_terminate_seen || process_interrupt_seen) return true;
    return std::strcmp(link_kind_name(), "none") != 0 && !link_carrier();
}

std::int64_t monotonic_ms() {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The write lock on fd, tried until the bound; false when it was not had.
// The bound is waited out once a run, and never while the visit is ending.
bool lock_bounded(int fd) {
    if (set_lock(fd, F_WRLCK)) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (log.lock_waited_out) return false;
    std::int64_t deadline = monotonic_ms() + lock_wait_ms;
    while (!ending() && monotonic_ms() < deadline) {
        timespec pause {0, lock_retry_ms * 1000000L};
        ::nanosleep(&pause, nullptr);
        if (set_lock(fd, F_WRLCK)) return true;
    }
    log.lock_waited_out = true;
    tell("is locked by another process; lines are added to it without the lock and without rolling it over");
    return false;
}

// The descriptor still names the file at the path (no other node rolled it).
bool still_current(int fd) {
    struct stat open_st {}, path_st {};
    if (::fstat(fd, &open_st) != 0 || ::lstat(log.path.c_str(), &path_st) != 0) return false;
    return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// Moves over to the file at the path (after another node rolled it).
bool reopen() {
    bool readable = false;
    int fresh = open_log(log.path, readable);
    if (fresh < 0) return false;
    ::close(log.fd);
    log.fd = fresh;
    log.readable = readable;
    return true;
}

// The lock on the file now at the path, so that the size checked is the
// size written to; false when the file cannot be had at all. locked tells
// whether the lock is held (at its bound the lines go in without it).
bool take_current(bool& locked) {
    // Each miss means another node rolled meanwhile; so many in a row only
    // under a limit far too small, where the lines then go in unlocked.
    for (int tries = 0; tries < 100; ++tries) {
        locked = lock_bounded(log.fd);
        if (still_current(log.fd)) return true;
        if (locked) set_lock(log.fd, F_UNLCK);
        if (!reopen()) return false;
    }
    locked = false;
    return true;
}

// What a roll came to: the line may go in, it may not yet (the open of the
// new file failed: tried again at the next flush), or the file cannot be
// rolled at all.
enum class Roll { ready, later, failed };

// Rolls the file when the next line would take it past the limit, under
// the lock the caller holds: the file at the path becomes ".1" and the one
// that follows it, locked in turn, takes the line. Other nodes may fill
// that one before the lock is had again, so its size is checked as well.
Roll roll_if_full(std::size_t next, bool& locked) {
    for (int rolls = 0; rolls < 100 && log.max_bytes > 0 && locked; ++rolls) {
        struct stat st {};
        // A size that cannot be seen this once: the line goes in, unrolled
        // (the flush at the end of a run has no next try).
        if (::fstat(log.fd, &st) != 0) return Roll::ready;
        if (st.st_size == 0 || st.st_size + static_cast<std::int64_t>(next) <= log.max_bytes) return Roll::ready;
        if (::rename(log.path.c_str(), (log.path + ".1").c_str()) != 0) return Roll::failed;
        set_lock(log.fd, F_UNLCK);
        locked = false;
        if (!reopen() || !take_current(locked)) return Roll::later;
    }
    return Roll::ready;
}

// True when the file ends in the middle of a line: a writer that died or
// ran out of room left it so. The next line then starts a line of its own.
bool ends_mid_line() {
    struct stat st {};
    if (!log.readable || ::fstat(log.fd, &st) != 0 || st.st_size == 0) return false;
    char last = '\n';
    return ::pread(log.fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// One write of the next line not yet written, whole. A short one (a full
// disk, a size limit) is taken back under the lock when nothing came after
// it, so the file keeps only whole lines. A fatal signal that comes during
// the write waits until the line is counted as written.
bool write_next_line(bool locked) {
    const std::string& line = log.pending[log.written];
    std::string bytes = ends_mid_line() ? "\n" + line : line;
    struct stat st {};
    std::int64_t before = ::fstat(log.fd, &st) == 0 ? st.st_size : -1;
    for (;;) {
        process_hold_fatal_signals();
        ssize_t n = ::write(log.fd, bytes.data(), bytes.size());
        int write_errno = errno;
        if (n == static_cast<ssize_t>(bytes.size())) ++log.written;
        process_release_fatal_signals();
        errno = write_errno;
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(bytes.size())) return true;
        int saved = n >= 0 ? ENOSPC : errno;  // a short append: the disk is full
        if (n > 0 && locked && before >= 0 && ::fstat(log.fd, &st) == 0 && st.st_size == before + n) {
            int r;
            do r = ::ftruncate(log.fd, before);
            while (r != 0 && errno == EINTR);
        }
        errno = saved;
        return false;
    }
}

// The calendar date and time are worked out here rather than by gmtime_r,
// which loads the local zone's file on its first call although UTC needs
// none of it, and takes a lock, which a fatal signal's last line cannot.
// Days since 1970 to a date in the proleptic Gregorian calendar, counted in
// 400-year eras from 1 March 0000.
void civil_from_days(std::int64_t z, std::int64_t& year, std::int64_t& month, std::int64_t& day) {
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t day_of_era = z - era * 146097;
    std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    std::int64_t mp = (5 * day_of_year + 2) / 153;
    day = day_of_year - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

char* put_digits(char* p, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    return p + width;
}

constexpr std::size_t time_stamp_size = 24;  // 2026-12-25T01:02:03.456Z

// The stamp into time_stamp_size bytes, with no string and no lock.
void time_stamp_into(char* p, std::int64_t unix_ms) {
    std::int64_t seconds = unix_ms / 1000, ms = unix_ms % 1000;
    if (ms < 0) ms += 1000, --seconds;
    std::int64_t days = seconds / 86400, of_day = seconds % 86400;
    if (of_day < 0) of_day += 86400, --days;
    std::int64_t year, month, day;
    civil_from_days(days, year, month, day);
    p = put_digits(p, year, 4);
    *p++ = '-';
    p = put_digits(p, month, 2);
    *p++ = '-';
    p = put_digits(p, day, 2);
    *p++ = 'T';
    p = put_digits(p, of_day / 3600, 2);
    *p++ = ':';
    p = put_digits(p, of_day / 60 % 60, 2);
    *p++ = ':';
    p = put_digits(p, of_day % 60, 2);
    *p++ = '.';
    p = put_digits(p, ms, 3);
    *p = 'Z';
}

// The whole of count bytes, or false.
bool write_all(const char* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t n = ::write(log.fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void log_file_set(const std::string& path, std::int64_t max_bytes, LogPathFinder find) {
    log_file_reset();
    log.path = path;
    log.find = find;
    log.max_bytes = max_bytes;
}

std::string log_file_time_stamp(std::int64_t unix_ms) {
    char text[time_stamp_size + 1];
    time_stamp_into(text, unix_ms);
    text[time_stamp_size] = '\0';
    return text;
}

void log_file_queue(const std::string& text) {
    if (log.path.empty() || log.given_up || log.pending.size() >= max_pending) return;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    log.pending.push_back(log_file_time_stamp(ms) + " " + text + "\n");
}

void log_file_flush() {
    if (log.pending.empty() || log.given_up || log.ended) return;
    if (log.fd < 0) {
        if (log.find) log.path = log.find(log.path), log.find = nullptr;
        log.fd = open_log(log.path, log.readable);
        // A name that is a link, a directory or a device stays one: only
        // a failure that can pass (the file system, a descriptor limit) is
        // tried again.
        bool lasting = errno == ELOOP || errno == EINVAL || errno == EISDIR;
        if (log.fd < 0) return lasting ? give_up("opened") : try_again_later("opened", false);
    }
    bool locked = false;
    if (!take_current(locked)) return try_again_later("opened", locked);
    while (log.written < log.pending.size()) {
        Roll roll = roll_if_full(log.pending[log.written].size(), locked);
        if (roll == Roll::later) return try_again_later("rolled over", locked);
        if (roll == Roll::failed) return give_up("rolled over");
        if (!write_next_line(locked)) return give_up("written");
    }
    if (locked) set_lock(log.fd, F_UNLCK);
    process_hold_fatal_signals();
    log.pending.clear();
    log.written = 0;
    process_release_fatal_signals();
}

// What the queue has not yet written goes first, from where the flush the
// signal cut short stopped; a file that ends mid-line gets its newline.
// A log not opened yet is opened under the name as given: the search for
// its case is a directory listing, which allocates.
void log_file_write_last(const char* text, std::size_t length) {
    if (log.path.empty() || log.given_up || log.ended) return;
    log.ended = true;
    if (log.fd < 0) log.fd = open_log(log.path, log.readable);
    if (log.fd < 0) return;
    for (; log.written < log.pending.size(); ++log.written) {
        const std::string& line = log.pending[log.written];
        if (ends_mid_line() && !write_all("\n", 1)) return;
        if (!write_all(line.data(), line.size())) return;
    }
    constexpr std::size_t most = 1024;
    char line[time_stamp_size + 1 + most + 1];
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    time_stamp_into(line, static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    line[time_stamp_size] = ' ';
    if (length > most) length = most;
    std::memcpy(line + time_stamp_size + 1, text, length);
    line[time_stamp_size + 1 + length] = '\n';
    if (ends_mid_line() && !write_all("\n", 1)) return;
    write_all(line, time_stamp_size + 2 + length);
}

bool log_file_given_up() { return log.given_up; }

bool log_file_lines_waiting() { return log.given_up || !log.pending.empty(); }

void log_file_reset() {
    if (log.fd >= 0) ::close(log.fd);
    log = LogFile();
}
