// dodode-tool check: each kind of problem it names, in a game directory
// made to show it, and its exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gamefiles/host_files.h"
#include "test_support.h"

namespace {

// Runs the tool's check command as a child process on small game directories and compares its
// report and exit code with what each fault should give. good_game builds a directory without
// faults, the make function of a case may break something in it, run_check forks and executes the
// tool, and line_with picks out the report line to judge. The directory has to be complete before
// the tool starts, because the report is read back only once the child has ended. Separate tests
// cover the path limit, command line mistakes and the file modes seen by another user.
struct CheckRun {
    // -1 when the child was ended by a signal, so it can match none of the expected codes.
    int code;
    // Standard output and standard error together, in the order they were written.
    std::string out;
};

// The tool with a clean environment and the settings given.
CheckRun run_check(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::string out_path = test_temp_dir() + "check.out";
    pid_t pid = fork();
    if (pid == 0) {
        // Both descriptors share this one open file and its offset, so messages on either stream
        // follow each other and do not overwrite.
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::clearenv();
        ::setenv("PATH", "/usr/bin:/bin", 1);
        // Set after the environment has been emptied, so a DODODE_ variable in the shell that runs
        // the tests cannot change a result.
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(DODODE_TOOL_BINARY), const_cast<char*>("check")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(DODODE_TOOL_BINARY, argv.data());
        // Reached only when execv fails. _exit leaves the test program's exit handlers and copied
        // stdio buffers alone, and 127 is a code no case expects.
        _exit(127);
    }
    // The wait comes before the file is read; otherwise the report could still be incomplete.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test_read_file(out_path)};
}

// Three characters, a drop file for node 1 naming the second, caller on COM 1.
std::string good_game(const std::string& scratch = test_temp_dir()) {
    // The path ends in a slash, and so must scratch: callers append bare file names to both.
    std::string dir = scratch + "game/";
    std::filesystem::create_directories(dir);
    test_write_file(dir + "PLAYER.DAT", test_player_file(3));
    // The first line is an index counted from 0, so 1 means record 2; the ninth line is the COM
    // port.
    test_write_file(dir + "INFO.1", "1\r\n3\r\nNO\r\n\r\n\r\nSir Bob\r\n\r\n\r\n1\r\n38400\r\n");
    return dir;
}

// The line of out that starts with tag and holds text; "" when none does.
std::string line_with(const std::string& out, const std::string& tag, const std::string& text) {
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        // A last line without a newline runs to the end of the text; at then becomes size + 1 and
        // the loop stops.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        // rfind with position 0 matches only at the start of the line, and the added space makes
        // the tag a whole word.
        if (line.rfind(tag + " ", 0) == 0 && line.find(text) != std::string::npos) return line;
        at = end + 1;
    }
    return std::string();
}

struct CheckCase {
    const char* name;
    // Gets the directory good_game made, with its trailing slash. Rows that test only a setting
    // leave it as it is.
    std::function<void(const std::string& dir)> make;
    std::vector<std::pair<std::string, std::string>> env;
    // Also decides which closing sentence the report must have when the code is not 0.
    const char* tag;   // "refused", "problem", "ok"
    const char* text;  // in that line
    int code;
    const char* node = "1";  // the node checked
};

// Only the size matters to the cases that use this; the content is no valid record.
void write_bytes(const std::string& path, std::size_t n) { test_write_file(path, std::string(n, 'x')); }

