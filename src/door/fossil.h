// The serial-driver calls the door runtime makes, on the caller's link.
// There is one link; the port numbers the callers pass are accepted and
// ignored.
#pragma once

#include <cstdint>

#include "text/text.h"

bool fossil_present();
Text fossil_driver_info(int port);
bool fossil_rx_ready(int port);
bool fossil_carrier(int port);
std::uint8_t fossil_read_byte(int port);
void fossil_send_byte(int port, std::uint8_t b);
void fossil_deinit(int port);

// The driver report of fossil_driver_info from what the driver answered:
// whether it answered at all, its revision and its identification text.
Text fossil_info_text(bool answered, int revision, const Text& identification);
