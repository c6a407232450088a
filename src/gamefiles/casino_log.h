// The casino's book, DODODE.LOG: one line per event of a visit, for the
// sysop who must tell a caller what happened to their gold.
//
//   2026-12-22T06:20:00.123Z 3 4242 gold "Sir Bob" place=bank outcome=deposit amount=1100 purse=0 bank=1100
//
// Fixed fields first (UTC time, node, process id, event, the character's
// name quoted), then key=value pairs. A line is queued when its event has
// happened (a change of gold once its record is on the disk) and leaves at
// the next flush point, after the caller's output.
#pragma once

#include <cstdint>
#include <string>

#include "gamefiles/book_kinds.h"
#include "text/text.h"

// Chooses the file: DODODE_LOG names it ("off" in any case: none; a
// relative path is taken from game_dir), else DODODE.LOG in game_dir (given
// with its separator; empty: no log at all, since only a game directory
// gets one). DODODE_LOG_MAX is the size in bytes at which it rolls over.
void casino_log_start(const Text& game_dir);
// Where the log is, "off" aside: the file DODODE_LOG names, else DODODE.LOG
// in game_dir (found whatever its case); empty when game_dir is.
std::string casino_log_path(const Text& game_dir);

// One event for the character playing (or the caller the drop file named).
void casino_log_event(BookEvent event, const std::string& fields);
// key=value for the fields of an event; texts are quoted when they hold a
// blank or a quote.
std::string log_field(const char* key, std::int64_t value);
std::string log_field(const char* key, const Text& value);

// A change of gold once its record is written: the place, the outcome,
// what was staked and paid out with it (a negative stake: neither, as for
// the bank's moves), and the purse and bank after it.
void casino_log_gold(const char* place, const char* outcome, std::int64_t stake, std::int64_t paid,
                     const std::string& more = std::string());
// A start-up that ends before the visit: the reason word and a detail.
// for_stderr, when given, is also the plain line for standard error (the
// BBS's log) at the program's end.
void casino_log_refusal(Refusal reason, const Text& detail, const std::string& for_stderr = std::string());
// The visit's start, on the link the visit names ("local" for one at the
// node's keyboard) with the emulation the drop file asked for; from now on
// its end is logged too, however it ends.
void casino_log_visit_start(const char* link, int emulation);

// A name or text as the log writes it: quoted, with a quote, a backslash
// and any byte outside printable ASCII written as \", \\ and \xHH.
std::string log_quoted(const Text& t);
