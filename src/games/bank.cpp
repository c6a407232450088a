// The bank: moves gold between the caller's purse and bank account, both
// fields of the host game's player record, and writes every move at once.
#include "games/bank.h"

#include <cstdint>

#include "door/input.h"
#include "door/output.h"
#include "door/text_utils.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/casino_log.h"
#include "gamefiles/host_files.h"
#include "games/purse.h"

namespace {

constexpr std::uint8_t key_enter = 0x0D;

// The amount typed at a prompt that stands for "everything".
constexpr std::int32_t amount_all = 1;

void show_bank_menu() {
    door_write_line("");
    door_write_line("   |15Kelmoor - |02Bank ");
    door_write_line("  |10-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-");
    door_write_line("  |02 A polite clerk approaches.  |05\"|13Can I help you sir?|05\"");
    door_write_line("");
    door_write_line("    |02(|05D|02)eposit Gold");
    door_write_line("    |02(|05W|02)ithdraw Gold");
    door_write_line("    |02(|05R|02)eturn to " + casino_name(casino_config));
}

// Writes the prompt and reads the amount; the default "1" means all of source.
std::int32_t read_amount(const char* prompt, std::int32_t source) {
    Text amount_text("1");
    door_write_line("");
    door_write(prompt);
    door_input_line(amount_text, -1);
    std::int32_t amount = text_to_long(amount_text);
    return amount == amount_all ? source : amount;
}

// True when adding amount would carry the field past what it can hold.
bool would_overflow(std::int32_t field, std::int32_t amount) {
    return static_cast<std::int64_t>(field) + amount > purse_limit;
}

void deposit() {
    std::int32_t on_hand = gold_on_hand(player_record);
    std::int32_t amount = read_amount(" |11Deposit how much|03? |08(|071 for All|08) |15>|09", on_hand);
    if (amount < 0) {
        door_write_line(" |03Press W to withdraw gold. ");
    } else if (amount > on_hand) {
        door_write_line(" |03You do not have that much gold on hand. ");
    } else if (would_overflow(gold_in_bank(player_record), amount)) {
        door_write_line(" |03The bank cannot hold that much gold. ");
    } else {
        set_gold_in_bank(player_record, gold_in_bank(player_record) + amount);
        set_gold_on_hand(player_record, on_hand - amount);
        if (purse_record_move(Place::bank, "deposit", -1, log_field("amount", amount)))
            door_write_line(" |03" + long_to_text(amount) + " Gold Pieces deposited into the bank.");
    }
}

void withdraw() {
    std::int32_t in_bank = gold_in_bank(player_record);
    std::int32_t amount = read_amount(" |11Withdraw how much|03? |08(|071 for All|08) |15>|09", in_bank);
    if (amount < 0) {
        door_write_line(" |03Press D to deposit gold. ");
    } else if (amount > in_bank) {
        door_write_line(" |03You do not have that much gold in the Bank. ");
    } else if (would_overflow(gold_on_hand(player_record), amount)) {
        door_write_line(" |03Your pouch cannot hold that much gold. ");
    } else {
        set_gold_on_hand(player_record, gold_on_hand(player_record) + amount);
        set_gold_in_bank(player_record, in_bank - amount);
        if (purse_record_move(Place::bank, "withdraw", -1, log_field("amount", amount)))
            door_write_line(" |03" + long_to_text(amount) + " Gold Pieces withdrawn from bank. ");
    }
}

// One command key, upper-cased, with Enter read as "?" and Q and R as "L".
char read_command() {
    char key = upper_case(Text(1, static_cast<char>(door_read_key())))[0];
    if (static_cast<std::uint8_t>(key) == key_enter) return '?';
    if (key == 'Q' || key == 'R') return 'L';
    return key;
}

}  // namespace

void visit_bank() {
    door_write_line("");
    show_bank_menu();
    for (;;) {
        door_write_line("");
        door_write(" |10Your Command|02,|10 " + player_name(player_record) + "|08 : |02");
        char key = read_command();
        door_write_typed(Text(1, key));
        door_write_line("");
        switch (key) {
            case '?': show_bank_menu(); break;
            case 'D': deposit(); break;
            case 'W': withdraw(); break;
            case 'L': return;
            default: break;  // echoed only
        }
    }
}
