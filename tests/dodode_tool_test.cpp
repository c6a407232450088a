// The sysop tool, run as the sysop runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gamefiles/casino_config.h"
#include "gamefiles/host_files.h"
#include "test_support.h"

namespace {

// Runs the built tool as a child process and judges it by its exit code, its two output streams
// and the bytes it leaves on disk. The fixture gives each test a directory of its own; a test puts
// files there, calls run_tool, which returns after the child has ended, and then reads the files
// back. Expected files are mostly built with the same configuration functions the casino uses, or
// kept as a copy taken before the run. Several tests run the tool more than once on one directory,
// so there the order of the runs matters.
struct ToolRun {
    int code;  // exit code, -1 when it did not exit normally
    // out stays empty when the caller sent the output elsewhere; err is captured in either case.
    std::string out, err;
};

// Runs the tool with its output to a file of the test's, or to out_to.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& out_to = "") {
    // The second path is cut from the first, .../out to .../err, so both files lie in the same
    // directory from a single call of test_temp_dir.
    std::string own = test_temp_dir() + "out", err_path = own.substr(0, own.size() - 3) + "err";
    std::string out_path = out_to.empty() ? own : out_to;
    pid_t pid = fork();
    if (pid == 0) {
        // The same flags serve an ordinary file and a device such as /dev/full.
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(DODODE_TOOL_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(DODODE_TOOL_BINARY, argv.data());
        // Only a failed execv gets here; 127 differs from the codes the tests ask for, so a tool
        // that could not be started does not pass for one that refused.
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out_to.empty() ? test_read_file(out_path) : "",
            test_read_file(err_path)};
}

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Records are numbered from 1: number 3 starts at 2 * player_record_size. Nothing checks the
// length, so the caller must know that the file holds the record.
PlayerRecord record_of(const std::string& file, int number) {
    PlayerRecord r{};
    std::memcpy(r.bytes, file.data() + (number - 1) * player_record_size, player_record_size);
    return r;
}

class DodoTool : public ::testing::Test {
protected:
    // Runs before each test, on a new fixture object. The path ends in a slash, which cfg and the
    // tests rely on.
    void SetUp() override { dir = test_temp_dir(); }
    std::string cfg() const { return dir + "DODODE.CFG"; }
    std::string dir;
};

TEST_F(DodoTool, DemoCreatesSampleCharacters) {
    // Neither of the two directories exists yet, so the tool has to make both; the missing
    // trailing slash is part of the test.
    std::string game = dir + "new/game";
    ToolRun r = run_tool({"demo", game});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string file = test_read_file(game + "/PLAYER.DAT");
    // An ASSERT, because record_of below would otherwise read past the end of a short file.
    ASSERT_EQ(file.size(), 5u * player_record_size);
    PlayerRecord first = record_of(file, 1);
    EXPECT_EQ(player_name(first), "Sir Aldric");
    EXPECT_EQ(gold_on_hand(first), 5000);
    EXPECT_EQ(gold_in_bank(first), 20000);
    // Everything the casino does not own is a non-zero pattern.
    for (int n = 1; n <= 5; ++n) {
        PlayerRecord rec = record_of(file, n);
        // Byte 0 is the length of the name, so the check starts behind the name: for "Sir Aldric",
        // 10 characters, at byte 11.
        for (int i = 1 + rec.bytes[0]; i < player_record_size; ++i) {
            // Leaves out everything from the first gold field to the end of the four-byte second
            // one.
            if (i >= gold_on_hand_offset && i < gold_in_bank_offset + 4) continue;
            // For record 1 and i = 40 the product is 280, the mask leaves 24 and the last bit
            // makes it 25. That bit keeps every value odd, so a byte cleared to zero would show.
            ASSERT_EQ(rec.bytes[i], ((i * 7 + n - 1) & 0xFF) | 1) << "record " << n << " byte " << i;
        }
    }
}

TEST_F(DodoTool, DemoNeverOverwrites) {
    // Both spellings count as an existing player file, also where the file system tells upper from
    // lower case.
    for (const char* existing : {"PLAYER.DAT", "player.dat"}) {
        SCOPED_TRACE(existing);
        // A new directory for each pass, so the file of the first spelling cannot cause the
        // refusal of the second.
        std::string game = test_temp_dir();
        test_write_file(game + existing, "mine");
        ToolRun r = run_tool({"demo", game});
        EXPECT_NE(r.code, 0);
        EXPECT_TRUE(has(r.err, "already exists")) << r.err;
        EXPECT_EQ(test_read_file(game + existing), "mine");
        // Checked only for the lower-case name: a second file in capitals beside it would mean the
        // tool had written after all.
        EXPECT_FALSE(existing == std::string("player.dat") && std::filesystem::exists(game + "PLAYER.DAT"));
    }
}

TEST_F(DodoTool, PlayersListsRecords) {
    // The four characters of "tail" are too few for a record and must be reported, not listed.
    test_write_file(dir + "PLAYER.DAT", test_player_file(3) + "tail");
    ToolRun r = run_tool({"players", dir});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Player1")) << r.out;
    EXPECT_TRUE(has(r.out, "3  Player3")) << r.out;
    // The spaces are part of the match, so a change in the column widths fails here.
    EXPECT_TRUE(has(r.out, " 3000         1500")) << r.out;
    EXPECT_TRUE(has(r.out, "4 bytes after the last whole record")) << r.out;
}

TEST_F(DodoTool, ConfigShowsAndChanges) {
    test_write_file(dir + "PLAYER.DAT", test_player_file(1));
    // Showing does not create the file; the change below is what does.
    ToolRun missing = run_tool({"config", dir});
    EXPECT_NE(missing.code, 0);
    EXPECT_TRUE(has(missing.err, "does not exist yet")) << missing.err;

    ToolRun created = run_tool({"config", dir, "--jackpot", "250"});
    ASSERT_EQ(created.code, 0) << created.err;
    EXPECT_TRUE(has(created.out, "Casino name:  The Zevadi'z Uzedov Erivuvad Ezar")) << created.out;
    EXPECT_TRUE(has(created.out, "Jackpot:      250")) << created.out;
    EXPECT_TRUE(has(created.out, "Last winner:  No one yet!")) << created.out;

    // The jackpot of 250 comes from the run before. The next command does not name it, so it must
    // survive a change of the two texts.
    CasinoConfig expected = casino_config_defaults();
    set_jackpot(expected, 250);
    set_casino_name(expected, "Kelmoor Royal");
    set_last_jackpot_winner(expected, "Gorm");
    ToolRun changed = run_tool({"config", dir, "--name", "Kelmoor Royal", "--winner", "Gorm"});
    ASSERT_EQ(changed.code, 0) << changed.err;
    // Built with an explicit length, because the record can contain zero bytes that would end a C
    // string.
    EXPECT_EQ(test_read_file(cfg()), std::string(reinterpret_cast<char*>(expected.bytes), casino_config_size));
}

TEST_F(DodoTool, ConfigChangesTouchNoOtherByte) {
    test_write_file(dir + "PLAYER.DAT", test_player_file(1));
    // With the whole file at 0x5A, any byte the tool filled in with something else would differ
    // from the expected copy.
    std::string file(casino_config_size, '\x5A');
    test_write_file(cfg(), file);
    ToolRun r = run_tool({"config", dir, "--jackpot", "7"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string expected = file;
    // The jackpot is stored as four bytes, lowest first, so 7 is 7, 0, 0, 0.
    const char seven[] = {7, 0, 0, 0};
    std::memcpy(&expected[jackpot_offset], seven, 4);
    EXPECT_EQ(test_read_file(cfg()), expected);
}

// Bad input: a message, a non-zero code, and the files as they were.
TEST_F(DodoTool, BadInputChangesNothing) {
    CasinoConfig d = casino_config_defaults();
    const std::string stored(reinterpret_cast<char*>(d.bytes), casino_config_size);
    struct Row {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    // One character more than the 255 a text may have.
    const std::string long_text(256, 'x');
    // Code 2 is for a command line that cannot be used, 1 for a directory that is not there.
    // 2147483648 is one above the largest signed 32-bit number, and the row with --jackpot 5
    // before a bare --name shows that a good option is not stored when a later one is bad.
    const Row rows[] = {
        {{}, 2, "usage:"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"players"}, 2, "usage:"},
        {{"players", dir + "nowhere"}, 1, "no such directory"},
        {{"config", dir + "nowhere", "--jackpot", "1"}, 1, "no such directory"},
        {{"config", dir, "--jackpot", "lots"}, 2, "whole number"},
        {{"config", dir, "--jackpot", "-1"}, 2, "whole number"},
        {{"config", dir, "--jackpot", "2147483648"}, 2, "whole number"},
        {{"config", dir, "--jackpot", "12 "}, 2, "whole number"},
        {{"config", dir, "--name", long_text}, 2, "longer than 255"},
        {{"config", dir, "--winner", long_text}, 2, "longer than 255"},
        {{"config", dir, "--jackpot", "5", "--name"}, 2, "needs a value"},
        {{"config", dir, "--colour", "red"}, 2, "unknown option"},
        {{"players", dir + "PLAYER.DAT"}, 1, "no such directory"},
    };
    test_write_file(dir + "PLAYER.DAT", test_player_file(2));
    const std::string players = test_read_file(dir + "PLAYER.DAT");
    for (const Row& r : rows) {
        // Rows have between no and five arguments, so both indexes are guarded before use.
        SCOPED_TRACE(r.args.empty() ? "(none)" : r.args[0] + " " + (r.args.size() > 2 ? r.args[2] : ""));
        // Written anew for each row, so damage done by one row is not blamed on the next.
        test_write_file(cfg(), stored);
        ToolRun run = run_tool(r.args);
        EXPECT_EQ(run.code, r.code);
        EXPECT_TRUE(has(run.err, r.message)) << run.err;
        EXPECT_EQ(test_read_file(cfg()), stored);
        EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), players);
    }
}

TEST_F(DodoTool, ConfigRefusesToGrowAShortFile) {
    test_write_file(dir + "PLAYER.DAT", test_player_file(1));
    const std::string short_file(1024, '\0');
    test_write_file(cfg(), short_file);
    // A short file can still be shown; only changing it is refused, since writing a whole record
    // would lengthen it.
    ToolRun show = run_tool({"config", dir});
    EXPECT_EQ(show.code, 0);
    EXPECT_TRUE(has(show.out, "Jackpot:      0")) << show.out;
    ToolRun change = run_tool({"config", dir, "--jackpot", "5"});
    EXPECT_NE(change.code, 0);
    EXPECT_TRUE(has(change.err, "less than the 1540")) << change.err;
    EXPECT_EQ(test_read_file(cfg()), short_file);
}

// A directory without PLAYER.DAT is no game's: a change makes no DODODE.CFG
// and no log there, and one that is there is left as it is.
TEST_F(DodoTool, ConfigChangesNothingWhereThereIsNoGame) {
    ToolRun r = run_tool({"config", dir, "--jackpot", "5"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "no PLAYER.DAT")) << r.err;
    // Holds only because run_tool keeps its own output files in another temporary directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << r.out;
    CasinoConfig d = casino_config_defaults();
    const std::string stored(reinterpret_cast<char*>(d.bytes), casino_config_size);
    test_write_file(cfg(), stored);
    EXPECT_EQ(run_tool({"config", dir, "--name", "Elsewhere"}).code, 1);
    EXPECT_EQ(test_read_file(cfg()), stored);
    // Showing needs no PLAYER.DAT, only the configuration, and must not start a log either.
    ToolRun shown = run_tool({"config", dir});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "DODODE.LOG"));
}

