// The caller's book of gold: everything a caller's screen says about the
// purse and the bank, added up in the order it was shown.
//
// The end-to-end tests use it to say what PLAYER.DAT must hold after a
// visit: each message that moves gold (a deposit, a spin's outcome, a stake
// taken, a payout, a coin in the slot, a pull) changes the book, and each
// place that shows the purse as a number (the roulette table, the bet
// prompt, a refused blackjack bet) is checked against it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"  // screen_text

struct Purse {
    std::int64_t on_hand = 0;
    std::int64_t in_bank = 0;
    bool operator==(const Purse&) const = default;
};

// One four-dollar pull: what it paid and the least it could pay (400 times
// the credit), from which the jackpot's own size can be told.
struct JackpotWin {
    std::int64_t paid = 0;
    std::int64_t least = 0;
};

struct Ledger {
    Purse purse;                    // as the screen accounts for it
    bool on_hand_known = true;      // false after a stake the screen did not show exactly
    std::vector<Purse> states;      // the start, then the purse after each change, in order
    int gold_changes = 0;           // changes of gold, each one write of the record
    int deposits = 0, withdrawals = 0, spins = 0, hands = 0, insertions = 0, pulls = 0;
    std::vector<JackpotWin> jackpots;
    int unknown_stakes = 0;         // blackjack stakes whose typed amount the echo did not show exactly
    std::vector<std::string> disagreements;  // shown purses that differed from the book
};

// Where the coins and four-dollar pulls that screens showed leave the stored
// jackpot. A four-dollar pull pays the jackpot or 400 times its credit,
// whichever is more, and empties the jackpot either way: when the screen
// shows the jackpot's own size (more than 400 times the credit), that is
// what left it; otherwise what left it is at most what was paid.
struct JackpotBounds {
    std::int64_t least = 0, most = 0;  // the same when every win showed its size
    bool won = false;
    explicit JackpotBounds(std::int64_t start) : least(start), most(start) {}
    void add(const Ledger& book);  // 25 in for each coin, each win out
};

// Reads a caller's whole screen (as received, colour sequences and all)
// from a visit that began with the purse start.
Ledger ledger_read(std::string_view screen, Purse start);

struct DoorRun;
// Waits until text shows on the caller's screen (colours aside) at or after
// from, an offset into screen_text of it; from then moves just past it.
bool door_wait_shown(DoorRun& run, std::size_t& from, std::string_view text, int timeout_ms = 5000);

// Gold fields of record (counted from 1) in a PLAYER.DAT image.
Purse record_purse(const std::string& file, int record);
void put_record_purse(std::string& file, int record, Purse purse);
// The stored jackpot of a DODODE.CFG image.
std::int32_t stored_jackpot(const std::string& config);
// A DODODE.CFG with the default record and this jackpot.
std::string config_with_jackpot(std::int32_t jackpot);
// What DODODE.CFG may hold past the jackpot after a visit that began with
// config: as it was, or, after a jackpot the caller's screen showed won,
// the winner's name in place of the last one (every pull may be the lucky one).
bool config_rest_as_expected(const std::string& config, const std::string& config_before, const Ledger& book,
                             const std::string& winner);
