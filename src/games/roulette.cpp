// The roulette table: one stake on a number from 1 to 100 and on EVEN or ODD,
// settled against the caller's purse and written to the player file at once.
#include "games/roulette.h"

#include <cstdint>
#include <string>

#include "door/door_state.h"
#include "door/input.h"
#include "door/output.h"
#include "door/text_utils.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/casino_log.h"
#include "gamefiles/host_files.h"
#include "games/purse.h"
#include "os/clock.h"
#include "os/random.h"
#include "events/events.h"

// Shared through roulette.h, so it stands outside the unnamed namespace. ask_bet() offers it again
// as the starting text, so a caller who returns finds the last bet filled in. Leaving with zero
// leaves zero here.
std::uint16_t roulette_bet = 0;  // kept for the whole run, across visits

namespace {

std::uint16_t roulette_number = 50;  // 1..100, back to 50 on every visit
bool roulette_parity = false;        // true ODD, false EVEN; for one visit

constexpr std::uint16_t default_number = 50;
constexpr std::uint16_t highest_number = 100;
// Held in 64 bits so that the product with a 16-bit stake is too: the largest, 25 * 65535, is
// 1638375.
constexpr std::int64_t number_payout = 25;  // a hit number pays 25 to 1
constexpr int yank_pause_ms = 500;

void show_arrival() {
    door_write_line("");
    door_write_line("");
    door_write_line("");
    door_write_line("   |15" + casino_name(casino_config) + " - |02Roulette ");
    door_write_line("  |10-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-");
    door_write_line("  |02 You sit down at a roulette wheel  ");
    door_write_line("  |02In this game, you will select a number, and EVEN or ODD. You");
    door_write_line("  |02then will spin the wheel. You will be win if the number that");
    door_write_line("  |02the wheel lands on is your number (25-1) or if it is even or");
    door_write_line("  |02odd (1-1). ");
    door_write_line("");
    door_write_line("  |02The dealer looks up and asks you how much you want to bet.  ");
}

void ask_bet() {
    door_write_line("");
    door_write_line(" |03Your bet must be a whole number greater than zero.  Enter   ");
    door_write_line(" |03zero as your bet to leave Roulette.                         ");
    door_write_line("");
    door_write_line(" |03You have |11" + long_to_text(gold_on_hand(player_record)) + "|03 gold on hand. ");
    door_write(" |15Your Bet |08(|070 to quit|08)|01>|09");
    Text bet_text = word_to_text(roulette_bet);
    // The text goes in holding the old bet and comes back holding the new one. Nothing here
    // compares it with the purse; spin() does that.
    door_input_line(bet_text, -1);
    roulette_bet = text_to_word(bet_text);
}

void ask_number() {
    door_write_line("");
    door_write_line(" |03Please select a number from 1 to 100. ");
    door_write(" |15Your Number|01>|09");
    Text number_text = word_to_text(roulette_number);
    door_input_line(number_text, -1);
    roulette_number = text_to_word(number_text);
    // Keeps the number within 1..100 for the menu and the settling. A bad entry gives the default,
    // not the earlier choice: with 77 selected, entering 101 leaves 50.
    if (roulette_number == 0 || roulette_number > highest_number) roulette_number = default_number;
    door_write_line("");
}

void show_table_menu() {
    door_write_line("");
    door_write_line(" |11ROULETTE");
    door_write_line(" |03    You have |11" + long_to_text(gold_on_hand(player_record)) + "|03 gold peices on hand.");
    door_write_line(" |03 |091|01]|03 Your Bet is |11" + word_to_text(roulette_bet) + "|03 Gold Peices");
    door_write(" |03 |092|01]|03 You have selected |11");
    door_write(roulette_parity ? "ODD" : "EVEN");
    door_write_line("|03 numbers.");
    door_write_line(" |03 |093|01]|03 You have selected the number |11" + word_to_text(roulette_number));
    door_write_line(" |03 |09S|01]|03 SPIN THE WHEEL! ");
    door_write_line(" |03 |09L|01]|03 Leave Roulette ");
    door_write_line("");
}

void spin() {
    door_write_line("");
    // Checked on every spin because earlier spins change the purse: with 100 gold and a bet of 60,
    // one loss leaves 40 and the next spin is refused. roulette_settle() has no such check and
    // relies on this one.
    if (roulette_bet > gold_on_hand(player_record)) {
        door_write_line(" |03Alas, but you cannot aford such a high bet!");
        return;
    }
    if (roulette_bet == 0) {
        door_write_line(" |14Your bet must be greater than zero |03");
        return;
    }
    door_write(" |14You give the wheel a great big yank...");
    clock_delay(yank_pause_ms);
    door_write("...");
    clock_delay(yank_pause_ms);
    door_write("...");
    random_reseed();
    // The added 1 moves a draw of 0..99 to the wheel's 1..100.
    auto result = static_cast<std::uint16_t>(random_below(highest_number) + 1);
    door_write_line(".It lands on |15" + word_to_text(result) + "|14!");
    roulette_settle(result, roulette_number, roulette_parity, roulette_bet);
}

// True when the caller has gone: checked after every table command.
bool caller_gone() {
    return door_session.mode != DoorMode::local && !door_carrier_present(door_session.com_port - 1);
}

}  // namespace

