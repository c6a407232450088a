// The casino's book through the real binary: a visit to every place writes
// each event once and in order with the amounts the caller saw; a log that
// cannot be written changes nothing the caller sees; the roll at the size
// limit keeps every line exactly once; sixteen nodes with hang-ups and kills
// leave whole lines that add up to PLAYER.DAT; and dodode-tool stats adds
// the book up as the test does.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_ledger.h"
#include "e2e_support.h"
#include "os/files.h"
#include "test_support.h"

namespace {

std::string erase(int n) { return std::string(static_cast<std::size_t>(n), '\b'); }

// One line of the book, read with a pattern of its own rather than the
// tool's parser, so the two can check each other.
struct BookLine {
    std::string text, time, node, event, name;
    std::map<std::string, std::string> kv;
    long long n(const std::string& key) const {
        auto it = kv.find(key);
        return it == kv.end() ? 0 : std::stoll(it->second);
    }
    std::string s(const std::string& key) const {
        auto it = kv.find(key);
        return it == kv.end() ? std::string() : it->second;
    }
};

bool parse_book_line(const std::string& text, BookLine& l) {
    static const std::regex line(
        R"re(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\S+) (\d+) ([a-z_]+) "((?:[^"\\]|\\.)*)"((?: [a-z_]+=(?:"(?:[^"\\]|\\.)*"|[^ "]+))*)$)re");
    static const std::regex pair(R"re( ([a-z_]+)=("(?:[^"\\]|\\.)*"|[^ "]+))re");
    std::smatch m;
    if (!std::regex_match(text, m, line)) return false;
    l = BookLine{text, m[1], m[2], m[4], m[5], {}};
    std::string rest = m[6];
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), pair); it != std::sregex_iterator(); ++it)
        l.kv[(*it)[1]] = (*it)[2];
    return true;
}

// Every line of a file; a line that does not parse fails the test.
std::vector<BookLine> read_book(const std::string& path) {
    std::vector<BookLine> lines;
    std::ifstream in(path, std::ios::binary);
    std::string text;
    while (std::getline(in, text)) {
        BookLine l;
        if (parse_book_line(text, l))
            lines.push_back(l);
        else
            ADD_FAILURE() << "a line that is not whole in " << path << ": " << text;
    }
    return lines;
}

// The changes of gold that wrote the record: every gold line but a
// blackjack hand lost after its stake was taken.
bool wrote_record(const BookLine& l) {
    if (l.event != "gold") return false;
    std::string o = l.s("outcome");
    return !(l.s("place") == "blackjack" && (o == "bust" || o == "dealer-wins" || o == "dealer-blackjack"));
}

std::vector<Purse> logged_states(const std::vector<BookLine>& lines) {
    std::vector<Purse> states;
    for (const BookLine& l : lines)
        if (wrote_record(l)) states.push_back({l.n("purse"), l.n("bank")});
    return states;
}

// Each line's purse follows from the one before: what a game paid less the
// stake, or what the bank moved.
void expect_chain_adds_up(const std::vector<BookLine>& lines, Purse start) {
    Purse p = start;
    for (const BookLine& l : lines) {
        if (l.event != "gold") continue;
        if (l.s("place") == "bank") {
            long long a = l.n("amount");
            if (l.s("outcome") == "deposit") p.on_hand -= a, p.in_bank += a;
            else p.on_hand += a, p.in_bank -= a;
        } else {
            p.on_hand += l.n("paid") - l.n("stake");
        }
        EXPECT_EQ(l.n("purse"), p.on_hand) << l.text;
        EXPECT_EQ(l.n("bank"), p.in_bank) << l.text;
    }
}

std::vector<BookLine> of_pid(const std::vector<BookLine>& lines, pid_t pid) {
    std::vector<BookLine> out;
    std::string want = std::to_string(pid);
    for (const BookLine& l : lines)
        if (l.text.find(" " + want + " ") == l.time.size() + l.node.size() + 1) out.push_back(l);
    return out;
}

// Runs dodode-tool and gives what it printed.
std::string run_tool(const std::vector<std::string>& args, int* status = nullptr) {
    std::string command = e2e_tool_program();
    for (const std::string& a : args) command += " '" + a + "'";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    int st = ::pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// A visit that plays every place: two bank moves, five spins, two coins and
// a pull, two hands of blackjack, then out.
std::string every_place_script() {
    std::string s = "6\rD" + erase(1) + "500\rW" + erase(1) + "120\rQ";
    s += "1\r" + erase(6) + "15\rSS2SSS" "L";
    s += "3\rI\rI\rP\rL\r";
    s += "4\r10\rS4\r20\rHS";
    s += "5\r";
    return s;
}

struct Visit {
    DoorRun run;
    std::vector<BookLine> lines;
};

Visit play_visit(const std::string& dir, const std::string& node, int record_index, const std::string& script,
                 std::vector<std::pair<std::string, std::string>> env = {}, const std::string& stderr_path = "") {
    e2e_write_drop_file(dir, node, record_index, "Caller " + node);
    DoorOptions o;
    o.args = {dir, node};
    o.caller_socket = true;
    o.env = env;
    o.stderr_path = stderr_path;
    Visit v;
    v.run = door_start(o);
    EXPECT_TRUE(door_wait_for(v.run, "Your Command")) << v.run.caller_seen;
    door_send(v.run, script);
    EXPECT_EQ(door_wait_exit(v.run, 60000), 0) << v.run.caller_seen;
    return v;
}

}  // namespace

TEST(BookE2E, AVisitToEveryPlaceWritesEachEventOnceInOrderWithWhatTheCallerSaw) {
    std::string dir = e2e_game_dir(4);
    test_write_file(dir + "DODODE.CFG", config_with_jackpot(500000));
    const std::string before = test_read_file(dir + "PLAYER.DAT");
    Visit v = play_visit(dir, "7", 2, every_place_script());
    std::vector<BookLine> lines = read_book(dir + "DODODE.LOG");
    ASSERT_GE(lines.size(), 2u);

    Purse start = record_purse(before, 3), end = record_purse(test_read_file(dir + "PLAYER.DAT"), 3);
    EXPECT_EQ(lines.front().event, "start");
    EXPECT_EQ(lines.front().s("link"), "fd");
    EXPECT_EQ(lines.front().n("record"), 3);
    EXPECT_EQ((Purse{lines.front().n("purse"), lines.front().n("bank")}), start);
    EXPECT_EQ(lines.back().event, "end");
    EXPECT_EQ(lines.back().s("how"), "left");
    EXPECT_EQ((Purse{lines.back().n("purse"), lines.back().n("bank")}), end);
    for (const BookLine& l : lines) {
        EXPECT_EQ(l.node, "7");
        EXPECT_EQ(l.name, "Player3");
        EXPECT_LE(lines.front().time, l.time);
    }
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(), [](const BookLine& a, const BookLine& b) { return a.time < b.time; }));

    // The states the book gives, one per write of the record, are the
    // states the caller's screen showed, in the same order.
    Ledger book = ledger_read(v.run.caller_seen, start);
    for (const std::string& d : book.disagreements) ADD_FAILURE() << d;
    std::vector<Purse> shown(book.states.begin() + 1, book.states.end());
    EXPECT_EQ(logged_states(lines), shown);
    expect_chain_adds_up(lines, start);

    std::map<std::string, int> count;
    for (const BookLine& l : lines) ++count[l.event + " " + l.s("place") + " " + l.s("outcome")];
    EXPECT_EQ(count["start  "], 1);
    EXPECT_EQ(count["end  "], 1);
    EXPECT_EQ(count["gold bank deposit"], 1);
    EXPECT_EQ(count["gold bank withdraw"], 1);
    EXPECT_EQ(count["gold slots insert"], 2);
    EXPECT_EQ(count["jackpot  "] + count["jackpot_win  "], 2 + (book.jackpots.empty() ? 0 : 1));
    EXPECT_EQ(count["gold blackjack bet"], 2);
    int roulette = 0, pulls = 0;
    for (const BookLine& l : lines) {
        if (l.event == "gold" && l.s("place") == "roulette" && l.n("stake") > 0) ++roulette;
        if (l.event == "gold" && l.s("place") == "slots" && l.s("outcome") != "insert") ++pulls;
    }
    EXPECT_EQ(roulette, book.spins);
    EXPECT_EQ(roulette, 5);
    EXPECT_EQ(pulls, 1);
    // The jackpot grew by each coin, as DODODE.CFG holds it.
    long long last_jackpot = 0;
    for (const BookLine& l : lines)
        if (l.event == "jackpot" || l.event == "jackpot_win") last_jackpot = l.n("jackpot");
    EXPECT_EQ(last_jackpot, stored_jackpot(test_read_file(dir + "DODODE.CFG")));

    // dodode-tool stats adds up the same lines as this test does.
    std::map<std::string, std::pair<long long, long long>> sums;
    for (const BookLine& l : lines)
        if (l.event == "gold" && l.s("place") != "bank") {
            sums[l.s("place")].first += l.n("stake");
            sums[l.s("place")].second += l.n("paid");
        }
    int status = -1;
    std::string json = run_tool({"stats", dir, "--json"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(json.find("\"visits\": 1, \"callers\": 1,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"bank\": {\"deposits\": 500, \"withdrawals\": 120}"), std::string::npos) << json;
    for (const char* place : {"roulette", "slots", "blackjack"}) {
        auto [stakes, paid] = sums[place];
        std::string row = std::string("\"") + place + "\": {\"stakes\": " + std::to_string(stakes) +
                          ", \"paid\": " + std::to_string(paid) + ", \"kept\": " + std::to_string(stakes - paid) + ",";
        EXPECT_NE(json.find(row), std::string::npos) << row << "\n" << json;
    }
    EXPECT_EQ(sums["slots"].first, 50);
    // The table shows the same figures, without colour when piped.
    std::string table = run_tool({"stats", dir});
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
    EXPECT_NE(table.find("slots                  50"), std::string::npos) << table;

    // log picks lines by node, character and time.
    std::string all = run_tool({"log", dir});
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<long>(lines.size()));
    EXPECT_EQ(run_tool({"log", dir, "--node", "7"}), all);
    EXPECT_EQ(run_tool({"log", dir, "--character", "player3"}), all);
    EXPECT_EQ(run_tool({"log", dir, "--node", "8"}), "");
    EXPECT_EQ(run_tool({"log", dir, "--since", "2999-01-01"}), "");
    // A visit goes with its start: whole from the start's time on, not at all
    // from a time after it, in log and stats alike.
    EXPECT_EQ(run_tool({"log", dir, "--since", lines.front().time}), all);
    std::string later = lines[lines.size() / 2].time;
    ASSERT_LT(lines.front().time, later);
    EXPECT_EQ(run_tool({"log", dir, "--since", later}), "");
    EXPECT_NE(run_tool({"stats", dir, "--json", "--since", later}).find("\"visits\": 0, \"callers\": 0,"),
              std::string::npos);
}

