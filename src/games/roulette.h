// The roulette table.
#pragma once

#include <cstdint>

extern std::uint16_t roulette_bet;

void play_roulette();
// Settles one spin that landed on result (1..100): tests fix the wheel here.
void roulette_settle(std::uint16_t result, std::uint16_t number, bool odd, std::uint16_t stake);