// To add a kind of problem, add a row. Each starts from a fresh good game, so rows cannot affect
// each other and their order is free.
const CheckCase check_cases[] = {
    {"AllWell", [](const std::string&) {}, {}, "ok", "names record 2 (index 1), \"Player2\", whole", 0},
    {"NoPlayerFile", [](const std::string& d) { std::filesystem::remove(d + "PLAYER.DAT"); }, {}, "refused",
     "FILE NOT FOUND (exit code 2)", 1},
    {"PlayerFileLink",
     [](const std::string& d) {
         // The link leads to a complete player file, so the refusal can come only from its being a
         // link.
         std::filesystem::rename(d + "PLAYER.DAT", d + "real.dat");
         std::filesystem::create_symlink(d + "real.dat", d + "PLAYER.DAT");
     },
     {}, "refused", "is a symbolic link", 1},
    {"PlayerFileNotWholeRecords",
     [](const std::string& d) { test_write_file(d + "PLAYER.DAT", test_player_file(3) + "xyz"); }, {}, "problem",
     "3 bytes more, which are no record", 1},
    {"NoDropFile", [](const std::string& d) { std::filesystem::remove(d + "INFO.1"); }, {}, "refused",
     "DROP FILE NOT FOUND", 1},
    {"DropFileIsADirectory",
     [](const std::string& d) {
         // The drop file has to go first, since a directory cannot be created under a name in use.
         std::filesystem::remove(d + "INFO.1");
         std::filesystem::create_directory(d + "INFO.1");
     },
     {}, "refused", "DROP FILE NOT READABLE", 1},
    {"DropFileNamesARecordNotThere",
     [](const std::string& d) { test_write_file(d + "INFO.1", "7\r\n3\r\nNO\r\n\r\n\r\nSir Bob\r\n\r\n\r\n1\r\n2400\r\n"); },
     {}, "problem", "names record 8 (index 7), but PLAYER.DAT has 3 whole records", 1},
    {"DropFileForALocalPlayer",
     [](const std::string& d) { test_write_file(d + "INFO.1", "1\r\n3\r\nNO\r\n\r\n\r\nSir Bob\r\n\r\n\r\n0\r\n0\r\n"); },
     {}, "problem", "COM port 0", 1},
    {"ConfigIsADirectory", [](const std::string& d) { std::filesystem::create_directory(d + "DODODE.CFG"); }, {},
     "refused", "ERROR CREATING", 1},
    {"ConfigCutShort", [](const std::string& d) { write_bytes(d + "DODODE.CFG", 100); }, {}, "problem",
     "has 100 bytes, less than the 1540 of a whole record: the door starts with what it gives", 1},
    {"LogIsALink", [](const std::string& d) { std::filesystem::create_symlink("/dev/null", d + "DODODE.LOG"); }, {},
     "problem", "DODODE.LOG is a symbolic link", 1},
    {"LogDirectoryMissing", [](const std::string&) {}, {{"DODODE_LOG", "/nonexistent/dir/casino.log"}}, "problem",
     "which does not exist", 1},
    {"RunDirIsAFile", [](const std::string& d) { write_bytes(d + ".dodode", 1); }, {}, "refused",
     "is not a directory: the door stops every visit at NO LOCK FOR THE CHARACTER", 1},
    {"RecordLockIsALink",
     [](const std::string& d) {
         // The lock's name carries the record number, not the index: the drop file's index 1 leads
         // to record-2.lock.
         std::filesystem::create_directory(d + ".dodode");
         std::filesystem::create_symlink("/dev/null", d + ".dodode/record-2.lock");
     },
     {}, "refused", "record-2.lock is a symbolic link: the door refuses this character every time", 1},
    {"JackpotLockIsAFifo",
     [](const std::string& d) {
         // The directory must exist before the fifo can be made in it. This lock concerns only the
         // jackpot, so the expected tag is a problem and not a refusal.
         std::filesystem::create_directory(d + ".dodode");
         ::mkfifo((d + ".dodode/config.lock").c_str(), 0600);
     },
     {}, "problem", "config.lock is not a plain file: no coin goes into the slot machine", 1},
    {"IdleNotANumber", [](const std::string&) {}, {{"DODODE_IDLE", "abc"}}, "problem",
     "DODODE_IDLE=abc is not a whole number of seconds", 1},
    {"IdleNegative", [](const std::string&) {}, {{"DODODE_IDLE", "-5"}}, "problem", "DODODE_IDLE=-5 is not", 1},
    {"CharsetUnknown", [](const std::string&) {}, {{"DODODE_CHARSET", "latin1"}}, "problem",
     "DODODE_CHARSET=latin1 is not utf8 or cp437", 1},
    {"LinkUnknown", [](const std::string&) {}, {{"DODODE_LINK", "carrier-pigeon"}}, "refused",
     "DODODE_LINK=carrier-pigeon is not one of", 1},
    {"LinkDeviceMissing", [](const std::string&) {}, {{"DODODE_LINK", "/dev/ttyNOPE"}}, "refused",
     "no terminal device", 1},
    // The door gives its usage for a node it cannot take, a drop file of
    // that name or not.
    {"NodeNotAName",
     [](const std::string& d) { std::filesystem::copy_file(d + "INFO.1", d + "INFO.a.b"); },
     {}, "refused", "\"a.b\" is no node the door takes", 1, "a.b"},
    {"SettingsReadable", [](const std::string&) {}, {{"DODODE_IDLE", "120"}, {"DODODE_LOCAL", "off"}}, "ok",
     "DODODE_LOCAL=off", 0},
};