// A game directory where every command has something to say.
std::string full_game(const std::string& dir) {
    std::string game = dir + "game/";
    // demo comes first: config makes changes only where a PLAYER.DAT exists.
    EXPECT_EQ(run_tool({"demo", game}).code, 0);
    EXPECT_EQ(run_tool({"config", game, "--jackpot", "300"}).code, 0);  // DODODE.CFG, and a line of the log
    return game;
}

// Each command that has written nothing it was to write has failed: exit
// code 1 and a message, never 0.
TEST_F(DodoTool, OutputThatCannotBeWrittenIsAFailure) {
    const std::string game = full_game(dir);
    const std::vector<std::vector<std::string>> commands = {
        {"players", game},         {"config", game},  {"config", game, "--winner", "Gorm"},
        {"demo", dir + "another"}, {"nodes", game},   {"log", game},
        {"stats", game},           {"stats", game, "--json"},
        {"check", game, "1"},      {"bulletin", game}, {"help"},
        {"players", "--help"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 2 ? args[2] : ""));
        // demo refuses a directory that already has a player file, so its directory is removed
        // before each of the two runs.
        if (args[0] == "demo") std::filesystem::remove_all(args[1]);
        // The ordinary run proves that the command succeeds and has output, so the failure below
        // can come only from the output.
        ToolRun ok = run_tool(args);
        ASSERT_EQ(ok.code, 0) << ok.err;
        ASSERT_NE(ok.out, "");
        if (args[0] == "demo") std::filesystem::remove_all(args[1]);
        // /dev/full opens normally, but each write to it fails as on a full disk; the tool must
        // notice that its text was lost.
        ToolRun full = run_tool(args, "/dev/full");
        EXPECT_EQ(full.code, 1);
        EXPECT_TRUE(has(full.err, "could not be written")) << full.err;
    }
}

