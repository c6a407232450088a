// The drop file, the player record and the DOS-name search.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "casino/startup.h"
#include "door/door_state.h"
#include "gamefiles/host_files.h"
#include "games/purse.h"
#include "test_support.h"

namespace {

// Eleven lines with the fields the casino reads, joined by end.
std::string drop_file(const std::string& index, const std::string& graphics, const std::string& rip,
                      const std::string& name, const std::string& port, const std::string& speed,
                      const std::string& end = "\r\n") {
    const std::string lines[11] = {index, graphics, rip, "x", "x", name, "x", "x", port, speed, "x"};
    std::string s;
    for (const std::string& l : lines) s += l + end;
    return s;
}

// Text that ran on past column 80 reads on from the next row.
bool screen_shows(const std::string& text) { return test_screen_text().find(text) != std::string::npos; }

// The code under test works on globals, so the fixture resets them before each test and points
// both paths at a fresh directory. The tests append file names straight to dir, so it has to end
// in a slash.
class HostFiles : public ::testing::Test {
protected:
    void SetUp() override {
        test_reset();
        dir = test_temp_dir();
        game_path = dir;
        player_file_path = dir + "PLAYER.DAT";
    }
    std::string dir;
};

TEST_F(HostFiles, DropFileLines) {
    // One drop file and what it must leave in the globals. The expected number is the file's index
    // plus 1, because the index counts from 0 and player records count from 1.
    struct Row {
        const char* name;
        std::string bytes;
        std::int32_t number;
        int emulation;
        std::string caller;
        int port;
        int speed;
    };
    const std::string long_name(300, 'A');
    // Worked values: speed 115200 keeps 115200 - 65536 = 49664, and index 32767 plus 1 wraps in 16
    // bits to -32768. In the long first line the 4 stands after 300 zeros, past the cut, so the
    // index reads as 0 and the record is 1. "2 " with its trailing space is not a number, so the
    // port is 0. In the CR LF LF row the extra empty line pushes later fields down by one:
    // graphics reads the empty line, the name reads "x", and the 5 meant as port lands on the
    // speed line.
    const Row rows[] = {
        {"CR LF", drop_file("4", "3", "NO", "Joe Caller", "2", "38400"), 5, 1, "Joe Caller", 2, 38400},
        {"CR alone", drop_file("4", "3", "NO", "Joe Caller", "2", "38400", "\r"), 5, 1, "Joe Caller", 2, 38400},
        {"LF alone", drop_file("4", "3", "NO", "Joe Caller", "2", "38400", "\n"), 5, 1, "Joe Caller", 2, 38400},
        {"index 0 is record 1", drop_file("0", "0", "", "A", "1", "2400"), 1, 0, "A", 1, 2400},
        {"YES gives RIP", drop_file("0", "3", "YES", "A", "1", "2400"), 1, 6, "A", 1, 2400},
        {"YES anywhere, over ASCII", drop_file("0", "0", "RIP:YES!", "A", "1", "2400"), 1, 6, "A", 1, 2400},
        {"lower-case yes is not RIP", drop_file("0", "3", "yes", "A", "1", "2400"), 1, 1, "A", 1, 2400},
        {"graphics other than 3 is ASCII", drop_file("0", "1", "NO", "A", "1", "2400"), 1, 0, "A", 1, 2400},
        {"port 0 is local whatever the speed", drop_file("7", "3", "NO", "B", "0", "19200"), 8, 1, "B", 0, 19200},
        {"empty and non-numeric lines count as 0", drop_file("", "abc", "", "", "2 ", "fast"), 1, 0, "", 0, 0},
        {"speed keeps its low 16 bits", drop_file("0", "3", "NO", "C", "1", "115200"), 1, 1, "C", 1, 49664},
        {"highest index", drop_file("32766", "3", "NO", "C", "1", "0"), 32767, 1, "C", 1, 0},
        {"index 32767 wraps below record 1", drop_file("32767", "3", "NO", "C", "1", "0"), -32768, 1, "C", 1, 0},
        {"negative index", drop_file("-5", "3", "NO", "C", "1", "0"), -4, 1, "C", 1, 0},
        {"highest port", drop_file("0", "3", "NO", "C", "32767", "0"), 1, 1, "C", 32767, 0},
        {"negative port is no port", drop_file("0", "3", "NO", "C", "-1", "9600"), 1, 1, "C", 0, 9600},
        {"long name cut, rest of line skipped", drop_file("2", "3", "NO", long_name, "3", "1200"), 3, 1,
         std::string(255, 'A'), 3, 1200},
        {"long first line", drop_file(std::string(300, '0') + "4", "3", "NO", "D", "1", "300"), 1, 1, "D", 1, 300},
        {"Ctrl-Z ends the text", "4\r\n3\r\nNO\r\n\x1a" "x\r\nx\r\nName\r\nx\r\nx\r\n2\r\n", 5, 1, "", 0, 0},
        {"Ctrl-Z inside a line", "4\r\n3\r\nNO\r\nx\r\nx\r\nJo\x1aHidden\r\nx\r\nx\r\n2\r\n", 5, 1, "Jo", 0, 0},
        {"short file", "9\r\n3\r\n", 10, 1, "", 0, 0},
        {"empty file", "", 1, 0, "", 0, 0},
        {"CR LF LF holds an empty line", "4\r\n\n3\r\nx\r\nx\r\nx\r\nName\r\nx\r\nx\r\n5\r\n", 5, 0, "x", 0, 5},
        {"later lines are not read", drop_file("1", "3", "NO", "E", "1", "1") + "junk\r\n", 2, 1, "E", 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Without a reset, a field the reader failed to set could still hold the previous row's
        // value and pass.
        test_reset();
        test_write_file(dir + "INFO.1", r.bytes);
        take_drop_file(Text(dir + "INFO.1"));
        EXPECT_EQ(player_number, r.number);
        EXPECT_EQ(door_session.emulation, r.emulation);
        EXPECT_EQ(caller_name.str(), r.caller);
        EXPECT_EQ(door_session.com_port, r.port);
        EXPECT_EQ(door_session.baud_rate, r.speed);
        // Local mode and an attached caller are both decided by the port alone; the speed has no
        // say, as the port 0 row with speed 19200 shows.
        EXPECT_EQ(door_session.mode == DoorMode::local, r.port == 0);
        EXPECT_EQ(door_caller_attached(), r.port != 0);
    }
}

// An absent file must give the same state as an empty one: index 0, hence record 1, ASCII, no name
// and no port.
TEST_F(HostFiles, MissingDropFileGivesLocalDefaults) {
    take_drop_file(Text(dir + "INFO.9"));
    EXPECT_EQ(player_number, 1);
    EXPECT_EQ(door_session.emulation, 0);
    EXPECT_EQ(caller_name.str(), "");
    EXPECT_EQ(door_session.com_port, 0);
    EXPECT_EQ(door_session.baud_rate, 0);
    EXPECT_EQ(door_session.mode, DoorMode::local);
    EXPECT_FALSE(door_caller_attached());
}

// What start-up is told about each kind of thing under the drop file's
// name. A link is followed (the file is only read), so a link to a good
// drop file is read and a link to nothing is no file.
TEST_F(HostFiles, DropFileKinds) {
    // Index 2 gives record 3, which differs from the default of 1, so the rows expecting 3 pass
    // only if the file's contents were really read.
    const std::string good = drop_file("2", "3", "NO", "Kim", "1", "2400");
    test_write_file(dir + "good", good);
    // Opening a FIFO for reading normally blocks until a writer appears. No writer ever comes
    // here, so a reader that opened it plainly would hang the test.
    ASSERT_EQ(::mkfifo((dir + "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir + "directory");
    std::filesystem::create_symlink(dir + "good", dir + "link");
    // The name itself exists although its target does not, so this counts as unusable, while a
    // name that is not there at all counts as missing.
    std::filesystem::create_symlink(dir + "nothing", dir + "dangling");
    std::filesystem::create_symlink("/dev/null", dir + "device");
    test_write_file(dir + "empty", "");
    struct Row {
        const char* name;
        DropFile expected;
        std::int32_t player;  // player_number afterwards
    } rows[] = {
        {"good", DropFile::read, 3},          {"link", DropFile::read, 3},
        {"empty", DropFile::read, 1},         {"absent", DropFile::missing, 1},
        {"fifo", DropFile::unusable, 1},      {"directory", DropFile::unusable, 1},
        {"dangling", DropFile::unusable, 1},  {"device", DropFile::unusable, 1},
    };
    for (const Row& r : rows) {
        // No row expects 99, so finding 1 afterwards proves that take_drop_file sets the default
        // even when it reports failure.
        player_number = 99;
        EXPECT_EQ(take_drop_file(Text(dir + r.name)), r.expected) << r.name;
        EXPECT_EQ(player_number, r.player) << r.name;
    }
}

TEST_F(HostFiles, ReadsTheRecordWhole) {
    std::string file = test_player_file(3);
    test_write_file(dir + "PLAYER.DAT", file);
    read_player_record(2);
    EXPECT_TRUE(player_record_loaded);
    EXPECT_EQ(player_name(player_record), "Player2");
    EXPECT_EQ(gold_on_hand(player_record), 2000);
    EXPECT_EQ(gold_in_bank(player_record), 1000);
    // Records are numbered from 1, so record 2 starts (2 - 1) * player_record_size bytes into the
    // file.
    EXPECT_EQ(0, std::memcmp(player_record.bytes, file.data() + player_record_size, player_record_size));
}

TEST_F(HostFiles, WriteChangesOnlyItsOwnRecord) {
    const std::string file = test_player_file(3);
    test_write_file(dir + "PLAYER.DAT", file);
    read_player_record(2);
    set_gold_on_hand(player_record, -7);
    set_gold_in_bank(player_record, 123456789);
    write_player_record(2);

    // The expected file is the old one with just record 2 replaced. Comparing whole files also
    // checks records 1 and 3 and the length.
    std::string expected = file;
    std::memcpy(&expected[player_record_size], player_record.bytes, player_record_size);
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), expected);
    read_player_record(2);
    EXPECT_EQ(gold_on_hand(player_record), -7);
    EXPECT_EQ(gold_in_bank(player_record), 123456789);
}

// Writes that must leave the file exactly as it was.
TEST_F(HostFiles, WritesThatAreNotMade) {
    struct Row {
        const char* name;
        int whole_records;
        int extra_bytes;      // a damaged tail after the whole records
        std::int32_t read;    // record read first, 0 for no read at all
        std::int32_t written;
        bool loaded;          // the read gave a whole record
    };
    // A write needs both a successful last read and a target that is a whole record already in the
    // file. "read beyond the end" aims at the valid record 2 but is refused because reading record
    // 5 failed. "beyond the end" has a good record 2 in memory but is refused because record 4
    // would lengthen the file. In the damaged tail rows record 4 has 100 bytes, fewer than a whole
    // record, so it can be neither read nor written.
    const Row rows[] = {
        {"never read", 3, 0, 0, 1, false},
        {"beyond the end", 3, 0, 2, 4, true},
        {"far beyond the end", 3, 0, 2, 1000000, true},
        {"partly beyond the end", 3, 100, 4, 4, false},
        {"read beyond the end", 3, 0, 5, 2, false},
        {"record 0", 3, 0, 0, 0, false},
        {"negative record", 3, 0, -1, -1, false},
        {"damaged tail", 3, 100, 2, 4, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        test_reset();
        std::string file = test_player_file(r.whole_records) + std::string(r.extra_bytes, '\x55');
        test_write_file(dir + "PLAYER.DAT", file);
        if (r.read != 0) read_player_record(r.read);
        EXPECT_EQ(player_record_loaded, r.loaded);
        // The gold is changed in memory first, so that a write made by mistake would show in the
        // file comparison.
        set_gold_on_hand(player_record, 999);
        write_player_record(r.written);
        EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), file);
    }
}

// Nothing of a record read in part reaches memory, and no write of it is
// reported done.
TEST_F(HostFiles, PartialReadIsAFailedRead) {
    test_write_file(dir + "PLAYER.DAT", test_player_file(1) + std::string(100, '\x55'));
    // The filler 0xEE differs from the tail's 0x55, so even one byte copied from the partial
    // record would be noticed.
    std::memset(player_record.bytes, 0xEE, player_record_size);
    read_player_record(2);
    EXPECT_FALSE(player_record_loaded);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(player_record.bytes), player_record_size),
              std::string(player_record_size, '\xEE'));
    EXPECT_NE(write_player_record(2).io, RecordIo::done);
}

