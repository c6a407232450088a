// Placeholder until this module is written.
#include "games/roulette.h"
std::uint16_t roulette_bet = 0;
void play_roulette() {}
void roulette_settle(std::uint16_t, std::uint16_t, bool, std::uint16_t) {}
