// The caller's link: the stand-in for the serial driver.
//
// One descriptor chosen by DODODE_LINK at start-up (stdio, fd:N,
// tcp:HOST:PORT, unix:PATH or a serial device path), with optional telnet
// handling (DODODE_TELNET=on|off). Input is read into a buffer without
// blocking; output is collected and leaves in one write at each flush point.
#pragma once

#include <cstdint>
#include <string>

#include "door/text.h"

// Opens the link the environment names. False when it cannot be opened.
bool link_open_from_env();
// Opens the link on a descriptor that is already connected (tests, fd:N).
bool link_open_fd(int fd, bool telnet);
bool link_is_open();
// True when the link is standard input/output.
bool link_is_stdio();

// Input.
bool link_rx_ready();            // pulls what the kernel has, without blocking
std::uint8_t link_read_byte();   // only after link_rx_ready(); 0 when empty
int link_input_fd();             // for poll(), or -1

// Carrier: the peer is still there (and DCD on a serial line).
bool link_carrier();

// Output: buffered until link_flush.
void link_send_byte(std::uint8_t b);
void link_flush();               // bounded wait; gives up when the carrier goes
void link_drain();               // at exit: waits (about 2 s at most) for bytes in flight
void link_deinit();              // closes the link (never shuts a socket down)

// The driver identification for the report: names the link, at most 78 characters.
Text link_driver_text();

// Counters for benchmarks and tests.
struct LinkStats {
    std::uint64_t write_calls;
    std::uint64_t bytes_written;
};
LinkStats link_stats();