TEST_F(HostFiles, MissingPlayerFileIsReportedAndNothingCreated) {
    std::memset(player_record.bytes, 0xEE, player_record_size);
    player_number = 1;
    purse_read_record();
    EXPECT_TRUE(screen_shows(" Error: Player file (" + dir + "PLAYER.DAT) not found "));
    EXPECT_FALSE(player_record_loaded);
    EXPECT_EQ(player_record.bytes[0], 0xEE);
    player_record_loaded = true;  // even a record believed good is not written into nothing
    // With the flag forced to true, the refusal has to come from the file's absence, which means
    // the write must not open the file in a way that creates it.
    write_player_record(1);
    EXPECT_FALSE(std::filesystem::exists(dir + "PLAYER.DAT"));
}

TEST_F(HostFiles, NameIsCutAtItsRoom) {
    struct Row {
        std::uint8_t length_byte;
        std::size_t shown;
    };
    // Byte 0 holds the name's length and the name has room for 108 characters. Lengths up to 108
    // are taken as they are; 109 and 255 are cut to 108.
    const Row rows[] = {{0, 0}, {7, 7}, {108, 108}, {109, 108}, {255, 108}};
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.length_byte));
        PlayerRecord rec{};
        std::memset(rec.bytes, 'n', player_record_size);
        rec.bytes[0] = r.length_byte;
        // This has to follow the memset, which would otherwise overwrite the gold with 'n' bytes.
        set_gold_on_hand(rec, 0x41414141);  // would read as "AAAA" if the name ran on
        EXPECT_EQ(player_name(rec).str(), std::string(r.shown, 'n'));
    }
}

