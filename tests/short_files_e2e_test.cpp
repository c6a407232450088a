// Files that cannot give or take a whole record, with the real binary: a
// PLAYER.DAT that ends inside the caller's record is not played, moves
// nothing, and says so to the caller and the sysop; a DODODE.CFG that cannot be
// written when it is first made is a failed create.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string screen_of(const DoorRun& run) { return screen_text(run.caller_seen); }

}  // namespace

// A record the file cannot give whole is not played: record 2 of a file
// ten bytes short of it ends the visit with a line to the caller, before
// the character's name or gold is shown, and the file never changes; the
// sysop is told on standard error and in the log. A number past the file's
// end has nothing to read at all: that visit is played with no gold and
// records nothing.
TEST(ShortPlayerFile, ARecordReadInPartIsNotPlayed) {
    struct Row {
        const char* name;
        int record_index;   // from 0
        std::size_t cut;    // bytes taken off the end of a file of two records
        bool played;
        std::string said;   // standard error, after "record N of PLAYER.DAT"
        std::string problem;
    };
    const Row rows[] = {
        {"ten bytes short", 1, 10, false,
         " cannot be read (226 of 236 bytes); the visit is ended and nothing is written\n",
         "problem=short-record record=2 bytes=226"},
        {"beyond the end", 2, 0, true, " cannot be read whole (0 of 236 bytes); the visit has no gold to play\n",
         "problem=short-record record=3 bytes=0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string dir = e2e_game_dir(2);
        std::string players = test_read_file(dir + "PLAYER.DAT");
        players.resize(players.size() - r.cut);
        test_write_file(dir + "PLAYER.DAT", players);
        e2e_write_drop_file(dir, "1", r.record_index, "Short Shirley");
        std::string err = test_temp_dir() + "stderr.txt";
        DoorOptions o;
        o.args = {dir, "1"};
        o.caller_socket = true;
        o.stderr_path = err;
        o.env = e2e_sanitizer_env();
        DoorRun run = door_start(o);
        if (r.played) {
            ASSERT_TRUE(door_wait_for(run, "Your Command", 10000));
            door_send(run, "6\r");
            ASSERT_TRUE(door_wait_for(run, "(1 for All) >", 5000) || door_wait_for(run, "Your Command", 5000));
            door_send(run, "D");
            door_read_for(run, 500);
            door_send(run, "\b100\r");
            door_read_for(run, 1000);
            door_send(run, "Q");
            door_read_for(run, 500);
            door_send(run, "q\r");
        }
        EXPECT_EQ(door_wait_exit(run), 0);
        std::string screen = screen_of(run);
        EXPECT_EQ(screen.find("Player2"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("2000"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("deposited into the bank."), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Your Command") != std::string::npos, r.played) << screen;
        EXPECT_EQ(screen.find("Your character could not be read from the player file; nothing has been changed.") !=
                      std::string::npos,
                  !r.played)
            << screen;
        EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), players);
        EXPECT_EQ(test_read_file(err), "dodode: record " + std::to_string(r.record_index + 1) + " of " + dir +
                                           "PLAYER.DAT" + r.said);
        std::string book = test_read_file(dir + "DODODE.LOG");
        EXPECT_NE(book.find(" fault \"Short Shirley\" file=" + dir + "PLAYER.DAT " + r.problem), std::string::npos)
            << book;
        EXPECT_EQ(book.find(" gold "), std::string::npos) << book;
        EXPECT_EQ(book.find(" start ") != std::string::npos, r.played) << "a visit was begun: " << book;
    }
}

// On a full disk with no DODODE.CFG yet: the ERROR CREATING halt, its
// standard-error line and its log line, and no file left behind.
TEST(FullDisk, ADododeCfgThatCannotBeWrittenIsAFailedCreate) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    std::string dir = test_temp_dir() + "full/";
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount(dir.c_str()); }
    } unmount{dir};
    test_write_file(dir + "PLAYER.DAT", test_player_file(2));
    e2e_write_drop_file(dir, "1", 1, "Full Fiona");
    {
        std::ofstream filler(dir + "filler", std::ios::binary);
        std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
    }
    std::string book = test_temp_dir() + "book.txt";
    std::string err = test_temp_dir() + "stderr.txt";
    DoorOptions o;
    o.args = {dir, "1"};
    o.caller_socket = true;
    o.stderr_path = err;
    o.env = e2e_sanitizer_env();
    o.env.push_back({"DODODE_LOG", book});
    DoorRun run = door_start(o);
    EXPECT_EQ(door_wait_exit(run, 10000), 0);
    EXPECT_EQ(screen_of(run).find("Your Command"), std::string::npos) << "the visit went on without DODODE.CFG";
    EXPECT_EQ(test_read_file(err), "dodode: cannot create " + dir + "DODODE.CFG\n");
    EXPECT_NE(test_read_file(book).find(" refused \"Full Fiona\" reason=config"), std::string::npos)
        << test_read_file(book);
    for (auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().rfind("DODODE.CFG", 0), std::string::npos) << e.path();
}

