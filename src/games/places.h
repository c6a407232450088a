// The places of the casino a caller goes to from the main area. The main
// area's menu, the book's place= field and the sysop's statistics all take
// them from this one table, so a new game is in all of them or in none.
#pragma once

#include <cstdint>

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

constexpr const char* place_name(Place p) {
    for (const PlaceEntry& e : casino_places)
        if (e.place == p) return e.name;
    return "";
}
