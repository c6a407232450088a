// Crashes: the real binary killed with SIGKILL at random moments while its
// caller places bet after bet. However the door dies, PLAYER.DAT keeps its
// length and every record is whole: the caller's gold is a state the
// caller saw, or the one the door had just written and not yet shown; the
// other records and every other byte are untouched; DODODE.CFG stays one
// whole record whose jackpot counts the coins that went in.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "e2e_ledger.h"
#include "e2e_support.h"
#include "gamefiles/casino_config.h"
#include "test_support.h"

namespace {

constexpr int rounds = 60;
constexpr int actions_per_round = 40;
constexpr int records = 5;
constexpr int bet = 3;  // every stake, deposit and withdrawal

// Moves the door can make between two flushes of its output: one of them
// may be on disk without being on the caller's screen yet. A stake and a
// payout on the deal come without a flush between them.
const std::pair<std::int64_t, std::int64_t> unshown_moves[] = {
    {-bet, bet}, {bet, -bet},                // a deposit, a withdrawal
    {-bet, 0},                               // a stake
    {2 * bet, 0}, {bet, 0}, {bet + 5, 0},    // a win, a push, a blackjack (5/3 of 3 is 5)
    {-bet + bet + 5, 0}, {-bet + bet, 0},    // a stake and a blackjack or push on the deal
    {-25, 0},                                // a coin in the slot
};

// Forty things to do, bets mostly, drawn with the round's own generator.
std::string round_script(std::mt19937& random) {
    std::string s;
    int coins = 0;
    for (int i = 0; i < actions_per_round; ++i) {
        switch (random() % 6) {
        case 0: s += "6\rD\b3\rW\b3\rQ"; break;
        case 1:
            if (coins < 8) {
                s += "3\rI\rL\r";
                ++coins;
                break;
            }
            [[fallthrough]];
        default: s += random() % 2 ? "4\r3\rS" : "4\r3\rHS"; break;
        }
    }
    return s + "5\r";
}

}  // namespace

TEST(LoadE2E, SigkillAtRandomMomentsLeavesEveryRecordWhole) {
    std::string dir = e2e_game_dir(records);
    test_write_file(dir + "DODODE.CFG", config_with_jackpot(100000));
    const std::string players_start = test_read_file(dir + "PLAYER.DAT");
    std::string config_start = test_read_file(dir + "DODODE.CFG");
    std::mt19937 random(std::random_device{}());
    unsigned seed = random();
    SCOPED_TRACE("seed " + std::to_string(seed));
    random.seed(seed);

    // The first round runs to its end, to learn how long a round takes.
    int round_ms = 0;
    int bets = 0;  // hands and coins the callers saw placed
    std::string players = players_start;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int record = 2 + round % (records - 2);
        std::string node = std::to_string(round % 3 + 1);
        e2e_write_drop_file(dir, node, record - 1, "Crashing Carl");
        std::int32_t jackpot_before = stored_jackpot(test_read_file(dir + "DODODE.CFG"));
        DoorOptions o;
        o.args = {dir, node};
        o.caller_socket = true;
        o.env = e2e_sanitizer_env();
        DoorRun run = door_start(o);
        ASSERT_TRUE(door_wait_for(run, "Your Command", 10000));
        auto started = std::chrono::steady_clock::now();
        door_send(run, round_script(random));
        if (round == 0) {
            ASSERT_EQ(door_wait_exit(run, 60000), 0);
            round_ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        } else {
            door_read_for(run, static_cast<int>(random() % static_cast<unsigned>(round_ms + 1)));
            door_kill(run);
        }

        std::string after = test_read_file(dir + "PLAYER.DAT");
        ASSERT_EQ(after.size(), players.size()) << "PLAYER.DAT changed its length";
        Ledger book = ledger_read(run.caller_seen, record_purse(players, record));
        for (const std::string& d : book.disagreements) ADD_FAILURE() << d;
        bets += book.hands + book.insertions;
        Purse stored = record_purse(after, record);
        std::set<std::pair<std::int64_t, std::int64_t>> seen;
        for (const Purse& p : book.states) seen.insert({p.on_hand, p.in_bank});
        bool one_of_them = seen.count({stored.on_hand, stored.in_bank}) > 0;
        for (auto [on_hand, in_bank] : unshown_moves)
            one_of_them = one_of_them || (stored.on_hand == book.purse.on_hand + on_hand &&
                                          stored.in_bank == book.purse.in_bank + in_bank);
        EXPECT_TRUE(one_of_them) << "record " << record << " holds " << stored.on_hand << " on hand and "
                                 << stored.in_bank << " in the bank, a state the caller never saw";
        // Apart from the gold of the caller's record, not a byte differs.
        std::string expected = players;
        put_record_purse(expected, record, stored);
        EXPECT_EQ(after, expected);
        players = after;

        std::string config = test_read_file(dir + "DODODE.CFG");
        ASSERT_EQ(config.size(), config_start.size()) << "DODODE.CFG changed its length";
        EXPECT_EQ(config.substr(0, jackpot_offset), config_start.substr(0, jackpot_offset));
        EXPECT_TRUE(config_rest_as_expected(config, config_start, book, "Player" + std::to_string(record)))
            << "the last winner changed with no jackpot won";
        if (book.jackpots.empty()) {
            std::int32_t grown = stored_jackpot(config) - jackpot_before;
            EXPECT_TRUE(grown == 25 * book.insertions || grown == 25 * (book.insertions + 1))
                << "the jackpot grew by " << grown << " for " << book.insertions << " coins shown";
        }
        config_start = config;  // a winner's name stays for the rounds after
        if (HasFailure()) break;
    }
    EXPECT_GT(round_ms, 0);
    RecordProperty("bets", bets);
    EXPECT_GE(bets, 200) << "too few bets were placed before the kills to show much";
}