// The stake goes with the spin's first change of gold; a change that could
// not be recorded ends the settling there.
void roulette_settle(std::uint16_t result, std::uint16_t number, bool odd, std::uint16_t stake) {
    // Both sides are "is it odd", so equal means a hit: 37 with ODD is true == true, 40 with EVEN
    // is false == false.
    bool parity_matches = (result % 2 == 1) == odd;
    std::string spin = log_field("result", result) + " " + log_field("number", number) + " " +
                       log_field("parity", Text(odd ? "odd" : "even"));
    // The stake not yet logged. purse_record_move() logs the payout as change plus stake, so the
    // stake may be passed only once per spin. With stake 10 on 40 and EVEN, a 40 logs 10 staked
    // and 20 paid, then 0 staked and 250 paid.
    std::int64_t unstaked = stake;
    if (parity_matches) {
        door_write(" |14Congratulations! The number is ");
        door_write(odd ? "odd!" : "even!");
        door_write_line(" You win " + word_to_text(stake) + "!|03");
        purse_add(stake);
        // Recorded before the number's win is added, so that each log entry covers one change of
        // gold.
        if (!purse_record_move(Place::roulette, "parity", unstaked, spin)) return;
        unstaked = 0;
    } else if (result != number) {
        door_write_line(" |09Sorry, you did not win. ");
        purse_add(-static_cast<std::int64_t>(stake));
        // The result can be ignored: this branch needs a missed number, so nothing below runs.
        purse_record_move(Place::roulette, "lose", unstaked, spin);
    }
    // A lost parity costs nothing when the number is hit.
    if (result == number) {
        // Paid on top of a purse the stake never left. If parity was lost, stake 10 logs 260 paid:
        // the 250 won and the 10 kept.
        std::int64_t win = number_payout * stake;
        door_write_line(" |12C O N G R A T U L A T I O N S!! ");
        door_write_line(" |14You win " + wide_to_text(win) + " Gold ");
        purse_add(win);
        purse_record_move(Place::roulette, "number", unstaked, spin);
    }
}

void play_roulette() {
    // Number and parity start afresh, but the bet is left alone for ask_bet() to offer.
    roulette_number = default_number;
    roulette_parity = false;  // every visit starts on EVEN
    show_arrival();
    ask_bet();
    if (roulette_bet == 0) return;
    for (;;) {
        show_table_menu();
        door_write(" |11>|03");
        char key = upper_case(Text(1, static_cast<char>(door_read_key())))[0];
        door_write_typed(Text(1, key));
        door_write_line("");
        door_write_line("");
        switch (key) {
            case '1':
                ask_bet();
                door_write_line("");
                if (roulette_bet == 0) return;
                break;
            case '2': roulette_parity = !roulette_parity; break;
            case '3': ask_number(); break;
            case 'S': spin(); break;
            default: break;
        }
        // L and Q have no case above and end the visit here. Testing the carrier after the switch
        // lets a spin be settled and recorded before the loop ends.
        if (key == 'L' || key == 'Q' || caller_gone()) return;
    }
}
