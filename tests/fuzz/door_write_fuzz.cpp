// Fuzz entry point: arbitrary bytes through the whole output pipeline (pipe
// filter, caret filter, ANSI interpreter, windows, status line) onto the
// screen array. Whatever arrives, nothing may crash, hang or write outside
// the array, and the console's window and cursor must stay on the screen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "door/colour_encoders.h"
#include "door/door_state.h"
#include "door/local_ansi.h"
#include "door/local_windows.h"
#include "door/output.h"
#include "terminal/console.h"

namespace {

// The door as a test starts it: local mode, nothing attached.
void reset_door() {
    console_init();
    door_session_reset();
    colour_encoders_init();
    ansi_init();
    local_windows_init();
    door_session.mode = DoorMode::local;
}

void check(bool ok) {
    if (!ok) std::abort();
}

void check_console_sane() {
    const ConsoleScreen& s = console_screen;
    check(s.win_left >= 1 && s.win_left <= s.win_right && s.win_right <= screen_columns);
    check(s.win_top >= 1 && s.win_top <= s.win_bottom && s.win_bottom <= screen_rows);
    check(s.cursor_x >= s.win_left && s.cursor_x <= s.win_right);
    check(s.cursor_y >= s.win_top && s.cursor_y <= s.win_bottom);
    check(ansi_state.ansi_buffer.size() <= 51);
}

}  // namespace

// The first byte picks the furniture around the text: a status line, a window.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reset_door();
    if (size == 0) return 0;
    std::uint8_t mode = data[0];
    ++data, --size;
    if (mode & 1) door_status_line(" fuzz ");
    if (mode & 2) window_open(2, 9, 78, 15, 15, 4, " NO CARRIER ");
    while (size > 0) {
        std::size_t n = size < Text::max_length ? size : Text::max_length;
        door_write(Text(std::string_view(reinterpret_cast<const char*>(data), n)));
        check_console_sane();
        data += n, size -= n;
    }
    if (mode & 4) door_status_line(" again ");
    if (mode & 2) window_close();
    check_console_sane();
    return 0;
}
