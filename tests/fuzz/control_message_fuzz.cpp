// Fuzz entry for the watch tool's reading of a control socket: any bytes as
// what a door sent, taken as messages until none is whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/control.h"
#include "tool/control_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ControlClient client;  // no descriptor: only the bytes given are read
    client.received.assign(reinterpret_cast<const char*>(data), size);
    ControlHello hello;
    ScreenImage screen{};
    std::string text;
    std::size_t left = client.received.size();
    for (;;) {
        ControlEvent e = control_next_message(client, hello, screen, text);
        if (e == ControlEvent::none || e == ControlEvent::closed) break;
        // Every message taken shortens what is left: no loop without progress.
        if (client.received.size() >= left) std::abort();
        left = client.received.size();
    }
    return 0;
}
