// DODODE.CFG: creation, loading, and the locked jackpot changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "casino/startup.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/host_files.h"
#include "os/process.h"
#include "test_support.h"

namespace {

// A slot is a length byte followed by the characters, so the length byte holds up to 255. Only
// those bytes are written: what stood in the rest of the slot stays, which is why tests that
// expect a clean slot zero its 256 bytes first. The string must already reach past the slot.
void put_slot(std::string& file, int offset, const std::string& text) {
    file[offset] = static_cast<char>(text.size());
    std::memcpy(&file[offset + 1], text.data(), text.size());
}

void put_le32(std::string& file, int offset, std::uint32_t v) {
    // Lowest byte first, whatever the machine's own order: 1025 is stored as 01 04 00 00.
    for (int i = 0; i < 4; ++i) file[offset + i] = static_cast<char>(v >> (8 * i));
}

// The bytes of a new file, built here from the table rather than the code.
std::string default_file() {
    // The zeros stand for everything the table leaves empty: the first 1024 bytes and the tail of
    // both text slots.
    std::string f(casino_config_size, '\0');
    put_slot(f, 1024, "The Zevadi'z Uzedov Erivuvad Ezar");
    put_le32(f, 1280, 100000);
    put_slot(f, 1284, "No one yet!");
    return f;
}

// A stored record whose every byte is known and not zero, texts included.
std::string busy_file(std::int32_t jackpot_value) {
    std::string f(casino_config_size, '\0');
    // The high bit keeps every filler byte from being zero, and the factor 13 makes neighbours
    // differ, so a stray write, a shift or a cleared byte shows up in a whole-file comparison.
    for (int i = 0; i < casino_config_size; ++i) f[i] = static_cast<char>((i * 13) | 0x80);
    put_slot(f, 0, "reserved one");
    put_slot(f, 1024, "Another Casino");
    put_le32(f, 1280, static_cast<std::uint32_t>(jackpot_value));
    // Filler remains behind the eight letters, so a test can tell a slot that was rewritten whole
    // from one where just the text changed.
    put_slot(f, 1284, "Somebody");
    return f;
}

// Text that ran on past column 80 reads on from the next row.
bool screen_shows(const std::string& text) { return test_screen_text().find(text) != std::string::npos; }

class CasinoConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        test_reset();
        dir = test_temp_dir();
        // load_casino_config takes no path; the tests steer it to their own directory through this
        // global.
        game_path = dir;
    }
    std::string path() const { return dir + "DODODE.CFG"; }
    std::string dir;
};

TEST_F(CasinoConfigFile, FirstRunCreatesTheDefaultRecord) {
    load_casino_config();
    EXPECT_EQ(test_read_file(path()), default_file());
    EXPECT_TRUE(screen_shows(" ERROR: CONFIG FILE NOT FOUND -"));
    EXPECT_TRUE(screen_shows(" CREATING ONE FOR YOU "));
    EXPECT_EQ(casino_name(casino_config), "The Zevadi'z Uzedov Erivuvad Ezar");
    EXPECT_EQ(jackpot(casino_config), 100000);
    EXPECT_EQ(last_jackpot_winner(casino_config), "No one yet!");
    // Nothing else is left in the directory (no temporary file).
    int entries = 0;
    // The .dodode entry is not counted, so the one entry expected below is DODODE.CFG itself.
    for (auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().filename() != ".dodode";
    EXPECT_EQ(entries, 1);
}

TEST_F(CasinoConfigFile, DefaultsMatchTheNewFile) {
    CasinoConfig d = casino_config_defaults();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.bytes), casino_config_size), default_file());
}

TEST_F(CasinoConfigFile, StoredFilesLoadWithoutAMessage) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string casino;
        std::int32_t jackpot;
        std::string winner;
    };
    // The jackpot starts at 1280, so 1282 bytes keep its two low bytes, 04 and 03. The lost bytes
    // must read as zero, which gives 0x0304, and the winner behind them as empty text.
    std::string partial_jackpot = busy_file(0x01020304).substr(0, 1282);
    const Row rows[] = {
        {"whole record", busy_file(5555), "Another Casino", 5555, "Somebody"},
        {"reserved slots only", std::string(1024, '\x07'), "", 0, ""},
        {"empty file", "", "", 0, ""},
        {"cut inside the jackpot", partial_jackpot, "Another Casino", 0x0304, ""},
        {"longer than a record", busy_file(1) + "tail", "Another Casino", 1, "Somebody"},
    };
    // A file of any length counts as found, even an empty one: missing fields come out as zero or
    // empty, extra bytes are ignored, and no new file is announced.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        test_reset();
        test_write_file(path(), r.bytes);
        load_casino_config();
        EXPECT_FALSE(screen_shows("CONFIG FILE"));
        EXPECT_EQ(casino_name(casino_config).str(), r.casino);
        EXPECT_EQ(jackpot(casino_config), r.jackpot);
        EXPECT_EQ(last_jackpot_winner(casino_config).str(), r.winner);
        EXPECT_EQ(test_read_file(path()), r.bytes);  // loading never writes
    }
}