// A DODODE.CFG that is there but gives no whole record (cut short, or one
// the door's user may not read) is no missing file: nothing is created over
// it, the visit goes on, the sysop is told at start-up on standard error
// and in the book, and a coin is refused with DODODE.CFG named.
TEST(ShortConfigFile, IsToldAtStartAndItsCoinsAreRefusedByName) {
    struct Row {
        const char* name;
        std::size_t bytes;
        mode_t mode;  // 0600 is unreadable only to another user
        const char* told;
        const char* problem;
    };
    const Row rows[] = {
        {"cut short", 1024, 0644, "DODODE.CFG holds 1024 of 1540 bytes", "problem=short-config bytes=1024"},
        {"unreadable", 1540, 0600, "DODODE.CFG cannot be read", "problem=unreadable"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.mode == 0600 && ::geteuid() != 0) continue;  // the door runs as another user only from root
        std::string dir;
        if (r.mode == 0600) {  // the door runs as another user: a directory it can reach
            std::string why;
            dir = e2e_shared_game_dir(2, why);
            if (dir.empty()) GTEST_SKIP() << why;
        } else {
            dir = e2e_game_dir(2);
        }
        ::chmod(dir.c_str(), 0777);
        ::chmod((dir + "PLAYER.DAT").c_str(), 0666);
        std::string config = std::string(r.bytes, '\0');
        test_write_file(dir + "DODODE.CFG", config);
        ::chmod((dir + "DODODE.CFG").c_str(), r.mode);
        e2e_write_drop_file(dir, "1", 1, "Coin Carla");
        ::chmod((dir + "INFO.1").c_str(), 0644);
        std::string err = test_temp_dir() + "stderr.txt";
        DoorOptions o;
        o.args = {dir, "1"};
        if (r.mode == 0600) {
            o.program = "/usr/bin/setpriv";
            o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", DODODE_BINARY, dir, "1"};
        }
        o.caller_socket = true;
        o.stderr_path = err;
        o.env = e2e_sanitizer_env();
        DoorRun run = door_start(o);
        ASSERT_TRUE(door_wait_for(run, "Your Command", 10000)) << test_read_file(err);
        door_send(run, "3\r");
        ASSERT_TRUE(door_wait_for(run, "Your Command", 5000));
        door_send(run, "I\r");
        EXPECT_TRUE(door_wait_for(run, "That move could not be recorded", 5000));
        door_send(run, "L\r");
        door_read_for(run, 500);
        door_send(run, "q\r");
        EXPECT_EQ(door_wait_exit(run), 0);
        EXPECT_EQ(screen_of(run).find("CONFIG FILE NOT FOUND"), std::string::npos) << "the file is there";
        EXPECT_EQ(test_read_file(dir + "DODODE.CFG"), config) << "DODODE.CFG was changed";
        EXPECT_NE(test_read_file(err).find(r.told), std::string::npos) << test_read_file(err);
        std::string book = test_read_file(dir + "DODODE.LOG");
        EXPECT_NE(book.find(r.problem), std::string::npos) << book;
        EXPECT_NE(book.find(" unrecorded \"Player2\" place=slots outcome=insert file=DODODE.CFG"), std::string::npos)
            << book;
    }
}
