// Shared fixtures for the in-process tests: a fresh door, a scripted caller
// on a socketpair, the local keyboard, and views of the screen array.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

// Puts every module back to its start state, delays off, random fixed.
// remote: a caller is attached on a socketpair (mode caller, com_port 1,
// telnet off); otherwise local mode.
void test_reset(bool remote = false);

// What the caller has received since the last call (flushes first).
std::string test_caller_received();
// Bytes the caller types (they reach the door's link).
void test_caller_send(std::string_view bytes);
// The caller hangs up (the peer end is closed).
void test_caller_hang_up();
// Keys typed on the local keyboard.
void test_local_keys(std::string_view keys);

// Characters of screen row (1..25), all 80 columns.
std::string test_screen_row(int row);
// The 25 rows one after another, without line ends: text that the screen
// wrapped at column 80 reads on unbroken.
std::string test_screen_text();
// Attribute byte of a cell (column, row 1-based).
std::uint8_t test_screen_attr(int column, int row);
std::uint8_t test_screen_char(int column, int row);

// Where scratch directories go: $TMPDIR when it is an absolute path, else /tmp.
std::string test_temp_base();
// A new directory "<base>/<prefix>-XXXXXX/" that the caller removes.
std::string test_make_temp_dir(const std::string& prefix);
// A temporary directory removed at process end.
std::string test_temp_dir();
// A temporary directory removed at process end that every user may pass
// through (mode 0755, and so is every directory above it), for tests that
// hand a path to another user: under the base above when others may reach
// it (a TMPDIR made by mktemp -d is 0700), else under /tmp. Empty, with why
// set, when neither may be reached.
std::string test_shared_temp_dir(std::string& why);
// A Unix socket address for path. A path too long for the address is
// reached through an open descriptor of its directory (/proc/self/fd/N/name),
// as the door reaches its own; that descriptor stays open.
struct sockaddr_un test_unix_address(const std::string& path);
// Writes/reads a whole file.
void test_write_file(const std::string& path, std::string_view bytes);
std::string test_read_file(const std::string& path);
// A PLAYER.DAT of n records: name "Player<i>", gold on hand 1000*i, bank 500*i,
// every other byte (index*7+record) & 0xFF | 1.
std::string test_player_file(int records);

// A screen as received with its colour sequences (ESC [ digits ; m) taken
// out, and for every byte kept the index it had in the screen as received
// (one more entry at the end: the screen's length).
struct PlainScreen {
    std::string text;
    std::vector<std::size_t> at;
};
PlainScreen strip_colour_sequences(std::string_view screen);
// Just the text of strip_colour_sequences.
std::string screen_text(std::string_view screen);
// screen_text without the moves to a row's first column (ESC [ row ; 1 H)
// that the local screen puts before every row it draws: a line that ran on
// past column 80 reads on unbroken.
std::string screen_text_unwrapped(std::string_view screen);
