// The casino's log file: lines queued as events happen and appended at the
// flush points, each line one write() on a descriptor opened for appending,
// so lines of several nodes never interleave.
//
// The log never stops or slows a visit: a file that cannot be opened (or
// looked at, or locked) on one flush keeps its lines for the next, and one
// that cannot be written is given up for the rest of the run; each is told
// once on standard error, unless that is the caller's terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Names the file the queued lines go to; it is opened at the first flush.
// Lines are written under a lock on the file, and past max_bytes (0: no
// limit) the file is renamed to path + ".1" and a new one begun under that
// lock, so the size checked is the one written to and two nodes never both
// roll it. The lock is waited for at most 2 s, once a run, and not at all
// once a hang-up or a request to end has come; without it the lines still
// go in, whole, and the file is not rolled (one line on standard error).
// A line that could not be written whole is taken back, and a line after a
// file that ends mid-line starts a line of its own.
// find, when given, turns path into the file's real name just before that
// first open (a search of the directory can then wait until the first
// screen has left).
using LogPathFinder = std::string (*)(const std::string& path);
void log_file_set(const std::string& path, std::int64_t max_bytes, LogPathFinder find = nullptr);
// Queues one line (without its newline), stamped now with the UTC time to
// the millisecond. Nothing is queued when no file is set or it was given up.
void log_file_queue(const std::string& text);
// Appends what is queued. Part of platform_flush.
void log_file_flush();
// True once the file failed and was given up for the run.
bool log_file_given_up();
// True while queued lines are not in the file yet (the last flush could not
// open it, or gave it up): a program that flushes once and ends has lost them.
bool log_file_lines_waiting();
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
