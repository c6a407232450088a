// The caller's link: the stand-in for the serial driver.
//
// One descriptor chosen by DODODE_LINK at start-up (stdio, fd:N,
// tcp:HOST:PORT, unix:PATH or a serial device path), with optional telnet
// handling (DODODE_TELNET=on|off; unset: on for an fd: socket, input only
// for tcp: and unix:). Input is read into a buffer without
// blocking; output is collected and leaves in one write at each flush point.
// On every kind of link an LF or NUL right after a CR is dropped, so the
// CR LF and CR NUL that terminals send for Enter arrive as one CR.
// DODODE_CHARSET=utf8 sends code page 437 glyphs to the caller as UTF-8.
#pragma once

#include <cstdint>
#include <string>

#include "text/text.h"

// Opens the link the environment names. False when it cannot be opened.
bool link_open_from_env();
// Opens the link on a descriptor that is already connected (tests, fd:N).
bool link_open_fd(int fd, bool telnet);
bool link_is_open();
// Milliseconds since the link was opened (0 when it is not open).
std::int64_t link_open_age_ms();
// True when the link is standard input/output.
bool link_is_stdio();
// The kind of link as DODODE_LINK names it: stdio, fd, tcp, unix, serial
// (none when no link is open).
const char* link_kind_name();

// Input.
bool link_rx_ready();            // pulls what the kernel has, without blocking
std::uint8_t link_read_byte();   // only after link_rx_ready(); 0 when empty
int link_input_fd();             // for poll(), or -1
// Drops what has come and what the kernel holds, in as few reads as it takes.
void link_discard_input();

// Carrier: the peer is still there (and DCD on a serial line).
bool link_carrier();
// The input wait's poll has just looked at the link and seen no hang-up:
// carrier checks take that answer instead of asking again, up to the next
// flush point.
void link_carrier_seen();
// The input wait's read, when its poll found the link readable: takes in
// what came; when that was all there was, the next link_rx_ready before the
// next flush point does not ask the kernel again.
void link_take_input_after_wait();
// True once the caller is known to be gone (end of file, a hang-up, a send
// that failed, DCD dropped, SIGHUP): asks the kernel nothing.
bool link_caller_gone();
// Sleeps ms milliseconds, watching the link for the hang-up (not for input,
// which stays in the kernel). False, at once, when the caller is or goes
// gone. With no link, or one the local keyboard reads, it is a plain sleep.
bool link_sleep_watching(int ms);
// True when the carrier must be watched by asking (a serial line's DCD), so
// input waits wake often enough to notice it.
bool link_carrier_needs_polling();

// Output: buffered until link_flush.
void link_send_byte(std::uint8_t b);
// A byte of a colour command of the caller's emulation: never turned into
// UTF-8 (an FFh is still doubled when telnet doubles it).
void link_send_raw_byte(std::uint8_t b);
// True when glyphs leave as UTF-8 (DODODE_CHARSET=utf8).
bool link_sends_utf8();
void link_flush();               // bounded wait; gives up when the carrier goes
void link_drain();               // at exit: waits (about 2 s at most) for bytes in flight
void link_deinit();              // closes the link (never shuts a socket down)

// The driver identification for the report: names the link, at most 78 characters.
Text link_driver_text();

// Counters for benchmarks and tests.
struct LinkStats {
    std::uint64_t write_calls;
    std::uint64_t bytes_written;
    std::uint64_t bytes_read;      // raw bytes taken from the kernel
    std::uint64_t bytes_dropped;   // output thrown away because the peer was gone
};
LinkStats link_stats();

// How long a flush waits for a peer that takes no bytes before it gives the
// peer up as gone (default 4000 ms; tests shorten it).
void link_set_send_timeout_ms(int ms);
