// Whole visits of the real binary: start-up refusals, a remote caller over
// a socket walking the main area, and a caller already gone at start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "e2e_ledger.h"
#include "e2e_support.h"
#include "test_support.h"

namespace {

// Searched for in the caller's raw bytes, not in stripped text, which is why the first entry
// carries its colour sequence.
constexpr const char* main_area_lines[] = {
    " - \x1b[0;32mMain Area ",
    "  As you enter the bustling casino, your ears are filled with the noise of ",
    "  slot machines making \"Ching Ching!\" noises and money spilling out.   The ",
    "  air is full of smoke and the voices of fellow gamblers.  ",
    "Visit a Roulette wheel  ",
    "Look the sign by the door ",
    "Call for the cashier      ",
};

// Writes the drop file for node 1 anew on each call, naming record 2. Records count from zero, so
// the door should greet Player3. Extra arguments follow the node number.
DoorRun start_remote(const std::string& dir, std::vector<std::string> extra_args = {}) {
    e2e_write_drop_file(dir, "1", 2, "Sysop Sam");
    DoorOptions o;
    o.args = {dir, "1"};
    for (auto& a : extra_args) o.args.push_back(a);
    o.caller_socket = true;
    return door_start(o);
}

}  // namespace

// None, one and four arguments are refused; the other tests here start the door with two or three.
// The refusal is read from the local terminal, since no caller is connected.
TEST(VisitEndToEnd, WrongArgumentCountShowsUsageAndEndsWithZero) {
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"one"}, {"a", "b", "c", "d"}}) {
        DoorOptions o;
        o.args = args;
        o.local_pty = true;
        DoorRun run = door_start(o);
        EXPECT_EQ(door_wait_exit(run), 0);
        EXPECT_NE(run.local_seen.find("USAGE:"), std::string::npos) << run.local_seen;
        EXPECT_NE(run.local_seen.find("NODENUMBER"), std::string::npos);
    }
}

// The directory is newly made and empty, so PLAYER.DAT is missing. This is the one refusal here
// that expects exit code 2 rather than 0.
TEST(VisitEndToEnd, MissingPlayerFileEndsWithTwo) {
    std::string dir = test_temp_dir();
    DoorOptions o;
    o.args = {dir, "LOCAL"};
    o.local_pty = true;
    DoorRun run = door_start(o);
    EXPECT_EQ(door_wait_exit(run), 2);
    EXPECT_NE(run.local_seen.find("FILE NOT FOUND"), std::string::npos) << run.local_seen;
    EXPECT_NE(run.local_seen.find("Debugging Information"), std::string::npos);
}

TEST(VisitEndToEnd, RemoteCallerWalksTheMainArea) {
    std::string dir = e2e_game_dir(4);
    // Kept to show at the end that a visit without bets or deposits leaves every byte of the
    // player file as it was.
    std::string before = test_read_file(dir + "PLAYER.DAT");
    DoorRun run = start_remote(dir);
    ASSERT_TRUE(door_wait_for(run, "Your Command")) << run.caller_seen;
    EXPECT_NE(run.caller_seen.find("reetings, \x1b[1;32mPlayer3"), std::string::npos);
    for (const char* line : main_area_lines) EXPECT_NE(run.caller_seen.find(line), std::string::npos) << line;
    // Nothing meant for the local screen only reaches the caller.
    EXPECT_EQ(run.caller_seen.find("online at"), std::string::npos);
    EXPECT_EQ(run.caller_seen.find("Quillon"), std::string::npos);

    // Earlier output is dropped before each stage because texts such as "Main Area" have been
    // shown already and would satisfy a later search at once.
    run.caller_seen.clear();
    // A digit without Enter only shows the choice it stands for; the Enter sent further down
    // carries it out.
    door_send(run, "3");
    ASSERT_TRUE(door_wait_for(run, "Go to a Slot Machine"));
    door_send(run, "6");
    // "Go to a Slot Machine" is 20 characters long, so the door must back up over exactly that
    // label before writing the new one.
    ASSERT_TRUE(door_wait_for(run, std::string(20, '\b') + "Visit the bank"));
    door_send(run, "\r");
    // The capital B matters: the label "Visit the bank" was just shown and must not count as
    // having arrived there.
    ASSERT_TRUE(door_wait_for(run, "Bank")) << run.caller_seen;
    door_send(run, "Q");
    ASSERT_TRUE(door_wait_for(run, "Main Area"));

    run.caller_seen.clear();
    door_send(run, "2\r");
    ASSERT_TRUE(door_wait_for(run, "Press Any Key to Continue"));
    door_send(run, "x");
    ASSERT_TRUE(door_wait_for(run, "Main Area"));

    run.caller_seen.clear();
    door_send(run, "d");
    door_send(run, "D");
    ASSERT_TRUE(door_wait_for(run, "DODODE 1.6 to 1.7 requires KELM 3.20a"));
    // Equal first and last positions mean the text came at most once, although both d and D were
    // sent.
    EXPECT_EQ(run.caller_seen.find("Debugging Information"), run.caller_seen.rfind("Debugging Information"));
    // The drop file says "Sysop Sam", so the name is expected here in capitals.
    EXPECT_NE(run.caller_seen.find("SYSOP SAM"), std::string::npos);

    door_send(run, "q\r");
    EXPECT_EQ(door_wait_exit(run), 0);
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), before);
}

