// The shared random source: one generator for the whole program.
//
// The games reseed it from the time of day before every spin and shuffle;
// tests fix the seed once so that a run can be repeated exactly.
//
// The generator is SplitMix64: eight bytes of state (a door keeps a page
// less of its own than with a Mersenne Twister's five thousand), a period
// of 2^64, every 64-bit output equally often, and one output makes a whole
// real. A seed is at most a day's hundredths, so no generator with more
// state would give a visit more different games.
#include "os/random.h"

#include <ctime>

#include "os/clock.h"

namespace {

std::uint64_t state = 0;  // the one generator
bool seed_fixed = false;  // a test fixed the seed: reseeding does nothing

std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

void seed(std::uint32_t value) { state = value; }

}  // namespace

// The time of day in hundredths of a second, counted in UTC: the local
// zone would only shift the seeds, and finding it reads the zone file.
void random_reseed() {
    if (seed_fixed) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    auto seconds_of_day = static_cast<std::uint32_t>(now.tv_sec % 86400);
    auto seed_value = static_cast<std::uint32_t>(seconds_of_day * 100 + now.tv_nsec / 10000000L);
    seed(seed_value);
}

// 53 random bits make every double in [0, 1) a multiple of 2^-53, so the
// result is never 1.
double random_real() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

std::uint32_t random_below(std::uint32_t n) {
    if (n <= 1) return 0;
    auto r = static_cast<std::uint32_t>(random_real() * n);
    // Rounding of the product can reach n for n near 2^32.
    return r < n ? r : n - 1;
}

void random_fix_seed(std::uint32_t value) {
    seed_fixed = true;
    seed(value);
}