class CheckFinds : public ::testing::TestWithParam<CheckCase> {};

// googletest finds this by argument lookup and shows the case's name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

TEST_P(CheckFinds, TheProblemAndTheExitCode) {
    const CheckCase& c = GetParam();
    std::string dir = good_game();
    c.make(dir);
    CheckRun r = run_check({dir, c.node}, c.env);
    EXPECT_NE(line_with(r.out, c.tag, c.text), "") << r.out;
    EXPECT_EQ(r.code, c.code) << r.out;
    // The closing sentence depends on the worst finding: nothing wrong, a visit refused, or a door
    // that starts with problems.
    if (c.code == 0) {
        EXPECT_NE(r.out.find("No problems found."), std::string::npos) << r.out;
    } else if (std::string(c.tag) == "refused") {
        EXPECT_NE(r.out.find("The door would refuse this visit"), std::string::npos) << r.out;
    } else {
        EXPECT_NE(r.out.find("The door would start, with"), std::string::npos) << r.out;
    }
    // Every problem comes with what to do about it.
    std::string line = line_with(r.out, c.tag, c.text);
    if (c.code != 0) {
        // Steps over the line and its newline: a line found at 40 with 60 characters puts after at
        // 101, the start of the next line.
        std::size_t after = r.out.find(line) + line.size() + 1;
        // Text that belongs to a finding is indented by nine spaces; compare gives 0 when they are
        // all there.
        EXPECT_EQ(r.out.compare(after, 9, std::string(9, ' ')), 0) << r.out;
        EXPECT_NE(r.out.find("what to do: ", after), std::string::npos) << r.out;
    }
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Kinds, CheckFinds, ::testing::ValuesIn(check_cases),
                         [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

TEST(Check, PathLongerThanTheLimit) {
    std::string dir = test_temp_dir();
    while (dir.size() <= 200) dir += "long-directory-name/";
    // The loop adds 20 characters at a time, so the path ends between 201 and 220 characters while
    // each single name stays short enough for the file system.
    std::filesystem::create_directories(dir);
    test_write_file(dir + "PLAYER.DAT", test_player_file(1));
    CheckRun r = run_check({dir});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(line_with(r.out, "refused", "more than the 200 the casino takes"), "") << r.out;
}

// A command line the tool cannot use gives 2, which keeps it apart from the 1 of a directory with
// problems.
TEST(Check, CommandLineMistakes) {
    EXPECT_EQ(run_check({}).code, 2);
    EXPECT_EQ(run_check({"/tmp", "1", "2"}).code, 2);
    EXPECT_EQ(run_check({"/tmp", "--as"}).code, 2);
    CheckRun r = run_check({"/tmp", "--as", "no-such-user-here"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("no such user: no-such-user-here"), std::string::npos) << r.out;
}

// Two users and the mode bits between them: the host game's user owns the
// files, the BBS's user is in their group or not. Root sets it up.
TEST(Check, TheUserTheDoorRunsAs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const uid_t host_game = 4242;  // the owner, no need for a name
    const gid_t shared = nobody->pw_gid;

    // why is declared first because the call that initializes scratch fills it with the reason for
    // skipping.
    std::string why, scratch = test_shared_temp_dir(why);
    if (scratch.empty()) GTEST_SKIP() << why;
    std::string dir = good_game(scratch);
    // An ASSERT in here leaves only the lambda, not the test, which goes on with the next
    // statement. An empty name means the game directory itself.
    auto own = [&](const std::string& name, gid_t gid, mode_t mode) {
        std::string path = dir + name;
        ASSERT_EQ(::chown(path.c_str(), host_game, gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    own("", shared, 0775);
    own("PLAYER.DAT", shared, 0660);
    own("INFO.1", shared, 0640);
    // A whole record's size, so that the length adds no problem of its own to the report.
    write_bytes(dir + "DODODE.CFG", 1540);

    struct ModeCase {
        const char* name;
        gid_t group;
        mode_t mode;
        const char* tag;
        const char* text;
    };
    // The group's digit decides while the group is shared: 6 reads and writes, 4 only reads, 0
    // neither. In the third row nobody is taken to be outside group 4242, so the last digit of
    // 0664 counts, which only reads.
    const ModeCase cases[] = {
        {"the group may write it", shared, 0660, "ok", "DODODE.CFG: user nobody may read and write it"},
        {"the group may only read it", shared, 0640, "problem", "user nobody may not write"},
        {"another group", host_game, 0664, "problem", "user nobody may not write"},
        {"only its owner", shared, 0600, "problem", "user nobody may not read"},
    };
    for (const ModeCase& m : cases) {
        SCOPED_TRACE(m.name);
        own("DODODE.CFG", m.group, m.mode);
        // The test runs as root, whom mode bits do not stop, so --as names the user whose rights
        // are to be judged.
        CheckRun as_bbs = run_check({dir, "1", "--as", "nobody"});
        std::string line = line_with(as_bbs.out, m.tag, m.text);
        EXPECT_NE(line, "") << as_bbs.out;
        EXPECT_EQ(as_bbs.code, std::string(m.tag) == "ok" ? 0 : 1) << as_bbs.out;
        if (std::string(m.tag) != "ok") {
            // The way out: PLAYER.DAT's group and mode, which nobody may write.
            EXPECT_NE(as_bbs.out.find("what to do: give it PLAYER.DAT's group and mode: chgrp"), std::string::npos)
                << as_bbs.out;
            // The mode advised is the 0660 that PLAYER.DAT was given above.
            EXPECT_NE(as_bbs.out.find("&& chmod 0660 " + dir + "DODODE.CFG"), std::string::npos) << as_bbs.out;
        }
    }

    // A directory on the way the user may not enter stops everything.
    own("", host_game, 0700);
    // With 0700 and owner 4242 the directory is closed to nobody, whatever the modes of the files
    // inside.
    CheckRun locked = run_check({dir, "1", "--as", "nobody"});
    EXPECT_EQ(locked.code, 1);
    EXPECT_NE(line_with(locked.out, "refused", "user nobody may not enter"), "") << locked.out;
    // Opened again, or the next check would stop at the directory and never get to PLAYER.DAT.
    own("", shared, 0775);

    // PLAYER.DAT the user may read but not write: every move is lost.
    own("PLAYER.DAT", shared, 0640);
    // DODODE.CFG still has mode 0600 from the last row and is a problem too, so the text has to
    // single out the line about gold.
    CheckRun read_only = run_check({dir, "1", "--as", "nobody"});
    EXPECT_NE(line_with(read_only.out, "problem", "no change of gold can be recorded"), "") << read_only.out;
}