TEST_F(HostFiles, GoldIsLittleEndianSigned) {
    PlayerRecord rec{};
    set_gold_on_hand(rec, -2);
    set_gold_in_bank(rec, 0x01020304);
    const std::uint8_t on_hand[] = {0xFE, 0xFF, 0xFF, 0xFF};
    const std::uint8_t bank[] = {0x04, 0x03, 0x02, 0x01};
    // The raw bytes are compared as well as the values read back, since a setter and getter
    // sharing the same wrong byte order would still agree with each other. -2 is 0xFFFFFFFE,
    // stored low byte first as FE FF FF FF.
    EXPECT_EQ(0, std::memcmp(rec.bytes + gold_on_hand_offset, on_hand, 4));
    EXPECT_EQ(0, std::memcmp(rec.bytes + gold_in_bank_offset, bank, 4));
    EXPECT_EQ(gold_on_hand(rec), -2);
    EXPECT_EQ(gold_in_bank(rec), 0x01020304);
    set_gold_on_hand(rec, INT32_MIN);
    EXPECT_EQ(gold_on_hand(rec), INT32_MIN);
}

TEST_F(HostFiles, DosNamesFoundWhateverTheirCase) {
    test_write_file(dir + "player.dat", "x");
    test_write_file(dir + "Info.1", "x");
    // The result carries the spelling found on disk, not the one asked for. The test needs a
    // case-sensitive file system, because player.dat and PLAYER.DAT later stand side by side.
    EXPECT_EQ(game_file_path("PLAYER.DAT").str(), dir + "player.dat");
    EXPECT_EQ(game_file_path("INFO.1").str(), dir + "Info.1");
    EXPECT_EQ(game_file_path("DODODE.CFG").str(), dir + "DODODE.CFG");  // missing: as given
    test_write_file(dir + "PLAYER.DAT", "x");
    EXPECT_EQ(game_file_path("PLAYER.DAT").str(), dir + "PLAYER.DAT");  // the exact name first
    std::filesystem::create_directory(dir + "info.2");
    // The search matches names without regard to kind, so a directory is returned too;
    // take_drop_file then falls back to record 1.
    EXPECT_EQ(game_file_path("INFO.2").str(), dir + "info.2");  // found; reading it fails quietly
    take_drop_file(game_file_path("INFO.2"));
    EXPECT_EQ(player_number, 1);
}