// The caller's screen, PLAYER.DAT and the rest of the game directory are
// the same whether the book is off, in a directory that is missing, or on
// a file system that is read-only; the sysop gets one line on stderr.
TEST(BookE2E, ALogThatCannotBeWrittenChangesNothingTheCallerSees) {
    // The bank alone: nothing random, so every run shows the same bytes.
    std::string script = "6\rD" + erase(1) + "300\rW" + erase(1) + "50\rD" + erase(1) + "7\rQ5\r";
    struct Row {
        const char* name;
        std::string log;  // DODODE_LOG
        bool read_only_mount;
    };
    std::string scratch = test_temp_dir();
    test_write_file(scratch + "elsewhere", "not the log\n");
    ASSERT_EQ(::symlink((scratch + "elsewhere").c_str(), (scratch + "LINKED.LOG").c_str()), 0);
    std::vector<Row> rows = {{"off", "off", false}, {"missing directory", scratch + "no/such/dir/DODODE.LOG", false},
                             {"read-only file system", scratch + "ro/DODODE.LOG", true},
                             {"a symbolic link at its name", scratch + "LINKED.LOG", false}};
    std::string reference_screen, reference_players;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        bool mounted = false;
        if (r.read_only_mount) {
            ::mkdir((scratch + "ro").c_str(), 0755);
            mounted = ::mount("tmpfs", (scratch + "ro").c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
            if (!mounted) ::chmod((scratch + "ro").c_str(), 0555);  // not root: a directory we may not write
        }
        std::string dir = e2e_game_dir(3);
        test_write_file(dir + "DODODE.CFG", config_with_jackpot(100000));
        std::string err = scratch + "stderr-" + std::to_string(&r - rows.data());
        Visit v = play_visit(dir, "2", 1, script, {{"DODODE_LOG", r.log}}, err);
        if (mounted) ::umount((scratch + "ro").c_str());
        std::string screen = v.run.caller_seen, players = test_read_file(dir + "PLAYER.DAT");
        if (reference_screen.empty()) {
            reference_screen = screen;
            reference_players = players;
        }
        EXPECT_EQ(screen, reference_screen);
        EXPECT_EQ(players, reference_players);
        std::vector<std::string> names = directory_names(dir);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".dodode", "DODODE.CFG", "INFO.2", "PLAYER.DAT"}));
        std::string said = test_read_file(err);
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), r.log == "off" ? 0 : 1) << said;
    }
    EXPECT_EQ(test_read_file(scratch + "elsewhere"), "not the log\n");
}

