// The clock: a monotonic counter and the time of day.
#pragma once

#include <cstdint>

// Milliseconds from an arbitrary fixed point (monotonic).
std::int64_t clock_ms();

struct TimeOfDay {
    int hour, minute, second, hundredths;
};
TimeOfDay clock_time_of_day();
