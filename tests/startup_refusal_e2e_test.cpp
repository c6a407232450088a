// Start-ups of the real binary that must not become a visit: a drop file
// that is missing or cannot be read as a file refuses the caller before
// anything reaches them, and every refusal is told on standard error for
// the BBS's log, unless standard error is the caller's own terminal. A
// local visit with no terminal to type on ends at the idle limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_support.h"

namespace {

// The door's environment with sanitizer settings and any extras.
std::vector<std::pair<std::string, std::string>> env_with(std::vector<std::pair<std::string, std::string>> extra) {
    auto env = e2e_sanitizer_env();
    for (auto& e : extra) env.push_back(e);
    return env;
}

std::string plain_local(const DoorRun& run) { return screen_text(run.local_seen); }

struct DropFileCase {
    const char* name;
    std::function<void(const std::string& path)> make;  // puts the thing in INFO.1's place
    const char* screen_line;                             // on the local screen
    const char* log_line;                                // standard error, before the path
};

const DropFileCase drop_file_cases[] = {
    {"Missing", [](const std::string&) {}, "DROP FILE NOT FOUND : ", "dodode: drop file not found: "},
    {"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "DROP FILE NOT READABLE : ",
     "dodode: drop file is not a regular file that can be read: "},
    {"Directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "DROP FILE NOT READABLE : ",
     "dodode: drop file is not a regular file that can be read: "},
    {"LinkToADevice", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
     "DROP FILE NOT READABLE : ", "dodode: drop file is not a regular file that can be read: "},
    {"DanglingLink", [](const std::string& p) { std::filesystem::create_symlink(p + ".gone", p); },
     "DROP FILE NOT READABLE : ", "dodode: drop file is not a regular file that can be read: "},
};

class UnusableDropFile : public ::testing::TestWithParam<DropFileCase> {};

void PrintTo(const DropFileCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

// A caller on a socket: nothing at all reaches them (before, they got
// nothing either, but the door waited for a local key for ever), the
// sysop's log names the file, and the player file is not touched.
TEST_P(UnusableDropFile, RefusesTheCallerOnASocket) {
    const DropFileCase& c = GetParam();
    std::string dir = e2e_game_dir(3);
    std::string before = test_read_file(dir + "PLAYER.DAT");
    c.make(dir + "INFO.1");
    std::string log = dir + "stderr.txt";
    DoorOptions o;
    o.args = {dir, "1"};
    o.caller_socket = true;
    o.stderr_path = log;
    o.env = e2e_sanitizer_env();
    DoorRun run = door_start(o);
    EXPECT_EQ(door_wait_exit(run, 10000), 0) << "the door did not end by itself";
    EXPECT_EQ(run.caller_seen, "") << "the refused caller was sent something";
    EXPECT_EQ(test_read_file(log), std::string(c.log_line) + dir + "INFO.1\n");
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), before);
}

// The caller on the door's standard input/output (a pseudo-terminal, as
// BBS packages run doors): they see the refusal, never the casino or a
// character's name, and the log line does not land on their screen.
TEST_P(UnusableDropFile, RefusesTheCallerOnAStdioTerminal) {
    const DropFileCase& c = GetParam();
    std::string dir = e2e_game_dir(3);
    std::string before = test_read_file(dir + "PLAYER.DAT");
    c.make(dir + "INFO.1");
    DoorOptions o;
    o.args = {dir, "1"};
    o.local_pty = true;
    o.env = e2e_sanitizer_env();
    DoorRun run = door_start(o);
    EXPECT_EQ(door_wait_exit(run, 10000), 0) << "the door did not end by itself";
    std::string seen = plain_local(run);
    EXPECT_NE(screen_text_unwrapped(run.local_seen).find(std::string(c.screen_line) + dir + "INFO.1"), std::string::npos)
        << seen;
    EXPECT_NE(seen.find("Error Information"), std::string::npos);
    for (const char* never : {"Your Command", "Player1", "Greetings", "online", "dodode:"})
        EXPECT_EQ(seen.find(never), std::string::npos) << never << " reached the caller:\n" << seen;
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnusableDropFile, ::testing::ValuesIn(drop_file_cases),
                         [](const ::testing::TestParamInfo<DropFileCase>& info) { return std::string(info.param.name); });