// Every way start-up refuses once it has found the game directory leaves
// one line saying why, and no visit; before PLAYER.DAT is found there is no
// game directory to keep a log in, and nothing is written.
TEST(BookE2E, EveryRefusalOfStartUpIsLoggedWithItsReason) {
    struct Row {
        const char* reason;
        std::vector<std::string> args;  // after the game directory; empty: no arguments at all
        std::vector<std::pair<std::string, std::string>> env;
        bool player_file = true, writable = true, caller_gone = false;
    };
    const Row rows[] = {
        {"usage", {"1", "2", "3"}, {}},
        {"player-file", {"1"}, {}, false},
        {"drop-file-missing", {"2"}, {}},
        // The node as it was given, as its drop file is named.
        {"drop-file-missing", {"Nine"}, {}},
        {"link", {"1"}, {{"DODODE_LINK", "tcp:127.0.0.1:1"}}},
        {"config", {"1"}, {}, true, false},
        {"carrier", {"1"}, {}, true, true, true},
    };
    std::string scratch = test_temp_dir();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reason);
        std::string dir = e2e_game_dir(2);
        if (!r.player_file) std::remove((dir + "PLAYER.DAT").c_str());
        e2e_write_drop_file(dir, "1", 0, "Caller 1");
        // A directory in DODODE.CFG's place cannot be replaced by the file,
        // by root either; the run area and its lock are made first.
        std::string game = dir;
        if (!r.writable) ::mkdir((dir + "DODODE.CFG").c_str(), 0755);
        std::string log = scratch + "log-" + r.reason + "-" + r.args[0];
        DoorOptions o;
        o.args = {game};
        o.args.insert(o.args.end(), r.args.begin(), r.args.end());
        o.caller_socket = true;
        o.env = r.env;
        o.env.push_back({"DODODE_LOG", log});
        DoorRun run = door_start(o);
        if (r.caller_gone) door_hang_up(run);
        door_wait_exit(run, 20000);
        std::vector<BookLine> lines = read_book(log);
        int refused = 0, starts = 0;
        for (const BookLine& l : lines) {
            if (l.event == "refused") {
                ++refused;
                EXPECT_EQ(l.s("reason"), r.reason) << l.text;
                EXPECT_EQ(l.node, r.args[0]) << l.text;
            }
            starts += l.event == "start";
        }
        bool before_the_game_directory = std::string(r.reason) == "usage" || std::string(r.reason) == "player-file";
        EXPECT_EQ(refused, before_the_game_directory ? 0 : 1) << test_read_file(log);
        EXPECT_EQ(starts, 0);
    }
}

