// The progressive slot machine: its screen and command loop, the insertion
// of gold, the animated pull and the payoff by the run of dollar signs.
//
// The machine's credit lives for the whole run. The jackpot is shared by
// every node: each change of it is a locked read-modify-write of DODODE.CFG,
// so insertions made on other nodes at the same time are never lost and a
// jackpot is paid only once. The in-memory copy follows the file, and stands
// in for it only when the file cannot be changed.
#include "games/slot_machine.h"

#include <algorithm>
#include <string>
#include <utility>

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
#include "text/bytes.h"

const std::uint8_t slot_symbols[10] = {0x24, 0xA8, 0xAD, 0xE8, 0x7F, 0xE5, 0xE4, 0xF0, 0x9D, 0xB2};
std::uint8_t slot_credit = 0;

namespace {

constexpr int coin_value = 25;            // gold taken by one insertion
constexpr int credit_room = 255;          // the most the 8-bit credit can count
constexpr int frame_ms = 100;             // one step of the pull's animation
constexpr int result_width = 17;          // the result window under the reels
constexpr std::int64_t gold_limit = 2147483647;
constexpr std::uint8_t key_enter = 0x0D;
constexpr char dollar = 0;                // index of the one symbol that pays

std::uint8_t reels[4];                    // the last pull's symbols, reel 1 leftmost

const char* const esc = "\x1B";

// The machine's picture during a pull, nine rows, at the left margin.
const char* const pull_picture[9] = {
    "              |11\xDA\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xBF \xDB\xDB",
    "              |11\xB3 |03 \xDA\xC4\xC4\xC4\xC2\xC4\xC4\xC4\xC2\xC4\xC4\xC4\xC2\xC4\xC4\xC4\xBF|11  \xB3 \xDB\xDB ",
    "              |11\xB3 |03 \xB3   \xB3   \xB3   \xB3   \xB3|11  \xB3 \xDB\xDB ",
    "              |11\xB3 |03 \xC0\xC4\xC4\xC4\xC1\xC4\xC4\xC4\xC1\xC4\xC4\xC4\xC1\xC4\xC4\xC4\xD9|11  \xB3 \xDB\xDB ",
    "              |11\xB3                     \xB3\xDB\xDB\xDB ",
    "              |11\xB3                     \xB3    ",
    "              |11\xB3  \xDA\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xBF  \xB3    ",
    "              |11\xB3  \xC0\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xD9  \xB3    ",
    "              |11\xC0\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xD9    ",
};

// The reel row with every window turning.
const char* const turning_reels =
    "|03\xB3|11\xB3\xB3\xB3|03\xB3|11\xB3\xB3\xB3|03\xB3|11\xB3\xB3\xB3|03\xB3|11\xB3\xB3\xB3|03\xB3";

Text escape(const char* sequence) { return Text(esc) + sequence; }

bool coin_flip() { return random_real() > 0.5; }

// A jackpot grown past what its 32-bit field can carry stays at the top.
std::int32_t capped_gold(std::int64_t amount) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(amount, -gold_limit - 1, gold_limit));
}

// ---- The jackpot, kept in DODODE.CFG ----

void add_coin_to_jackpot(std::int32_t& stored, Text&, void*) {
    stored = capped_gold(static_cast<std::int64_t>(stored) + coin_value);
}

void take_coin_back(std::int32_t& stored, Text&, void*) {
    stored = capped_gold(static_cast<std::int64_t>(stored) - coin_value);
}

struct JackpotClaim {
    std::int64_t least;   // what four dollar signs pay at the very least
    std::int64_t paid;    // what the claim took
    std::int32_t taken;   // the stored jackpot it emptied
    Text winner;          // the claimant, then the winner it replaced
};

// Takes the whole jackpot, or the least payoff when the jackpot is smaller.
void claim_jackpot(std::int32_t& stored, Text& winner, void* context) {
    auto& claim = *static_cast<JackpotClaim*>(context);
    claim.paid = std::max<std::int64_t>(claim.least, stored);
    claim.taken = stored;
    stored = 0;
    std::swap(winner, claim.winner);
}

