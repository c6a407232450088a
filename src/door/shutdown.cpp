// Placeholder until this module is written.
#include "door/shutdown.h"
void door_runtime_start() {}
void door_runtime_init() {}
void install_runtime_error_report() {}
void runtime_error_report() {}
Text hex_word(std::uint16_t) { return Text("$0000"); }
Text error_class_line(int) { return Text(); }
Text error_description(int) { return Text(); }
