// Faults injected into the real binary's file operations with a library put
// in front of the C library (tests/faults/file_faults.c): one scripted visit
// that makes every kind of move is run once to count the calls of each kind
// (open, read, pwrite, write, fdatasync, fallocate, rename, link, the lock
// calls, fstat, the changes of group and mode, mkdir, unlink, close,
// ftruncate, and the control socket's socket, bind and listen), then once
// for every call of every kind with that call failing, with EIO, ENOSPC,
// EINTR and EPERM in turn.
// After each run: the door ended cleanly, every record is whole, the file
// holds exactly what the log says was recorded, the jackpot too, and every
// move the caller was told of is in the log. And the fatal-signal path
// allocates and frees nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_ledger.h"
#include "e2e_support.h"
#include "gamefiles/casino_config.h"
#include "test_support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

const char* const kinds[] = {"open",   "read",   "pwrite", "write",  "fdatasync", "fallocate", "rename",
                             "link",   "lock",   "fstat",  "fchown", "fchmod",    "mkdir",     "unlink",
                             "close",  "ftruncate", "socket", "bind", "listen",   "fatal-malloc"};
constexpr int kind_count = 20;
constexpr int fatal_malloc = 19;
// The errors a call fails with, in turn from its first call on: the disk's,
// a full disk's, a signal's and a refusal's.
const int fault_errnos[] = {EIO, ENOSPC, EINTR, EPERM};
constexpr int caller_record = 2;
// A visit mostly waits out the casino's pauses, so many run at once.
constexpr std::size_t parallel = 48;

std::string erase(int n) { return std::string(static_cast<std::size_t>(n), '\b'); }

// Every kind of move: a deposit and a withdrawal, a roulette spin, two
// coins and a pull, a hand of blackjack, then out.
std::string every_move_script() {
    std::string s = "6\rD" + erase(1) + "500\rW" + erase(1) + "120\rQ";
    s += "1\r" + erase(6) + "15\rSL";
    s += "3\rI\rI\rP\rL\r";
    s += "4\r10\rS";
    s += "5\r";
    return s;
}

struct Counts {
    std::int64_t n[kind_count] = {};
};

Counts read_counts(const std::string& path) {
    Counts c;
    std::string bytes = test_read_file(path);
    if (bytes.size() >= sizeof c.n) std::memcpy(c.n, bytes.data(), sizeof c.n);
    return c;
}

// One line of DODODE.LOG: its event and key=value fields.
struct LogLine {
    std::string event;
    std::map<std::string, std::string> kv;
    long long n(const std::string& k) const {
        auto it = kv.find(k);
        return it == kv.end() ? 0 : std::stoll(it->second);
    }
};