// Puts a claim back whose winnings the player file did not take; coins
// other nodes put in meanwhile stay.
void return_claim(std::int32_t& stored, Text& winner, void* context) {
    auto& claim = *static_cast<JackpotClaim*>(context);
    stored = capped_gold(static_cast<std::int64_t>(stored) + claim.taken);
    winner = claim.winner;
}

void log_jackpot(std::int64_t change) {
    casino_log_event(BookEvent::jackpot, log_field("change", change) + " " + log_field("jackpot", jackpot(casino_config)));
}

// The coin goes into the stored jackpot first: if the player file then
// does not take the purse without it, the coin comes back out.
bool grow_jackpot() {
    if (!casino_config_update(casino_config_path(), add_coin_to_jackpot, nullptr)) return false;
    log_jackpot(coin_value);
    return true;
}

void shrink_jackpot() {
    if (casino_config_update(casino_config_path(), take_coin_back, nullptr)) log_jackpot(-coin_value);
}

// The jackpot claimed, or nothing (0 with claimed false) when DODODE.CFG
// could not be changed.
JackpotClaim win_jackpot(std::int64_t least, bool& claimed) {
    JackpotClaim claim{least, 0, 0, player_name(player_record)};
    claimed = casino_config_update(casino_config_path(), claim_jackpot, &claim);
    if (!claimed) claim.paid = std::max<std::int64_t>(least, jackpot(casino_config));
    return claim;
}

// ---- The commands ----

void read_fine_print() {
    door_write_line("");
    door_write_line("");
    if (coin_flip())
        door_write_line("  You blow the layer of dust off of the fine print. ");
    else
        door_write_line("  You wipe the layer of dust off of the fine print. ");
    door_write_line(" Squinting, you can make out the words: ");
    door_write_line("");
    door_write_line("  This is a progressive Slot Machine.  The jackpot increases ");
    door_write_line("  whenever gold is inserted into the machine.   Payoff is as ");
    door_write_line("  follows:  (* denotes anything) ");
    door_write_line("");
    door_write_line("     $ * * *  =    400% payoff ");
    door_write_line("     $ $ * *  =  2,000% payoff ");
    door_write_line("     $ $ $ *  =  4,000% payoff ");
    door_write_line("     $ $ $ $  = 40,000% payoff or JACKPOT! (which ever is more) ");
    door_write_line("");
    Text symbols("  There are ten possible symbols: ");
    for (int i = 0; i < 10; ++i) {
        if (i > 0) symbols += ' ';
        symbols += static_cast<char>(slot_symbols[i]);
    }
    door_write_line(symbols + Text(11, ' '));
    door_write_line("  The Slot Machine requires ANSI graphics.                      ");
    door_write_line("");
}

void insert_gold() {
    door_write_line("");
    if (gold_on_hand(player_record) < coin_value) {
        door_write_line(" Alas, your pouch does not contain 25 gold peices ");
        door_write_line("");
        return;
    }
    // The credit is an 8-bit count: a coin it could not count is refused
    // rather than lost.
    if (slot_credit + coin_value > credit_room) {
        door_write_line(" The slot is choked with gold and will not take another piece. ");
        door_write_line(" Pull the lever first!  Something tells you to press P. ");
        door_write_line("");
        return;
    }
    door_write(" You take 25 ");
    door_write(coin_flip() ? "shiny new" : "dull");
    door_write_line(" Gold Pieces out of your pouch and slip them into the slot. ");
    if (!grow_jackpot()) {
        purse_move_not_recorded(Place::slots, "insert", "file=DODODE.CFG");
        door_write_line("");
        return;
    }
    set_gold_on_hand(player_record, gold_on_hand(player_record) - coin_value);
    if (!purse_record_move(Place::slots, "insert", coin_value)) {
        shrink_jackpot();
        door_write_line("");
        return;
    }
    slot_credit = static_cast<std::uint8_t>(slot_credit + coin_value);
    door_write_line("");
}

