// Placeholder until this module is written.
#include "games/slot_machine.h"
const std::uint8_t slot_symbols[10] = {0x24, 0xA8, 0xAD, 0xE8, 0x7F, 0xE5, 0xE4, 0xF0, 0x9D, 0xB2};
std::uint8_t slot_credit = 0;
void play_slots() {}
void slot_draw_machine() {}
Text slot_command_name(char) { return Text(); }
void slot_spin() {}
void slot_show_pull(const std::uint8_t[4]) {}
