// The shared random source: one generator for the whole program.
//
// The games reseed it from the time of day before every spin and shuffle;
// tests fix the seed once so that a run can be repeated exactly.
#include "os/random.h"

#include <ctime>
#include <random>

#include "os/clock.h"

namespace {
std::mt19937 generator;      // the one generator
bool seed_fixed = false;     // a test fixed the seed: reseeding does nothing
}  // namespace

// The time of day in hundredths of a second, counted in UTC: the local
// zone would only shift the seeds, and finding it reads the zone file.
void random_reseed() {
    if (seed_fixed) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    auto seconds_of_day = static_cast<std::uint32_t>(now.tv_sec % 86400);
    auto seed = static_cast<std::uint32_t>(seconds_of_day * 100 + now.tv_nsec / 10000000L);
    generator.seed(seed);
}

// 53 random bits make every double in [0, 1) a multiple of 2^-53, so the
// result is never 1.
double random_real() {
    std::uint64_t high = generator() >> 5;  // 27 bits
    std::uint64_t low = generator() >> 6;   // 26 bits
    return static_cast<double>((high << 26) | low) * (1.0 / 9007199254740992.0);
}

std::uint32_t random_below(std::uint32_t n) {
    if (n <= 1) return 0;
    auto r = static_cast<std::uint32_t>(random_real() * n);
    // Rounding of the product can reach n for n near 2^32.
    return r < n ? r : n - 1;
}

void random_fix_seed(std::uint32_t seed) {
    seed_fixed = true;
    generator.seed(seed);
}
