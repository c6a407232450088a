// Keys, edited lines and Yes/No answers from both sides, with the carrier watch.
#pragma once

#include <cstdint>

#include "text/text.h"

std::uint8_t door_read_key();
std::uint8_t door_input_line(Text& text, int max_len);
bool door_yes_no(bool initial);
bool door_carrier_present(int port);

// Why the visit is ending, for the casino's log; set where the door decides it.
enum class DoorEnd { none, left, hung_up, idle, terminated };
extern DoorEnd door_end;

enum class CarrierLostForm { line_input, read_key };
[[noreturn]] void door_carrier_lost(CarrierLostForm form);
void door_shell_to_dos();

// Start-up: drops what the caller typed before the door started and in the
// first 250 ms after the link was opened (it waits for the rest of them).
void door_discard_pending_input();

// Forgets half-read keys of both sides (a local extended key, the caller's
// escape sequence or the byte held behind a lone ESC). Tests, between scripts.
void door_reset_key_state();

// Seconds without a key from the caller after which the visit ends
// (DODODE_IDLE, default 600; 0 turns the limit off). Tests set it here.
void door_set_idle_limit(int seconds);
// The line the caller sees when the idle limit ends the visit.
extern const char* const door_idle_message;
