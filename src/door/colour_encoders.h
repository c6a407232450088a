// Colour changes in the language of the caller's terminal emulation.
#pragma once

#include <cstdint>

#include "text/text.h"

struct EmulationInfo {
    const char* short_name;
    const char* description;
};
extern const EmulationInfo emulation_list[9];

// Defaults of the encoders (LVI memory, remote_writer = local console writer).
void colour_encoders_init();
void emulation_set_fg(int fg);
void emulation_set_bg(int bg);