// Many nodes write their own callers' records into one file at once; each
// record must end exactly as its own writer left it.
TEST_F(HostFiles, ConcurrentWritersKeepEachOthersRecords) {
    constexpr int writers = 16;
    constexpr int rounds = 60;
    // Two spare records, the first and the last, have no writer, so a write that strays past
    // either end of the written range shows up.
    const std::string file = test_player_file(writers + 2);
    test_write_file(dir + "PLAYER.DAT", file);
    for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::int32_t number = w + 2;  // records 2..17; 1 and 18 belong to nobody
            // After fork each child has its own copy of player_record, so the processes share just
            // the file. The record is read once and then written 60 times without another read.
            read_player_record(number);
            for (int k = 1; k <= rounds; ++k) {
                // The value names both writer and round: record 5 in round 60 holds 500060. A
                // mixed-up record can thus be traced to its writer.
                set_gold_on_hand(player_record, number * 100000 + k);
                set_gold_in_bank(player_record, -k);
                write_player_record(number);
            }
            // _exit skips the exit handlers and stdio flushing inherited from the parent, and
            // keeps the child from running on into the rest of the test. The status tells the
            // parent whether the record was loaded.
            _exit(player_record_loaded ? 0 : 1);
        }
    }
    // Every child must have ended before the file is compared. wait takes them in whatever order
    // they finish, and a child killed by a signal fails the check.
    for (int w = 0; w < writers; ++w) {
        int status = 0;
        wait(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string expected = file;
    for (int w = 0; w < writers; ++w) {
        std::int32_t number = w + 2;
        PlayerRecord rec;
        std::memcpy(rec.bytes, file.data() + (number - 1) * player_record_size, player_record_size);
        // Rounds run in order within a writer, so the last one remains: record 2 ends with 200060
        // on hand and -60 in the bank.
        set_gold_on_hand(rec, number * 100000 + rounds);
        set_gold_in_bank(rec, -rounds);
        std::memcpy(&expected[(number - 1) * player_record_size], rec.bytes, player_record_size);
    }
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), expected);
}

}  // namespace
