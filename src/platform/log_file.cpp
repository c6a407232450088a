// The casino's log file (POSIX): append-only writes, the roll to ".1" under
// an fcntl lock, and giving up for the run on the first failure.
#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/link.h"
#include "platform/shared_files.h"

namespace {

// Group-readable: the sysop's group may read disputes, other users may not
// read who played for how much.
constexpr mode_t log_mode = 0640;
constexpr std::size_t max_pending = 256;  // lines queued between flushes (a screen makes a few)

struct LogFile {
    std::string path;               // empty: no log
    std::int64_t max_bytes = 0;     // 0: never rolled
    int fd = -1;                    // open from the first flush on
    bool given_up = false;          // failed once; nothing more this run
    bool ended = false;             // the last line is written; nothing more this run
    std::vector<std::string> pending;  // whole lines with their newline
};

LogFile log;

void give_up(const char* what) {
    int saved = errno;
    log.given_up = true;
    log.pending.clear();
    if (log.fd >= 0) ::close(log.fd);
    log.fd = -1;
    if (!link_shares_stderr())
        std::fprintf(stderr, "dodode: the log %s cannot be %s (%s); it is left alone for the rest of this visit\n",
                     log.path.c_str(), what, std::strerror(saved));
}

// Never through a symbolic link at the last name, never a FIFO or device.
int open_log(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, log_mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // A log just begun takes PLAYER.DAT's group and write bits, so the
    // door of every user who may play can append to it.
    if (st.st_size == 0 && st.st_uid == ::geteuid()) shared_file_adopt(fd, false);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool lock_log(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int r;
    do r = ::fcntl(fd, type == F_UNLCK ? F_SETLK : F_SETLKW, &lock);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

// The descriptor still names the file at the path (no other node rolled it).
bool still_current(int fd) {
    struct stat open_st {}, path_st {};
    if (::fstat(fd, &open_st) != 0 || ::lstat(log.path.c_str(), &path_st) != 0) return false;
    return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// Called when the next line would pass the limit. Under the lock, the node
// that finds the file still at its name rolls it; a node that finds a newer
// file there (another node rolled first) only moves over to it.
bool roll_if_full(std::size_t next) {
    struct stat st {};
    if (::fstat(log.fd, &st) != 0) return false;
    if (log.max_bytes <= 0 || st.st_size == 0 || st.st_size + static_cast<std::int64_t>(next) <= log.max_bytes)
        return true;
    if (!lock_log(log.fd, F_WRLCK)) return false;
    bool ok = true;
    if (still_current(log.fd)) {
        ok = ::rename(log.path.c_str(), (log.path + ".1").c_str()) == 0;
    }
    int fresh = ok ? open_log(log.path) : -1;
    lock_log(log.fd, F_UNLCK);
    if (fresh < 0) return false;
    ::close(log.fd);
    log.fd = fresh;
    return true;
}

bool write_line(const std::string& line) {
    for (;;) {
        ssize_t n = ::write(log.fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(line.size())) return true;
        if (n >= 0) errno = ENOSPC;  // a short append: the disk is full
        return false;
    }
}

}  // namespace

void log_file_set(const std::string& path, std::int64_t max_bytes) {
    log_file_reset();
    log.path = path;
    log.max_bytes = max_bytes;
}

std::string log_file_time_stamp(std::int64_t unix_ms) {
    std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm utc {};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(unix_ms % 1000));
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
        log.fd = open_log(log.path);
        if (log.fd < 0) return give_up("opened");
    }
    for (const std::string& line : log.pending) {
        if (!roll_if_full(line.size())) return give_up("rolled over");
        if (!write_line(line)) return give_up("written");
    }
    log.pending.clear();
}

namespace {

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

char* put_digits(char* p, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    return p + width;
}

// The stamp log_file_time_stamp gives, into 24 bytes, with neither
// gmtime (it takes a lock) nor a string.
void time_stamp_into(char* p, std::int64_t unix_ms) {
    std::int64_t seconds = unix_ms / 1000;
    std::int64_t days = seconds / 86400;
    int of_day = static_cast<int>(seconds % 86400);
    int year, month, day;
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
    p = put_digits(p, static_cast<int>(unix_ms % 1000), 3);
    *p = 'Z';
}

}  // namespace

void log_file_write_last(const char* text, std::size_t length) {
    if (log.path.empty() || log.given_up || log.ended) return;
    log.ended = true;
    if (log.fd < 0) log.fd = open_log(log.path);
    if (log.fd < 0) return;
    for (const std::string& line : log.pending)
        if (!write_line(line)) return;
    constexpr std::size_t stamp = 24;
    char line[stamp + 1 + 1024 + 1];
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    time_stamp_into(line, static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    line[stamp] = ' ';
    if (length > 1024) length = 1024;
    std::memcpy(line + stamp + 1, text, length);
    line[stamp + 1 + length] = '\n';
    ssize_t ignored = ::write(log.fd, line, stamp + 2 + length);
    (void)ignored;
}

void log_file_reset() {
    if (log.fd >= 0) ::close(log.fd);
    log = LogFile();
}
