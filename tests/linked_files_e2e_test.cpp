// Symbolic links in the game directory, with the real binary: PLAYER.DAT
// or DODODE.CFG replaced by a link to a file elsewhere (before the visit or
// while it runs) never gets that file written; a game directory that is
// itself a link works as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e_ledger.h"
#include "e2e_support.h"
#include "test_support.h"

namespace {

constexpr int caller_record = 2;

// A file outside the game directory that a link will point at, with bytes
// the door must leave alone.
struct Outside {
    std::string path;
    std::string bytes;
};

Outside outside_file(const std::string& name, std::string bytes) {
    Outside o{test_temp_dir() + name, std::move(bytes)};
    test_write_file(o.path, o.bytes);
    return o;
}

DoorRun start_caller(const std::string& dir) {
    e2e_write_drop_file(dir, "1", caller_record - 1, "Linda Link");
    DoorOptions o;
    o.args = {dir, "1"};
    o.caller_socket = true;
    o.env = e2e_sanitizer_env();
    return door_start(o);
}

// Puts a link to target in the place of dir + name.
void replace_with_link(const std::string& dir, const std::string& name, const std::string& target) {
    std::filesystem::remove(dir + name);
    std::filesystem::create_symlink(target, dir + name);
}

// From the main area: a deposit of 250 at the bank, back out; answer is
// the bank's reply the caller sees.
void deposit(DoorRun& run, std::size_t& from, const char* answer = "deposited into the bank.") {
    door_send(run, "6\r");
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    door_send(run, "D");
    ASSERT_TRUE(door_wait_shown(run, from, "(1 for All) >"));
    door_send(run, "\b250\r");
    ASSERT_TRUE(door_wait_shown(run, from, answer));
    door_send(run, "Q");
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
}

// From the main area: coins into a slot machine (each insertion is a
// jackpot change stored in DODODE.CFG), back out.
void feed_slot_machine(DoorRun& run, std::size_t& from) {
    door_send(run, "3\r");
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    door_send(run, "I\r");
    ASSERT_TRUE(door_wait_shown(run, from, "slip them into the slot."));
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    door_send(run, "L\r");
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
}

void leave(DoorRun& run) {
    door_send(run, "q\r");
    EXPECT_EQ(door_wait_exit(run), 0);
}

}  // namespace

// A player file that is a link cannot be opened: the missing-player-file
// refusal, code 2, and nothing written anywhere.
TEST(LinkedFiles, PlayerFileLinkedBeforeTheVisitIsRefused) {
    std::string dir = e2e_game_dir(3);
    Outside precious = outside_file("PLAYER.DAT", test_read_file(dir + "PLAYER.DAT"));
    replace_with_link(dir, "PLAYER.DAT", precious.path);
    DoorRun run = start_caller(dir);
    EXPECT_EQ(door_wait_exit(run), 2);
    EXPECT_EQ(run.caller_seen, "");
    EXPECT_TRUE(test_read_file(precious.path) == precious.bytes);
}

// The link appears while the caller plays: the deposit's record write does
// not go through it, and the caller is told the deposit did not happen.
TEST(LinkedFiles, PlayerFileLinkedDuringTheVisitIsNotWritten) {
    std::string dir = e2e_game_dir(3);
    Outside precious = outside_file("PLAYER.DAT", test_read_file(dir + "PLAYER.DAT"));
    DoorRun run = start_caller(dir);
    std::size_t from = 0;
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command")) << run.caller_seen;
    replace_with_link(dir, "PLAYER.DAT", precious.path);
    deposit(run, from, "That move could not be recorded; nothing has changed.");
    leave(run);
    EXPECT_TRUE(test_read_file(precious.path) == precious.bytes) << "the deposit was written through the link";
}

// A configuration file that is a link cannot be opened, and the name stays
// taken by the link: a failed create, before the caller gets anything. The
// file it points at keeps every byte.
TEST(LinkedFiles, ConfigLinkedBeforeTheVisitIsAFailedCreate) {
    std::string dir = e2e_game_dir(3);
    Outside precious = outside_file("notes.txt", std::string(2000, 'n'));
    replace_with_link(dir, "DODODE.CFG", precious.path);
    DoorRun run = start_caller(dir);
    EXPECT_EQ(door_wait_exit(run), 0);
    EXPECT_EQ(screen_text(run.caller_seen), "") << "start-up's colour changes aside, the caller got text";
    EXPECT_TRUE(test_read_file(precious.path) == precious.bytes);
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "DODODE.CFG"));
}

TEST(LinkedFiles, ConfigLinkedDuringTheVisitIsNotWritten) {
    std::string dir = e2e_game_dir(3);
    DoorRun run = start_caller(dir);
    std::size_t from = 0;
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command")) << run.caller_seen;
    Outside precious = outside_file("DODODE.CFG", test_read_file(dir + "DODODE.CFG"));
    replace_with_link(dir, "DODODE.CFG", precious.path);
    feed_slot_machine(run, from);
    leave(run);
    EXPECT_TRUE(test_read_file(precious.path) == precious.bytes) << "the jackpot was written through the link";
}

// A dangling link in DODODE.CFG's place: the new file is made under a
// name of the door's own and linked in without replacing anything, so the
// link's target is never created.
TEST(LinkedFiles, DanglingConfigLinkIsNotCreatedThrough) {
    std::string dir = e2e_game_dir(3);
    std::string target = test_temp_dir() + "made-by-the-door";
    std::filesystem::create_symlink(target, dir + "DODODE.CFG");
    DoorRun run = start_caller(dir);
    EXPECT_EQ(door_wait_exit(run), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target))) << "created through the link";
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << "left behind: " << e.path();
}

// Only a link in the file's own place is refused: the game directory may
// be a link, and the deposit lands in the file it leads to.
TEST(LinkedFiles, GameDirectoryThatIsALinkWorks) {
    std::string real = e2e_game_dir(3);
    std::string before = test_read_file(real + "PLAYER.DAT");
    std::string dir = test_temp_dir() + "kelm";
    std::filesystem::create_directory_symlink(real, dir);
    DoorRun run = start_caller(dir + "/");
    std::size_t from = 0;
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command")) << run.caller_seen;
    deposit(run, from);
    leave(run);
    Purse start = record_purse(before, caller_record);
    Purse now = record_purse(test_read_file(real + "PLAYER.DAT"), caller_record);
    EXPECT_EQ(now.on_hand, start.on_hand - 250);
    EXPECT_EQ(now.in_bank, start.in_bank + 250);
    EXPECT_EQ(test_read_file(real + "DODODE.CFG").size(), 1540u);
}
