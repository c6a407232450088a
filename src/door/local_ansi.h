// The local ANSI interpreter: draws the door's output on the local screen.
#pragma once

#include <cstdint>

#include "text/text.h"

struct AnsiState {
    Text ansi_buffer;                 // the sequence collected so far
    std::int16_t ansi_saved_row = -1;  // position saved by ESC [s, -1 when none
    std::int16_t ansi_saved_col = -1;
    bool ansi_attr_pending = false;   // fold SGR flags in before the next character
    bool ansi_bold = false;
    bool ansi_blink = false;
    bool ansi_reverse = false;
    std::int64_t typed_bell_ms = -1;   // when a typed BEL last rang (clock_ms), -1 never
};
extern AnsiState ansi_state;

void ansi_init();
void ansi_feed(std::uint8_t c);
void ansi_show(std::uint8_t c);
// Takes the next parameter off the front of ansi_buffer. A parameter of three
// digits or more shows the sequence and final_letter as text instead.
constexpr int ansi_param_absent = -1;
int ansi_take_param(std::uint8_t final_letter);