// Runs two visits in one game directory, the second only after the first has ended, and gives the
// switch once in each letter case.
TEST(VisitEndToEnd, EntryQuestionAndClosingBoxWithSlashX) {
    std::string dir = e2e_game_dir(3);
    DoorRun run = start_remote(dir, {"/x"});
    ASSERT_TRUE(door_wait_for(run, "o you wish to enter the Casino? "));
    ASSERT_TRUE(door_wait_for(run, "Yes"));
    // Enter alone accepts the answer on display, which is Yes; the second visit has to press n
    // first.
    door_send(run, "\r");
    ASSERT_TRUE(door_wait_for(run, "Your Command"));
    door_send(run, "5\r");
    EXPECT_EQ(door_wait_exit(run), 0);
    // In the PC character set this is the box's top left corner with 74 line characters after it;
    // the next check looks for the bottom edge, ending in its right corner.
    EXPECT_NE(run.caller_seen.find("\xDA" + std::string(74, '\xC4')), std::string::npos);
    EXPECT_NE(run.caller_seen.find(std::string(74, '\xC4') + "\xD9"), std::string::npos);

    DoorRun no = start_remote(dir, {"/X"});
    ASSERT_TRUE(door_wait_for(no, "Yes"));
    door_send(no, "n");
    ASSERT_TRUE(door_wait_for(no, "No "));
    door_send(no, "\r");
    EXPECT_EQ(door_wait_exit(no), 0);
    // Answering No must end the visit before the main area is ever drawn.
    EXPECT_EQ(no.caller_seen.find("Your Command"), std::string::npos);
}

TEST(VisitEndToEnd, CallerGoneAtStartGetsNothingAndEndsWithZero) {
    std::string dir = e2e_game_dir(3);
    std::string before = test_read_file(dir + "PLAYER.DAT");
    e2e_write_drop_file(dir, "7", 0, "Gone Gary");
    DoorOptions o;
    o.args = {dir, "7"};
    o.caller_socket = true;
    // The caller has hung up, so the message can only be read on the local terminal.
    o.local_pty = true;
    DoorRun run = door_start(o);
    door_hang_up(run);
    EXPECT_EQ(door_wait_exit(run), 0);
    EXPECT_NE(run.local_seen.find("CARRIER NOT DETECTED"), std::string::npos) << run.local_seen;
    EXPECT_NE(run.local_seen.find("Debugging Information"), std::string::npos);
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), before);
}

