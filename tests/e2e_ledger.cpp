// The caller's book of gold, read from the caller's screen.
#include "e2e_ledger.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "door/text_utils.h"
#include "e2e_support.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/host_files.h"
#include "test_support.h"
#include "text/text.h"

namespace {

// The limits of a signed 32-bit integer, held in 64 bits so that a sum can pass them before it is
// clamped.
constexpr std::int64_t gold_most = 2147483647, gold_least = -2147483648LL;
// What one insertion takes from the purse and adds to slot_credit. JackpotBounds::add writes the
// same 25 as a literal, so both must change together.
constexpr std::int64_t coin = 25;


bool digit(char c) { return c >= '0' && c <= '9'; }

// The whole number that starts at from (after blanks); false when none does.
bool number_after(const std::string& s, std::size_t from, std::int64_t& n) {
    while (from < s.size() && s[from] == ' ') ++from;
    bool negative = from < s.size() && s[from] == '-';
    if (negative) ++from;
    // Returning before n is written lets callers keep their own default: pull_result keeps 0, and
    // the "Your Bet is " marker keeps the previous stake.
    if (from >= s.size() || !digit(s[from])) return false;
    n = 0;
    // The 2^40 cap stops the loop long before n could overflow 64 bits; digits past it are left
    // unread.
    for (; from < s.size() && digit(s[from]) && n < (std::int64_t{1} << 40); ++from) n = n * 10 + (s[from] - '0');
    if (negative) n = -n;
    return true;
}

// The whole number that ends right before end.
bool number_before(const std::string& s, std::size_t end, std::int64_t& n) {
    // Walks back over the digits that touch end, then lets number_after parse from there. With
    // "150 Gold Pieces deposited" and end at the blank after 150, from stops on the 1. A blank
    // between the number and end makes it fail.
    std::size_t from = end;
    while (from > 0 && digit(s[from - 1])) --from;
    if (from == end) return false;
    if (from > 0 && s[from - 1] == '-') --from;
    return number_after(s, from, n);
}

// The state carried from one marker to the next. It refers to the stripped screen without owning
// it, so the PlainScreen must outlive it.
struct Reader {
    const PlainScreen& plain;
    Ledger book;
    // Set when the bet is shown, but taken from the purse only when the spin is lost; a win adds
    // just the amount shown.
    std::int64_t roulette_stake = 0;
    std::int64_t blackjack_bet = 0;
    bool blackjack_bet_known = true;
    std::int64_t slot_credit = 0;  // the machine's credit in this run

    const std::string& s() const { return plain.text; }

    // Applies one change and records it, even when both deltas are 0, so states holds one entry
    // more than gold_changes. Only on_hand is clamped: 2147483640 plus 25 becomes 2147483647.
    void change(std::int64_t on_hand_delta, std::int64_t in_bank_delta = 0) {
        book.purse.on_hand = std::clamp(book.purse.on_hand + on_hand_delta, gold_least, gold_most);
        book.purse.in_bank += in_bank_delta;
        ++book.gold_changes;
        book.states.push_back(book.purse);
    }

    // The screen wins over the book: after a mismatch is noted, the book takes the shown number,
    // so one difference is not reported again at each later display. While on_hand_known is false
    // there is nothing to compare, and the number just restores certainty. No state is added.
    void shown_on_hand(std::int64_t n) {
        if (book.on_hand_known && n != book.purse.on_hand)
            book.disagreements.push_back("the screen showed " + std::to_string(n) + " on hand where the book has " +
                                         std::to_string(book.purse.on_hand));
        book.purse.on_hand = n;
        book.on_hand_known = true;
    }

    // An unknown bet counts as 0, so the change is still recorded, but the purse stays uncertain
    // until the screen next shows it.
    void payout(std::int64_t amount) {
        if (!blackjack_bet_known) book.on_hand_known = false;
        change(amount);
    }

    // The typed bet as echoed up to the line's end. It is the text the
    // door converted only when the echo holds no colour change (a typed
    // pipe code) and no erased character (a typed caret code shows nothing,
    // so what an erase took away cannot be told).
    void blackjack_prompt(std::size_t from) {
        std::size_t crlf = s().find("\r\n", from), lfcr = s().find("\n\r", from);
        // npos is the largest size_t, so the minimum picks the earlier line end, or the end of the
        // text when there is none yet.
        std::size_t end = std::min(std::min(crlf, lfcr), s().size());
        std::string typed = s().substr(from, end - from);
        // plain.at gives the raw position of each character. Three typed digits with a 5-byte
        // colour sequence among them span 8 raw bytes against 3 plain ones, so the bet is not
        // exact. As end can equal the text's size, at needs an entry for that position too.
        bool exact = plain.at[end] - plain.at[from] == end - from && typed.find('\b') == std::string::npos;
        blackjack_bet_known = exact;
        blackjack_bet = exact ? text_to_int(Text(typed)) : 0;
    }

