// The progressive slot machine.
#pragma once

#include <cstdint>

#include "door/text.h"

extern const std::uint8_t slot_symbols[10];
extern std::uint8_t slot_credit;

void play_slots();
void slot_draw_machine();
Text slot_command_name(char letter);
void slot_spin();
// A pull with the reels already drawn (tests fix the reels here).
void slot_show_pull(const std::uint8_t reels[4]);
