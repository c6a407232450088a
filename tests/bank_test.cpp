// The bank: deposits and withdrawals, their refusals, and the command loop.
#include <gtest/gtest.h>

#include "game_fixture.h"
#include "games/bank.h"
#include "games/purse.h"

namespace {

// Drives the bank through scripted key presses and compares what the caller saw, the gold in
// memory and the player file with what is expected. The two tables hold one move per row, and
// run_moves() plays each row on a freshly set up fixture; the remaining tests script several keys
// in one visit. The keys have to be queued before visit_bank(), and each script ends in a key that
// leaves the bank, since the command loop would otherwise wait for more input.
constexpr std::int32_t most_gold = 2147483647;

// In message the two digits after a pipe are a colour code and the amount follows directly:
// "|03250" is colour 03 and then 250, and "|030" is colour 03 and then 0.
struct MoveRow {
    const char* name;
    const char* keys;  // after the command key; the prompt starts from "1"
    std::int32_t on_hand, in_bank;
    std::int32_t on_hand_after, in_bank_after;
    const char* message;  // the one line the move shows
    bool written;
};

// Backspace, to take back the default "1" before typing an amount.
#define BS "\b"

// A bare Enter accepts the offered "1", which means all, so moving exactly one piece is not
// covered here. The limit is tested on both sides: 7 onto most_gold - 7 fits exactly, while 8
// would be one too many and leaves both amounts alone. Moving 0 counts as an accepted move and is
// written.
const MoveRow deposits[] = {
    {"Enter keeps 1 and moves all", "\r", 250, 0, 0, 250, " |03250 Gold Pieces deposited into the bank.", true},
    {"01 means all", BS "01\r", 250, 40, 0, 290, " |03250 Gold Pieces deposited into the bank.", true},
    {"part of the purse", BS "100\r", 250, 0, 150, 100, " |03100 Gold Pieces deposited into the bank.", true},
    {"the whole purse typed out", BS "250\r", 250, 0, 0, 250, " |03250 Gold Pieces deposited into the bank.", true},
    {"0 gold on hand moves 0 and still writes", "\r", 0, 100, 0, 100, " |030 Gold Pieces deposited into the bank.", true},
    {"text that is no number moves 0", BS "lots\r", 250, 0, 250, 0, " |030 Gold Pieces deposited into the bank.", true},
    {"a large amount is shown in full", "\r", 1234567, 0, 0, 1234567, " |031234567 Gold Pieces deposited into the bank.", true},
    {"more than on hand, whatever the bank holds", BS "251\r", 250, 100000, 250, 100000, " |03You do not have that much gold on hand. ", false},
    {"a negative amount", BS "-5\r", 250, 0, 250, 0, " |03Press W to withdraw gold. ", false},
    {"filling the account to the brim", "\r", 7, most_gold - 7, 0, most_gold, " |037 Gold Pieces deposited into the bank.", true},
    {"past what the account can hold", "\r", 8, most_gold - 7, 8, most_gold - 7, " |03The bank cannot hold that much gold. ", false},
    {"the largest amount into an empty account", "\r", most_gold, 0, 0, most_gold, " |032147483647 Gold Pieces deposited into the bank.", true},
};

// Mirrors the deposits, with the pouch as the side that can overflow: 100 onto most_gold - 100
// fits exactly, 100 onto most_gold - 99 is refused.
const MoveRow withdrawals[] = {
    {"Enter keeps 1 and moves all", "\r", 10, 700, 710, 0, " |03700 Gold Pieces withdrawn from bank. ", true},
    {"01 means all", BS "01\r", 0, 700, 700, 0, " |03700 Gold Pieces withdrawn from bank. ", true},
    {"part of the account", BS "200\r", 10, 700, 210, 500, " |03200 Gold Pieces withdrawn from bank. ", true},
    {"an empty account moves 0 and still writes", "\r", 10, 0, 10, 0, " |030 Gold Pieces withdrawn from bank. ", true},
    {"more than in the bank", BS "701\r", 10, 700, 10, 700, " |03You do not have that much gold in the Bank. ", false},
    {"a negative amount", BS "-1\r", 10, 700, 10, 700, " |03Press D to deposit gold. ", false},
    {"past what the pouch can hold", "\r", most_gold - 99, 100, most_gold - 99, 100, " |03Your pouch cannot hold that much gold. ", false},
    {"filling the pouch to the brim", "\r", most_gold - 100, 100, most_gold, 0, " |03100 Gold Pieces withdrawn from bank. ", true},
};

// run_moves() is protected, not private, because TEST_F turns each test into a class derived from
// this one.
class Bank : public GameTable {
protected:
    void run_moves(char command, const char* prompt, const MoveRow* rows, std::size_t n);
};

void Bank::run_moves(char command, const char* prompt, const MoveRow* rows, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const MoveRow& r = rows[i];
        SCOPED_TRACE(r.name);
        // Run again for each row, so that the output, gold and file of one row cannot leak into
        // the next.
        SetUp();
        set_purse(r.on_hand, r.in_bank);
        // The command key opens the amount prompt, r.keys answers it, and the final L leaves the
        // bank: "D", backspace, "100", Enter, "L" for a partial deposit.
        test_caller_send(std::string(1, command) + r.keys + "L");
        visit_bank();
        std::string shown = seen();
        // The prompt, the default shown, the echo of what was typed, then the one message.
        std::string expected_prompt = without_pipe_codes(prompt) + "1";
        EXPECT_NE(shown.find(expected_prompt), std::string::npos);
        EXPECT_NE(shown.find("\r\n" + shown_line(r.message)), std::string::npos) << shown;
        // These fragments tell the possible messages apart. Each one missing from the expected
        // message must be missing from the screen too, so a move that shows a second message
        // fails. It works because neither the menu nor the prompt contains any of them.
        for (const char* other : {"deposited", "withdrawn", "do not have", "Press ", "cannot hold"}) {
            if (std::string_view(r.message).find(other) == std::string_view::npos) {
                EXPECT_EQ(count_of(shown, other), 0u) << other;
            }
        }
        EXPECT_EQ(gold_on_hand(player_record), r.on_hand_after);
        EXPECT_EQ(gold_in_bank(player_record), r.in_bank_after);
        // A refused move must leave the file as it was, not rewrite it with the same amounts.
        EXPECT_EQ(file_now(), r.written ? file_with_gold(r.on_hand_after, r.in_bank_after) : original);
    }
}

