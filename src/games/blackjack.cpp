// Placeholder until this module is written.
#include "games/blackjack.h"
const char* const card_names[14] = {"", "Ace", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine", "Ten", "Jack", "Queen", "King"};
const char* const suit_names[4] = {"Hearts", "Spades", "Diamonds", "Clubs"};
void card_pile_clear(CardPile& pile) { pile = CardPile(); }
void card_pile_new_deck(CardPile&) {}
void card_pile_shuffle(CardPile&) {}
void card_pile_deal(CardPile&, CardPile&, int) {}
std::int32_t card_pile_value(const CardPile&) { return 0; }
void play_blackjack() {}
void blackjack_play_hand(CardPile&) {}