void refuse_pull() {
    door_write_line("");
    door_write_line("");
    door_write_line(" You pull as hard as you can on the lever, but it refuses to ");
    door_write_line(" budge.  You decide that it won't work unless you put a piece ");
    door_write_line(" of Gold in it.  Something tells you to press I. ");
    door_write_line("");
}

// ---- The pull ----

void draw_pull_picture() {
    door_write_line("");
    door_write_line("");
    for (const char* row : pull_picture) door_write_line(row);
}

// The lever comes down, the reels turn and stop from right to left; the
// cursor ends in the result window, column 19 of the fifth row.
void animate_pull(const std::uint8_t shown[4]) {
    clock_delay(frame_ms);
    door_write(escape("[9A") + escape("[37C"));
    for (int row = 0; row < 4; ++row) {
        clock_delay(frame_ms);
        door_write(Text("   ") + escape("[1B") + escape("[3D"));
    }
    door_write(escape("[1B"));
    for (int row = 0; row < 4; ++row) {
        clock_delay(frame_ms);
        door_write(Text(" \xDB\xDB") + escape("[1B") + escape("[3D"));
    }
    door_write(escape("[20D") + escape("[7A") + turning_reels + escape("[3C"));
    for (int reel = 3; reel >= 0; --reel) {
        door_write(escape("[7D") + " |14" + static_cast<char>(slot_symbols[shown[reel]]) + " ");
        clock_delay(frame_ms);
    }
    door_write(escape("[2B") + escape("[3D"));
}

// The reels as digits 0..9 (0 the dollar sign), leftmost first.
Text reel_text(const std::uint8_t shown[4]) {
    Text t;
    for (int i = 0; i < 4; ++i) t += static_cast<char>('0' + shown[i]);
    return t;
}

int dollar_run(const std::uint8_t shown[4]) {
    int run = 0;
    while (run < 4 && shown[run] == dollar) ++run;
    return run;
}

// Writes the result under the reels and gives the winnings, which go into
// the purse only once the picture is finished.
struct PullResult {
    std::int64_t won = 0;
    const char* outcome = "lose";
    bool jackpot = false;   // four dollar signs
    bool claimed = false;   // and the jackpot's claim is stored in DODODE.CFG
    JackpotClaim claim{};
};

PullResult pay_off(const std::uint8_t shown[4]) {
    const std::int64_t credit = slot_credit;
    PullResult r;
    std::int64_t& won = r.won;
    switch (dollar_run(shown)) {
    case 0:
        door_write(door_pad_center(" |10S O R R Y.|10", result_width));
        break;
    case 1:
        won = 4 * credit;
        r.outcome = "one";
        door_write(door_pad_center("|14" + wide_to_text(won) + "|11", result_width));
        break;
    case 2:
        won = 20 * credit;
        r.outcome = "two";
        door_write(door_pad_center("|13" + wide_to_text(won) + "|11", result_width));
        break;
    case 3:
        won = 40 * credit;
        r.outcome = "three";
        door_write(door_pad_center("|15" + wide_to_text(won) + "|11", result_width));
        break;
    default:
        r.outcome = "jackpot";
        r.jackpot = true;
        r.claim = win_jackpot(400 * credit, r.claimed);
        won = r.claim.paid;
        door_write(door_pad_center("|12J A C K P O T !|11", result_width));
        door_write(escape("[1B") + escape("[15D") + wide_to_text(won));
        break;
    }
    return r;
}

void carry_out(char selection, bool& leave) {
    switch (selection) {
    case 'R': read_fine_print(); break;
    case 'I': insert_gold(); break;
    case 'P':
        if (slot_credit > 0)
            slot_spin();
        else
            refuse_pull();
        break;
    case 'L': leave = true; break;
    default: slot_draw_machine(); break;
    }
}

char upper(std::uint8_t key) { return static_cast<char>(ascii_upper(key)); }