TEST_F(Bank, Deposits) {
    // With the colour codes taken out and the default added, the text looked for is " Deposit how
    // much? (1 for All) >1".
    run_moves('D', " |11Deposit how much|03? |08(|071 for All|08) |15>|09", deposits, std::size(deposits));
}

TEST_F(Bank, Withdrawals) {
    run_moves('W', " |11Withdraw how much|03? |08(|071 for All|08) |15>|09", withdrawals, std::size(withdrawals));
}

TEST_F(Bank, EveryAcceptedMoveIsOneWriteAndARefusalNone) {
    // From 300 on hand and 300 in the bank: 0 and 600 after the deposit, unchanged by the refusal,
    // 100 and 500 after the withdrawal, unchanged again. Four attempts, two writes.
    set_purse(300, 300);
    // deposit all, refused withdrawal of too much, withdraw 100, refused negative deposit
    test_caller_send("D\rW" BS "9999\rW" BS "100\rD" BS "-1\rL");
    visit_bank();
    EXPECT_EQ(logged_writes(), 2);
    EXPECT_EQ(gold_on_hand(player_record), 100);
    EXPECT_EQ(gold_in_bank(player_record), 500);
    EXPECT_EQ(file_now(), file_with_gold(100, 500));
}

// A move the file does not take did not happen: the caller is told so in
// place of the move's line, and memory keeps what the file holds.
TEST_F(Bank, AMoveThatCannotBeWrittenChangesNothing) {
    set_purse(300, 300);
    // Comes after the purse is set, so that the amounts are in place and only the moves themselves
    // meet the missing file.
    lose_player_file();
    test_caller_send("D\rW" BS "100\rL");
    visit_bank();
    std::string s = seen();
    // One message for each of the two moves, and below one "unrecorded" line in the log for each
    // as well.
    EXPECT_EQ(count_of(s, without_pipe_codes(move_not_recorded_message)), 2u);
    EXPECT_EQ(count_of(s, "deposited into the bank"), 0u);
    EXPECT_EQ(count_of(s, "withdrawn from bank"), 0u);
    // Checked after both moves: had either one stayed in memory, the two amounts would no longer
    // be 300 and 300.
    EXPECT_EQ(gold_on_hand(player_record), 300);
    EXPECT_EQ(gold_in_bank(player_record), 300);
    EXPECT_EQ(count_of(log_now(), " unrecorded "), 2u);
}

TEST_F(Bank, MenuOnEntryAndOnEnter) {
    std::string menu = shown_line("") + shown_line("   |15Kelmoor - |02Bank ") +
                       shown_line("  |10-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-") +
                       shown_line("  |02 A polite clerk approaches.  |05\"|13Can I help you sir?|05\"") + shown_line("") +
                       shown_line("    |02(|05D|02)eposit Gold") + shown_line("    |02(|05W|02)ithdraw Gold") +
                       shown_line("    |02(|05R|02)eturn to Test Casino");
    std::string prompt = shown_line("") + " Your Command, Player2 : ";
    // Enter, an unknown key, then leaving.
    test_caller_send("\rxL");
    visit_bank();
    // The whole output is compared, so extra text fails too. Enter is echoed as "?" and brings the
    // menu back; the unknown x is echoed in upper case and brings only the prompt.
    EXPECT_EQ(seen(), shown_line("") + menu + prompt + shown_line("?") + menu + prompt + shown_line("X") + prompt + shown_line("L"));
    EXPECT_EQ(file_now(), original);
}

TEST_F(Bank, EveryLeavingKeyLeaves) {
    for (const char* key : {"L", "l", "R", "r", "Q", "q"}) {
        SCOPED_TRACE(key);
        SetUp();
        test_caller_send(key);
        visit_bank();  // a key that did not leave would wait here for ever
        // All six keys are echoed as L, and nothing may follow the echo's line end.
        EXPECT_TRUE(seen().ends_with(" Your Command, Player2 : L\n\r"));
    }
}

TEST_F(Bank, EachMoveStartsFromTheDefaultAgain) {
    set_purse(500, 0);
    // The first deposit moves 200 and leaves 300. The second is a bare Enter and must move all
    // 300; a prompt that remembered the 200 would leave 400 in the bank instead of 500.
    test_caller_send("D" BS "200\rD\rL");
    visit_bank();
    std::string s = seen();
    EXPECT_EQ(count_of(s, "(1 for All) >1"), 2u);
    EXPECT_NE(s.find(shown_line(" |03300 Gold Pieces deposited into the bank.")), std::string::npos);
    EXPECT_EQ(gold_in_bank(player_record), 500);
}

}  // namespace
