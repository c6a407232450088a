// Placeholder until this module is written.
#include "platform/events.h"
void platform_flush() {}
void platform_wait_input(int) {}
void platform_wake() {}
int platform_wake_fd() { return -1; }