// However a visit ends, its last line says how: the caller leaving, a
// hang-up, the idle limit, a request to terminate (SIGTERM, or SIGINT as
// Ctrl-C sends it), a fatal error with its number, which also leaves its
// one line on standard error for the BBS's log.
TEST(BookE2E, EveryWayAVisitEndsIsTheBooksLastLine) {
    struct Row {
        const char* how;
        int code;  // expected exit code
        int sig = 0;
    };
    const Row rows[] = {{"left", 0},          {"hangup", 0},
                        {"idle", 0},          {"terminated", 0, SIGTERM},
                        {"terminated", 0, SIGINT}, {"fatal", 216, SIGSEGV}};
    std::string err = test_temp_dir() + "stderr";
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.how) + " " + std::to_string(r.sig));
        std::string dir = e2e_game_dir(2);
        e2e_write_drop_file(dir, "1", 0, "Caller 1");
        DoorOptions o;
        o.args = {dir, "1"};
        o.caller_socket = true;
        o.env = {{"DODODE_IDLE", std::string(r.how) == "idle" ? "1" : "0"}};
        o.stderr_path = err;
        std::remove(err.c_str());
        DoorRun run = door_start(o);
        ASSERT_TRUE(door_wait_for(run, "Your Command"));
        std::string how = r.how;
        // The signals come once the door waits at the prompt: right after
        // the first screen it still makes its control socket, and a signal
        // in the middle of an allocation would test the allocator's locks.
        ASSERT_TRUE(door_wait_control_socket(run, dir, "1"));
        if (how == "left") door_send(run, "5\r");
        if (how == "hangup") door_hang_up(run);
        if (r.sig != 0) ::kill(run.pid, r.sig);
        EXPECT_EQ(door_wait_exit(run), r.code);
        std::string said = test_read_file(err);
        if (how == "fatal")
            EXPECT_EQ(said, "dodode: ended by signal SIGSEGV (a memory fault), exit code 216\n");
        else
            EXPECT_EQ(said.find("ended by"), std::string::npos) << said;
        std::vector<BookLine> lines = read_book(dir + "DODODE.LOG");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().event, "start");
        EXPECT_EQ(lines.back().event, "end");
        EXPECT_EQ(lines.back().s("how"), r.how);
        if (how == "fatal") {
            EXPECT_EQ(lines.back().n("code"), 216);
        }
        EXPECT_EQ(lines.size(), 2u);
    }
}

