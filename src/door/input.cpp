// Placeholder until this module is written.
#include "door/input.h"
#include "platform/process.h"
std::uint8_t door_read_key() { return 13; }
std::uint8_t door_input_line(Text&, int) { return 13; }
bool door_yes_no(bool initial) { return initial; }
bool door_carrier_present(int) { return false; }
void door_carrier_lost(CarrierLostForm) { process_halt(0); }
void door_shell_to_dos() {}
void door_discard_pending_input() {}