// A drop file that says COM port 0 was written for a player at the node's
// own keyboard: the visit runs in local mode there.
TEST(DropFile, PortZeroKeepsLocalMode) {
    std::string dir = e2e_game_dir(3);
    e2e_write_drop_file(dir, "1", 1, "Local Lou", 0, 0);
    DoorOptions o;
    o.args = {dir, "1"};
    o.local_pty = true;
    o.env = e2e_sanitizer_env();
    DoorRun run = door_start(o);
    ASSERT_TRUE(door_wait_for(run, "Your Command", 8000, true)) << plain_local(run);
    EXPECT_NE(plain_local(run).find("Player2"), std::string::npos);
    door_send_local(run, "q\r");
    EXPECT_EQ(door_wait_exit(run), 0);
}

// Garbage in a regular file is read as the drop file's lines say (here:
// no line ends, so every number is 0 and the port says local). With no
// terminal to type on, that local visit ends at the idle limit; the caller
// on the socket gets nothing and the record is untouched.
TEST(DropFile, GarbageInARegularFileIsReadAsLinesAndEndsAtTheIdleLimit) {
    std::string dir = e2e_game_dir(3);
    std::string before = test_read_file(dir + "PLAYER.DAT");
    std::string garbage;
    for (int i = 0; i < 600; ++i) garbage.push_back(static_cast<char>(0x80 + i % 0x7F));
    test_write_file(dir + "INFO.1", garbage);
    DoorOptions o;
    o.args = {dir, "1"};
    o.caller_socket = true;
    o.env = env_with({{"DODODE_IDLE", "1"}});
    DoorRun run = door_start(o);
    EXPECT_EQ(door_wait_exit(run, 15000), 0) << "the local visit without a keyboard did not end";
    EXPECT_EQ(run.caller_seen, "");
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), before);
}

// LOCAL with standard input not a terminal: nobody can ever type, so the
// visit ends at the idle limit instead of waiting for ever. With a
// terminal the same limit does not apply: the sysop is there.
TEST(LocalVisit, WithoutATerminalEndsAtTheIdleLimit) {
    std::string dir = e2e_game_dir(3);
    std::string before = test_read_file(dir + "PLAYER.DAT");
    DoorOptions o;
    o.args = {dir, "LOCAL"};
    o.env = env_with({{"DODODE_IDLE", "1"}});
    DoorRun run = door_start(o);
    EXPECT_EQ(door_wait_exit(run, 15000), 0) << "the local visit without a keyboard did not end";
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), before);

    o.local_pty = true;
    DoorRun sysop = door_start(o);
    ASSERT_TRUE(door_wait_for(sysop, "Your Command", 8000, true)) << plain_local(sysop);
    door_read_for(sysop, 2500);
    EXPECT_FALSE(door_ended(sysop)) << "a local visit with its sysop at the terminal idled out";
    door_send_local(sysop, "q\r");
    EXPECT_EQ(door_wait_exit(sysop), 0);
}

