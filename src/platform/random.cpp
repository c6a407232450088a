// Placeholder until this module is written.
#include "platform/random.h"
void random_reseed() {}
double random_real() { return 0.0; }
std::uint32_t random_below(std::uint32_t) { return 0; }
void random_fix_seed(std::uint32_t) {}
