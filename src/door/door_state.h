// DoorSession: the door runtime's process-wide state.
#pragma once

#include <cstdint>

#include "text/text.h"

using RemoteWriter = void (*)(const Text&);

// Whom the door serves. One value, so that no code can see a caller both
// attached and absent.
enum class DoorMode : std::uint8_t {
    unattached,   // no caller and not local: before start-up knows who it is, and after the carrier is lost
    local,        // the door runs on the local console only
    caller_held,  // a caller is attached through the link and gets colour changes; text is held back
    caller,       // a caller is attached and is sent everything written
};

struct DoorSession {
    DoorMode mode = DoorMode::unattached;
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

// A caller is attached through the link (held or not).
inline bool door_caller_attached() {
    return door_session.mode == DoorMode::caller || door_session.mode == DoorMode::caller_held;
}

// Puts every field back to its start value (tests, and once at start-up).
void door_session_reset();
