// The door runtime's start and its end: start-up order and the fatal-error report.
#pragma once

#include <cstdint>

#include "text/text.h"

// Starts the door runtime's modules in their fixed order.
void door_runtime_start();
void door_runtime_init();
void install_runtime_error_report();
void runtime_error_report();
Text hex_word(std::uint16_t value);
Text error_class_line(int number);
Text error_description(int number);