    // What a pull wrote in the result window, from the cursor's move into it.
    void pull_result(std::size_t from) {
        ++book.pulls;
        std::size_t p = from;
        while (p < s().size() && s()[p] == ' ') ++p;
        std::int64_t won = 0;
        if (s().compare(p, 15, "J A C K P O T !") == 0) {
            // The amount is drawn one row down and 15 columns back. These cursor moves are still
            // in the text because only colour sequences are stripped; together they take 4 + 5 = 9
            // bytes, hence amount + 9.
            std::size_t amount = s().find("\x1b[1B\x1b[15D", p);
            if (amount != std::string::npos && number_after(s(), amount + 9, won))
                book.jackpots.push_back({won, 400 * slot_credit});
        } else if (s().compare(p, 10, "S O R R Y.") != 0) {
            number_after(s(), p, won);
        }
        // Cleared only after the jackpot's least was worked out from it: four coins make a credit
        // of 100 and a least of 40000. The change below is recorded even when the pull won
        // nothing.
        slot_credit = 0;
        change(won);
    }
};

// A text to look for in the stripped screen and what it does to the book; at is its first
// character and after is just past its last.
struct Marker {
    const char* text;
    std::function<void(Reader&, std::size_t at, std::size_t after)> take;
};

const std::vector<Marker>& markers() {
    static const std::vector<Marker> all = {
        {" Gold Pieces deposited into the bank.",
         [](Reader& r, std::size_t at, std::size_t) {
             std::int64_t n = 0;
             // Without a readable number neither the count nor the purse changes.
             if (!number_before(r.s(), at, n)) return;
             ++r.book.deposits;
             r.change(-n, n);
         }},
        {" Gold Pieces withdrawn from bank. ",
         [](Reader& r, std::size_t at, std::size_t) {
             std::int64_t n = 0;
             if (!number_before(r.s(), at, n)) return;
             ++r.book.withdrawals;
             r.change(n, -n);
         }},
        {"Your Bet is ", [](Reader& r, std::size_t, std::size_t after) { number_after(r.s(), after, r.roulette_stake); }},
        {" gold peices on hand.",
         [](Reader& r, std::size_t at, std::size_t) {
             std::int64_t n = 0;
             if (number_before(r.s(), at, n)) r.shown_on_hand(n);
         }},
        {" gold on hand. ",
         [](Reader& r, std::size_t at, std::size_t) {
             std::int64_t n = 0;
             if (number_before(r.s(), at, n)) r.shown_on_hand(n);
         }},
        {"You only have ",
         [](Reader& r, std::size_t, std::size_t after) {
             std::int64_t n = 0;
             if (number_after(r.s(), after, n)) r.shown_on_hand(n);
         }},
        {"It lands on ", [](Reader& r, std::size_t, std::size_t) { ++r.book.spins; }},
        {"! You win ",
         [](Reader& r, std::size_t, std::size_t after) {
             std::int64_t n = 0;
             if (number_after(r.s(), after, n)) r.change(n);
         }},
        {"Sorry, you did not win. ", [](Reader& r, std::size_t, std::size_t) { r.change(-r.roulette_stake); }},
        {"C O N G R A T U L A T I O N S!! \n\r You win ",
         [](Reader& r, std::size_t, std::size_t after) {
             // The line break inside this marker keeps "! You win " from matching the same
             // message, so the win is added once.
             std::int64_t n = 0;
             if (number_after(r.s(), after, n)) r.change(n);
         }},
        {"do you want to bet? ", [](Reader& r, std::size_t, std::size_t after) { r.blackjack_prompt(after); }},
        {"The dealer takes a new deck",
         [](Reader& r, std::size_t, std::size_t) {
             // The stake leaves the purse at the deal, not at the prompt, so a refused bet costs
             // nothing. A lost hand needs no marker, as its stake is already gone.
             ++r.book.hands;
             if (!r.blackjack_bet_known) ++r.book.unknown_stakes;
             r.payout(-r.blackjack_bet);
         }},
        {"You have BLACKJACK!  You win ",
         [](Reader& r, std::size_t, std::size_t after) {
             // Gives the stake back with the winnings: a bet of 100 that wins 150 goes down 100 at
             // the deal and up 250 here.
             std::int64_t n = 0;
             if (number_after(r.s(), after, n)) r.payout(r.blackjack_bet + n);
         }},
        {"You Win! You have 21!", [](Reader& r, std::size_t, std::size_t) { r.payout(2 * r.blackjack_bet); }},
        {"The dealer has bust! You Win! ", [](Reader& r, std::size_t, std::size_t) { r.payout(2 * r.blackjack_bet); }},
        {" You have won! ", [](Reader& r, std::size_t, std::size_t) { r.payout(2 * r.blackjack_bet); }},
        {"It is a Push, no winner ", [](Reader& r, std::size_t, std::size_t) { r.payout(r.blackjack_bet); }},
        {"slip them into the slot.",
         [](Reader& r, std::size_t, std::size_t) {
             ++r.book.insertions;
             r.slot_credit += coin;
             r.change(-coin);
         }},
        {"\x1b[2B\x1b[3D", [](Reader& r, std::size_t, std::size_t after) { r.pull_result(after); }},
    };
    return all;
}

}  // namespace