TEST_F(CasinoConfigFile, FoundWhateverItsCase) {
    // path() spells the name in capitals, so the load has to match it without regard to case. The
    // last check shows that it did not create a second file beside the lower-case one.
    test_write_file(dir + "dodode.cfg", busy_file(42));
    load_casino_config();
    EXPECT_EQ(jackpot(casino_config), 42);
    EXPECT_FALSE(std::filesystem::exists(path()));
}

// The screen as one line, so a message that ran on past column 80 matches whole.
void show_screen_on_stderr() { std::fprintf(stderr, "%s\n", test_screen_text().c_str()); }

TEST_F(CasinoConfigFile, CreateFailureHaltsWithZero) {
    game_path = dir + "no-such-directory/";
    // The statement runs in a child process whose screen array the parent cannot see. The exit
    // hook prints that screen to standard error, the one output EXPECT_EXIT matches against its
    // pattern.
    EXPECT_EXIT(
        {
            process_set_exit_hook(show_screen_on_stderr);
            load_casino_config();
        },
        ::testing::ExitedWithCode(0), "ERROR CREATING " + dir + "no-such-directory/DODODE.CFG");
}

// Something under the name that is not a file the record could be read
// from: creating the file has failed, whatever the name now holds.
TEST_F(CasinoConfigFile, NameTakenByWhatIsNoFileHaltsWithZero) {
    struct Row {
        const char* name;
        // The lambdas capture nothing, so they convert to this plain pointer. An ASSERT inside one
        // leaves just the lambda, and the checks on the name afterwards still run.
        void (*make)(const std::string& path);
    };
    const Row rows[] = {
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"dangling symbolic link", [](const std::string& p) { ASSERT_EQ(::symlink("gone.cfg", p.c_str()), 0); }},
        {"link into a missing directory",
         [](const std::string& p) { ASSERT_EQ(::symlink("no-such-directory/DODODE.CFG", p.c_str()), 0); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Not one of the test's own temporary directories: the halted child
        // removes those as it exits.
        dir = test_make_temp_dir("dodode-cfg");
        game_path = dir;
        r.make(path());
        EXPECT_EXIT(
            {
                process_set_exit_hook(show_screen_on_stderr);
                load_casino_config();
            },
            ::testing::ExitedWithCode(0), "ERROR CREATING " + dir + "DODODE.CFG");
        // What was there stays, and no temporary file is left beside it.
        struct stat st {};
        // lstat looks at the link itself; stat would follow a dangling link and fail, although the
        // link is still there.
        EXPECT_EQ(::lstat(path().c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
        int entries = 0;
        for (auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().filename() != ".dodode";
        EXPECT_EQ(entries, 1);
        std::filesystem::remove_all(dir);
    }
}

TEST_F(CasinoConfigFile, UpdateWritesOnlyJackpotAndWinner) {
    const std::string file = busy_file(1000);
    test_write_file(path(), file);
    load_casino_config();
    // Memory and file now disagree about the name. The update must neither write the name from
    // memory nor load the stored one over it; both are checked below.
    set_casino_name(casino_config, "kept in memory");
    // The callback captures nothing and so can be passed as a plain function pointer; whatever it
    // needs or reports travels through the context pointer.
    auto change = [](std::int32_t& j, Text& winner, void* context) {
        j += *static_cast<int*>(context);
        winner = "Mira";
    };
    int add = 25;
    ASSERT_TRUE(casino_config_update(path(), change, &add));

    std::string expected = file;
    put_le32(expected, 1280, 1025);
    // The winner slot is expected to be rewritten whole: length 4, "Mira", then zeros where filler
    // stood. The jackpot goes from 1000 to 1025, and every other byte must match the old file.
    std::memset(&expected[1284], 0, 256);
    put_slot(expected, 1284, "Mira");
    EXPECT_EQ(test_read_file(path()), expected);
    EXPECT_EQ(jackpot(casino_config), 1025);
    EXPECT_EQ(last_jackpot_winner(casino_config), "Mira");
    EXPECT_EQ(casino_name(casino_config), "kept in memory");
}

TEST_F(CasinoConfigFile, UpdateSeesTheStoredValuesNotMemory) {
    test_write_file(path(), busy_file(700));
    // Memory says 5 while the file says 700. The callback must be handed 700, since another node
    // may have changed the file after this one loaded it, and memory then takes over the stored
    // value.
    set_jackpot(casino_config, 5);
    auto change = [](std::int32_t& j, Text& winner, void* seen) {
        *static_cast<std::int32_t*>(seen) = j;
        EXPECT_EQ(winner, "Somebody");
    };
    std::int32_t seen = 0;
    ASSERT_TRUE(casino_config_update(path(), change, &seen));
    EXPECT_EQ(seen, 700);
    EXPECT_EQ(jackpot(casino_config), 700);
}

TEST_F(CasinoConfigFile, UpdateRefusesFilesItWouldHaveToGrow) {
    auto change = [](std::int32_t& j, Text&, void*) { j = 1; };
    // The file ends at 1024, before the name and the jackpot, so writing a jackpot would have to
    // extend it. The update returns false and leaves both the file and the jackpot in memory
    // alone.
    const std::string short_file(1024, '\x07');
    test_write_file(path(), short_file);
    set_jackpot(casino_config, 77);
    EXPECT_FALSE(casino_config_update(path(), change, nullptr));
    EXPECT_EQ(test_read_file(path()), short_file);
    EXPECT_EQ(jackpot(casino_config), 77);
    // An update does not create a missing file either; that is left to casino_config_create.
    EXPECT_FALSE(casino_config_update(dir + "MISSING.CFG", change, nullptr));
    EXPECT_FALSE(std::filesystem::exists(dir + "MISSING.CFG"));
}

// Nodes paying into the jackpot at the same moment never lose an insertion.
TEST_F(CasinoConfigFile, ConcurrentUpdatesLoseNothing) {
    constexpr int nodes = 8;
    constexpr int insertions = 40;
    test_write_file(path(), busy_file(100000));
    for (int n = 0; n < nodes; ++n) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto add = [](std::int32_t& j, Text&, void*) { j += 25; };
            bool ok = true;
            // The update stands before the && so that it runs on every round, even after an
            // earlier one failed.
            for (int k = 0; k < insertions; ++k) ok = casino_config_update(Text(path()), add, nullptr) && ok;
            // _exit ends the child here, without running the exit handlers inherited from the test
            // program or the rest of the test.
            _exit(ok ? 0 : 1);
        }
    }
    for (int n = 0; n < nodes; ++n) {
        int status = 0;
        // Each wait collects whichever child ends next, so as many waits as forks leave none
        // running when the file is read.
        wait(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    CasinoConfig stored{};
    ASSERT_EQ(casino_config_read(Text(path()), stored), casino_config_size);
    // 8 nodes times 40 insertions times 25 adds 8000, so 108000 is expected. A read and write that
    // were not one locked step would let two nodes start from the same value and lose an
    // insertion.
    EXPECT_EQ(jackpot(stored), 100000 + nodes * insertions * 25);
    std::string expected = busy_file(100000 + nodes * insertions * 25);
    // The length byte and the eight letters of "Somebody" stay; the other 247 bytes of the slot
    // turn to zero although the callback never touches the winner.
    std::memset(&expected[1284 + 1 + 8], 0, 256 - 9);  // the winner slot is rewritten clean
    EXPECT_TRUE(test_read_file(path()) == expected) << "bytes beside the jackpot changed";
}

// Nodes that find the file missing at once each create it; the file is
// whole at every moment and the default record in the end.
TEST_F(CasinoConfigFile, ConcurrentCreatorsLeaveOneWholeFile) {
    constexpr int nodes = 8;
    for (int n = 0; n < nodes; ++n) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Creating must also report success to the nodes that find the file already made by
            // another.
            bool ok = casino_config_create(Text(path()));
            CasinoConfig seen{};
            // Reading back at once, while other nodes may still be creating, would catch a file
            // that is visible under its name before all its bytes are in it.
            ok = casino_config_read(Text(path()), seen) == casino_config_size && ok;
            _exit(ok ? 0 : 1);
        }
    }
    for (int n = 0; n < nodes; ++n) {
        int status = 0;
        wait(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(test_read_file(path()), default_file());
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().filename() != ".dodode";
    EXPECT_EQ(entries, 1);
}

TEST_F(CasinoConfigFile, CreateNeverReplacesAFile) {
    test_write_file(path(), busy_file(9));
    // A file that already exists counts as success, and its contents stay as they are.
    EXPECT_TRUE(casino_config_create(Text(path())));
    EXPECT_EQ(test_read_file(path()), busy_file(9));
}

TEST_F(CasinoConfigFile, ChangeWritesOnlyChangedBytes) {
    const std::string file = busy_file(3);
    test_write_file(path(), file);
    auto rename = [](CasinoConfig& c, void*) { set_casino_name(c, "New Name"); };
    CasinoConfig stored{};
    ASSERT_TRUE(casino_config_change(Text(path()), rename, nullptr, &stored));
    std::string expected = file;
    // "New Name" is shorter than "Another Casino", so the slot is cleared first: nothing of the
    // old name or its filler may remain behind the new text.
    std::memset(&expected[1024], 0, 256);
    put_slot(expected, 1024, "New Name");
    EXPECT_EQ(test_read_file(path()), expected);
    EXPECT_EQ(casino_name(stored), "New Name");
}

}  // namespace
