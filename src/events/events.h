// Flushing and waiting: the points where output leaves and the door sleeps.
#pragma once

// Hands everything written so far to the kernel: the caller's link buffer and
// the local terminal mirror.
void platform_flush();

// Flushes, then sleeps until the local keyboard or the link has input, a
// signal arrives, a watcher needs serving, or max_ms pass (for ever when
// max_ms is negative); at once when its flush finds the caller gone. Used
// by every input wait after a pass that found nothing, so an idle door costs
// no CPU and never wakes by itself.
void platform_wait_input(int max_ms);

// Waits ms milliseconds; everything written so far is flushed first, so the
// caller and the local terminal see it before the pause. The pause ends
// early when the caller hangs up, and is skipped once the caller is gone.
void clock_delay(int ms);
// The same for a pause the local screen is shown for (the sysop's), slept
// whole whatever the caller does.
void clock_delay_local(int ms);
// Test switch: delays return at once (after the flush).
extern bool clock_skip_delays;


// True when the local keyboard can report the Shift keys (a Linux virtual
// console), so line input asks for them often enough to notice the hot key.
bool platform_shift_state_pollable();