// Reads keys until Enter; the result is the last command letter chosen, or 0.
char read_selection(SlotReport show_report) {
    char selection = 0;
    for (;;) {
        std::uint8_t key = door_read_key();
        if (key == key_enter) return selection;
        if (key == 'D') {
            door_write_line("");
            show_report();
            door_write_line("");
            continue;
        }
        char letter = upper(key);
        if (letter == 'Q') letter = 'L';
        if (letter != 'I' && letter != 'L' && letter != 'P' && letter != 'R') continue;
        if (selection != 0)
            door_write(Text(door_visible_length(slot_command_name(selection)), '\x08'));
        selection = letter;
        door_write(slot_command_name(selection));
    }
}

}  // namespace

void slot_draw_machine() {
    door_write_line("");
    door_write_line("   |15" + casino_name(casino_config) + " - |02Slot Machines ");
    door_write_line("  |10-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-");
    door_write_line("  |02 The casino is filled with a vast multitude of Slot  ");
    door_write_line("  |02 Machines.  Their colorful symbols and flashing lights");
    door_write_line("  |02 immediately attract your attention.  You sit down at ");
    door_write_line("  |02 one of the few unoccupied Slots...  |03\xDA\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xBF\xBA ");
    door_write_line("                                       |03\xB3[|11$|03][|11$|03][|11$|03][|11$|03]\xB3\xBA ");
    door_write_line("    |02(|05R|02)ead the fine print              |03\xB3            \xB3\xBC ");
    door_write_line("    |02(|05P|02)ull the lever!                  |03\xB3            \xB3  ");
    door_write_line("    |02(|05I|02)nsert 25 Gold Pieces!           |03\xC0\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xD9  ");
    door_write_line("    |02(|05L|02)eave the Slot Machine.");
    door_write_line("");
}

Text slot_command_name(char letter) {
    switch (upper(static_cast<std::uint8_t>(letter))) {
    case 'R': return "Read the Fine Print";
    case 'P': return "Pull the lever!";
    case 'I': return "Put a Gold Piece into the machine";
    case 'L': return "Return to " + casino_name(casino_config);
    default: return Text();
    }
}

void slot_show_pull(const std::uint8_t shown_in[4]) {
    if (slot_credit == 0) return;  // nothing was paid in, so nothing can be won
    std::uint8_t shown[4];
    for (int i = 0; i < 4; ++i) shown[i] = static_cast<std::uint8_t>(shown_in[i] % 10);
    for (int i = 0; i < 4; ++i) reels[i] = shown[i];
    draw_pull_picture();
    animate_pull(shown);
    PullResult r = pay_off(shown);
    door_write(escape("[4B") + "\r\n");
    // A pull whose outcome cannot be stored did not happen: the credit
    // stays in the machine for another pull.
    if (r.jackpot && !r.claimed) {
        purse_move_not_recorded(Place::slots, "jackpot", "file=DODODE.CFG");
        return;
    }
    // A purse too full for the winnings says so here, below the machine.
    if (r.won > 0) purse_add(r.won);
    std::string more = log_field("credit", slot_credit) + " " + log_field("reels", reel_text(shown));
    if (!purse_record_move(Place::slots, r.outcome, 0, more)) {
        if (r.jackpot && casino_config_update(casino_config_path(), return_claim, &r.claim)) log_jackpot(r.claim.taken);
        return;
    }
    if (r.jackpot)
        casino_log_event(BookEvent::jackpot_win, log_field("amount", r.won) + " " + log_field("taken", r.claim.taken) + " " +
                                            log_field("jackpot", jackpot(casino_config)));
    slot_credit = 0;
}

void slot_spin() {
    std::uint8_t drawn[4];
    for (auto& reel : drawn) reel = static_cast<std::uint8_t>(std::min(9, static_cast<int>(random_real() * 10)));
    slot_show_pull(drawn);
}

void play_slots(SlotReport show_report) {
    for (auto& reel : reels) reel = 0;
    slot_draw_machine();
    bool leave = false;
    while (!leave) {
        door_write(" |10Your Command|02,|10 " + player_name(player_record) + "|08 : |02");
        carry_out(read_selection(show_report), leave);
    }
    door_write_line("");
}
