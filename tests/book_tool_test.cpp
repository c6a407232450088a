// dodode-tool log and stats on books made by hand: the damaged, hostile and
// odd files a sysop's game directory can hold, each with the figures it
// must give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gamefiles/casino_config.h"
#include "gamefiles/host_files.h"
#include "test_support.h"

namespace {

struct ToolRun {
    int code;  // exit code, -1 when it did not exit normally (or hung and was stopped)
    std::string out, err;
};

// Runs the tool with stdout to out_path (a file of the test's by default);
// a tool that hangs is stopped by an alarm after 20 s.
ToolRun run_tool(const std::vector<std::string>& args, std::string out_path = "",
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::string dir = test_temp_dir();
    bool own_out = out_path.empty();
    if (own_out) out_path = dir + "out";
    std::string err_path = dir + "err";
    pid_t pid = fork();
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(DODODE_TOOL_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::unsetenv("DODODE_LOG");
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::alarm(20);
        ::execv(DODODE_TOOL_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, own_out ? test_read_file(out_path) : "",
            test_read_file(err_path)};
}

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Lines as the door writes them, with the time given as hours and minutes
// of 2026-12-22.
std::string at(const char* hh_mm) { return std::string("2026-12-22T") + hh_mm + ":00.000Z"; }
std::string start(const char* t, const char* node, const char* pid, const char* name, int purse) {
    return at(t) + " " + node + " " + pid + " start \"" + name + "\" link=fd emulation=ansi record=1 purse=" +
           std::to_string(purse) + " bank=0\n";
}
std::string gold(const char* t, const char* node, const char* pid, const char* name, const std::string& fields) {
    return at(t) + " " + node + " " + pid + " gold \"" + name + "\" " + fields + "\n";
}
std::string spin(const char* outcome, int stake, int paid, int purse) {
    return std::string("place=roulette outcome=") + outcome + " stake=" + std::to_string(stake) +
           " paid=" + std::to_string(paid) + " result=3 number=5 parity=odd purse=" + std::to_string(purse) + " bank=0";
}
std::string end(const char* t, const char* node, const char* pid, const char* name, const char* how, int seconds) {
    return at(t) + " " + node + " " + pid + " end \"" + name + "\" how=" + how + " purse=0 bank=0 seconds=" +
           std::to_string(seconds) + "\n";
}

class BookTool : public ::testing::Test {
protected:
    void SetUp() override { dir = test_temp_dir(); }
    void write_book(const std::string& text) { test_write_file(dir + "DODODE.LOG", text); }
    std::string dir;
};

// Two visits; the second's start is glued to a line the first visit's door
// cut short (paid=2 of paid=200), and the book's last line is cut too.
const std::string glued_book = start("06:00", "3", "100", "Sir Bob", 1000) +
                               gold("06:01", "3", "100", "Sir Bob", spin("parity", 100, 200, 1100)) +
                               gold("06:02", "3", "100", "Sir Bob", "place=roulette outcome=parity stake=100 paid=2") +
                               start("06:03", "4", "200", "Ann", 500) +
                               gold("06:04", "4", "200", "Ann", spin("lose", 50, 0, 450)) +
                               end("06:05", "4", "200", "Ann", "left", 30) + end("06:06", "3", "100", "Sir Bob", "hangup", 60) +
                               at("06:07") + " 5 300 start \"Cy\" link=fd emu";

TEST_F(BookTool, ACutLineGluedToTheNextChangesNoOtherLinesFigure) {
    std::string glued = glued_book;
    glued.erase(glued.find("paid=2\n") + 6, 1);  // the cut line had no newline
    write_book(glued);
    ToolRun r = run_tool({"stats", dir, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Ann's visit is counted from her first whole line; her start went with the cut one.
    EXPECT_TRUE(has(r.out, "\"visits\": 2, \"callers\": 2, \"seconds_played\": 90,")) << r.out;
    EXPECT_TRUE(has(r.out, "\"roulette\": {\"stakes\": 150, \"paid\": 200, \"kept\": -50,")) << r.out;
    EXPECT_TRUE(has(r.out, "\"left\": 1, \"hangup\": 1,")) << r.out;
    EXPECT_TRUE(has(r.out, "\"without_a_line\": 0}")) << r.out;
    EXPECT_TRUE(has(r.err, "2 lines of the book are not whole or not well formed")) << r.err;
    EXPECT_TRUE(has(r.err, "DODODE.LOG line 3)")) << r.err;

    ToolRun log = run_tool({"log", dir});
    EXPECT_EQ(log.code, 0);
    EXPECT_FALSE(has(log.out, "paid=22026")) << log.out;
    EXPECT_FALSE(has(log.out, "\"Cy\"")) << log.out;
    EXPECT_EQ(std::count(log.out.begin(), log.out.end(), '\n'), 5);
}

// Each bad line, put into a good book, is left out and leaves every figure
// as it was. (A well-formed line of a kind the tool does not know is no bad
// line: it is counted as unknown, below.)
TEST_F(BookTool, ALineThatIsNotWellFormedIsLeftOutAndTold) {
    const std::string good = start("06:00", "3", "100", "Sir Bob", 1000) +
                             gold("06:01", "3", "100", "Sir Bob", spin("parity", 100, 200, 1100)) +
                             end("06:06", "3", "100", "Sir Bob", "left", 60);
    write_book(good);
    ToolRun reference = run_tool({"stats", dir, "--json"});
    ASSERT_EQ(reference.code, 0);
    ASSERT_EQ(reference.err, "");
    const std::string bad_lines[] = {
        gold("06:02", "3", "100", "Sir Bob", spin("parity", 100, 200, 1100).substr(0, 60)),  // missing fields
        gold("06:02", "3", "100", "Sir Bob", "place=roulette outcome=lose stake=100x paid=0 result=3 number=5 parity=odd purse=1 bank=0"),
        gold("06:02", "3", "100", "Sir Bob", "place=roulette outcome=lose stake=99999999999 paid=0 result=3 number=5 parity=odd purse=1 bank=0"),
        gold("06:02", "3", "100", "Sir Bob", spin("lose", 100, 0, 900) + " stake=5"),  // a key twice
        gold("06:02", "3", "100", "Sir \x1b[2J", spin("lose", 100, 0, 900)),          // a raw control byte
        gold("06:02", "3", "100", "Sir \\q", spin("lose", 100, 0, 900)),              // an escape the door never writes
        "2026-12-22T06:02:00Z 3 100 gold \"Sir Bob\" " + spin("lose", 100, 0, 900) + "\n",
        "2026-13-45T06:02:00.000Z 3 100 gold \"Sir Bob\" " + spin("lose", 100, 0, 900) + "\n",
        std::string(9000, 'x') + "\n",
        "\n",
    };
    for (const std::string& bad : bad_lines) {
        SCOPED_TRACE(bad.substr(0, 90));
        std::string book = good;
        book.insert(book.find(at("06:06")), bad);
        write_book(book);
        ToolRun r = run_tool({"stats", dir, "--json"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, reference.out);
        EXPECT_TRUE(has(r.err, "1 line of the book is not whole or not well formed")) << r.err;
        EXPECT_TRUE(has(r.err, "DODODE.LOG line 3)")) << r.err;
    }
}

// What a terminal would act on: a C0 control other than the newline, DEL,
// a C1 control written in UTF-8, or a byte that is not UTF-8 (a raw 9Bh).
std::string terminal_unsafe(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if ((b < 0x20 && b != '\n') || b == 0x7F) return "control byte at " + std::to_string(i);
        if (b < 0x80) continue;
        std::size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return "not UTF-8 at " + std::to_string(i);
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return "not UTF-8 at " + std::to_string(i);
        if (b == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return "C1 control at " + std::to_string(i);
        i += n - 1;
    }
    return "";
}

// A character name that retitles the terminal, clears it, forges a line of
// the table and carries a raw CSI byte: every command shows it, made
// visible, and none lets it act on the sysop's terminal.
TEST_F(BookTool, ANameWithControlBytesNeverReachesTheTerminalRaw) {
    const std::string name = "Eve\x1b]0;owned\x07\x1b[2J\r\nroulette 999999 \x9b" "31m";
    std::string players = test_player_file(2);
    PlayerRecord r{};
    std::memcpy(r.bytes, players.data(), player_record_size);
    r.bytes[0] = static_cast<std::uint8_t>(name.size());  // a length byte, then the name
    std::memcpy(r.bytes + 1, name.data(), name.size());
    players.replace(0, player_record_size, reinterpret_cast<const char*>(r.bytes), player_record_size);
    test_write_file(dir + "PLAYER.DAT", players);
    const std::string quoted = "Eve\\x1b]0;owned\\x07\\x1b[2J\\x0d\\x0aroulette 999999 \\x9b31m";
    const char* q = quoted.c_str();
    write_book(start("06:00", "1", "7", q, 100) + gold("06:01", "1", "7", q, spin("parity", 50, 100, 150)) +
               at("06:02") + " 1 7 jackpot_win \"" + quoted + "\" amount=5000 taken=5000 jackpot=0\n" +
               end("06:03", "1", "7", q, "left", 9));
    const std::vector<std::vector<std::string>> commands = {
        {"players", dir}, {"log", dir}, {"stats", dir}, {"stats", dir, "--json"}, {"config", dir, "--winner", name}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + (args.size() > 2 ? " " + args[2] : ""));
        ToolRun run = run_tool(args);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(terminal_unsafe(run.out), "") << run.out;
        EXPECT_EQ(terminal_unsafe(run.err), "") << run.err;
        EXPECT_TRUE(has(run.out, "Eve")) << run.out;
    }
    ToolRun table = run_tool({"stats", dir});
    EXPECT_TRUE(has(table.out, "won 5000  Eve")) << table.out;
}

// Something other than a regular file at either name: refused at once
// with a message, never read as an empty book, never waited on.
TEST_F(BookTool, AFifoOrADirectoryAtTheLogsNameIsRefused) {
    struct Row {
        const char* name;
        bool fifo;
    };
    const Row rows[] = {{"DODODE.LOG", true}, {"DODODE.LOG", false}, {"DODODE.LOG.1", true}, {"DODODE.LOG.1", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.fifo ? " FIFO" : " directory"));
        std::string game = test_temp_dir();
        if (std::string(row.name) == "DODODE.LOG.1") test_write_file(game + "DODODE.LOG", start("06:00", "1", "7", "Al", 5));
        std::string path = game + row.name;
        ASSERT_EQ(row.fifo ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
        for (const char* command : {"log", "stats"}) {
            ToolRun r = run_tool({command, game});
            EXPECT_EQ(r.code, 1) << command;
            EXPECT_TRUE(has(r.err, path + " is not a regular file")) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

// A visit goes with its start everywhere: one that began before --since
// is left out whole, with its later lines; one that began after is in whole.
TEST_F(BookTool, SinceTakesTheFormsTheManualNamesAndCutsVisitsByTheirStart) {
    write_book(start("17:59", "1", "10", "Early", 100) + start("18:10", "2", "20", "Late", 100) +
               gold("18:11", "1", "10", "Early", spin("lose", 30, 0, 70)) +
               gold("18:12", "2", "20", "Late", spin("lose", 20, 0, 80)) + end("18:30", "1", "10", "Early", "left", 1860) +
               end("18:40", "2", "20", "Late", "left", 1800));
    for (const char* since : {"2026-12-22T18:00", "2026-12-22 18:00", "2026-12-22T18:00:00Z", "2026-12-22T18:05:00.000Z",
                              "2026-12-22t18:00"}) {
        SCOPED_TRACE(since);
        ToolRun log = run_tool({"log", dir, "--since", since});
        if (std::string(since) == "2026-12-22t18:00") {
            EXPECT_EQ(log.code, 2);
            continue;
        }
        EXPECT_EQ(log.code, 0) << log.err;
        EXPECT_FALSE(has(log.out, "Early")) << log.out;
        EXPECT_EQ(std::count(log.out.begin(), log.out.end(), '\n'), 3) << log.out;
        ToolRun stats = run_tool({"stats", dir, "--json", "--since", since});
        EXPECT_TRUE(has(stats.out, "\"visits\": 1, \"callers\": 1, \"seconds_played\": 1800,")) << stats.out;
        EXPECT_TRUE(has(stats.out, "\"roulette\": {\"stakes\": 20,")) << stats.out;
        EXPECT_TRUE(has(stats.out, "\"left\": 1,")) << stats.out;
    }
    EXPECT_EQ(run_tool({"log", dir, "--since", "2026-12-22"}).out, test_read_file(dir + "DODODE.LOG"));
    for (const char* wrong : {"yesterday", "2026-13-45", "0", "2026-02-29", "2026-12-22T24:00", "2026-12-22T18",
                              "2026-12-22T18:00:00.5Z", "2026-12-22 18:00Zulu"}) {
        SCOPED_TRACE(wrong);
        for (const char* command : {"log", "stats"}) {
            ToolRun r = run_tool({command, dir, "--since", wrong});
            EXPECT_EQ(r.code, 2);
            EXPECT_TRUE(has(r.err, "--since takes a UTC time")) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

// A door killed at a hang-up writes no end: its visit is still a visit,
// ended without a line, so the ends add up to the visits. Callers are
// counted whatever the case of their name, as --character matches.
TEST_F(BookTool, VisitsWithoutAnEndAreCountedAndCallersAreCaseBlind) {
    write_book(start("06:00", "1", "10", "Sir Bob", 100) + start("06:01", "2", "20", "SIR BOB", 100) +
               end("06:02", "2", "20", "SIR BOB", "hangup", 60) + start("06:03", "3", "30", "Ann", 100) +
               start("06:04", "3", "30", "Ann", 100) + end("06:05", "3", "30", "Ann", "left", 60));
    ToolRun r = run_tool({"stats", dir, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\"visits\": 4, \"callers\": 2,")) << r.out;
    EXPECT_TRUE(has(r.out, "\"left\": 1, \"hangup\": 1, \"idle\": 0, \"terminated\": 0, \"fatal\": 0, \"unknown\": 0, "
                           "\"without_a_line\": 2}"))
        << r.out;
    ToolRun table = run_tool({"stats", dir});
    EXPECT_TRUE(has(table.out, "ends left 1, hangup 1, ended without a line 2")) << table.out;
    EXPECT_EQ(run_tool({"log", dir, "--character", "sir bob"}).out.size(),
              (start("06:00", "1", "10", "Sir Bob", 100) + start("06:01", "2", "20", "SIR BOB", 100) +
               end("06:02", "2", "20", "SIR BOB", "hangup", 60))
                  .size());
}

// "Largest wins" is what the caller's screen said was won, never the stake
// coming back with it.
TEST_F(BookTool, LargestWinsAreWhatTheScreenSaidWasWon) {
    write_book(start("06:00", "1", "10", "Al", 10000) +
               gold("06:01", "1", "10", "Al", spin("parity", 200, 400, 10200)) +  // "You win 200!"
               gold("06:02", "1", "10", "Al",
                    "place=roulette outcome=number stake=10 paid=360 result=5 number=5 parity=even purse=10550 bank=0") +
               gold("06:03", "1", "10", "Al", "place=blackjack outcome=bet stake=300 paid=0 purse=10250 bank=0") +
               gold("06:04", "1", "10", "Al", "place=blackjack outcome=blackjack stake=0 paid=800 purse=11050 bank=0") +
               gold("06:05", "1", "10", "Al", "place=blackjack outcome=bet stake=120 paid=0 purse=10930 bank=0") +
               gold("06:06", "1", "10", "Al", "place=blackjack outcome=win stake=0 paid=240 purse=11170 bank=0") +
               gold("06:07", "1", "10", "Al", "place=blackjack outcome=bet stake=90 paid=0 purse=11080 bank=0") +
               gold("06:08", "1", "10", "Al", "place=blackjack outcome=push stake=0 paid=90 purse=11170 bank=0") +
               gold("06:09", "1", "10", "Al", "place=slots outcome=insert stake=25 paid=0 purse=11145 bank=0") +
               gold("06:10", "1", "10", "Al",
                    "place=slots outcome=two stake=0 paid=100 credit=25 reels=1123 purse=11245 bank=0") +
               end("06:11", "1", "10", "Al", "left", 660));
    ToolRun r = run_tool({"stats", dir, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* win : {"\"place\": \"blackjack\", \"won\": 500}", "\"place\": \"roulette\", \"won\": 350}",
                            "\"place\": \"roulette\", \"won\": 200}", "\"place\": \"blackjack\", \"won\": 120}",
                            "\"place\": \"slots\", \"won\": 100}"})
        EXPECT_TRUE(has(r.out, win)) << win << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "\"won\": 90")) << r.out;
    ToolRun table = run_tool({"stats", dir});
    EXPECT_TRUE(has(table.out, "largest wins (what the caller won, stake not counted)")) << table.out;
    EXPECT_TRUE(has(table.out, "blackjack           500  Al")) << table.out;
}

// The sysop's changes of the jackpot are in the book, so its course there
// ends where DODODE.CFG is.
TEST_F(BookTool, TheSysopsJackpotChangesAreInTheBook) {
    CasinoConfig cfg = casino_config_defaults();
    set_jackpot(cfg, 100025);  // after the coin the book has
    test_write_file(dir + "PLAYER.DAT", test_player_file(1));
    test_write_file(dir + "DODODE.CFG", std::string(reinterpret_cast<const char*>(cfg.bytes), casino_config_size));
    write_book(start("06:00", "1", "10", "Al", 100) + at("06:01") + " 1 10 jackpot \"Al\" change=25 jackpot=100025\n" +
               end("06:02", "1", "10", "Al", "left", 60));
    ASSERT_EQ(run_tool({"config", dir, "--jackpot", "5000"}).code, 0);
    ASSERT_EQ(run_tool({"config", dir, "--winner", "Gorm"}).code, 0);
    ASSERT_EQ(run_tool({"config", dir, "--name", "Royal"}).code, 0);
    std::string book = test_read_file(dir + "DODODE.LOG");
    EXPECT_TRUE(has(book, " jackpot \"\" change=-95025 jackpot=5000 by=sysop\n")) << book;
    EXPECT_TRUE(has(book, " jackpot \"\" change=0 jackpot=5000 by=sysop winner=Gorm\n")) << book;
    EXPECT_EQ(std::count(book.begin(), book.end(), '\n'), 5);
    ToolRun r = run_tool({"stats", dir, "--json"});
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(r.out, "\"jackpot\": {\"first\": 100000, \"last\": 5000, \"highest\": 100025, \"coins\": 1,")) << r.out;
    EXPECT_TRUE(has(r.out, "\"visits\": 1,")) << r.out;
    ToolRun table = run_tool({"stats", dir});
    EXPECT_TRUE(has(table.out, "jackpot from 100000 to 5000 (highest 100025), 1 coin in, won 0 times")) << table.out;

    // A log that cannot take the line: the change stands, and the sysop is
    // told it is not in the book; with the log off there is nothing to tell.
    ToolRun unlogged = run_tool({"config", dir, "--jackpot", "7"}, "", {{"DODODE_LOG", dir + "no/such/DODODE.LOG"}});
    EXPECT_EQ(unlogged.code, 1);
    EXPECT_TRUE(has(unlogged.err, "was changed, but the casino's log did not take the line")) << unlogged.err;
    EXPECT_TRUE(has(run_tool({"config", dir}).out, "Jackpot:      7")) << unlogged.err;
    ToolRun off = run_tool({"config", dir, "--jackpot", "8"}, "", {{"DODODE_LOG", "off"}});
    EXPECT_EQ(off.code, 0);
    EXPECT_EQ(off.err, "");
    EXPECT_EQ(test_read_file(dir + "DODODE.LOG"), book);
}

// One rule for the exit code: 0 done (a listing may be empty), 1 nothing to
// act on or the act failed, 2 a command line the tool cannot take.
TEST_F(BookTool, ExitCodesFollowOneRule) {
    write_book(start("06:00", "1", "10", "Al", 100));
    std::string empty = test_temp_dir();
    struct Row {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    const Row rows[] = {
        {{"log", dir, "--node", "9"}, 0, ""},
        {{"log", empty}, 1, "no log in"},
        {{"stats", empty}, 1, "no log in"},
        {{"log", dir + "nowhere"}, 1, "no such directory"},
        {{"log"}, 2, "no game directory"},
        {{"log", dir, "--json"}, 2, "unknown option"},
        {{"stats", dir, "--node", "1"}, 2, "unknown option"},
        {{"log", dir, "--node"}, 2, "needs a value"},
        {{"log", dir, "--character", ""}, 2, "needs a value"},
        {{"players", ""}, 2, "empty"},
        {{"config", dir, "--jackpot", "lots"}, 2, "whole number"},
        {{"players", empty}, 1, "cannot read"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + (row.args.size() > 2 ? row.args[2] : ""));
        ToolRun r = run_tool(row.args);
        EXPECT_EQ(r.code, row.code) << r.err;
        EXPECT_TRUE(has(r.err, row.message)) << r.err;
    }
    // Output that cannot be written is a failure, not a success.
    ToolRun full = run_tool({"log", dir}, "/dev/full");
    EXPECT_EQ(full.code, 1);
    EXPECT_TRUE(has(full.err, "could not be written")) << full.err;
}

// Refusals and ends are counted by their kind, whatever their detail
// holds; a kind this tool does not know (a newer door's, or a word no door
// writes) counts as unknown, never as another, and a fault is a fault.
TEST_F(BookTool, KindsAreCountedByTheirNamesAndUnknownOnesAsUnknown) {
    write_book(at("06:00") + " 1 10 refused \"\" reason=usage detail=\"4 arguments\"\n" + at("06:01") +
               " 2 11 refused \"Al\" reason=drop-file-missing detail=/bbs/kelm/INFO.2\n" + at("06:02") +
               " 3 12 refused \"\" reason=link detail=DODODE_LINK=tcp:127.0.0.1:1\n" + at("06:03") +
               " 3 13 refused \"\" reason=moon-phase\n" + at("06:04") +
               " 4 14 refused \"Bo\" reason=in-casino detail=\"record 2\"\n" + at("06:05") +
               " 4 15 refused \"Bo\" reason=record-lock detail=\"record 2\"\n" + at("06:06") +
               " 5 16 fault \"Bo\" file=/bbs/kelm/PLAYER.DAT problem=lock-busy\n" + at("06:07") +
               " 5 17 comet \"Bo\" tail=long\n" + start("06:08", "6", "18", "Cy", 10) +
               gold("06:09", "6", "18", "Cy", "place=dice outcome=lose stake=5 paid=0 purse=5 bank=0") +
               end("06:10", "6", "18", "Cy", "eclipse", 120));
    ToolRun r = run_tool({"stats", dir, "--json"});
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(r.out, "\"refusals\": {\"drop-file-missing\": 1, \"drop-file-unreadable\": 0, \"link\": 1, "
                           "\"config\": 0, \"in-casino\": 1, \"record-lock\": 1, \"carrier\": 0, "
                           "\"record-unreadable\": 0, \"unknown\": 2}"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\"ends\": {\"left\": 0, \"hangup\": 0, \"idle\": 0, \"terminated\": 0, \"fatal\": 0, "
                           "\"unknown\": 1, \"without_a_line\": 0}"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\"unrecorded\": 0, \"faults\": 1, \"unknown_lines\": 2}")) << r.out;
    EXPECT_TRUE(has(r.out, "\"visits\": 1,")) << r.out;
    EXPECT_TRUE(has(r.out, "\"roulette\": {\"stakes\": 0,")) << r.out;
    ToolRun table = run_tool({"stats", dir});
    EXPECT_TRUE(has(table.out, "ends unknown 1, ended without a line 0")) << table.out;
    EXPECT_TRUE(has(table.out, "in-casino 1, record-lock 1, unknown 2")) << table.out;
    EXPECT_TRUE(has(table.out, "lines of kinds this tool does not know 2")) << table.out;
    // log prints them all: a line of a kind it does not know is still the book's.
    ToolRun log = run_tool({"log", dir});
    EXPECT_EQ(log.err, "");
    EXPECT_TRUE(has(log.out, " comet ") && has(log.out, "place=dice") && has(log.out, "how=eclipse")) << log.out;
}

// With DODODE_LOG=off the doors keep no book: log, stats and the bulletin
// say so rather than report on a file those doors never wrote.
TEST_F(BookTool, ALogThatIsOffIsNotRead) {
    write_book(start("06:00", "1", "10", "Al", 100));
    test_write_file(dir + "PLAYER.DAT", test_player_file(1));
    for (const char* command : {"log", "stats", "bulletin"}) {
        SCOPED_TRACE(command);
        ToolRun r = run_tool({command, dir}, "", {{"DODODE_LOG", "Off"}});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(has(r.err, "DODODE_LOG=off")) << r.err;
    }
}

TEST_F(BookTool, CountsReadRightInTheSingular) {
    test_write_file(dir + "PLAYER.DAT", test_player_file(1) + "x");
    ToolRun players = run_tool({"players", dir});
    EXPECT_TRUE(has(players.out, "(1 byte after the last whole record is not a record)")) << players.out;
    test_write_file(dir + "DODODE.CFG", "x");
    ToolRun config = run_tool({"config", dir});
    EXPECT_TRUE(has(config.out, "(the file has 1 byte;")) << config.out;
    ToolRun change = run_tool({"config", dir, "--jackpot", "5"});
    EXPECT_TRUE(has(change.err, "has 1 byte, less than")) << change.err;
    write_book(start("06:00", "1", "10", "Al", 100) + at("06:01") + " 1 10 jackpot \"Al\" change=25 jackpot=125\n" +
               at("06:02") + " 1 10 jackpot_win \"Al\" amount=125 taken=125 jackpot=0\n");
    ToolRun stats = run_tool({"stats", dir});
    EXPECT_TRUE(has(stats.out, "1 coin in, won 1 time\n")) << stats.out;
}

}  // namespace
