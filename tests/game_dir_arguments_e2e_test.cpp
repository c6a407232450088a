// The command line's game directory and node with the real binary: only a
// game directory (one holding PLAYER.DAT) gets a log, and a relative
// DODODE_LOG is taken from it; a directory too long for the door's paths is
// refused by name, never cut; a node is a node name, nothing that reaches
// outside the game directory or breaks a line of the BBS's log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/host_files.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> env_with(std::vector<std::pair<std::string, std::string>> extra) {
    auto env = e2e_sanitizer_env();
    for (auto& e : extra) env.push_back(e);
    return env;
}

// Every file below dir, as paths relative to it.
std::vector<std::string> files_below(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (auto& n : names) s += n + " ";
    return s;
}

struct Result {
    int code;
    std::string err;
};

// A run with no caller and no terminal, in the working directory cwd.
// Refusals wait out a pause before they end: a table starts all its rows'
// runs before it waits for the first.
struct Started {
    DoorRun run;
    std::string stderr_path;
};

Started start_door(const std::vector<std::string>& args, const std::string& cwd,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
    DoorOptions o;
    o.args = args;
    o.cwd = cwd;
    o.stderr_path = test_temp_dir() + "stderr.txt";
    o.env = env_with(env);
    return {door_start(o), o.stderr_path};
}

Result finish_door(Started& s) {
    int code = door_wait_exit(s.run, 10000);
    return {code, test_read_file(s.stderr_path)};
}

Result run_door(const std::vector<std::string>& args, const std::string& cwd,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    Started s = start_door(args, cwd, env);
    return finish_door(s);
}

int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// A visit by a caller on record 1 through node, who leaves at once.
bool visit_and_leave(const std::string& dir, const std::string& node,
                     std::vector<std::pair<std::string, std::string>> env = {}, const std::string& cwd = "") {
    e2e_write_drop_file(dir, node, 0, "Arg Tester");
    DoorOptions o;
    o.args = {dir, node};
    o.caller_socket = true;
    o.cwd = cwd;
    o.env = env_with(env);
    DoorRun run = door_start(o);
    bool in = door_wait_for(run, "Your Command", 10000);
    door_send(run, "q\r");
    return in && door_wait_exit(run) == 0;
}

// A directory whose path, without its separator, has exactly length characters.
std::string dir_of_length(std::size_t length) {
    std::string path = test_temp_dir();
    path.pop_back();
    while (length - path.size() > 62) path += "/" + std::string(60, 'd');
    path += "/" + std::string(length - path.size() - 1, 'e');
    fs::create_directories(path);
    return path;
}

}  // namespace

// Refusals that come before PLAYER.DAT is found leave no file anywhere: not
// in the directory named, not in the working directory, not under "--help".
TEST(OnlyAGameDirectoryGetsALog, RefusalsBeforeThePlayerFileWriteNothing) {
    struct Row {
        const char* name;
        std::vector<std::string> args;  // "@" is the directory without PLAYER.DAT
        int code;
        const char* on_stderr;
    };
    const Row rows[] = {
        {"not a game directory", {"@", "3"}, 2, "player file not found"},
        {"not a game directory, local", {"@", "LOCAL"}, 2, "player file not found"},
        {"--help", {"--help"}, 0, "usage: "},
        {"-h", {"-h"}, 0, "usage: "},
        {"--help with a node", {"--help", "3"}, 0, "usage: "},
        {"four arguments", {"@", "1", "2", "3"}, 0, "usage: "},
    };
    struct Run {
        std::string notgame, cwd;
        Started started;
    };
    std::vector<Run> runs;
    for (const Row& r : rows) {
        std::string notgame = test_temp_dir() + "notgame";
        std::string cwd = test_temp_dir();
        fs::create_directories(notgame);
        std::vector<std::string> args;
        for (auto& a : r.args) args.push_back(a == "@" ? notgame : a);
        runs.push_back({notgame, cwd, start_door(args, cwd)});
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        const std::string &notgame = runs[i].notgame, &cwd = runs[i].cwd;
        Result res = finish_door(runs[i].started);
        EXPECT_EQ(res.code, r.code);
        EXPECT_EQ(count_lines(res.err), 1) << res.err;
        EXPECT_NE(res.err.find(r.on_stderr), std::string::npos) << res.err;
        EXPECT_EQ(joined(files_below(notgame)), "");
        EXPECT_EQ(joined(files_below(cwd)), "");
    }
}

