// The serial-driver calls the door runtime makes, on the caller's link.
#pragma once

#include <cstdint>

#include "door/text.h"

bool fossil_present();
Text fossil_driver_info(int port);
bool fossil_tx_busy(int port);
bool fossil_rx_ready(int port);
bool fossil_carrier(int port);
std::uint8_t fossil_read_byte(int port);
void fossil_send_byte(int port, std::uint8_t b);
void fossil_deinit(int port);