std::vector<LogLine> read_log(const std::string& path) {
    std::vector<LogLine> lines;
    std::istringstream in(test_read_file(path));
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream words(text);
        std::string time, node, pid;
        LogLine l;
        words >> time >> node >> pid >> l.event;
        std::string rest;
        std::getline(words, rest);
        // Past the quoted name: key=value pairs (values here hold no blanks).
        std::size_t q = rest.find('"');
        std::size_t end = q == std::string::npos ? 0 : rest.find('"', q + 1);
        while (end != std::string::npos && end > 0 && rest[end - 1] == '\\') end = rest.find('"', end + 1);
        std::istringstream pairs(end == std::string::npos ? std::string() : rest.substr(end + 1));
        std::string pair;
        while (pairs >> pair) {
            std::size_t eq = pair.find('=');
            if (eq != std::string::npos) l.kv[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        lines.push_back(l);
    }
    return lines;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct FaultRun {
    std::string kind;  // empty: no fault
    int at = 0;
    int error = EIO;
    mode_t player_mode = 0;  // PLAYER.DAT's mode when given, else as made
    std::string dir, counts, err;
    DoorRun door;
    bool visited = false;
};

void start_run(FaultRun& r) {
    r.dir = e2e_game_dir(3);  // no DODODE.CFG yet: the visit makes it (and the log)
    e2e_write_drop_file(r.dir, "1", caller_record - 1, "Faulty Fred");
    if (r.player_mode != 0) ::chmod((r.dir + "PLAYER.DAT").c_str(), r.player_mode);
    r.counts = r.dir + "counts.bin";
    test_write_file(r.counts, std::string(sizeof(std::int64_t) * kind_count, '\0'));
    r.err = r.dir + "stderr.txt";
    DoorOptions o;
    o.args = {r.dir, "1"};
    o.caller_socket = true;
    o.stderr_path = r.err;
    // The door as the shared C library runs it: the library stands in front
    // of that (DODODE_TEST_DYNAMIC_DOOR: another build's, an older one).
    const char* other = std::getenv("DODODE_TEST_DYNAMIC_DOOR");
    o.program = other ? other : DODODE_DYNAMIC_BINARY;
    o.env = {{"LD_PRELOAD", DODODE_FAULTS_LIBRARY}, {"DODODE_FAULT_COUNTS", r.counts}};
    if (!r.kind.empty()) {
        o.env.push_back({"DODODE_FAULT_KIND", r.kind});
        o.env.push_back({"DODODE_FAULT_AT", std::to_string(r.at)});
        o.env.push_back({"DODODE_FAULT_ERRNO", std::to_string(r.error)});
    }
    r.door = door_start(o);
}

std::string& seen(FaultRun& r) { return r.door.caller_seen; }
void send_keys(FaultRun& r, const std::string& keys) { door_send(r.door, keys); }

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Plays every run with up to parallel doors at once, a new one starting as
// soon as one ends (a visit mostly waits out the casino's pauses, and a
// batch would wait for its slowest). Each door is sent the script once its
// main prompt shows, and read all along (a door whose caller is not read
// would stall); done(run) is called as each ends. A start-up that fails ends
// the door before the prompt; one that is still at it after 15 s is left to
// end by itself, and a door still running a minute after that is killed: a
// failure. After a failure no more runs start.
template <class Run, class Done>
void run_pool(std::vector<Run>& runs, const std::string& script, std::size_t parallel, Done done) {
    struct Live {
        Run* run;
        std::int64_t started_ms;
        std::size_t searched;  // how far the screen has been searched for the prompt
        bool waiting_for_prompt;
    };
    std::vector<Live> live;
    std::size_t next = 0;
    while ((next < runs.size() && !::testing::Test::HasFailure()) || !live.empty()) {
        // After a failure the runs under way end, and no more start.
        while (live.size() < parallel && next < runs.size() && !::testing::Test::HasFailure()) {
            Run& r = runs[next++];
            start_run(r);
            live.push_back({&r, steady_ms(), 0, true});
        }
        std::vector<pollfd> fds;
        for (const Live& l : live) {
            const DoorRun& d = l.run->door;
            if (d.caller_fd >= 0 && !d.caller_ended) fds.push_back({d.caller_fd, POLLIN, 0});
            if (d.pty_fd >= 0 && !d.local_ended) fds.push_back({d.pty_fd, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 10);
        for (std::size_t i = 0; i < live.size();) {
            Live& l = live[i];
            Run& r = *l.run;
            door_read_for(r.door, 0);
            std::int64_t age = steady_ms() - l.started_ms;
            bool ended = door_ended(r.door);
            if (l.waiting_for_prompt && !ended) {
                const std::string& screen = seen(r);
                constexpr std::string_view prompt = "Your Command";
                // Keys sent in the door's first quarter second are dropped:
                // until it is past, the prompt waits (without holding up the others).
                if (door_past_start_quiet(r.door)) {
                    r.visited = screen.find(prompt, l.searched) != std::string::npos;
                    l.searched = screen.size() > prompt.size() ? screen.size() - prompt.size() : 0;
                }
                if (r.visited) send_keys(r, script);
                l.waiting_for_prompt = !r.visited && age < 15000;
            }
            if (!ended && age > 75000) {
                ADD_FAILURE() << "a door did not end";
                door_kill(r.door);
                r.door.exit_code = -1;
                ended = true;
            }
            if (!ended) {
                ++i;
                continue;
            }
            done(r);
            if (r.door.caller_fd >= 0) ::close(r.door.caller_fd);
            r.door.caller_fd = -1;
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

// The checks after one run.
void check_run(FaultRun& r, const std::string& players_start) {
    SCOPED_TRACE("fault: " + (r.kind.empty() ? std::string("none")
                                              : r.kind + " call " + std::to_string(r.at) + " " + std::strerror(r.error)));
    std::string err = test_read_file(r.err);
    EXPECT_TRUE(r.door.exit_code == 0 || (!r.visited && r.door.exit_code == 2))
        << "exit code " << r.door.exit_code << "\n" << err;

    // Every record whole: only the caller's gold may have changed.
    std::string players = test_read_file(r.dir + "PLAYER.DAT");
    ASSERT_EQ(players.size(), players_start.size());
    Purse stored = record_purse(players, caller_record);
    std::string expected = players_start;
    put_record_purse(expected, caller_record, stored);
    EXPECT_EQ(players, expected) << "a record is not whole";
    // A create that failed is the ERROR CREATING halt, with nothing left.
    if (!r.visited && !std::filesystem::exists(r.dir + "DODODE.CFG")) {
        EXPECT_EQ(players, players_start);
        return;
    }
    std::string config = test_read_file(r.dir + "DODODE.CFG");
    ASSERT_EQ(config.size(), static_cast<std::size_t>(casino_config_size)) << "DODODE.CFG is not one whole record";
    std::string config_start = config_with_jackpot(100000);
    EXPECT_EQ(config.substr(0, jackpot_offset), config_start.substr(0, jackpot_offset));
    EXPECT_TRUE(config_rest_as_expected(config, config_start, ledger_read(r.door.caller_seen, record_purse(players_start, caller_record)),
                                        "Player" + std::to_string(caller_record)))
        << "the last winner changed with no jackpot won";

    // A log that gave up (its own write failed) says so and is left alone;
    // otherwise (a failed open or look at it only delays its lines) it is
    // true: the file holds what its last lines say.
    bool log_gave_up = err.find("it is left alone for the rest of this visit") != std::string::npos;
    std::vector<LogLine> log = read_log(r.dir + "DODODE.LOG");
    SCOPED_TRACE("the log:\n" + test_read_file(r.dir + "DODODE.LOG") + "standard error:\n" + err);
    Purse start = record_purse(players_start, caller_record);
    Purse visit_start = start, logged = start;
    bool any_gold = false, short_record = false;
    std::int64_t jackpot = 100000;
    int deposits = 0, withdrawals = 0, inserts = 0, spins = 0, unrecorded = 0, unrecorded_spins = 0, ends = 0;
    int unrecorded_inserts = 0;
    for (const LogLine& l : log) {
        unrecorded_inserts += l.event == "unrecorded" && l.kv.count("outcome") && l.kv.at("outcome") == "insert";
        if (l.event == "start") visit_start = logged = {l.n("purse"), l.n("bank")};
        if (l.event == "gold") {
            any_gold = true;
            logged = {l.n("purse"), l.n("bank")};
            std::string place = l.kv.count("place") ? l.kv.at("place") : "";
            std::string outcome = l.kv.count("outcome") ? l.kv.at("outcome") : "";
            deposits += outcome == "deposit";
            withdrawals += outcome == "withdraw";
            inserts += outcome == "insert";
            spins += place == "roulette";
        }
        if (l.event == "jackpot" || l.event == "jackpot_win") jackpot = l.n("jackpot");
        if (l.event == "fault" && l.kv.count("problem") && l.kv.at("problem") == "short-record") short_record = true;
        unrecorded += l.event == "unrecorded";
        unrecorded_spins += l.event == "unrecorded" && l.kv.count("place") && l.kv.at("place") == "roulette";
        ends += l.event == "end";
    }
    if (!log_gave_up && r.visited) {
        // A record that could not be read is a visit with nothing to play,
        // and the sysop is told.
        if (!(visit_start == start)) {
            EXPECT_TRUE(short_record) << "the visit began with another purse than the file's, and no fault is logged";
            EXPECT_EQ(visit_start, (Purse{0, 0}));
        }
        EXPECT_EQ(stored, any_gold ? logged : start)
            << "PLAYER.DAT holds " << stored.on_hand << "/" << stored.in_bank << " where the log's last state is "
            << logged.on_hand << "/" << logged.in_bank;
        EXPECT_EQ(stored_jackpot(config), jackpot) << "the stored jackpot is not the log's";
        EXPECT_EQ(ends, 1) << "the visit's end is not logged once";
        // What the caller was told is what the log recorded.
        std::string screen = screen_text(r.door.caller_seen);
        EXPECT_EQ(count_of(screen, "Gold Pieces deposited into the bank."), deposits);
        EXPECT_EQ(count_of(screen, "Gold Pieces withdrawn from bank."), withdrawals);
        // A coin is told as it goes in, and then, when it could not be
        // stored, that the move was not recorded.
        EXPECT_EQ(count_of(screen, "slip them into the slot."), inserts + unrecorded_inserts);
        EXPECT_EQ(count_of(screen, "That move could not be recorded"), unrecorded);
        // A spin gives a line for each part it won (parity, number): each
        // spin shown is in the log at least once, or was not recorded.
        EXPECT_LE(count_of(screen, "It lands on "), spins + unrecorded_spins);
        EXPECT_GE(2 * count_of(screen, "It lands on "), spins);
        Ledger book = ledger_read(r.door.caller_seen, visit_start);
        if (unrecorded == 0) {
            for (const std::string& d : book.disagreements) ADD_FAILURE() << d;
            EXPECT_EQ(book.purse, logged) << "the caller was told another purse than the log's";
        }
    }
}

}  // namespace

TEST(FaultSweepE2E, EveryFileOperationFailsOnceAtEveryCall) {
    if (sanitized) GTEST_SKIP() << "the sanitizer runtime must come first: the sweep runs in the plain build";
    const std::string players_start = test_player_file(3);
    const std::string script = every_move_script();

    std::vector<FaultRun> first(1);
    run_pool(first, script, 1, [&](FaultRun& r) { check_run(r, players_start); });
    ASSERT_TRUE(first[0].visited);
    Counts counts = read_counts(first[0].counts);
    Ledger book = ledger_read(first[0].door.caller_seen, record_purse(players_start, caller_record));
    EXPECT_EQ(book.deposits, 1);
    EXPECT_EQ(book.withdrawals, 1);
    EXPECT_EQ(book.spins, 1);
    EXPECT_EQ(book.insertions, 2);
    EXPECT_EQ(book.pulls, 1);
    EXPECT_EQ(book.hands, 1);

    std::vector<FaultRun> all;
    std::string covered;
    for (int k = 0; k < fatal_malloc; ++k) {
        covered += std::string(kinds[k]) + " " + std::to_string(counts.n[k]) + ", ";
        for (int at = 1; at <= counts.n[k]; ++at) {
            FaultRun r;
            r.kind = kinds[k];
            r.at = at;
            r.error = fault_errnos[(at - 1) % std::size(fault_errnos)];
            all.push_back(r);
        }
    }
    EXPECT_GT(counts.n[0], 0);
    EXPECT_GT(counts.n[2], 0);
    EXPECT_GT(counts.n[4], 0);
    EXPECT_GT(counts.n[8], 0);
    EXPECT_GT(counts.n[7], 0) << "DODODE.CFG was not made by link";
    run_pool(all, script, parallel, [&](FaultRun& r) { check_run(r, players_start); });
    RecordProperty("runs", static_cast<int>(all.size()));
    std::printf("fault sweep: %zu runs over the calls %s\n", all.size(), covered.c_str());
}

// The read of the caller's record fails with EIO: the visit is not played
// (no nameless character with no gold), the caller is told, and the book
// calls it an I/O error, not a short record.
TEST(FaultE2E, ARecordReadThatFailsIsNotPlayed) {
    if (sanitized) GTEST_SKIP() << "the sanitizer runtime must come first: this runs in the plain build";
    FaultRun count;
    start_run(count);
    ASSERT_TRUE(door_wait_for(count.door, "Your Command", 10000));
    std::int64_t reads = read_counts(count.counts).n[1];
    door_send(count.door, "5\r");
    ASSERT_EQ(door_wait_exit(count.door), 0);
    ASSERT_GT(reads, 0);
    // The record is the last of the reads before the main area is shown.
    FaultRun r;
    r.kind = "read";
    r.at = static_cast<int>(reads);
    start_run(r);
    EXPECT_EQ(door_wait_exit(r.door), 0);
    std::string book = test_read_file(r.dir + "DODODE.LOG");
    EXPECT_NE(book.find("problem=io-error record=2 bytes=-1"), std::string::npos) << book;
    EXPECT_NE(book.find(" refused \"Faulty Fred\" reason=record-unreadable"), std::string::npos) << book;
    EXPECT_EQ(book.find(" start "), std::string::npos) << book;
    std::string screen = screen_text(r.door.caller_seen);
    EXPECT_NE(screen.find("Your character could not be read from the player file; nothing has been changed."),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("Your Command"), std::string::npos) << screen;
    EXPECT_EQ(test_read_file(r.dir + "PLAYER.DAT"), test_player_file(3));
    EXPECT_NE(test_read_file(r.err).find("record 2 of " + r.dir + "PLAYER.DAT cannot be read (a failed read)"),
              std::string::npos)
        << test_read_file(r.err);
}

// SIGSEGV at a prompt: the exit hooks and clean-ups (the log's end line
// among them) run without one allocation or free, so a fault inside the
// allocator could not deadlock them.
TEST(FatalSignalE2E, ThePathAllocatesNothing) {
    if (sanitized) GTEST_SKIP() << "the sanitizer runtime must come first: this runs in the plain build";
    for (int sig : {SIGSEGV, SIGBUS}) {
        SCOPED_TRACE(sig);
        FaultRun r;
        start_run(r);
        ASSERT_TRUE(door_wait_for(r.door, "Your Command", 10000));
        door_send(r.door, "6\rD" + erase(1) + "100\rQ");
        ASSERT_TRUE(door_wait_for(r.door, "deposited into the bank."));
        door_read_for(r.door, 300);
        ::kill(r.door.pid, sig);
        EXPECT_EQ(door_wait_exit(r.door), 216);
        EXPECT_EQ(read_counts(r.counts).n[fatal_malloc], 0) << "allocations or frees after the fatal signal";
        std::vector<LogLine> log = read_log(r.dir + "DODODE.LOG");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().event, "end");
        EXPECT_EQ(log.back().kv["how"], "fatal");
        EXPECT_EQ(log.back().n("code"), 216);
        Purse stored = record_purse(test_read_file(r.dir + "PLAYER.DAT"), caller_record);
        EXPECT_EQ((Purse{log.back().n("purse"), log.back().n("bank")}), stored);
    }
}

// Where the set-group-ID bit is refused (a service unit that forbids it)
// or the group cannot be given, the door uses the run area it made all the
// same, shut to everyone the model shuts out, and says so once.
TEST(RefusedModesE2E, TheRunAreaIsUsedAndTheSysopIsToldOnce) {
    if (sanitized) GTEST_SKIP() << "the sanitizer runtime must come first: this runs in the plain build";
    struct Row {
        const char* kind;
        const char* told;
        mode_t area_mode;
    };
    // The first fchmod and fchown are the run area's.
    const Row rows[] = {{"fchmod", "could not be given the set-group-ID bit", 0770},
                        {"fchown", "could not be given PLAYER.DAT's group", 0700}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        FaultRun r;
        r.kind = row.kind;
        r.at = 1;
        r.error = EPERM;
        r.player_mode = 0660;  // the group may write: the run area is to be 2770
        start_run(r);
        ASSERT_TRUE(door_wait_for(r.door, "Your Command", 10000));
        door_send(r.door, "6\rD" + erase(1) + "100\rQ");
        EXPECT_TRUE(door_wait_for(r.door, "deposited into the bank."));
        door_send(r.door, "q\r");
        EXPECT_EQ(door_wait_exit(r.door), 0);
        struct stat st {};
        ASSERT_EQ(::stat((r.dir + ".dodode").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.area_mode);
        std::string err = test_read_file(r.err);
        EXPECT_EQ(count_of(err, row.told), 1) << err;
        EXPECT_EQ(count_of(test_read_file(r.dir + "DODODE.LOG"), " fault "), 1) << test_read_file(r.dir + "DODODE.LOG");
    }
}

// ---- the caller's link ----
//
// The same kind of sweep over the calls the door makes on the caller's link
// (tests/faults/link_faults.c): send, recv, poll and ioctl, each failing
// once at every call of one scripted visit, on a socket handed over by
// descriptor and on a pseudo-terminal as standard input/output. An error that
// means the caller is gone ends the visit as a hang-up, at once, with the
// book true to PLAYER.DAT and the character free for its next visit; one
// that only says "not now" leaves the visit as it was.

namespace {

enum class LinkForm { fd, pty };
const char* const link_kinds[] = {"send", "recv", "poll", "ioctl"};
constexpr int link_kind_count = 4;

struct LinkFaultRun {
    LinkForm form = LinkForm::fd;
    std::string kind;  // empty: no fault
    int at = 0;
    int err = 0;
    std::string dir, counts;
    DoorRun door;
    bool visited = false;
};

std::vector<std::int64_t> read_link_counts(const std::string& path) {
    std::vector<std::int64_t> c(link_kind_count + 2, 0);  // the kinds, then when the call failed and when the door ended
    std::string bytes = test_read_file(path);
    if (bytes.size() >= c.size() * sizeof(std::int64_t)) std::memcpy(c.data(), bytes.data(), c.size() * sizeof(std::int64_t));
    return c;
}

DoorRun start_link_door(LinkForm form, const std::string& dir, std::vector<std::pair<std::string, std::string>> env) {
    DoorOptions o;
    o.args = {dir, "1"};
    // DODODE_TEST_DYNAMIC_DOOR: another build's dynamic door (an older one, to show a fault it had).
    const char* other = std::getenv("DODODE_TEST_DYNAMIC_DOOR");
    o.program = other ? other : DODODE_DYNAMIC_BINARY;
    o.env = std::move(env);
    if (form == LinkForm::fd) {
        o.caller_socket = true;
        o.stderr_path = dir + "stderr.txt";
    } else {
        o.local_pty = true;  // standard input/output is the caller's terminal
    }
    return door_start(o);
}

void start_run(LinkFaultRun& r) {
    if (r.dir.empty()) {
        r.dir = e2e_game_dir(3);
        e2e_write_drop_file(r.dir, "1", caller_record - 1, "Linked Lin");
    }
    r.counts = r.dir + "link-counts.bin";
    test_write_file(r.counts, std::string(sizeof(std::int64_t) * (link_kind_count + 2), '\0'));
    std::vector<std::pair<std::string, std::string>> env = {
        {"LD_PRELOAD", DODODE_LINK_FAULTS_LIBRARY},
        {"DODODE_FAULT_COUNTS", r.counts},
        {"DODODE_LINK_FDS", r.form == LinkForm::fd ? "3" : "0,1"}};
    if (!r.kind.empty()) {
        env.push_back({"DODODE_FAULT_KIND", r.kind});
        env.push_back({"DODODE_FAULT_AT", std::to_string(r.at)});
        env.push_back({"DODODE_FAULT_ERRNO", std::to_string(r.err)});
    }
    r.door = start_link_door(r.form, r.dir, env);
}

bool on_pty(const LinkFaultRun& r) { return r.form == LinkForm::pty; }
std::string& seen(LinkFaultRun& r) { return on_pty(r) ? r.door.local_seen : r.door.caller_seen; }

void send_keys(LinkFaultRun& r, const std::string& keys) {
    if (on_pty(r))
        door_send_local(r.door, keys);
    else
        door_send(r.door, keys);
}

// A door that ended on its own a moment before the script was sent must
// not take the test with it.
struct IgnoreSigpipe {
    struct sigaction before {};
    IgnoreSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &before);
    }
    ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &before, nullptr); }
};

bool means_gone(const LinkFaultRun& r) {
    bool gone_error = r.err == EPIPE || r.err == ECONNRESET || r.err == EIO;
    return gone_error && (r.kind == "send" || r.kind == "recv");
}

// The checks after one run; the milliseconds from the failed call to the
// door's end go to ended_ms (-1 when no call failed).
void check_link_run(LinkFaultRun& r, const std::string& players_start, std::int64_t& ended_ms) {
    SCOPED_TRACE(std::string(on_pty(r) ? "pty" : "fd") + " link, " +
                 (r.kind.empty() ? std::string("no fault")
                                 : r.kind + " call " + std::to_string(r.at) + " fails with " + std::strerror(r.err)));
    EXPECT_EQ(r.door.exit_code, 0);
    std::vector<std::int64_t> counts = read_link_counts(r.counts);
    std::int64_t failed_us = counts[link_kind_count], exited_us = counts[link_kind_count + 1];
    ended_ms = failed_us > 0 && exited_us > 0 ? (exited_us - failed_us) / 1000 : -1;

    std::string players = test_read_file(r.dir + "PLAYER.DAT");
    std::vector<LogLine> log = read_log(r.dir + "DODODE.LOG");
    SCOPED_TRACE("the log:\n" + test_read_file(r.dir + "DODODE.LOG"));
    if (!r.visited) {
        // The caller was lost before the main prompt: nothing was played.
        EXPECT_TRUE(means_gone(r)) << seen(r);
        EXPECT_EQ(players, players_start);
        if (!log.empty() && log.back().event == "end") {
            EXPECT_EQ(log.back().kv.at("how"), "hangup");
        }
        return;
    }
    ASSERT_FALSE(log.empty());
    const LogLine& end = log.back();
    ASSERT_EQ(end.event, "end");
    Purse stored = record_purse(players, caller_record);
    EXPECT_EQ((Purse{end.n("purse"), end.n("bank")}), stored) << "the book's last purse is not PLAYER.DAT's";
    std::string expected = players_start;
    put_record_purse(expected, caller_record, stored);
    EXPECT_EQ(players, expected) << "a record is not whole";

    Ledger book = ledger_read(seen(r), record_purse(players_start, caller_record));
    bool whole_visit = book.deposits == 1 && book.withdrawals == 1 && book.spins == 1 && book.insertions == 2 &&
                       book.pulls == 1 && book.hands == 1;
    std::string how = end.kv.count("how") ? end.kv.at("how") : "";
    if (means_gone(r)) {
        // A send after the caller's last key has been played may be the
        // one that fails: the caller had left by then.
        EXPECT_TRUE(how == "hangup" || (how == "left" && whole_visit)) << "how=" << how;
    } else {
        EXPECT_EQ(how, "left");
        EXPECT_TRUE(whole_visit) << "the visit did not go on as before:\n" << screen_text(seen(r));
    }
}

}  // namespace

// A send that fails at a prompt, after the prompt itself has gone out (the
// default amount of a line prompt leaves with the wait's own flush): the
// door ends at once as a hang-up, and the character plays its next visit.
TEST(LinkFaultE2E, ASendThatFindsTheCallerGoneAtAPromptEndsTheVisitAtOnce) {
    if (sanitized) GTEST_SKIP() << "the sanitizer runtime must come first: this runs in the plain build";
    IgnoreSigpipe ignore_sigpipe;  // the keys may reach a door that has ended
    struct Row {
        const char* name;
        const char* keys;
        const char* prompt;
        int err;
    };
    const Row rows[] = {
        {"key prompt, EPIPE", "2\r", "Press Any Key to Continue", EPIPE},
        {"line prompt, EPIPE", "6\rD", "Deposit how much", EPIPE},
        {"line prompt, ECONNRESET", "6\rD", "Deposit how much", ECONNRESET},
        {"line prompt, EIO", "6\rD", "Deposit how much", EIO},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The sends up to and with the prompt, counted on a visit that stops there.
        LinkFaultRun count;
        start_run(count);
        ASSERT_TRUE(door_wait_for(count.door, "Your Command"));
        door_send(count.door, row.keys);
        ASSERT_TRUE(door_wait_for(count.door, row.prompt));
        door_read_for(count.door, 300);
        std::int64_t sends = read_link_counts(count.counts)[0];
        door_hang_up(count.door);
        ASSERT_EQ(door_wait_exit(count.door, 10000), 0);

        LinkFaultRun r;
        r.kind = "send";
        r.at = static_cast<int>(sends);
        r.err = row.err;
        std::string before = test_read_file(count.dir + "PLAYER.DAT");
        start_run(r);
        ASSERT_TRUE(door_wait_for(r.door, "Your Command"));
        door_send(r.door, row.keys);
        EXPECT_EQ(door_wait_exit(r.door, 10000), 0) << "the door slept on after its caller had gone";
        std::vector<LogLine> log = read_log(r.dir + "DODODE.LOG");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().event, "end");
        EXPECT_EQ(log.back().kv["how"], "hangup");
        EXPECT_EQ(test_read_file(r.dir + "PLAYER.DAT"), before);

        // The character is free: its next visit plays.
        LinkFaultRun next;
        next.dir = r.dir;
        start_run(next);
        EXPECT_TRUE(door_wait_for(next.door, "Your Command")) << next.door.caller_seen;
        door_send(next.door, "5\r");
        EXPECT_EQ(door_wait_exit(next.door, 10000), 0);
    }
}

TEST(LoadE2ELinkFaultSweep, EveryLinkCallFailsOnceAtEveryCall) {
    if (sanitized) GTEST_SKIP() << "the sanitizer runtime must come first: the sweep runs in the plain build";
    IgnoreSigpipe ignore_sigpipe;
    const std::string players_start = test_player_file(3);
    const std::string script = every_move_script();
    struct Errno {
        int err;
        const char* name;
    };
    const Errno errnos[] = {{EPIPE, "EPIPE"}, {ECONNRESET, "ECONNRESET"}, {EIO, "EIO"}, {EINTR, "EINTR"}, {EAGAIN, "EAGAIN"}};
    std::string table = "link  kind   calls  runs\n";
    int total_runs = 0;
    std::int64_t slowest_ms = 0;
    std::string slowest;
    for (LinkForm form : {LinkForm::fd, LinkForm::pty}) {
        const char* form_name = form == LinkForm::fd ? "fd" : "pty";
        std::vector<LinkFaultRun> first(1);
        first[0].form = form;
        run_pool(first, script, 1, [&](LinkFaultRun& r) {
            std::int64_t unused = 0;
            check_link_run(r, players_start, unused);
        });
        ASSERT_FALSE(HasFailure());
        std::vector<std::int64_t> counts = read_link_counts(first[0].counts);
        EXPECT_GT(counts[0], 0);
        EXPECT_GT(counts[1], 0);
        EXPECT_GT(counts[2], 0);

        std::vector<LinkFaultRun> all;
        for (int k = 0; k < link_kind_count; ++k) {
            int runs = 0;
            for (int at = 1; at <= counts[static_cast<std::size_t>(k)]; ++at)
                for (const Errno& e : errnos) {
                    // A poll fails only with "not now" errors; the others are no poll's.
                    if (std::string(link_kinds[k]) == "poll" && e.err != EINTR && e.err != EAGAIN) continue;
                    LinkFaultRun r;
                    r.form = form;
                    r.kind = link_kinds[k];
                    r.at = at;
                    r.err = e.err;
                    all.push_back(r);
                    ++runs;
                }
            char line[80];
            std::snprintf(line, sizeof line, "%-5s %-6s %5lld  %4d\n", form_name, link_kinds[k],
                          static_cast<long long>(counts[static_cast<std::size_t>(k)]), runs);
            table += line;
        }
        std::vector<LinkFaultRun> next_visits;
        run_pool(all, script, parallel, [&](LinkFaultRun& r) {
            std::int64_t ended = -1;
            check_link_run(r, players_start, ended);
            if (means_gone(r) && ended > slowest_ms) {
                slowest_ms = ended;
                slowest = std::string(form_name) + " " + r.kind + " call " + std::to_string(r.at) + " " +
                          std::strerror(r.err);
            }
            // The character of each first call that lost its caller plays its next visit.
            if (means_gone(r) && r.at == 1) {
                LinkFaultRun next;
                next.form = form;
                next.dir = r.dir;
                next_visits.push_back(next);
            }
        });
        run_pool(next_visits, "5\r", parallel, [&](LinkFaultRun& r) {
            SCOPED_TRACE("the visit after a lost caller in " + r.dir);
            EXPECT_TRUE(r.visited) << seen(r);
            EXPECT_EQ(r.door.exit_code, 0);
        });
        total_runs += static_cast<int>(all.size());
        if (HasFailure()) break;
    }
    RecordProperty("runs", total_runs);
    std::printf("link fault sweep: %d runs, each call with EPIPE, ECONNRESET, EIO, EINTR, EAGAIN (poll: EINTR, EAGAIN)\n%s"
                "slowest end after a failed call that lost the caller: %lld ms (%s)\n",
                total_runs, table.c_str(), static_cast<long long>(slowest_ms), slowest.c_str());
}
