// The shared random source of the whole program.
#pragma once

#include <cstdint>

// Reseeds from the time of day (hours, minutes, seconds, hundredths).
void random_reseed();
// A uniform real in [0, 1).
double random_real();
// A uniform whole number 0 .. n-1 (n >= 1).
std::uint32_t random_below(std::uint32_t n);

// Tests: seed once with a fixed value and make every later reseed a no-op,
// so a run is repeatable.
void random_fix_seed(std::uint32_t seed);