// Four nodes write past a small limit at once: the book rolls once, and
// every line the doors wrote is in DODODE.LOG.1 or DODODE.LOG exactly once.
TEST(BookE2E, TheRollAtTheLimitKeepsEveryLineExactlyOnce) {
    constexpr int nodes = 4, moves = 12;
    std::string dir = e2e_game_dir(nodes + 1);
    test_write_file(dir + "DODODE.CFG", config_with_jackpot(100000));
    std::vector<DoorRun> runs(nodes);
    for (int k = 0; k < nodes; ++k) {
        std::string node = std::to_string(k + 1);
        e2e_write_drop_file(dir, node, k + 1, "Caller " + node);
        DoorOptions o;
        o.args = {dir, node};
        o.caller_socket = true;
        o.env = {{"DODODE_LOG_MAX", "4000"}};
        runs[static_cast<std::size_t>(k)] = door_start(o);
    }
    std::vector<DoorRun*> all;
    for (DoorRun& run : runs) {
        ASSERT_TRUE(door_wait_for(run, "Your Command", 30000));
        all.push_back(&run);
    }
    for (int k = 0; k < nodes; ++k) {
        std::string s = "6\r";
        for (int i = 0; i < moves / 2; ++i) s += "D" + erase(1) + std::to_string(10 + i) + "\rW" + erase(1) + "3\r";
        door_send(runs[static_cast<std::size_t>(k)], s + "Q5\r");
    }
    ASSERT_TRUE(door_wait_exit_all(all, 120000));

    std::vector<BookLine> older = read_book(dir + "DODODE.LOG.1"), newer = read_book(dir + "DODODE.LOG");
    EXPECT_FALSE(older.empty()) << "the book did not roll";
    EXPECT_FALSE(newer.empty());
    struct stat st {};
    ASSERT_EQ(::stat((dir + "DODODE.LOG").c_str(), &st), 0);
    EXPECT_LE(st.st_size, 4000);
    ASSERT_EQ(::stat((dir + "DODODE.LOG.1").c_str(), &st), 0);
    EXPECT_LE(st.st_size, 4000);
    std::vector<BookLine> lines = older;
    lines.insert(lines.end(), newer.begin(), newer.end());
    std::set<std::string> distinct;
    for (const BookLine& l : lines) EXPECT_TRUE(distinct.insert(l.text).second) << "twice: " << l.text;
    for (const DoorRun& run : runs) {
        std::vector<BookLine> mine = of_pid(lines, run.pid);
        EXPECT_EQ(mine.size(), static_cast<std::size_t>(moves + 2)) << "node of pid " << run.pid;
        int starts = 0, ends = 0;
        for (const BookLine& l : mine) starts += l.event == "start", ends += l.event == "end";
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(ends, 1);
    }
}

