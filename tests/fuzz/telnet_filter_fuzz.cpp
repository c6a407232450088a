// Fuzz entry for the link's input: any bytes from the caller, with telnet
// handling on or off (the first byte says), read back as the door reads
// them. The filter only ever takes bytes out (telnet commands, the LF or NUL
// after a CR), never makes more than came, and leaves nothing behind: every
// byte sent has been read or dropped once the kernel has no more.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "link/link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    bool telnet = data[0] & 1;
    ++data, --size;
    int caller = fuzz::open_caller_link(telnet);
    std::size_t got = 0, ffs_in = 0, ffs_out = 0;
    for (std::size_t i = 0; i < size; ++i) ffs_in += data[i] == 0xFF;
    // In pieces no larger than the link's input ring, each read out before
    // the next is sent.
    for (std::size_t at = 0; at < size;) {
        std::size_t n = size - at < 1000 ? size - at : 1000;
        fuzz::caller_send(caller, data + at, n);
        at += n;
        while (link_rx_ready()) {
            std::uint8_t b = link_read_byte();
            ffs_out += b == 0xFF;
            ++got;
        }
    }
    fuzz::check(got <= size);
    fuzz::check(telnet ? 2 * ffs_out <= ffs_in : ffs_out == ffs_in);  // a data FFh comes doubled
    fuzz::check(link_stats().bytes_read == size);
    fuzz::close_caller_link(caller);
    return 0;
}
