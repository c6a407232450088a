// The caller's purse: every payout of the games goes in through here, so
// that no sum of gold can ever pass what the record's signed 32-bit field holds.
#pragma once

#include <cstdint>

// The most gold a purse (or a bank account) can hold.
constexpr std::int64_t purse_limit = 2147483647;

// Adds amount to gold_on_hand of the in-memory record, summed in 64 bits.
// A purse that would pass purse_limit is filled to the limit, the caller is
// told so with one line, and the result is true. A negative amount takes gold
// away (the games take only what the purse holds, but a sum below the
// field's range stops at its lowest value). The record is not written here:
// each game writes it where its own rules say.
bool purse_add(std::int64_t amount);

// The line that tells the caller the purse is full.
extern const char* const purse_full_message;
