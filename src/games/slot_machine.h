// The progressive slot machine.
#pragma once

#include <cstdint>

#include "text/text.h"

extern const std::uint8_t slot_symbols[10];
extern std::uint8_t slot_credit;

// The visit's environment report, which the machine shows on a capital D;
// handed down by the visit, which is the one that knows how to draw it.
using SlotReport = void (*)();
void play_slots(SlotReport show_report);
void slot_draw_machine();
Text slot_command_name(char letter);
void slot_spin();
// A pull with the reels already drawn (tests fix the reels here).
void slot_show_pull(const std::uint8_t reels[4]);
