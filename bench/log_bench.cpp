// The sysop tool on a big book: the peak memory and the time of
// "dodode-tool log" and "stats --json" on a generated DODODE.LOG of 10 MB
// and of 100 MB, so that a memory that grows with the book shows at once.
//
//   log_bench [MEGABYTES]     (the big book's size, default 100)
//
// DODODE_BENCH_TOOL=PATH measures another dodode-tool binary (an older
// build, for a before and after).
// The book is what many nodes write over weeks: visits with bank moves,
// spins, pulls and hands, coins into the jackpot, a jackpot won now and
// then, some visits without their end line. stats --json must count every
// visit the generator wrote.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Reads the monotonic clock, so a change of the system time during a run can't distort the
// difference of two readings.
double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Splits milliseconds since the epoch into whole seconds and a remainder: 1766000000123 becomes
// second 1766000000 and ends in ".123Z". UTC keeps the text independent of the machine's time
// zone.
std::string stamp(long long ms) {
    time_t s = static_cast<time_t>(ms / 1000);
    tm utc{};
    gmtime_r(&s, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

// Writes a book of about bytes bytes; the number of visits it holds.
long long generate(const std::string& path, long long bytes) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    // The fixed seed gives the same book for the same size, so two tool binaries can be compared
    // on equal input.
    std::mt19937 rng(7);
    long long written = 0, visits = 0, ms = 1766000000000LL, jackpot = 100000;
    std::string line;
    // Every line goes through here: it adds to the size the outer loop tests and moves the clock
    // on by 1 to 3000 ms, so stamps strictly rise.
    auto put = [&](const std::string& head, const std::string& rest) {
        line = stamp(ms) + " " + head + rest + "\n";
        std::fputs(line.c_str(), f);
        written += static_cast<long long>(line.size());
        ms += 1 + static_cast<long long>(rng() % 3000);
    };
    // The size is tested only between visits, so the last one is written out and the book ends
    // slightly over the target.
    while (written < bytes) {
        int node = 1 + static_cast<int>(rng() % 16), record = 1 + static_cast<int>(rng() % 400);
        std::string name = "\"Character " + std::to_string(record) + "\"";
        // The second number runs from 10000 to 59999 and then starts over, so it repeats in a book
        // of more than 50000 visits.
        std::string head = std::to_string(node) + " " + std::to_string(10000 + visits % 50000) + " ";
        long long purse = 1000 + rng() % 100000, bank = rng() % 50000;
        // Captures purse and bank by reference and prints them as they stand, so each move must
        // change them before it calls this.
        auto gold = [&](const std::string& fields) {
            put(head, "gold " + name + " " + fields + " purse=" + std::to_string(purse) + " bank=" + std::to_string(bank));
        };
        put(head, "start " + name + " link=fd emulation=ansi record=" + std::to_string(record) +
                      " purse=" + std::to_string(purse) + " bank=" + std::to_string(bank));
        // Counted at the start line, so a visit that gets no end line still belongs to the total.
        ++visits;
        int moves = 4 + static_cast<int>(rng() % 16);
        for (int m = 0; m < moves; ++m) {
            long long stake = 10 + rng() % 500;
            switch (rng() % 4) {
            case 0:
                bank += 100;
                purse -= 100;
                gold("place=bank outcome=deposit amount=100");
                break;
            case 1: {
                bool won = rng() % 2;
                // The paid field includes the returned stake, the purse only the net gain: a stake
                // of 50 won gives paid=100 and purse +50; lost, paid=0 and purse -50.
                purse += won ? stake : -stake;
                gold("place=roulette outcome=" + std::string(won ? "parity" : "lose") + " stake=" + std::to_string(stake) +
                     " paid=" + std::to_string(won ? 2 * stake : 0) + " result=7 number=3 parity=odd");
                break;
            }
            // One pull makes three lines. The coin leaves the purse at the insert and goes into
            // the jackpot; the losing line has stake=0 and leaves the purse alone.
            case 2:
                purse -= 25;
                gold("place=slots outcome=insert stake=25 paid=0");
                jackpot += 25;
                put(head, "jackpot " + name + " change=25 jackpot=" + std::to_string(jackpot));
                gold("place=slots outcome=lose stake=0 paid=0 credit=25 reels=1357");
                break;
            // A hand here is always won, in two lines: with a stake of 100, a purse of 1000 shows
            // 900 after the bet and 1100 after the win.
            default:
                purse -= stake;
                gold("place=blackjack outcome=bet stake=" + std::to_string(stake) + " paid=0");
                purse += 2 * stake;
                gold("place=blackjack outcome=win stake=0 paid=" + std::to_string(2 * stake));
            }
        }
        if (rng() % 500 == 0) {
            put(head, "jackpot_win " + name + " amount=" + std::to_string(jackpot) + " taken=" + std::to_string(jackpot) +
                          " jackpot=0");
            // Cleared only after the line above has printed the amount; later coins build up again
            // from zero.
            jackpot = 0;
        }
        // A door killed at the hang-up writes no end line.
        if (rng() % 10 != 0)
            put(head, "end " + name + " how=left purse=" + std::to_string(purse) + " bank=" + std::to_string(bank) +
                          " seconds=" + std::to_string(60 + rng() % 900));
    }
    std::fclose(f);
    return visits;
}

// What one run of the tool cost. The peak is in kilobytes, as Linux reports it; code is the exit
// status, or -1 if the tool did not exit normally.
struct Run {
    double seconds;
    long peak_kb;
    int code;
};

// A variable that is set but empty counts as unset.
const char* tool_binary() {
    const char* other = std::getenv("DODODE_BENCH_TOOL");
    return other && *other ? other : DODODE_TOOL_BINARY;
}

// Runs the tool in a child and waits for it. The time spans fork, exec and exit, so start-up is
// part of it.
Run run_tool(const std::vector<std::string>& args, const std::string& out) {
    double t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        // Output goes to a file, so the parent has no pipe to drain while it waits.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        std::vector<char*> argv{const_cast<char*>(tool_binary())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Keeps a DODODE_LOG from the benchmark's own environment away from the tool; only the
        // child's copy changes.
        unsetenv("DODODE_LOG");
        execv(tool_binary(), argv.data());
        // Reached only if execv fails. _exit leaves the stdio buffers inherited from the parent
        // unflushed, so the table's text isn't written twice.
        _exit(127);
    }
    int status = 0;
    rusage use{};
    // wait4 gives the usage of this child alone; getrusage for all children would keep the largest
    // peak of the earlier runs.
    wait4(pid, &status, 0, &use);
    return {now_s() - t0, use.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A file that can't be opened reads as empty, which the visit check in main then reports as a
// miscount.
std::string read_all(const std::string& path) {
    std::string s;
    std::FILE* f = std::fopen(path.c_str(), "r");
    char buffer[4096];
    for (std::size_t n; f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) s.append(buffer, n);
    if (f) std::fclose(f);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    long long big = argc > 1 ? std::atoll(argv[1]) : 100;
    char templ[] = "/tmp/dodode-log-bench-XXXXXX";
    std::string dir = mkdtemp(templ);
    std::printf("%s\n%-8s %-14s %10s %12s %10s\n", tool_binary(), "book", "command", "time (s)", "peak (MB)", "MB/s");
    bool ok = true;
    // The small book comes first, at a tenth of the size in whole megabytes: 25 gives 2 and 25.
    for (long long mb : {big / 10, big}) {
        std::string book = dir + "/DODODE.LOG";
        long long visits = generate(book, mb * 1000 * 1000);
        struct stat st{};
        stat(book.c_str(), &st);
        double size_mb = static_cast<double>(st.st_size) / 1e6;
        struct Case {
            const char* label;
            std::vector<std::string> args;
        };
        for (const Case& c : {Case{"log", {"log", dir}}, Case{"stats --json", {"stats", dir, "--json"}}}) {
            std::string out = dir + "/out";
            Run r = run_tool(c.args, out);
            std::printf("%5.0f MB %-14s %10.2f %12.1f %10.0f\n", size_mb, c.label, r.seconds,
                        static_cast<double>(r.peak_kb) / 1024.0, size_mb / r.seconds);
            // A failure is noted and the remaining runs still go ahead; it shows in the exit
            // status at the end.
            if (r.code != 0) {
                std::printf("  the tool ended with %d\n", r.code);
                ok = false;
            }
            // The comma closes the number, so an expected 12 isn't found in 123.
            if (c.args[0] == "stats" &&
                read_all(out).find("\"visits\": " + std::to_string(visits) + ",") == std::string::npos) {
                std::printf("  stats did not count the %lld visits written\n", visits);
                ok = false;
            }
            std::remove(out.c_str());
        }
        std::remove(book.c_str());
    }
    // rmdir removes only an empty directory, which is why the output and the book are deleted
    // inside the loops.
    rmdir(dir.c_str());
    return ok ? 0 : 1;
}