// A full disk under a sparse PLAYER.DAT: the record whose tail lies in a
// hole cannot be written whole, so the deposit does not happen; the caller
// is told so, and the file and the screen agree.
TEST(BookE2E, ADepositOnAFullDiskLandsWholeOrNotAtAll) {
    std::string mount_point = test_temp_dir() + "disk";
    ::mkdir(mount_point.c_str(), 0755);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here (not root): the full-disk proof needs one";
    std::string dir = mount_point + "/";
    // Record 35 starts at 8024: its gold fields in the page that holds data,
    // its last 68 bytes in a hole past 8192.
    constexpr int record = 35, records = 40;
    std::string players = test_player_file(records);
    std::string head = players.substr(0, 8192);
    test_write_file(dir + "PLAYER.DAT", head);
    ASSERT_EQ(::truncate((dir + "PLAYER.DAT").c_str(), records * 236), 0);
    test_write_file(dir + "DODODE.CFG", config_with_jackpot(100000));
    e2e_write_drop_file(dir, "1", record - 1, "Caller 1");
    // Fill the disk to its last byte.
    {
        std::ofstream fill(dir + "FILLER", std::ios::binary);
        std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) fill.flush();
    }
    {
        std::ofstream fill(dir + "FILLER2", std::ios::binary);
        while (fill.put('x')) fill.flush();
    }
    const std::string before = test_read_file(dir + "PLAYER.DAT");
    Purse start = record_purse(before, record);
    ASSERT_GT(start.on_hand, 100);

    std::string log = test_temp_dir() + "DODODE.LOG";
    DoorOptions o;
    o.args = {dir, "1"};
    o.caller_socket = true;
    o.env = {{"DODODE_LOG", log}};
    DoorRun run = door_start(o);
    ASSERT_TRUE(door_wait_for(run, "Your Command")) << run.caller_seen;
    door_send(run, "6\rD" + erase(1) + "100\rQ5\r");
    EXPECT_EQ(door_wait_exit(run, 30000), 0);
    std::string after = test_read_file(dir + "PLAYER.DAT");
    struct stat st {};
    ::stat((dir + "PLAYER.DAT").c_str(), &st);
    ::umount(mount_point.c_str());

    std::string screen = screen_text(run.caller_seen);
    EXPECT_EQ(screen.find("deposited into the bank"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" That move could not be recorded; nothing has changed. "), std::string::npos) << screen;
    EXPECT_EQ(after, before);
    EXPECT_EQ(st.st_size, records * 236);
    Ledger book = ledger_read(run.caller_seen, start);
    EXPECT_EQ(book.purse, record_purse(after, record));
    std::vector<BookLine> lines = read_book(log);
    int unrecorded = 0;
    for (const BookLine& l : lines) unrecorded += l.event == "unrecorded";
    EXPECT_EQ(unrecorded, 1);
    EXPECT_EQ(logged_states(lines).size(), 0u);
}