// --help and -h, after the command or among its arguments, show that
// command's usage, exit 0 and make or change nothing; as the value of an
// option they are that value.
TEST_F(DodoTool, EachCommandsHelpShowsItsUsageAndChangesNothing) {
    const std::string game = full_game(dir);
    // One line for each path with its size, directories counted as 0. A change that keeps the size
    // would not show, which is why the bytes of DODODE.CFG are compared as well.
    auto listing = [&] {
        std::string names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            names += e.path().string() + " " + std::to_string(std::filesystem::is_regular_file(e) ? std::filesystem::file_size(e) : 0) + "\n";
        return names;
    };
    const std::string before = listing(), cfg_before = test_read_file(game + "DODODE.CFG");
    // Nine commands, two flags and three positions make 54 runs. The directory "fresh" does not
    // exist, so a command that acted before seeing the flag could create it.
    for (const char* command : {"players", "config", "demo", "watch", "nodes", "log", "stats", "check", "bulletin"})
        for (const char* flag : {"--help", "-h"})
            for (const std::vector<std::string>& args :
                 {std::vector<std::string>{command, flag}, {command, dir + "fresh", flag}, {command, game, "1", flag}}) {
                SCOPED_TRACE(std::string(command) + " " + flag + " with " + std::to_string(args.size() - 2) +
                             " arguments before it");
                ToolRun r = run_tool(args);
                EXPECT_EQ(r.code, 0) << r.err;
                // The usage must be the very start of the output, and the space after the name
                // keeps a longer command name from matching.
                EXPECT_EQ(r.out.rfind(std::string("usage: dodode-tool ") + command + " ", 0), 0u) << r.out;
                EXPECT_EQ(r.err, "");
            }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(test_read_file(game + "DODODE.CFG"), cfg_before);
    // Relative names would land in the working directory, which the child shares with the test.
    EXPECT_FALSE(std::filesystem::exists("--help"));
    EXPECT_FALSE(std::filesystem::exists("-h"));

    // Comes after the comparisons above, because this run does change the configuration.
    ToolRun named = run_tool({"config", game, "--name", "-h"});
    EXPECT_EQ(named.code, 0) << named.err;
    EXPECT_TRUE(has(named.out, "Casino name:  -h")) << named.out;

    // A directory name that reads as an option is refused, and none is made.
    ToolRun dashed = run_tool({"demo", "-x"});
    EXPECT_EQ(dashed.code, 2);
    // The message must offer ./-x, the spelling that reads as a path and not as an option.
    EXPECT_TRUE(has(dashed.err, "./-x")) << dashed.err;
    EXPECT_FALSE(std::filesystem::exists("-x"));
}

}  // namespace
