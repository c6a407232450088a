// Fuzz entry for the caller's keys: any bytes from the caller, through the
// link (telnet on or off) into the door's key reading (escape sequences of
// cursor and function keys taken out, a lone ESC as the Escape key, DEL as
// Backspace) and its line editor. The first byte picks the link and the
// reader. Whatever comes, the door reads it all without hanging: a key the
// sysop types after it always arrives, a caller's key is never a NUL or a
// DEL, and no more keys come out than bytes went in.
#include <cstddef>
#include <cstdint>

#include "door/colour_encoders.h"
#include "door/door_state.h"
#include "door/input.h"
#include "door/local_ansi.h"
#include "door/local_windows.h"
#include "events/events.h"
#include "fuzz_support.h"
#include "link/link.h"
#include "terminal/console.h"
#include "text/text.h"

namespace {

// The sysop's key typed before each read: it arrives once the caller's
// bytes have all been read (a caller's key read in the same pass wins).
constexpr char sysop_key = 0x01;

void start_door() {
    clock_skip_delays = true;
    console_init();
    while (console_key_pressed()) console_read_key();
    door_session_reset();
    door_reset_key_state();
    door_set_idle_limit(0);
    colour_encoders_init();
    ansi_init();
    local_windows_init();
    door_session.mode = DoorMode::caller;
    door_session.com_port = 1;
    door_session.baud_rate = 38400;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::uint8_t mode = data[0];
    ++data, --size;
    if (size > 3000) size = 3000;  // all of it in the link's input at once
    start_door();
    int caller = fuzz::open_caller_link(mode & 1);
    fuzz::caller_send(caller, data, size);
    std::size_t keys = 0;
    if (mode & 2) {
        // Line input: the sysop's Enter ends each line after at most one key
        // of the caller's.
        for (std::size_t reads = 0; reads <= size + 1; ++reads) {
            console_push_keys("\r");
            Text line;
            door_input_line(line, mode & 4 ? 8 : -1);
            fuzz::caller_read_all(caller);
            fuzz::check(line.size() <= 1);
            keys += line.size();
            if (!link_rx_ready()) break;
        }
    } else {
        for (;;) {
            console_push_keys(std::string_view(&sysop_key, 1));
            std::uint8_t key = door_read_key();
            fuzz::caller_read_all(caller);
            if (key == sysop_key && !link_rx_ready()) break;
            fuzz::check(key != 0x00 && key != 0x7F);
            ++keys;
            fuzz::check(keys <= size);
        }
    }
    fuzz::check(keys <= size);
    while (console_key_pressed()) console_read_key();
    door_reset_key_state();
    fuzz::close_caller_link(caller);
    return 0;
}
