// The clock: millisecond delays, a monotonic counter and the time of day.
//
// Every delay is a flush point: what the door has written reaches the
// caller and the local terminal before it pauses, never after.
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

#include "platform/events.h"

bool clock_skip_delays = false;

void clock_delay(int ms) {
    platform_flush();
    if (clock_skip_delays || ms <= 0) return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // A signal (a hang-up, the wake-up pipe's writers) cuts nanosleep short;
    // the pauses are part of what the sysop sees, so the rest is slept too.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::int64_t clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

TimeOfDay clock_time_of_day() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 10000000L)};
}
