// The games through the real binary: two callers on two nodes play the bank,
// roulette and blackjack at the same time over sockets, and PLAYER.DAT ends
// up holding exactly what their screens said, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include "e2e_support.h"
#include "game_fixture.h"
#include "gamefiles/host_files.h"
#include "test_support.h"

namespace {

// What one caller types from the main area's first prompt to leaving.
std::string caller_script() {
    std::string s;
    // The bank: deposit 500, withdraw 100, a refused withdrawal, back.
    s += "6\rD\b500\rW\b100\rW\b9999999\rQ";
    // Roulette: stake 25 on 50 EVEN, then ODD on 7, then stake 100; eight spins.
    s += "1\r\b25\rSSS23\b\b7\rSSS1\b\b100\rSSL";
    // Blackjack: eight hands of different stakes and play, and three bets
    // refused: too high, empty, and one that is negative in 16 bits.
    const char* hands[] = {"10\rs", "25\rhs", "5\rhhs", "9000\r", "40\rs", "99999\r", "\r",
                           "15\rhs", "60\rs", "1\rhhhs", "33\rs"};
    for (const char* h : hands) s += std::string("4\r") + h;
    s += "5\r";
    return s;
}

struct Purse {
    std::int64_t on_hand, in_bank;
};

// Adds up every change of gold the caller was shown, in the order shown; a
// purse the roulette menu shows must agree with the sum so far.
Purse add_up_shown_outcomes(const std::string& screen, Purse p, int& spins, int& hands) {
    static const std::regex event(
        R"( (\d+) Gold Pieces deposited into the bank\.)"                  // 1
        R"(| (\d+) Gold Pieces withdrawn from bank\. )"                    // 2
        R"(|Your Bet is (\d+) Gold Peices)"                                // 3: the roulette stake
        R"(|You have (-?\d+) gold peices on hand\.)"                       // 4: the purse as shown
        R"(|Congratulations! The number is (?:odd|even)! You win (\d+)!)"  // 5
        R"(|(Sorry, you did not win\. ))"                                  // 6
        R"(| You win (\d+) Gold )"                                         // 7: the number hit
        R"(|do you want to bet\? ([^\r]*)\r\n)"                            // 8: the blackjack bet
        R"(|(The dealer takes a new deck))"                                // 9: the stake is taken
        R"(|You have BLACKJACK!  You win (\d+) gold! )"                    // 10
        R"(|(You Win! You have 21!|The dealer has bust! You Win! | You have won! ))"  // 11
        R"(|(It is a Push, no winner ))"                                   // 12
        R"(|(It lands on \d+!))"                                           // 13
        R"(|(Your pouch is full))");                                       // 14: would make the sum wrong
    std::int64_t roulette_stake = 0, blackjack_bet = 0;
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), event); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        auto n = [&](int g) { return std::stoll(m[g].str()); };
        if (m[1].matched) p.on_hand -= n(1), p.in_bank += n(1);
        else if (m[2].matched) p.on_hand += n(2), p.in_bank -= n(2);
        else if (m[3].matched) roulette_stake = n(3);
        else if (m[4].matched) EXPECT_EQ(n(4), p.on_hand) << "the purse the table showed";
        else if (m[5].matched) p.on_hand += n(5);
        else if (m[6].matched) p.on_hand -= roulette_stake;
        else if (m[7].matched) p.on_hand += n(7);
        else if (m[8].matched) blackjack_bet = m[8].str().empty() ? 0 : std::stoll(m[8].str());
        else if (m[9].matched) p.on_hand -= blackjack_bet, ++hands;
        else if (m[10].matched) p.on_hand += blackjack_bet + n(10);
        else if (m[11].matched) p.on_hand += 2 * blackjack_bet;
        else if (m[12].matched) p.on_hand += blackjack_bet;
        else if (m[13].matched) ++spins;
        else if (m[14].matched) ADD_FAILURE() << "no purse in this test comes near the limit";
    }
    return p;
}

std::int32_t record_gold(const std::string& file, int record, int offset) {
    std::uint32_t u = 0;
    for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<std::uint8_t>(file[(record - 1) * player_record_size + offset + k]);
    return static_cast<std::int32_t>(u);
}

void put_gold(std::string& file, int record, int offset, std::int64_t gold) {
    auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(gold));
    for (int k = 0; k < 4; ++k) file[(record - 1) * player_record_size + offset + k] = static_cast<char>((u >> (8 * k)) & 0xFF);
}

}  // namespace

TEST(GamesEndToEnd, TwoCallersPlayAndTheFileHoldsWhatTheyWereShown) {
    std::string dir = e2e_game_dir(4);
    const std::string before = test_read_file(dir + "PLAYER.DAT");
    const int records[2] = {2, 3};  // record numbers, counted from 1
    DoorRun runs[2];
    for (int i = 0; i < 2; ++i) {
        std::string node = std::to_string(i + 1);
        e2e_write_drop_file(dir, node, records[i] - 1, "Caller " + node);
        DoorOptions o;
        o.args = {dir, node};
        o.caller_socket = true;
        runs[i] = door_start(o);
        // One at a time into the main area, so only one of them creates DODODE.CFG.
        ASSERT_TRUE(door_wait_for(runs[i], "Your Command")) << runs[i].caller_seen;
    }
    for (DoorRun& run : runs) door_send(run, caller_script());
    for (DoorRun& run : runs) EXPECT_EQ(door_wait_exit(run, 60000), 0) << run.caller_seen;

    std::string expected = before;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("record " + std::to_string(records[i]));
        std::string screen = screen_text(runs[i].caller_seen);
        Purse start{record_gold(before, records[i], gold_on_hand_offset), record_gold(before, records[i], gold_in_bank_offset)};
        int spins = 0, hands = 0;
        Purse end = add_up_shown_outcomes(screen, start, spins, hands);
        EXPECT_EQ(spins, 8);
        EXPECT_EQ(hands, 8);  // eleven sat down, three were sent away
        EXPECT_EQ(count_of(screen, "Whadd'ya trying to pull?"), 1u);
        EXPECT_EQ(count_of(screen, "Ok, then leave!"), 1u);
        EXPECT_EQ(count_of(screen, "Hah! Now get out of here."), 1u);
        EXPECT_EQ(count_of(screen, "You do not have that much gold in the Bank."), 1u);
        put_gold(expected, records[i], gold_on_hand_offset, end.on_hand);
        put_gold(expected, records[i], gold_in_bank_offset, end.in_bank);
    }
    // Both callers' records hold their sums; every other byte of the file is as it was.
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), expected);
}
