// Placeholder until this module is written.
#include "door/fossil.h"
bool fossil_present() { return false; }
Text fossil_driver_info(int) { return Text("Unable to detect FOSSIL driver"); }
bool fossil_tx_busy(int) { return false; }
bool fossil_rx_ready(int) { return false; }
bool fossil_carrier(int) { return false; }
std::uint8_t fossil_read_byte(int) { return 0; }
void fossil_send_byte(int, std::uint8_t) {}
void fossil_deinit(int) {}