// Sixteen nodes play at once; some callers hang up and some doors are
// killed on the way. Every line of the book is whole; the lines of each
// visit add up; the book of a visit that ended is what PLAYER.DAT holds,
// and a killed door's book is a start of what its caller was shown.
TEST(LoadE2E, SixteenNodesLeaveABookThatAddsUpToPlayerDat) {
    constexpr int doors = 16;
    std::string dir = e2e_game_dir(doors + 1);
    test_write_file(dir + "DODODE.CFG", config_with_jackpot(1000000000));
    const std::string before = test_read_file(dir + "PLAYER.DAT");
    std::vector<DoorRun> runs(doors);
    for (int k = 0; k < doors; ++k) {
        std::string node = std::to_string(k + 1);
        e2e_write_drop_file(dir, node, k + 1, "Caller " + node);
        DoorOptions o;
        o.args = {dir, node};
        o.caller_socket = true;
        o.env = e2e_sanitizer_env();
        runs[static_cast<std::size_t>(k)] = door_start(o);
    }
    for (DoorRun& run : runs) ASSERT_TRUE(door_wait_for(run, "Your Command", 30000));
    for (int k = 0; k < doors; ++k) {
        std::string s = "6\r";
        for (int i = 0; i < 8; ++i) s += "D" + erase(1) + std::to_string(3 + k) + "\rW" + erase(1) + std::to_string(2 + i) + "\r";
        s += "Q1\r" + erase(6) + std::to_string(5 + k) + "\rSSSSS2SSSSL3\r";
        for (int i = 0; i < 6; ++i) s += "I\rP\r";
        s += "L\r";
        for (int i = 0; i < 6; ++i) s += "4\r" + std::to_string(4 + i) + "\rHS";
        door_send(runs[static_cast<std::size_t>(k)], s + "5\r");
    }
    // A quarter hang up and a quarter are killed once their visit is under way.
    enum class Fate { plays, hangs_up, killed };
    auto fate = [](int k) { return k % 4 == 1 ? Fate::hangs_up : k % 4 == 3 ? Fate::killed : Fate::plays; };
    for (int k = 0; k < doors; ++k) {
        DoorRun& run = runs[static_cast<std::size_t>(k)];
        if (fate(k) == Fate::plays) continue;
        door_wait_for(run, k % 8 < 4 ? "ROULETTE" : "Slot Machines", 60000);
        if (fate(k) == Fate::hangs_up) door_hang_up(run);
        else door_kill(run);
    }
    std::vector<DoorRun*> all;
    for (DoorRun& run : runs)
        if (run.exit_code == -1) all.push_back(&run);  // the killed ones are reaped already
    ASSERT_TRUE(door_wait_exit_all(all, 600000));

    std::vector<BookLine> lines = read_book(dir + "DODODE.LOG");
    const std::string players_after = test_read_file(dir + "PLAYER.DAT");
    for (int k = 0; k < doors; ++k) {
        const DoorRun& run = runs[static_cast<std::size_t>(k)];
        int record = k + 2;
        SCOPED_TRACE("node " + std::to_string(k + 1));
        std::vector<BookLine> mine = of_pid(lines, run.pid);
        ASSERT_FALSE(mine.empty());
        Purse start = record_purse(before, record), in_file = record_purse(players_after, record);
        EXPECT_EQ(mine.front().event, "start");
        expect_chain_adds_up(mine, start);
        std::vector<Purse> logged = logged_states(mine);
        Ledger book = ledger_read(run.caller_seen, start);
        std::vector<Purse> shown(book.states.begin() + 1, book.states.end());
        Purse last_logged = logged.empty() ? start : logged.back();
        if (fate(k) == Fate::killed) {
            // Cut short anywhere: what the book has, the caller was shown first.
            ASSERT_LE(logged.size(), shown.size());
            EXPECT_TRUE(std::equal(logged.begin(), logged.end(), shown.begin()));
            continue;
        }
        EXPECT_EQ(mine.back().event, "end");
        EXPECT_EQ(mine.back().s("how"), fate(k) == Fate::hangs_up ? "hangup" : "left");
        EXPECT_EQ(last_logged, in_file);
        EXPECT_EQ((Purse{mine.back().n("purse"), mine.back().n("bank")}), in_file);
        // A caller who hung up may not have read the last outcomes.
        ASSERT_LE(shown.size(), logged.size());
        EXPECT_TRUE(std::equal(shown.begin(), shown.end(), logged.begin()));
        if (fate(k) == Fate::plays) {
            EXPECT_EQ(logged, shown);
        }
    }
}

