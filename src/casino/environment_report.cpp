// Placeholder until this module is written.
#include "casino/environment_report.h"
std::uint8_t environment_kind = 0;
void detect_environment() {}
void show_environment_report() {}
