// The wake pipe: how a signal ends a wait at once.
#pragma once

// Called from signal handlers (async-signal-safe, errno kept): the next or
// current poll() on platform_wake_fd() returns.
void platform_wake();
int platform_wake_fd();
// Empties the pipe after a wait it ended.
void platform_wake_clear();