// Merges the markers' matches in screen order: next holds each marker's nearest match, and the
// smallest position is taken each time. Order matters because a stake or credit must be read
// before the message that uses it.
Ledger ledger_read(std::string_view screen, Purse start) {
    PlainScreen plain = strip_colour_sequences(screen);
    Reader r{plain, {}};
    r.book.purse = start;
    r.book.states.push_back(start);
    const auto& all = markers();
    std::vector<std::size_t> next(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) next[i] = plain.text.find(all[i].text);
    for (;;) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < all.size(); ++i)
            if (next[i] < next[best]) best = i;
        std::size_t at = next[best];
        // npos is greater than any position, so it can be the smallest only when no marker has a
        // match left.
        if (at == std::string::npos) break;
        std::size_t after = at + std::strlen(all[best].text);
        all[best].take(r, at, after);
        next[best] = plain.text.find(all[best].text, at + 1);
    }
    return r.book;
}


// Searches the stripped text before it reads more, so text already received is found at once and
// output that came just before the door closed still counts. On failure from is unchanged. The
// time is counted in steps of 20 ms, not by the clock.
bool door_wait_shown(DoorRun& run, std::size_t& from, std::string_view text, int timeout_ms) {
    for (int waited = 0;; waited += 20) {
        std::string shown = screen_text(run.caller_seen);
        std::size_t at = shown.size() > from ? shown.find(text, from) : std::string::npos;
        if (at != std::string::npos) {
            from = at + text.size();
            return true;
        }
        if (waited >= timeout_ms || run.caller_ended) return false;
        door_read_for(run, 20);
    }
}

namespace {

// Reads four bytes, lowest first; FF FF FF FF gives -1. The cast to uint8_t stops a negative char
// from spilling ones into the higher bytes. The caller must make sure that at + 4 lies within the
// string.
std::int32_t get32(const std::string& bytes, std::size_t at) {
    std::uint32_t u = 0;
    for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(k)]);
    return static_cast<std::int32_t>(u);
}

void put32(std::string& bytes, std::size_t at, std::int64_t value) {
    auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    for (int k = 0; k < 4; ++k) bytes[at + static_cast<std::size_t>(k)] = static_cast<char>((u >> (8 * k)) & 0xFF);
}

// Record 1 starts at 0 and record 3 at twice the record size; record must be at least 1.
std::size_t record_start(int record) { return static_cast<std::size_t>(record - 1) * player_record_size; }

}  // namespace

Purse record_purse(const std::string& file, int record) {
    return {get32(file, record_start(record) + gold_on_hand_offset), get32(file, record_start(record) + gold_in_bank_offset)};
}

void put_record_purse(std::string& file, int record, Purse purse) {
    put32(file, record_start(record) + gold_on_hand_offset, purse.on_hand);
    put32(file, record_start(record) + gold_in_bank_offset, purse.in_bank);
}

std::int32_t stored_jackpot(const std::string& config) { return get32(config, jackpot_offset); }

// Each coin raises both bounds by 25. A win paid above its least shows the jackpot's size and
// lowers both: 50000 plus four coins is 50100, and a win of 50100 leaves 0 and 0. A win of exactly
// 40000 on a credit of 100 lowers only least, which may go below zero. Books can be added in any
// order.
void JackpotBounds::add(const Ledger& book) {
    least += 25 * book.insertions;
    most += 25 * book.insertions;
    for (const JackpotWin& w : book.jackpots) {
        won = true;
        least -= w.paid;
        if (w.paid > w.least) most -= w.paid;
    }
}

std::string config_with_jackpot(std::int32_t value) {
    CasinoConfig c = casino_config_defaults();
    set_jackpot(c, value);
    return std::string(reinterpret_cast<const char*>(c.bytes), casino_config_size);
}

bool config_rest_as_expected(const std::string& config, const std::string& config_before, const Ledger& book,
                             const std::string& winner) {
    // The size check comes first because substr and memcpy below rely on both strings being full
    // records.
    if (config.size() != static_cast<std::size_t>(casino_config_size) || config_before.size() != config.size())
        return false;
    std::string rest = config.substr(jackpot_offset + 4);
    if (rest == config_before.substr(jackpot_offset + 4)) return true;
    if (book.jackpots.empty()) return false;
    // Builds the expected record by putting the winner's name into the old bytes with the game's
    // own setter, so the rest of the record must match byte for byte. The jackpot itself is left
    // out of the comparison.
    CasinoConfig won{};
    std::memcpy(won.bytes, config_before.data(), casino_config_size);
    set_last_jackpot_winner(won, Text(winner.c_str()));
    return rest == std::string(reinterpret_cast<const char*>(won.bytes) + jackpot_offset + 4,
                               casino_config_size - jackpot_offset - 4);
}