// --help and -h: the usage screen, and one short line on standard error
// that names LOCAL, /X and the manual.
TEST(OnlyAGameDirectoryGetsALog, HelpShowsTheUsageAndOneLine) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        Result res = run_door({flag}, test_temp_dir());
        EXPECT_EQ(res.code, 0);
        ASSERT_EQ(count_lines(res.err), 1) << res.err;
        for (const char* word : {"LOCAL", "/X", "man dodode"}) EXPECT_NE(res.err.find(word), std::string::npos) << res.err;
        DoorOptions o;
        o.args = {flag};
        o.local_pty = true;
        o.env = e2e_sanitizer_env();
        DoorRun run = door_start(o);
        EXPECT_EQ(door_wait_exit(run), 0);
        EXPECT_NE(screen_text(run.local_seen).find("USAGE:"), std::string::npos) << screen_text(run.local_seen);
    }
}

// "off" in any case is no log at all, never a file called OFF; a relative
// DODODE_LOG lands in the game directory whatever the working directory is,
// and the tool reads it from there, started anywhere.
TEST(OnlyAGameDirectoryGetsALog, OffInAnyCaseAndRelativePathsFromTheGameDirectory) {
    for (const char* off : {"off", "OFF", "Off"}) {
        SCOPED_TRACE(off);
        std::string dir = e2e_game_dir(2);
        std::string cwd = test_temp_dir();
        ASSERT_TRUE(visit_and_leave(dir, "1", {{"DODODE_LOG", off}}, cwd));
        EXPECT_FALSE(fs::exists(dir + off));
        EXPECT_FALSE(fs::exists(cwd + off));
        EXPECT_FALSE(fs::exists(dir + "DODODE.LOG"));
    }
    std::string dir = e2e_game_dir(2);
    std::string cwd = test_temp_dir();
    fs::create_directories(dir + "book");
    ASSERT_TRUE(visit_and_leave(dir, "1", {{"DODODE_LOG", "book/casino.log"}}, cwd));
    EXPECT_TRUE(fs::exists(dir + "book/casino.log"));
    EXPECT_EQ(joined(files_below(cwd)), "");
    std::string book = test_read_file(dir + "book/casino.log");
    EXPECT_NE(book.find(" start "), std::string::npos) << book;

    std::string elsewhere = test_temp_dir();
    std::string command = "cd '" + elsewhere + "' && DODODE_LOG=book/casino.log '" + DODODE_TOOL_BINARY + "' log '" +
                          dir + "' > '" + elsewhere + "out.txt' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << test_read_file(elsewhere + "out.txt");
    EXPECT_NE(test_read_file(elsewhere + "out.txt").find("start"), std::string::npos)
        << test_read_file(elsewhere + "out.txt");
}

// One limit for the door and the tool: a directory of the limit's length
// works in both, one character more is refused by both, by name; the door
// never makes a cut-off file name in it.
TEST(LongGameDirectory, RefusedByNameNeverCut) {
    ASSERT_EQ(game_dir_max_length, 200u);
    std::string fits = dir_of_length(game_dir_max_length);
    test_write_file(fits + "/PLAYER.DAT", test_player_file(2));
    ASSERT_EQ(fits.size(), game_dir_max_length);
    EXPECT_TRUE(visit_and_leave(fits + "/", "1"));
    EXPECT_TRUE(fs::exists(fits + "/DODODE.CFG"));
    EXPECT_TRUE(fs::exists(fits + "/DODODE.LOG"));

    for (std::size_t length : {game_dir_max_length + 1, std::size_t{245}, std::size_t{300}}) {
        SCOPED_TRACE(length);
        std::string dir = dir_of_length(length);
        ASSERT_EQ(dir.size(), length);
        test_write_file(dir + "/PLAYER.DAT", test_player_file(2));
        e2e_write_drop_file(dir + "/", "1", 0, "Long Path");
        std::vector<std::string> before = files_below(dir);
        Result res = run_door({dir, "1"}, test_temp_dir());
        EXPECT_EQ(res.code, 2);
        EXPECT_EQ(res.err, "dodode: the game directory's path is longer than 200 characters: " +
                               std::to_string(length) + " given\n");
        EXPECT_EQ(joined(files_below(dir)), joined(before)) << "the door made a file in a directory it refused";

        std::string out = test_temp_dir() + "tool.txt";
        std::string command = "'" + std::string(DODODE_TOOL_BINARY) + "' players '" + dir + "' > '" + out + "' 2>&1";
        EXPECT_NE(std::system(command.c_str()), 0);
        EXPECT_NE(test_read_file(out).find("longer than 200 characters"), std::string::npos) << test_read_file(out);
    }
    std::string out = test_temp_dir() + "tool.txt";
    std::string command = "'" + std::string(DODODE_TOOL_BINARY) + "' players '" + fits + "' > '" + out + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << test_read_file(out);
}

