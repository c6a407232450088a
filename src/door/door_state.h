// DoorSession: the door runtime's process-wide state.
#pragma once

#include <cstdint>

#include "text/text.h"

using RemoteWriter = void (*)(const Text&);

struct DoorSession {
    bool remote_active = false;   // a caller is attached through the link
    bool remote_output = false;   // text may be sent to the caller (with remote_active)
    bool local_mode = false;      // the door runs on the local console only
    std::uint16_t com_port = 0;   // port from the drop file, 0 for none; link port is com_port - 1
    std::uint16_t baud_rate = 0;  // connect speed, shown only
    std::uint8_t emulation = 1;   // terminal emulation 0..8, start ANSI
    std::int16_t current_fg = 7;  // current colours; the ANSI interpreter may add 8 (bold) and 16 (blink)
    std::int16_t current_bg = 0;
    std::uint8_t pipe_state = 0;  // pipe filter: 0 idle, 1 bar seen, 2 one digit seen
    Text pipe_digits;             // digits collected after the bar
    bool caret_pending = false;   // a caret was seen
    RemoteWriter remote_writer = nullptr;  // where the colour encoders send; null = local console writer
    std::uint8_t lvi_fg = 7;      // colour memory of the LVI encoder
    std::uint8_t lvi_bg = 0;
    bool input_spinner = true;    // line input draws a rotating arrow while it waits
    bool echoing_typed = false;   // what is written is the echo of typed keys (door_write_typed)
};

extern DoorSession door_session;

// Puts every field back to its start value (tests, and once at start-up).
void door_session_reset();