TEST(VisitEndToEnd, DododeCfgThatCannotBeCreatedHaltsWithZero) {
    struct Row {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        // Each returns 0 on success, like the system call it wraps.
        int (*make)(const char* path);
    };
    // Each row puts something other than a regular file under the configuration's name. The link's
    // target, gone.cfg, is not made by this test.
    const Row rows[] = {
        {"directory", [](const char* p) { return ::mkdir(p, 0755); }},
        {"FIFO", [](const char* p) { return ::mkfifo(p, 0644); }},
        {"dangling symbolic link", [](const char* p) { return ::symlink("gone.cfg", p); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new game directory per row, so that the name is still free for the next kind of
        // obstacle.
        std::string dir = e2e_game_dir(2);
        ASSERT_EQ(r.make((dir + "DODODE.CFG").c_str()), 0);
        DoorOptions o;
        o.args = {dir, "LOCAL"};
        o.local_pty = true;
        DoorRun run = door_start(o);
        EXPECT_EQ(door_wait_exit(run), 0);
        // The message contains the whole scratch path, which can run past column 80; the unwrapped
        // text keeps it in one piece for the search.
        std::string shown = screen_text_unwrapped(run.local_seen);
        EXPECT_NE(shown.find(" ERROR CREATING " + dir + "DODODE.CFG"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Your Command"), std::string::npos) << "the visit went on";
    }
}

// Run by hand on a terminal with a caller's node, the terminal is the
// caller's link: the refusal still shows on it, as every other refusal does.
TEST(VisitEndToEnd, DododeCfgRefusalShowsOnAStdioTerminal) {
    // Unlike the test above this passes a node number and a drop file. As no caller socket is
    // asked for, the terminal serves as the caller's link.
    std::string dir = e2e_game_dir(2);
    ASSERT_EQ(::mkdir((dir + "DODODE.CFG").c_str(), 0755), 0);
    e2e_write_drop_file(dir, "3", 1, "Hand Run");
    DoorOptions o;
    o.args = {dir, "3"};
    o.local_pty = true;
    DoorRun run = door_start(o);
    EXPECT_EQ(door_wait_exit(run), 0);
    std::string shown = screen_text_unwrapped(run.local_seen);
    EXPECT_NE(shown.find(" ERROR CREATING " + dir + "DODODE.CFG"), std::string::npos) << shown;
}

// A host whose command line has no room for the game directory starts the
// door in it and passes ".": every file of the game directory is found
// there, and the sysop's tool finds the node the same way.
TEST(VisitEndToEnd, DotAsTheGameDirectoryMeansTheWorkingDirectory) {
    std::string dir = e2e_game_dir(4);
    std::string before = test_read_file(dir + "PLAYER.DAT");
    e2e_write_drop_file(dir, "1", 2, "Sysop Sam");
    DoorOptions o;
    o.args = {".", "1"};
    // The working directory is set for the door process, while the checks below use the full path
    // in dir. They pass only if both lead to the same place.
    o.cwd = dir;
    o.caller_socket = true;
    DoorRun run = door_start(o);
    ASSERT_TRUE(door_wait_for(run, "Your Command")) << run.caller_seen;
    EXPECT_NE(run.caller_seen.find("Player3"), std::string::npos) << "the drop file's record was not the caller's";
    // A missing file would read as empty, so the size also proves that the configuration is in the
    // game directory.
    EXPECT_EQ(test_read_file(dir + "DODODE.CFG").size(), 1540u);
    // The node's control socket has to be there before the tool starts, or the tool could look for
    // the node too early.
    ASSERT_TRUE(door_wait_control_socket(run, dir, "1"));

    // The tool runs as a second process beside the door, with the same "." and working directory
    // and a terminal of its own to capture its output.
    DoorOptions nodes;
    nodes.program = e2e_tool_program();
    nodes.args = {"nodes", "."};
    nodes.cwd = dir;
    nodes.local_pty = true;
    DoorRun tool = door_start(nodes);
    EXPECT_EQ(door_wait_exit(tool), 0);
    EXPECT_NE(tool.local_seen.find("Sysop Sam"), std::string::npos) << tool.local_seen;

    // This walk does not clear caller_seen between steps; one position is passed from wait to wait
    // instead.
    std::size_t from = 0;
    door_send(run, "6\r");
    ASSERT_TRUE(door_wait_shown(run, from, "(R)eturn to "));
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    door_send(run, "D\b250\r");
    ASSERT_TRUE(door_wait_shown(run, from, "deposited into the bank."));
    door_send(run, "Q");
    ASSERT_TRUE(door_wait_shown(run, from, "Main Area"));
    door_send(run, "q\r");
    EXPECT_EQ(door_wait_exit(run), 0);
    EXPECT_NE(test_read_file(dir + "PLAYER.DAT"), before) << "the deposit did not reach the game directory's PLAYER.DAT";
    // The content must differ but the length must not: the deposit changes the existing data and
    // appends no record.
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT").size(), before.size());
}