// A log that cannot be opened at first (its directory is not there yet: a
// share not mounted) keeps its lines: once it can be opened, the visit's
// lines are all in it, in order, each once, and the sysop was told once.
TEST(BookE2E, ALogThatCannotBeOpenedForAWhileLosesNoLine) {
    std::string dir = e2e_game_dir(3);
    std::string later = test_temp_dir() + "not-yet/";
    std::string err = test_temp_dir() + "stderr.txt";
    e2e_write_drop_file(dir, "2", 1, "Patient Pat");
    DoorOptions o;
    o.args = {dir, "2"};
    o.caller_socket = true;
    o.stderr_path = err;
    o.env = e2e_sanitizer_env();
    o.env.push_back({"DODODE_LOG", later + "DODODE.LOG"});
    DoorRun run = door_start(o);
    std::size_t from = 0;
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command", 10000));
    // The directory comes once a flush has failed for want of it.
    for (int waited = 0; waited < 5000 && test_read_file(err).empty(); waited += 10) ::poll(nullptr, 0, 10);
    ASSERT_EQ(::mkdir(later.c_str(), 0755), 0);
    door_send(run, "6\rD" + erase(1) + "100\r");
    ASSERT_TRUE(door_wait_shown(run, from, "100 Gold Pieces deposited into the bank."));
    door_send(run, "Q5\r");
    EXPECT_EQ(door_wait_exit(run), 0);
    std::vector<BookLine> lines = read_book(later + "DODODE.LOG");
    std::vector<std::string> events;
    for (const BookLine& l : lines) events.push_back(l.event);
    EXPECT_EQ(events, (std::vector<std::string>{"start", "gold", "end"})) << test_read_file(later + "DODODE.LOG");
    Purse stored = record_purse(test_read_file(dir + "PLAYER.DAT"), 2);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ((Purse{lines[2].n("purse"), lines[2].n("bank")}), stored);
    std::string said = test_read_file(err);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("dodode: the log " + later + "DODODE.LOG cannot be opened"), std::string::npos) << said;
}