// A node is 1 to 32 of A-Z, a-z, 0-9, _ and -, or LOCAL: anything else is
// the usage refusal, which reads no drop file and puts the node in no line.
TEST(NodeArgument, OnlyNodeNamesAreTaken) {
    std::string dir = e2e_game_dir(3);
    fs::create_directories(dir + "sub");
    std::string outside = test_temp_dir();
    e2e_write_drop_file(outside, "x", 2, "Outside Olaf", 0);  // COM 0: a local visit would follow
    fs::create_directories(dir + "INFO.1");
    struct Row {
        const char* name;
        std::string node;
    };
    const Row refused[] = {
        {"path out of the game directory", "1/../../" + fs::path(outside).parent_path().filename().string() + "/x"},
        {"newline", "1\nX"},
        {"blank", "1 2"},
        {"empty", ""},
        {"33 characters", std::string(33, '7')},
        {"dot", "1.2"},
        {"high byte", "\xC3\xA9"},
    };
    std::vector<Started> runs;
    for (const Row& r : refused) runs.push_back(start_door({dir, r.node}, test_temp_dir()));
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        SCOPED_TRACE(refused[i].name);
        Result res = finish_door(runs[i]);
        EXPECT_EQ(res.code, 0);
        EXPECT_EQ(count_lines(res.err), 1) << res.err;
        EXPECT_EQ(res.err.rfind("dodode: usage: ", 0), 0u) << res.err;
    }
    for (const char* node : {"7", "node_7-A", "abcdefghijklmnopqrstuvwxyz012345"}) {
        SCOPED_TRACE(node);
        EXPECT_TRUE(visit_and_leave(dir, node));
    }
}

// A host on Linux may write the game's files in lower case: the door looks
// for each under its own name first and then in any case, and so plays the
// record, the caller and the casino those files give, creating nothing.
TEST(GameDirArguments, FilesNamedInAnotherCaseAreTheOnesUsed) {
    std::string dir = test_temp_dir();
    test_write_file(dir + "player.dat", test_player_file(2));
    CasinoConfig config = casino_config_defaults();
    set_casino_name(config, "Lower Case Casino");
    test_write_file(dir + "dodode.cfg", std::string(reinterpret_cast<const char*>(config.bytes), casino_config_size));
    e2e_write_drop_file(dir, "1", 1, "Case Tester");
    fs::rename(dir + "INFO.1", dir + "info.1");
    DoorOptions o;
    o.args = {dir, "1"};
    o.caller_socket = true;
    o.env = env_with({});
    DoorRun run = door_start(o);
    ASSERT_TRUE(door_wait_for(run, "Your Command", 10000)) << run.caller_seen;
    door_send(run, "q\r");
    EXPECT_EQ(door_wait_exit(run), 0);
    const std::string& seen = run.caller_seen;
    EXPECT_NE(seen.find("Lower Case Casino"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("CONFIG FILE NOT FOUND"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Player2"), std::string::npos) << seen;  // record 2, as info.1 names it
    for (const char* upper : {"PLAYER.DAT", "DODODE.CFG", "INFO.1"}) EXPECT_FALSE(fs::exists(dir + upper)) << upper;
}
