// Many nodes at once on one game directory: thirty-two doors of the real
// binary, each with its own caller on its own record, play the bank and all
// three games at the same time. Afterwards PLAYER.DAT holds, for every
// record, exactly the gold its caller's screen accounted for and not one
// other byte changed, and the shared jackpot in DODODE.CFG grew by exactly
// the coins that went in, less what was won.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_ledger.h"
#include "e2e_support.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/host_files.h"
#include "test_support.h"

namespace {

constexpr int doors = 32;
constexpr int records = doors + 2;            // one record before and one after the callers stay untouched
constexpr std::int32_t start_jackpot = 1000000000;  // so a jackpot pays the stored amount, which the screen shows

std::string erase(int n) { return std::string(static_cast<std::size_t>(n), '\b'); }

// What caller k types from the main area's first prompt to leaving: about
// thirty moves at the bank, twenty-five spins, fifteen coins and pulls, and
// fifteen hands of blackjack, with stakes that vary from caller to caller.
std::string caller_script(int k) {
    std::string s;
    s += "6\r";
    for (int i = 0; i < 15; ++i) s += "D" + erase(1) + std::to_string(7 + k) + "\rW" + erase(1) + std::to_string(5 + i) + "\r";
    s += "Q";
    s += "1\r" + erase(6) + std::to_string(10 + k) + "\r";
    for (int i = 0; i < 25; ++i) {
        if (i % 5 == 2) s += "2";                                   // the other parity
        if (i % 7 == 3) s += "3" + erase(4) + std::to_string(1 + (k * 7 + i) % 100) + "\r";  // another number
        s += "S";
    }
    s += "L";
    s += "3\r";
    for (int i = 0; i < 15; ++i) s += "I\rP\r";
    s += "L\r";
    const char* plays[] = {"S", "HS", "HHS"};
    for (int i = 0; i < 15; ++i) s += "4\r" + std::to_string(5 + (k + i) % 9) + "\r" + plays[(k + i) % 3];
    s += "5\r";
    return s;
}

}  // namespace

TEST(LoadE2E, ThirtyTwoNodesPlayAtOnceAndEveryRecordHoldsItsScreen) {
    std::string dir = e2e_game_dir(records);
    test_write_file(dir + "DODODE.CFG", config_with_jackpot(start_jackpot));
    const std::string players_before = test_read_file(dir + "PLAYER.DAT");
    const std::string config_before = test_read_file(dir + "DODODE.CFG");

    std::vector<DoorRun> runs(doors);
    for (int k = 0; k < doors; ++k) {
        std::string node = std::to_string(k + 1);
        e2e_write_drop_file(dir, node, k + 1, "Caller " + node);  // records 2 .. doors + 1
        DoorOptions o;
        o.args = {dir, node};
        o.caller_socket = true;
        o.env = e2e_sanitizer_env();
        runs[static_cast<std::size_t>(k)] = door_start(o);
    }
    std::vector<DoorRun*> all;
    for (DoorRun& run : runs) all.push_back(&run);
    for (DoorRun& run : runs) ASSERT_TRUE(door_wait_for(run, "Your Command", 30000)) << run.caller_seen;
    for (int k = 0; k < doors; ++k) door_send(runs[static_cast<std::size_t>(k)], caller_script(k));
    ASSERT_TRUE(door_wait_exit_all(all, 600000)) << "a door did not finish its visit";

    std::string expected = players_before;
    JackpotBounds jackpot(start_jackpot);
    for (int k = 0; k < doors; ++k) {
        const DoorRun& run = runs[static_cast<std::size_t>(k)];
        int record = k + 2;
        SCOPED_TRACE("caller on record " + std::to_string(record));
        EXPECT_EQ(run.exit_code, 0);
        Ledger book = ledger_read(run.caller_seen, record_purse(players_before, record));
        for (const std::string& d : book.disagreements) ADD_FAILURE() << d;
        EXPECT_TRUE(book.on_hand_known);
        EXPECT_GE(book.gold_changes, 100);
        EXPECT_EQ(book.spins, 25);
        EXPECT_EQ(book.pulls, 15);
        EXPECT_EQ(book.hands, 15);
        EXPECT_EQ(book.deposits + book.withdrawals, 30);
        put_record_purse(expected, record, book.purse);
        jackpot.add(book);
    }
    // Every record: the gold its caller's screen accounted for, every other byte as it was.
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), expected);

    std::string config_after = test_read_file(dir + "DODODE.CFG");
    ASSERT_EQ(config_after.size(), config_before.size());
    if (jackpot.least == jackpot.most) {
        EXPECT_EQ(stored_jackpot(config_after), jackpot.least);
    } else {
        EXPECT_GE(stored_jackpot(config_after), jackpot.least);
        EXPECT_LE(stored_jackpot(config_after), jackpot.most);
    }
    // Only the jackpot and, after a win, the winner's name may differ.
    std::string fixed_before = config_before.substr(0, jackpot_offset);
    EXPECT_EQ(config_after.substr(0, jackpot_offset), fixed_before);
    if (!jackpot.won) {
        EXPECT_EQ(config_after.substr(jackpot_offset + 4), config_before.substr(jackpot_offset + 4));
    }
}
