// The sysop's "Debugging Information" screen.
#pragma once

#include <cstdint>

extern std::uint8_t environment_kind;  // 0 DOS, 1 OS/2, 2 Windows, 3 DESQview, 4 VMiX

void detect_environment();
void show_environment_report();
