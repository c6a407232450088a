// The clock: millisecond delays and the time of day.
#pragma once

#include <cstdint>

// Waits ms milliseconds; everything written so far is flushed first, so the
// caller and the local terminal see it before the pause.
void clock_delay(int ms);

// Milliseconds from an arbitrary fixed point (monotonic).
std::int64_t clock_ms();

struct TimeOfDay {
    int hour, minute, second, hundredths;
};
TimeOfDay clock_time_of_day();

// Test switch: delays return at once (after the flush).
extern bool clock_skip_delays;
