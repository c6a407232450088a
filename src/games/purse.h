// The caller's purse: every payout of the games goes in through here, so
// that no sum of gold can ever pass what the record's signed 32-bit field holds.
#pragma once

#include <cstdint>
#include <string>

#include "gamefiles/book_kinds.h"

// The most gold a purse (or a bank account) can hold.
constexpr std::int64_t purse_limit = 2147483647;

// Adds amount to gold_on_hand of the in-memory record, summed in 64 bits.
// A purse that would pass purse_limit is filled to the limit, the caller is
// told so with one line, and the result is true. A negative amount takes gold
// away (the games take only what the purse holds, but a sum below the
// field's range stops at its lowest value). The record is not written here:
// each game writes it where its own rules say.
bool purse_add(std::int64_t amount);

// Writes the caller's record after a move made on it in memory, and logs
// the change of gold (place, outcome, what was staked and paid out). When
// the file does not take the record, the record in memory is back to what
// the file holds, the caller is told in one line that nothing changed, the
// failure is logged, and the result is false: the move did not happen.
bool purse_record_move(Place place, const char* outcome, std::int64_t stake, const std::string& more = std::string());
// Reads the caller's record (player_number) at the start of the visit; a
// missing PLAYER.DAT is told to the caller in one line. False when the
// record cannot be played (a failed or cut-short read): the caller has been
// told, in unreadable_record_message, and the sysop too; the visit must end.
bool purse_read_record();
extern const char* const unreadable_record_message;
// Tells the caller in one line, and the book, that a move could not be
// recorded; where names what did not take it (record=N, file=NAME).
void purse_move_not_recorded(Place place, const char* outcome, const std::string& where);
// The line for a move that could not be recorded.
extern const char* const move_not_recorded_message;

// The line that tells the caller the purse is full.
extern const char* const purse_full_message;
