// Blackjack: one hand against the dealer.
#pragma once

#include <cstdint>

struct Card {
    std::uint8_t value;  // 1 ace .. 13 king
    std::uint8_t suit;   // 0 hearts, 1 spades, 2 diamonds, 3 clubs
};

struct CardPile {
    std::uint8_t count;  // cards in slots 1..count; the top is slot count
    Card cards[53];      // slot 0 unused
};

extern const char* const card_names[14];  // index 1..13
extern const char* const suit_names[4];

void card_pile_clear(CardPile& pile);
void card_pile_new_deck(CardPile& pile);
void card_pile_shuffle(CardPile& pile);
void card_pile_deal(CardPile& from, CardPile& to, int n);
std::int32_t card_pile_value(const CardPile& pile);

void play_blackjack();
// One hand on a deck that is already shuffled (tests stack the deck here).
void blackjack_play_hand(CardPile& deck);
