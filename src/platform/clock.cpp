// Placeholder until this module is written.
#include "platform/clock.h"
bool clock_skip_delays = false;
void clock_delay(int) {}
std::int64_t clock_ms() { return 0; }
TimeOfDay clock_time_of_day() { return {0, 0, 0, 0}; }
