// Hostile callers: 100,000 bytes of line noise and mischief through a whole
// visit of the real binary, with the telnet filter off and on. The door must
// not crash, hang or trip a sanitizer; the gold must agree with every
// outcome the caller was shown; the sysop's shell must never open; and
// nothing may be written anywhere but PLAYER.DAT and DODODE.CFG (and the
// door's own control directory).
#include <gtest/gtest.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e_ledger.h"
#include "e2e_support.h"
#include "test_support.h"

namespace {

constexpr std::size_t hostile_bytes = 100000;
constexpr int caller_record = 2;

// The bytes of one burst of mischief, chosen by kind.
std::string burst(std::mt19937& random, bool telnet) {
    auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    auto byte = [&] { return static_cast<char>(random() & 0xFF); };
    std::string s;
    switch (pick(12)) {
    case 0:
    case 1:  // anything at all
        for (unsigned i = 0, n = 1 + pick(64); i < n; ++i) s += byte();
        break;
    case 2:  // telnet commands, options, subnegotiations, a doubled FFh, a lone IAC
        for (unsigned i = 0, n = 1 + pick(6); i < n; ++i) {
            switch (pick(5)) {
            case 0: s += {'\xFF', static_cast<char>(0xFB + pick(4)), byte()}; break;
            case 1: s += "\xFF\xFA" + std::string(pick(telnet ? 2000 : 40), byte()) + "\xFF\xF0"; break;
            case 2: s += "\xFF\xFF"; break;
            case 3: s += {'\xFF', static_cast<char>(0xF1 + pick(9))}; break;
            default: s += '\xFF'; break;
            }
        }
        break;
    case 3: {  // escape sequences, whole, overlong and cut short
        static const char* const seqs[] = {"\x1b[A", "\x1b[2J", "\x1b[255D", "\x1b[1;1H", "\x1b[999;999H",
                                           "\x1b[", "\x1bO", "\x1b[6n", "\x1b]0;x\x07", "\x1b[?1049h"};
        s += seqs[pick(10)];
        if (pick(3) == 0) s += "\x1b[" + std::string(pick(200), '9') + ";" + std::string(pick(50), '1') + "m";
        break;
    }
    case 4:  // pipe and caret codes, whole and broken
        for (unsigned i = 0, n = 1 + pick(8); i < n; ++i) {
            s += pick(2) ? '|' : '^';
            for (unsigned d = 0, m = pick(3); d < m; ++d) s += static_cast<char>('0' + pick(10));
        }
        break;
    case 5:  // NULs, CR NUL, CR LF, lone LF
        for (unsigned i = 0, n = 1 + pick(8); i < n; ++i) s += std::string("\0\r\0\r\n\n", 6).substr(pick(5), 1 + pick(2));
        break;
    case 6: {  // a very long line
        unsigned n = 256 + pick(3000);
        for (unsigned i = 0; i < n; ++i) s += static_cast<char>(' ' + pick(95));
        s += pick(2) ? "\r" : "";
        break;
    }
    case 7:  // backspaces, tabs and escapes, which edit or end a line
        for (unsigned i = 0, n = 1 + pick(20); i < n; ++i) s += "\b\t\x1b"[pick(3)];
        break;
    case 8:  // numbers, some of them amounts that could be bets
        s += std::to_string(static_cast<int>(random()) % 100000) + (pick(2) ? "\r" : "");
        break;
    default: {  // a walk into a place of the casino, then keys it knows
        static const char* const keys = "123456DdQqLlSsIiPpRrHhWw?\r";
        s += static_cast<char>('1' + pick(6));
        s += '\r';
        for (unsigned i = 0, n = pick(12); i < n; ++i) s += keys[pick(26)];
        break;
    }
    }
    return s;
}

// Where the door waits, told by the last prompt on the caller's screen.
enum class At { main_area, bank, slots, amount, bet_or_number, roulette_menu, hit_or_stand, any_key, unknown };

At where_the_door_waits(const std::string& shown) {
    struct Prompt {
        const char* text;
        At at;
    };
    static const Prompt prompts[] = {
        {"Your Command, ", At::main_area},    {"(1 for All) >", At::amount},        {"(0 to quit)>", At::bet_or_number},
        {"Your Number>", At::bet_or_number}, {"Leave Roulette ", At::roulette_menu}, {"want to bet? ", At::bet_or_number},
        {"tand >", At::hit_or_stand},        {"Press Any Key to Continue", At::any_key},
    };
    std::size_t last = 0;
    At at = At::unknown;
    for (const Prompt& p : prompts) {
        std::size_t found = shown.rfind(p.text);
        if (found != std::string::npos && found >= last) last = found, at = p.at;
    }
    if (at != At::main_area) return at;
    // The command prompt of the main area, the bank and the slot machine look alike.
    std::size_t main = shown.rfind(" - Main Area "), bank = shown.rfind("Kelmoor - Bank "),
                slots = shown.rfind(" - Slot Machines ");
    auto later = [](std::size_t a, std::size_t b) { return a != std::string::npos && (b == std::string::npos || a > b); };
    if (later(bank, main) && later(bank, slots)) return At::bank;
    if (later(slots, main) && later(slots, bank)) return At::slots;
    return At::main_area;
}

// Waits until the door has taken every byte sent and has been quiet for a
// moment. False when the caller's end is gone.
bool settle(DoorRun& run) {
    for (int waited = 0; waited < 30000; waited += 20) {
        std::size_t before = run.caller_seen.size();
        door_read_for(run, 20);
        int unread = 0;
        if (run.caller_fd < 0 || ::ioctl(run.caller_fd, SIOCOUTQ, &unread) != 0) return false;
        if (unread == 0 && run.caller_seen.size() == before) return true;
    }
    return true;  // still busy (pauses of spins and pulls): the next burst waits in the socket
}

// Walks the door back to the main area from wherever the noise left it.
// With telnet, the noise may have left a subnegotiation open, which takes
// every byte up to its IAC SE: two of them end it from any state.
bool back_to_main_area(DoorRun& run, bool telnet) {
    const std::string clear_line = std::string(260, '\b') + "0\r";
    if (telnet && !door_feed(run, "\xff\xf0\xff\xf0")) return false;
    for (int step = 0; step < 60; ++step) {
        // Quiet for a while: the door waits (a spin pauses 500 ms at most).
        std::size_t before;
        do {
            before = run.caller_seen.size();
            door_read_for(run, 800);
        } while (run.caller_seen.size() != before);
        switch (where_the_door_waits(screen_text(run.caller_seen))) {
        case At::main_area: return true;
        case At::bank: door_feed(run, "Q"); break;
        case At::slots: door_feed(run, "L\r"); break;
        case At::amount:
        case At::bet_or_number: door_feed(run, clear_line); break;
        case At::roulette_menu: door_feed(run, "L"); break;
        case At::hit_or_stand: door_feed(run, "S"); break;
        case At::any_key: door_feed(run, "x"); break;
        case At::unknown: door_feed(run, "\r"); break;
        }
    }
    return false;
}

struct FileState {
    long long size, mtime_ns;
    bool operator==(const FileState&) const = default;
};

// Every name in dir (recursively) with its size and time of change.
void list_files(const std::string& dir, const std::string& prefix, std::map<std::string, FileState>& into) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::lstat((dir + name).c_str(), &st) != 0) continue;
        into[prefix + name] = {static_cast<long long>(st.st_size),
                               static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
        if (S_ISDIR(st.st_mode)) list_files(dir + name + "/", prefix + name + "/", into);
    }
    ::closedir(d);
}

