// The casino's log file: lines queued as events happen and appended at the
// flush points, each line one write() on a descriptor opened for appending,
// so lines of several nodes never interleave.
//
// The log never stops or slows a visit: a file that cannot be opened or
// written is given up for the rest of the run (with one line on standard
// error, unless that is the caller's terminal) and never tried again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::int64_t log_file_default_max = 4 * 1024 * 1024;

// Names the file the queued lines go to; it is opened at the first flush.
// Past max_bytes (0: no limit) the file is renamed to path + ".1" and a new
// one begun, under a lock on the file so that two nodes never both roll it.
void log_file_set(const std::string& path, std::int64_t max_bytes);
// Queues one line (without its newline), stamped now with the UTC time to
// the millisecond. Nothing is queued when no file is set or it was given up.
void log_file_queue(const std::string& text);
// Appends what is queued. Part of platform_flush.
void log_file_flush();
// The time stamp a line gets, for a given time in milliseconds since 1970.
std::string log_file_time_stamp(std::int64_t unix_ms);

// The last line of a run that ends in a fatal signal: what is queued, then
// text (without its newline), written at once with the time stamp, and
// nothing after it. Safe in a signal handler: it allocates and frees
// nothing (the fault may have come from inside the allocator) and never
// rolls the file.
void log_file_write_last(const char* text, std::size_t length);

// Test switch: the lines written and the state, back to the start.
void log_file_reset();
