// Roulette: the settlement of every kind of spin, and the table's prompts.
#include <gtest/gtest.h>

#include <string>

#include "game_fixture.h"
#include "games/purse.h"
#include "games/roulette.h"

namespace {

// The largest signed 32-bit value, at which the rows below expect the purse to stop.
constexpr std::int32_t most_gold = 2147483647;

class Roulette : public GameTable {};

// result is where the wheel landed and number is what the caller chose; odd is the chosen parity.
// writes counts the record writes, which is two when the parity and the number both win.
struct SpinRow {
    const char* name;
    std::uint16_t result, number;
    bool odd;
    std::uint16_t stake;
    std::int32_t gold_before, gold_after;
    int writes;
    std::string lines;  // what the caller sees, in order
};

// The first part carries no line end, so the parity word and the amount continue on the same line.
// The exclamation mark after the word comes with the argument.
std::string parity_win(const char* parity, const char* stake) {
    return without_pipe_codes(" |14Congratulations! The number is ") + parity +
           shown_line(std::string(" You win ") + stake + "!|03");
}
std::string number_win(const char* amount) {
    return shown_line(" |12C O N G R A T U L A T I O N S!! ") + shown_line(std::string(" |14You win ") + amount + " Gold ");
}
// These two must stay above the table: objects in one file are built in the order they are
// written, and the rows copy them.
const std::string lost = shown_line(" |09Sorry, you did not win. ");
const std::string purse_full = shown_line(purse_full_message);

// Parity pays the stake once, the number pays it 25 times, and the stake is lost only if both
// miss: 100 gold and a stake of 10 become 110, 350, 360 or 90. The largest stake wins 65535 * 25 =
// 1638375, which needs more than 16 bits. At the ceiling, most_gold - 24999 plus 25000 is one too
// many and brings the full-purse message, while most_gold - 25000 fits exactly. The message names
// the full win even when the purse takes less.
const SpinRow spins[] = {
    {"parity won, number missed", 7, 50, true, 10, 100, 110, 1, parity_win("odd!", "10")},
    {"even won, number missed", 8, 50, false, 10, 100, 110, 1, parity_win("even!", "10")},
    {"both missed", 8, 50, true, 10, 100, 90, 1, lost},
    {"both missed, the whole purse", 3, 50, false, 100, 100, 0, 1, lost},
    {"both won: the parity, then the number", 7, 7, true, 10, 100, 360, 2, parity_win("odd!", "10") + number_win("250")},
    {"parity lost, number hit: the parity costs nothing", 8, 8, true, 10, 100, 350, 1, number_win("250")},
    {"number 100 hit with ODD", 100, 100, true, 4, 0, 100, 1, number_win("100")},
    {"number 100 hit with EVEN", 100, 100, false, 4, 0, 104, 2, parity_win("even!", "4") + number_win("100")},
    {"number 1 hit with EVEN", 1, 1, false, 4, 0, 100, 1, number_win("100")},
    {"the largest stake hits the number", 8, 8, true, 65535, 100000, 1738375, 1, number_win("1638375")},
    {"the largest stake wins the parity", 9, 8, true, 65535, 65535, 131070, 1, parity_win("odd!", "65535")},
    {"a parity win into a full purse", 7, 50, true, 1000, most_gold - 10, most_gold, 1, parity_win("odd!", "1000") + purse_full},
    {"a number win into a full purse", 8, 8, true, 1000, most_gold - 24999, most_gold, 1, number_win("25000") + purse_full},
    {"a purse exactly full is not capped", 8, 8, true, 1000, most_gold - 25000, most_gold, 1, number_win("25000")},
    {"both won, the purse full after the first", 7, 7, true, 1000, most_gold - 500, most_gold, 2,
     parity_win("odd!", "1000") + purse_full + number_win("25000") + purse_full},
};

TEST_F(Roulette, SettlementOfEverySpin) {
    for (const SpinRow& r : spins) {
        SCOPED_TRACE(r.name);
        // googletest calls SetUp once per test, so it is called again here to give each row a
        // fresh table.
        SetUp();
        set_purse(r.gold_before, 5);
        roulette_settle(r.result, r.number, r.odd, r.stake);
        EXPECT_EQ(logged_writes(), r.writes);
        EXPECT_EQ(gold_on_hand(player_record), r.gold_after);
        EXPECT_EQ(seen(), r.lines);
        // Checked again because seen() came in between: collecting the output must not change the
        // purse.
        EXPECT_EQ(gold_on_hand(player_record), r.gold_after);
        // The whole file is compared, so a settlement that touched anything besides the gold would
        // fail here.
        EXPECT_EQ(file_now(), file_with_gold(r.gold_after, 5));
    }
}

// The text is compared character by character, trailing blanks included, so a change to the game's
// wording has to be made here too.
std::string arrival() {
    std::string s = shown_line("") + shown_line("") + shown_line("");
    for (const char* line : {
             "   |15Test Casino - |02Roulette ",
             "  |10-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-",
             "  |02 You sit down at a roulette wheel  ",
             "  |02In this game, you will select a number, and EVEN or ODD. You",
             "  |02then will spin the wheel. You will be win if the number that",
             "  |02the wheel lands on is your number (25-1) or if it is even or",
             "  |02odd (1-1). ",
             "",
             "  |02The dealer looks up and asks you how much you want to bet.  ",
         })
        s += shown_line(line);
    return s;
}

// The last part has no line end because the cursor waits behind the default. That default is
// already in the input field, which is why the tests send backspaces before typing another bet.
std::string bet_prompt(const char* gold, const char* default_bet) {
    return shown_line("") + shown_line(" |03Your bet must be a whole number greater than zero.  Enter   ") +
           shown_line(" |03zero as your bet to leave Roulette.                         ") + shown_line("") +
           shown_line(std::string(" |03You have |11") + gold + "|03 gold on hand. ") +
           without_pipe_codes(" |15Your Bet |08(|070 to quit|08)|01>|09") + default_bet;
}

// Ends at the prompt without a line end, so the echo of the pressed key follows directly in the
// expected text.
std::string table_menu(const char* gold, const char* bet, const char* parity, const char* number) {
    return shown_line("") + shown_line(" |11ROULETTE") +
           shown_line(std::string(" |03    You have |11") + gold + "|03 gold peices on hand.") +
           shown_line(std::string(" |03 |091|01]|03 Your Bet is |11") + bet + "|03 Gold Peices") +
           shown_line(std::string(" |03 |092|01]|03 You have selected |11") + parity + "|03 numbers.") +
           shown_line(std::string(" |03 |093|01]|03 You have selected the number |11") + number) +
           shown_line(" |03 |09S|01]|03 SPIN THE WHEEL! ") + shown_line(" |03 |09L|01]|03 Leave Roulette ") + shown_line("") +
           without_pipe_codes(" |11>|03");
}

TEST_F(Roulette, FirstVisitOffersZeroAndEnterLeaves) {
    set_purse(1000);
    // Enter alone accepts the offered 0, and a bet of 0 leaves the table.
    test_caller_send("\r");
    play_roulette();
    EXPECT_EQ(seen(), arrival() + bet_prompt("1000", "0") + "\r\n");
    EXPECT_EQ(roulette_bet, 0);
}

TEST_F(Roulette, ALaterVisitOffersTheLastStake) {
    set_purse(1000);
    // The backspace removes the offered 0 before 25 is typed; L then leaves from the menu.
    test_caller_send("\b25\rL");
    play_roulette();
    EXPECT_EQ(roulette_bet, 25);
    // Throws away the output of the first visit, so the comparison below sees only the second.
    seen();
    test_caller_send("\rL");
    play_roulette();
    EXPECT_EQ(seen(), arrival() + bet_prompt("1000", "25") + "\r\n" + table_menu("1000", "25", "EVEN", "50") +
                          shown_line("L") + shown_line(""));
    // A visit without a spin leaves the player file untouched.
    EXPECT_EQ(file_now(), original);
}

TEST_F(Roulette, ZeroAtTheBetPromptOfTheMenuLeaves) {
    set_purse(1000);
    roulette_bet = 30;
    // Enter accepts 30, key 1 opens the bet prompt again, two backspaces remove the 30, and 0 is
    // entered.
    test_caller_send("\r1\b\b0\r");
    play_roulette();  // would wait for another key if 0 did not leave
    std::string s = seen();
    // Each removed character is echoed as backspace, blank, backspace, which explains the sequence
    // before the 0.
    EXPECT_TRUE(s.ends_with(bet_prompt("1000", "30") + "\b \b\b \b0\r\n" + shown_line(""))) << s;
    EXPECT_EQ(roulette_bet, 0);
}

TEST_F(Roulette, NumberPromptKeepsOneToHundred) {
    struct Row {
        const char* typed;
        // Anything outside 1 to 100 keeps the earlier 50, and so does a word. 65543 is accepted as
        // 7 because the entry is cut to 16 bits before the range check: 65543 - 65536 = 7.
        const char* number_after;
    } rows[] = {{"7", "7"}, {"100", "100"}, {"1", "1"}, {"101", "50"}, {"0", "50"}, {"none", "50"}, {"-1", "50"}, {"65543", "7"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.typed);
        SetUp();
        set_purse(1000);
        roulette_bet = 10;
        // Enter keeps the bet, 3 asks for the number, and two backspaces clear the offered 50. The
        // small q is echoed as a capital in the check below.
        test_caller_send(std::string("\r3\b\b") + r.typed + "\rq");
        play_roulette();
        std::string s = seen();
        EXPECT_NE(s.find(shown_line("") + shown_line(" |03Please select a number from 1 to 100. ") +
                         without_pipe_codes(" |15Your Number|01>|09") + "50"),
                  std::string::npos);
        EXPECT_TRUE(s.ends_with(table_menu("1000", "10", "EVEN", r.number_after) + shown_line("Q") + shown_line(""))) << s;
    }
}

TEST_F(Roulette, ParityFlipsAndStartsEvenEveryVisit) {
    set_purse(1000);
    roulette_bet = 10;
    test_caller_send("\r2L");
    play_roulette();
    std::string s = seen();
    EXPECT_NE(s.find(table_menu("1000", "10", "EVEN", "50") + shown_line("2") + shown_line("") + table_menu("1000", "10", "ODD", "50")),
              std::string::npos);
    // The first visit ended on ODD. The stake is carried over, so Enter accepts it again, but the
    // parity must be back at EVEN.
    test_caller_send("\rL");
    play_roulette();
    EXPECT_NE(seen().find(table_menu("1000", "10", "EVEN", "50")), std::string::npos);
}

TEST_F(Roulette, MinusOneIsAStakeTheWheelRefuses) {
    // In 16 bits -1 becomes 65535, so a purse of 65534 is exactly one short: the bet prompt takes
    // the stake, and only the spin refuses it.
    set_purse(65534);
    test_caller_send("\b-1\rSL");
    play_roulette();
    std::string s = seen();
    EXPECT_EQ(roulette_bet, 65535);
    EXPECT_NE(s.find(table_menu("65534", "65535", "EVEN", "50") + shown_line("S") + shown_line("") + shown_line("") +
                     shown_line(" |03Alas, but you cannot aford such a high bet!") + table_menu("65534", "65535", "EVEN", "50")),
              std::string::npos)
        << s;
    EXPECT_EQ(gold_on_hand(player_record), 65534);
    EXPECT_EQ(file_now(), original);
}

// The wheel's result as the caller saw it after " It lands on ".
int landed_on(const std::string& s, std::size_t from) {
    std::string_view marker = ".It lands on ";
    std::size_t at = s.find(marker, from);
    if (at == std::string::npos) return -1;
    return std::stoi(s.substr(at + marker.size()));
}

TEST_F(Roulette, SpinsSettleWhatTheWheelShows) {
    set_purse(5000);
    // stake 40 on 50 EVEN, then ODD, then on number 13: twelve spins in all
    test_caller_send("\b40\rSSSS2SSSS3\b\b13\rSSSSL");
    play_roulette();
    std::string s = seen();
    // The wheel is random, so the expected purse is worked out from the results shown. Twelve lost
    // spins would cost 480 of the 5000, so the stake stays affordable throughout.
    std::int64_t expected = 5000;
    std::size_t at = 0;
    for (int i = 0; i < 12; ++i) {
        std::string_view yank = " You give the wheel a great big yank..........It lands on ";
        at = s.find(yank, at);
        ASSERT_NE(at, std::string::npos) << "spin " << i;
        int result = landed_on(s, at);
        ASSERT_GE(result, 1);
        ASSERT_LE(result, 100);
        // Key 2 is pressed once, after four spins, and choosing a number does not touch the
        // parity. Spins 0 to 3 are therefore on EVEN and the rest on ODD, while the number changes
        // from 50 to 13 at spin 8.
        bool odd = i >= 4;
        int number = i < 8 ? 50 : 13;
        // A lost parity costs the stake only if the number missed too, and a hit adds 40 * 25 =
        // 1000, the same rules as in the table of spins.
        bool parity_won = (result % 2 == 1) == odd;
        if (parity_won) expected += 40;
        else if (result != number) expected -= 40;
        if (result == number) expected += 1000;
        // Moving past this match makes the next search find the following spin instead of the same
        // one.
        at += yank.size();
    }
    EXPECT_EQ(gold_on_hand(player_record), expected);
    EXPECT_EQ(file_now(), file_with_gold(static_cast<std::int32_t>(expected), 0));
}

TEST_F(Roulette, CommandKeysAreCaseBlind) {
    set_purse(1000);
    test_caller_send("\b5\rsl");
    play_roulette();
    std::string s = seen();
    // The key was sent as a small s; the echo shows it as a capital.
    EXPECT_NE(s.find(shown_line("S")), std::string::npos);
    EXPECT_NE(s.find("It lands on "), std::string::npos);
    EXPECT_TRUE(s.ends_with(shown_line("L") + shown_line("")));
}

}  // namespace

// A spin whose record cannot be written is not settled: the caller is told
// after the outcome, and the purse is what the file holds.
TEST_F(Roulette, ASpinThatCannotBeWrittenChangesNothing) {
    set_purse(100, 5);
    // The file goes only after the purse is set, so the game holds 100 gold in memory while its
    // next write must fail.
    lose_player_file();
    roulette_settle(7, 7, true, 10);  // the parity and the number both won
    std::string s = seen();
    // The parity is settled first, and its failed write ends the settlement before the number's
    // win of 250 is tried. That is why both the message and the log entry appear once and the
    // purse stays at 100.
    EXPECT_EQ(count_of(s, without_pipe_codes(move_not_recorded_message)), 1u);  // the settling stops at the first
    EXPECT_EQ(gold_on_hand(player_record), 100);
    EXPECT_EQ(count_of(log_now(), " unrecorded "), 1u);
}
