// The log file's writer: whole lines only, the roll's limit kept by nodes
// that write at once, and a lock someone else holds never stopping a visit.
#include "events/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::int64_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Every line of the file ends in a newline and is one the writers made
// (time stamp, blank, "line ", the writer's letter, digits).
void expect_whole_lines(const std::string& path) {
    std::string text = test_read_file(path);
    if (text.empty()) return;
    EXPECT_EQ(text.back(), '\n') << path;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        EXPECT_EQ(line.size() > 25 && line[23] == 'Z' && line.compare(25, 5, "line ") == 0, true) << path << ": " << line;
        from = end + 1;
    }
}

// Runs f in a child process and gives its exit code; a child that has not
// ended after 60 s is killed (-1), so a hang fails instead of stalling.
template <typename F>
int in_child(F f) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        log_file_reset();
        _exit(f());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What fd 2 received while f ran (a few lines: they fit in the pipe).
template <typename F>
std::string stderr_of(F f) {
    int p[2];
    if (::pipe(p) != 0) return "(no pipe)";
    std::fflush(stderr);
    int saved = ::dup(2);
    ::dup2(p[1], 2);
    ::close(p[1]);
    f();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(p[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(p[0]);
    return said;
}

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        log_file_reset();
        path = test_temp_dir() + "DODODE.LOG";
    }
    void TearDown() override { log_file_reset(); }
    std::string path;
};

// Eight nodes, lines short and long: a short line fits in what a full file
// left, so a node whose size check missed another node's roll wrote into
// DODODE.LOG.1 and took it past the limit.
TEST_F(LogFile, NodesRollingAtATinyLimitKeepBothFilesWithinIt) {
    constexpr std::int64_t limit = 300;
    std::vector<pid_t> nodes;
    for (char writer : std::string("abcdefgh")) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(60);
            log_file_set(path, limit);
            bool within = true;
            for (int i = 0; i < 400; ++i) {
                log_file_queue(std::string("line ") + writer + std::to_string(i) + std::string(i % 4 * 25, '-'));
                log_file_flush();
                within = within && size_of(path + ".1") <= limit && size_of(path) <= limit;
            }
            _exit(log_file_given_up() ? 1 : within ? 0 : 2);
        }
        nodes.push_back(pid);
    }
    for (pid_t pid : nodes) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_LE(size_of(path), limit);
    EXPECT_LE(size_of(path + ".1"), limit);
    EXPECT_GT(size_of(path + ".1"), 0);
    expect_whole_lines(path);
    expect_whole_lines(path + ".1");
}

// A write cut short (here by a file size limit, as on a full disk) is
// taken back; the next writer's line lands whole after the last whole one.
TEST_F(LogFile, ALineCutShortIsTakenBack) {
    test_write_file(path, "2026-12-25T00:00:00.000Z line first\n");
    std::int64_t before = size_of(path);
    int code = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{static_cast<rlim_t>(before + 20), static_cast<rlim_t>(before + 20)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        log_file_set(path, 0);
        log_file_queue("line cut " + std::string(80, 'x'));
        std::string said = stderr_of([] { log_file_flush(); });
        return log_file_given_up() && said.find("cannot be written") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(size_of(path), before);
    log_file_set(path, 0);
    log_file_queue("line next");
    log_file_flush();
    EXPECT_FALSE(log_file_given_up());
    expect_whole_lines(path);
}

// A file that ends mid-line (a writer that died, another program): the next
// line starts a line of its own instead of being glued to the cut one.
TEST_F(LogFile, ALineAfterACutOneStartsALineOfItsOwn) {
    test_write_file(path, "2026-12-25T00:00:00.000Z line whole\n2026-12-25T00:00:01.000Z 3 42 gold \"Sir Bob\" paid=2");
    log_file_set(path, 0);
    log_file_queue("line next");
    log_file_flush();
    std::string text = test_read_file(path);
    std::size_t cut = text.find("paid=2");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(text[cut + 6], '\n') << text;
    EXPECT_EQ(text.compare(cut + 7 + 25, 9, "line next"), 0) << text;
    EXPECT_EQ(text.back(), '\n');
}

// Anyone of the file's group may hold a lock on it: the lines still go in,
// whole, after a bounded wait, and the sysop is told once.
TEST_F(LogFile, ALockHeldElsewhereIsWaitedForABoundedTimeAndTold) {
    test_write_file(path, "2026-12-25T00:00:00.000Z line first\n");
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ::fcntl(fd, F_SETLK, &lock);
        char c = 'x';
        bool ok = ::write(ready[1], &c, 1) == 1 && ::read(release[0], &c, 1) == 1;
        _exit(ok ? 0 : 1);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    int code = in_child([&] {
        log_file_set(path, 40);  // past the limit: a roll would be due, but not without the lock
        log_file_queue("line a");
        std::string first = stderr_of([] { log_file_flush(); });
        log_file_queue("line b");
        std::string second = stderr_of([] { log_file_flush(); });
        bool told_once = first.find("is locked by another process") != std::string::npos && second.empty();
        return told_once && !log_file_given_up() ? 0 : 1;
    });
    EXPECT_EQ(::write(release[1], "x", 1), 1);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(size_of(path + ".1"), -1);
    std::string text = test_read_file(path);
    EXPECT_NE(text.find("line a\n"), std::string::npos) << text;
    EXPECT_NE(text.find("line b\n"), std::string::npos) << text;
    expect_whole_lines(path);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace

// The log's time stamps: UTC worked out without the C library's calendar.
namespace {

std::string stamp_by_library(std::int64_t unix_ms) {
    std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(unix_ms % 1000));
    return text;
}

}  // namespace

TEST(LogFileTimeStamp, AgreesWithTheLibraryAcrossLeapDaysCenturiesAndEras) {
    struct Case {
        const char* what;
        std::int64_t unix_ms;
    };
    const Case cases[] = {
        {"the epoch", 0},
        {"the last millisecond of 1970-01-01", 86399999},
        {"2000-02-29, a leap day of a 400-year", 951782400123},
        {"2000-03-01", 951868800000},
        {"2024-02-29 23:59:59.999", 1709251199999},
        {"2026-12-25", 1798156800456},
        {"2100-02-28, a century that is no leap year", 4107456000000},
        {"2100-03-01", 4107542400000},
        {"2400-02-29", 13574563200000},
    };
    for (const Case& c : cases) EXPECT_EQ(log_file_time_stamp(c.unix_ms), stamp_by_library(c.unix_ms)) << c.what;
    // Every day of four years, at an odd time of day.
    for (std::int64_t day = 20000; day < 20000 + 4 * 366; ++day) {
        std::int64_t ms = day * 86400000 + 45296789;
        ASSERT_EQ(log_file_time_stamp(ms), stamp_by_library(ms)) << "day " << day;
    }
}
