// The kinds of the casino's book, DODODE.LOG: its events, the reasons a
// start-up is refused, the ways a visit ends, and the places of the casino.
// The door writes each word from here, the sysop tool reads and counts by
// these tables, and the guide's tables are checked against them, so a new
// kind is in all of them or in none. A reader that meets a word these
// tables lack (a newer door's) counts it as unknown, never as another kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

template <class Kind>
struct BookKind {
    Kind kind;
    const char* name;  // the word in the book
};

enum class BookEvent : std::uint8_t { start, gold, jackpot, jackpot_win, unrecorded, fault, refused, end };

inline constexpr BookKind<BookEvent> book_events[] = {
    {BookEvent::start, "start"},
    {BookEvent::gold, "gold"},
    {BookEvent::jackpot, "jackpot"},
    {BookEvent::jackpot_win, "jackpot_win"},
    {BookEvent::unrecorded, "unrecorded"},
    {BookEvent::fault, "fault"},
    {BookEvent::refused, "refused"},
    {BookEvent::end, "end"},
};

// The reason= of a refused line: a start-up that ended once PLAYER.DAT was
// found (before that there is no game directory to keep a book in).
enum class Refusal : std::uint8_t {
    drop_file_missing,
    drop_file_unreadable,
    link,
    config,
    in_casino,
    record_lock,
    carrier,
    record_unreadable,
};

inline constexpr BookKind<Refusal> refusal_kinds[] = {
    {Refusal::drop_file_missing, "drop-file-missing"},
    {Refusal::drop_file_unreadable, "drop-file-unreadable"},
    {Refusal::link, "link"},
    {Refusal::config, "config"},
    {Refusal::in_casino, "in-casino"},
    {Refusal::record_lock, "record-lock"},
    {Refusal::carrier, "carrier"},
    {Refusal::record_unreadable, "record-unreadable"},
};

// The how= of an end line.
enum class EndKind : std::uint8_t { left, hangup, idle, terminated, fatal };

inline constexpr BookKind<EndKind> end_kinds[] = {
    {EndKind::left, "left"},
    {EndKind::hangup, "hangup"},
    {EndKind::idle, "idle"},
    {EndKind::terminated, "terminated"},
    {EndKind::fatal, "fatal"},
};

// The places a caller goes to from the main area: its menu, the book's
// place= and the sysop's statistics.
enum class Place : std::uint8_t { roulette, slots, blackjack, bank };

struct PlaceEntry {
    Place place;
    const char* name;  // the book's place= value
    int menu_choice;   // its number in the main area's menu
    bool staked;       // a game of stakes and payouts; the bank only moves gold
};

inline constexpr PlaceEntry casino_places[] = {
    {Place::roulette, "roulette", 1, true},
    {Place::slots, "slots", 3, true},
    {Place::blackjack, "blackjack", 4, true},
    {Place::bank, "bank", 6, false},
};

template <class Kind, std::size_t N>
constexpr const char* book_kind_name(const BookKind<Kind> (&table)[N], Kind kind) {
    for (const BookKind<Kind>& e : table)
        if (e.kind == kind) return e.name;
    return "";
}

// The word's place in the table; N (one past the last) for a word the
// table lacks, which a count keeps as unknown.
template <class Kind, std::size_t N>
constexpr std::size_t book_kind_index(const BookKind<Kind> (&table)[N], std::string_view word) {
    for (std::size_t i = 0; i < N; ++i)
        if (word == table[i].name) return i;
    return N;
}

constexpr const char* place_name(Place p) {
    for (const PlaceEntry& e : casino_places)
        if (e.place == p) return e.name;
    return "";
}