namespace {

struct LogCase {
    const char* name;
    std::function<DoorOptions(const std::string& dir)> setup;  // the game directory is made, PLAYER.DAT in it
    std::function<std::string(const std::string& dir)> line;   // what standard error holds
    int exit_code;
};

// The door as the user nobody when the tests run as root, so that a
// directory it may not write to means what it says.
DoorOptions as_unprivileged(DoorOptions o) {
    if (::geteuid() != 0) return o;
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", DODODE_BINARY};
    for (auto& a : o.args) args.push_back(a);
    o.args = args;
    o.program = "/usr/bin/setpriv";
    return o;
}

const LogCase log_cases[] = {
    {"Usage", [](const std::string&) { return DoorOptions{}; },
     [](const std::string&) {
         return std::string("dodode: usage: ") + DODODE_BINARY + " GAME_DIR NODE [/X], or GAME_DIR LOCAL [/X]; NODE is 1 to 32 of A-Z a-z 0-9 _ -; see man dodode\n";
     },
     0},
    {"MissingPlayerFile",
     [](const std::string& dir) {
         std::filesystem::remove(dir + "PLAYER.DAT");
         DoorOptions o;
         o.args = {dir, "LOCAL"};
         return o;
     },
     [](const std::string& dir) { return "dodode: player file not found or not readable: " + dir + "PLAYER.DAT\n"; },
     2},
    {"LinkThatCannotBeOpened",
     [](const std::string& dir) {
         e2e_write_drop_file(dir, "1", 0, "Lost Link");
         DoorOptions o;
         o.args = {dir, "1"};
         o.env = {{"DODODE_LINK", "unix:" + dir + "no-such-socket"}};
         return o;
     },
     [](const std::string& dir) {
         return "dodode: cannot open the caller's link DODODE_LINK=unix:" + dir + "no-such-socket\n";
     },
     0},
    {"RunAreaThatCannotBeMade",
     [](const std::string& dir) {
         ::chmod(dir.c_str(), 0555);
         DoorOptions o;
         o.args = {dir, "LOCAL"};
         return as_unprivileged(o);
     },
     [](const std::string& dir) { return "dodode: no lock for record 1 in " + dir + ".dodode/\n"; }, 0},
    // A directory in its place: the game directory itself stays writable,
    // since a door that cannot make its run area is refused before it
    // creates anything.
    {"ConfigThatCannotBeCreated",
     [](const std::string& dir) {
         ::mkdir((dir + "DODODE.CFG").c_str(), 0755);
         DoorOptions o;
         o.args = {dir, "LOCAL"};
         return o;
     },
     [](const std::string& dir) { return "dodode: cannot create " + dir + "DODODE.CFG\n"; }, 0},
};

class RefusalLog : public ::testing::TestWithParam<LogCase> {};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

TEST_P(RefusalLog, OnePlainLineOnStandardError) {
    const LogCase& c = GetParam();
    // As root a row may run the door as another user (as_unprivileged): the
    // game directory is one that user can reach.
    std::string dir;
    if (::geteuid() == 0) {
        std::string why;
        dir = e2e_shared_game_dir(2, why);
        if (dir.empty()) GTEST_SKIP() << why;
    } else {
        dir = e2e_game_dir(2);
    }
    DoorOptions o = c.setup(dir);
    std::string log = test_temp_dir() + "stderr.txt";
    o.stderr_path = log;
    // The casino's log says on its own line when it cannot be written (as in
    // a game directory that cannot be written); these are the refusals' lines.
    o.env.push_back({"DODODE_LOG", "off"});
    for (auto& e : e2e_sanitizer_env()) o.env.push_back(e);
    DoorRun run = door_start(o);
    EXPECT_EQ(door_wait_exit(run, 10000), c.exit_code);
    EXPECT_EQ(test_read_file(log), c.line(dir));
    ::chmod(dir.c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalLog, ::testing::ValuesIn(log_cases),
                         [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

// On a stdio link the door's standard error is often the caller's terminal
// too: the screen shows the refusal and the log line stays away. When the
// link is elsewhere, the same terminal is the sysop's and gets the line,
// below the door's screen.
TEST(RefusalLogOnATerminal, NotOnTheCallersTerminalButOnTheSysops) {
    std::string dir = e2e_game_dir(2);
    std::filesystem::remove(dir + "PLAYER.DAT");
    DoorOptions o;
    o.args = {dir, "7"};
    o.local_pty = true;
    o.env = e2e_sanitizer_env();
    DoorRun callers = door_start(o);
    EXPECT_EQ(door_wait_exit(callers), 2);
    EXPECT_NE(plain_local(callers).find("FILE NOT FOUND"), std::string::npos) << plain_local(callers);
    EXPECT_EQ(callers.local_seen.find("dodode:"), std::string::npos) << plain_local(callers);

    DoorOptions usage;
    usage.local_pty = true;
    usage.env = e2e_sanitizer_env();
    DoorRun callers_usage = door_start(usage);
    EXPECT_EQ(door_wait_exit(callers_usage), 0);
    EXPECT_NE(plain_local(callers_usage).find("USAGE:"), std::string::npos);
    EXPECT_EQ(callers_usage.local_seen.find("dodode:"), std::string::npos) << plain_local(callers_usage);

    o.caller_socket = true;  // the pty is now the sysop's terminal
    DoorRun sysops = door_start(o);
    EXPECT_EQ(door_wait_exit(sysops), 2);
    std::size_t screen = sysops.local_seen.find("FILE NOT FOUND");
    std::size_t line = sysops.local_seen.find("dodode: player file not found or not readable: " + dir + "PLAYER.DAT");
    ASSERT_NE(line, std::string::npos) << sysops.local_seen;
    EXPECT_LT(screen, line) << "the log line came before the door's screen";
}

namespace {

struct SettingCase {
    const char* name;
    const char* value;
    const char* line;  // what standard error says of it, "" for nothing
};

const SettingCase setting_cases[] = {
    {"DODODE_IDLE", "abc", "dodode: setting not understood: DODODE_IDLE=abc is not a whole number of seconds"},
    {"DODODE_IDLE", "-5", "dodode: setting not understood: DODODE_IDLE=-5 is not a whole number of seconds"},
    {"DODODE_CHARSET", "latin1", "dodode: setting not understood: DODODE_CHARSET=latin1 is not utf8 or cp437"},
    {"DODODE_TELNET", "maybe", "dodode: setting not understood: DODODE_TELNET=maybe is not on or off"},
    {"DODODE_LOG_MAX", "4M", "dodode: setting not understood: DODODE_LOG_MAX=4M is not a whole number of bytes"},
    {"DODODE_LOCAL", "nobody", "dodode: setting not understood: DODODE_LOCAL=nobody is not on or off"},
    {"DODODE_IDLE", "0", ""},
    {"DODODE_CHARSET", "cp437", ""},
    {"DODODE_LOCAL", "off", ""},
};

}  // namespace

// A setting the door cannot read is used as if unset, and named in the
// BBS's log: one line, whatever else ends the run.
// Each refusal waits out its pause: every row's door is started before the
// first is waited for.
TEST(UnreadableSetting, OneLineOnStandardError) {
    std::vector<std::string> dirs;
    std::vector<DoorRun> runs;
    for (const SettingCase& c : setting_cases) {
        std::string dir = e2e_game_dir(2);
        DoorOptions o;
        o.args = {dir, "5"};  // no INFO.5: refused at once
        o.caller_socket = true;
        o.stderr_path = dir + "stderr.txt";
        o.env = env_with({{c.name, c.value}});
        dirs.push_back(dir);
        runs.push_back(door_start(o));
    }
    for (std::size_t i = 0; i < std::size(setting_cases); ++i) {
        const SettingCase& c = setting_cases[i];
        const std::string& dir = dirs[i];
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        EXPECT_EQ(door_wait_exit(runs[i]), 0);
        std::string err = test_read_file(dir + "stderr.txt");
        std::string refusal = "dodode: drop file not found: " + dir + "INFO.5\n";
        if (*c.line == '\0') {
            EXPECT_EQ(err, refusal);
        } else {
            EXPECT_EQ(err.find(c.line), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
            EXPECT_NE(err.find(refusal), std::string::npos) << err;
        }
    }
}