// What may change in the game directory: the two files of the casino and
// the door's control directory.
std::map<std::string, FileState> untouchables(const std::string& dir) {
    std::map<std::string, FileState> files;
    list_files(dir, "", files);
    for (auto it = files.begin(); it != files.end();) {
        bool may_change = it->first == "PLAYER.DAT" || it->first == "DODODE.CFG" || it->first.rfind("DODODE.LOG", 0) == 0 ||
                          it->first.rfind(".dodode", 0) == 0;
        it = may_change ? files.erase(it) : std::next(it);
    }
    return files;
}

class HostileE2E : public ::testing::TestWithParam<bool> {};

}  // namespace

// The noise goes on for 100,000 bytes. When it makes the caller leave the
// casino (a 5 or a q, then Enter, in the main area) the visit is over and
// checked, and the next visit takes the rest of the noise; the last one is
// walked back to the main area, shown its purse and left cleanly.
TEST_P(HostileE2E, LineNoiseThroughWholeVisits) {
    const bool telnet = GetParam();
    std::string dir = e2e_game_dir(3);
    std::string cwd = test_temp_dir();
    std::string elsewhere = test_temp_dir();
    // The sysop's shell, if anything ever opened it, would leave this mark.
    std::string shell = elsewhere + "shell.sh";
    test_write_file(shell, "#!/bin/sh\necho opened > " + elsewhere + "SHELL-OPENED\n");
    ::chmod(shell.c_str(), 0700);
    e2e_write_drop_file(dir, "1", caller_record - 1, "Noisy Nora");
    test_write_file(dir + "DODODE.CFG", config_with_jackpot(100000));
    std::string players = test_read_file(dir + "PLAYER.DAT");
    const auto untouched = untouchables(dir);

    std::mt19937 random(std::random_device{}());
    unsigned seed = random();
    SCOPED_TRACE("seed " + std::to_string(seed) + (telnet ? ", telnet on" : ", telnet off"));
    random.seed(seed);

    DoorOptions o;
    o.args = {dir, "1"};
    o.caller_socket = true;
    o.cwd = cwd;
    o.stderr_path = elsewhere + "stderr";
    o.env = e2e_sanitizer_env();
    o.env.emplace_back("DODODE_TELNET", telnet ? "on" : "off");
    o.env.emplace_back("COMSPEC", shell);
    o.env.emplace_back("SHELL", shell);
    o.env.emplace_back("HOME", cwd);

    std::size_t sent = 0;
    int visits = 0, gold_changes = 0, unknown_endings = 0;
    JackpotBounds jackpot(stored_jackpot(test_read_file(dir + "DODODE.CFG")));
    for (bool last = false; !last;) {
        ++visits;
        SCOPED_TRACE("visit " + std::to_string(visits) + ", " + std::to_string(sent) + " bytes sent before it");
        DoorRun run = door_start(o);
        ASSERT_TRUE(door_wait_for(run, "Your Command", 10000)) << screen_text(run.caller_seen);
        bool left = false, at_main_area = false;
        while (sent < hostile_bytes && !left) {
            std::string b;
            for (unsigned n = 1 + random() % 4; n > 0; --n) b += burst(random, telnet);
            left = !door_feed(run, b, 60000) || door_ended(run) || !settle(run) || door_ended(run);
            sent += b.size();
            // The pauses of a spin or a pull are the door's, not a fault, but a
            // thousand of them would take a quarter of an hour: half the time
            // the caller walks away from the table.
            if (!left && random() % 2) {
                At at = where_the_door_waits(screen_text(run.caller_seen));
                if (at == At::roulette_menu) left = !door_feed(run, "L");
                if (at == At::slots) left = !door_feed(run, "L\r");
            }
        }
        if (!left) {
            at_main_area = back_to_main_area(run, telnet);
            left = door_ended(run);  // the noise's last bytes may have made the caller leave
        }
        if (!left) {
            last = true;
            ASSERT_TRUE(at_main_area) << "the door could not be walked back to the main area";
            // A clean look at the purse on the roulette table, then the way out.
            std::size_t from = screen_text(run.caller_seen).size();
            door_feed(run, "1\r");
            ASSERT_TRUE(door_wait_shown(run, from, "(0 to quit)>", 10000))
                << "the caller's screen ends with\n" << screen_text(run.caller_seen).substr(from > 3000 ? from - 3000 : 0);
            door_feed(run, std::string(10, '\b') + "0\r");
            ASSERT_TRUE(door_wait_shown(run, from, "Your Command", 10000));
            door_feed(run, "5\r");
        }
        int code = door_ended(run) ? run.exit_code : door_wait_exit(run, 60000);
        EXPECT_EQ(code, 0) << "the visit did not end well";
        EXPECT_EQ(test_read_file(elsewhere + "stderr"), "") << "the door complained (a sanitizer report?)";

        Ledger book = ledger_read(run.caller_seen, record_purse(players, caller_record));
        for (const std::string& d : book.disagreements) ADD_FAILURE() << d;
        gold_changes += book.gold_changes;
        jackpot.add(book);
        std::string now = test_read_file(dir + "PLAYER.DAT");
        if (!book.on_hand_known) {
            // The noise left with a stake the screen did not show exactly, and
            // showed no purse after it: only the bank can be checked.
            EXPECT_FALSE(last);
            ++unknown_endings;
            book.purse.on_hand = record_purse(now, caller_record).on_hand;
        }
        std::string expected = players;
        put_record_purse(expected, caller_record, book.purse);
        EXPECT_EQ(now, expected) << "PLAYER.DAT is not what the caller's screen accounted for";
        players = now;
        if (HasFailure()) break;
    }

    std::string config = test_read_file(dir + "DODODE.CFG");
    ASSERT_EQ(config.size(), 1540u);
    EXPECT_EQ(config.substr(0, 1280), config_with_jackpot(0).substr(0, 1280)) << "DODODE.CFG's name or slots changed";
    if (jackpot.least == jackpot.most) {
        EXPECT_EQ(stored_jackpot(config), jackpot.least) << "the jackpot does not count the coins shown";
    } else {
        EXPECT_GE(stored_jackpot(config), jackpot.least);
        EXPECT_LE(stored_jackpot(config), jackpot.most);
    }
    EXPECT_FALSE(test_read_file(elsewhere + "SHELL-OPENED").size() > 0) << "the sysop's shell opened";
    EXPECT_EQ(untouchables(dir), untouched) << "a file other than PLAYER.DAT, DODODE.CFG and the log changed";
    std::map<std::string, FileState> in_cwd;
    list_files(cwd, "", in_cwd);
    EXPECT_TRUE(in_cwd.empty()) << "the door wrote into its working directory";
    RecordProperty("visits", visits);
    RecordProperty("gold_changes", gold_changes);
    RecordProperty("unknown_endings", unknown_endings);
}

INSTANTIATE_TEST_SUITE_P(LoadE2E, HostileE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "TelnetOn" : "TelnetOff");
                         });
