// Running the real dodode binary from tests: a scripted caller on a socket,
// the local terminal on a pseudo-terminal, and a game directory to play in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct DoorRun {
    pid_t pid = -1;
    int caller_fd = -1;       // the caller's end of the link (socket), or -1
    int pty_fd = -1;          // master side of the local terminal, or -1
    std::string caller_seen;  // everything the caller received so far
    std::string local_seen;   // everything the local terminal received so far
    int exit_code = -1;       // after door_wait_exit
    std::int64_t first_output_ms = -1;  // when the door's first bytes were read
    std::int64_t exited_ms = -1;        // when the door was seen to have ended (steady clock)
    // The door's end of the link, of the terminal, was closed and all it
    // sent has been read: nothing more will come there.
    bool caller_ended = false;
    bool local_ended = false;
};

struct DoorOptions {
    std::vector<std::string> args;                            // after the program name
    std::vector<std::pair<std::string, std::string>> env;     // added to a small clean environment
    bool caller_socket = false;  // give the door a socketpair as DODODE_LINK=fd:3 (telnet off unless env says)
    bool local_pty = false;      // stdin/stdout/stderr on a pseudo-terminal (80x25)
    std::string program;         // defaults to the dodode binary
    std::string cwd;             // working directory of the door (default: the test's)
    std::string stderr_path;     // standard error into this file (default /dev/null; not with local_pty)
};

// The programs the tests start: this build's, or DODODE_TEST_DOOR and
// DODODE_TEST_TOOL when they are set (another build's, or a script that
// runs one under an emulator).
std::string e2e_door_program();
std::string e2e_tool_program();

DoorRun door_start(const DoorOptions& options);
// Reads from the caller and the pty until text shows up on the caller's
// side (or the local side when local is true) or timeout_ms pass.
bool door_wait_for(DoorRun& run, std::string_view text, int timeout_ms = 5000, bool local = false);
void door_send(DoorRun& run, std::string_view bytes);        // the caller types
void door_send_local(DoorRun& run, std::string_view bytes);  // the sysop types on the pty
// Both of the above (and door_feed) first wait until the door's link has
// been open a little over the quarter second in which it drops what the
// caller sends; this one sends at once, into that quarter second.
void door_send_early(DoorRun& run, std::string_view bytes, bool local);
// True once door_send would send at once (the quarter second is past); never waits.
bool door_past_start_quiet(const DoorRun& run);
// A door makes its control socket right after its first screen has left:
// a look at the node from outside waits for it. Reads the caller meanwhile;
// false when the socket is not there after timeout_ms.
bool door_wait_control_socket(DoorRun& run, const std::string& dir, const std::string& node, int timeout_ms = 5000);
void door_hang_up(DoorRun& run);                             // the caller's end is closed
// Waits for the door to end; kills it after timeout_ms. Returns the exit
// code, 128+signal when killed by a signal, -1 on timeout.
int door_wait_exit(DoorRun& run, int timeout_ms = 10000);

// A fresh game directory with a PLAYER.DAT of records characters
// (test_player_file); ends in "/".
std::string e2e_game_dir(int records);
// The same in a directory another user can reach (for a door run as one);
// empty, with why, when there is none.
std::string e2e_shared_game_dir(int records, std::string& why);
// INFO.<node> for record_index (from 0), the caller's name, COM port and speed.
void e2e_write_drop_file(const std::string& dir, const std::string& node, int record_index, const std::string& name,
                         int com_port = 1, int baud = 38400);

// Reads whatever the door sends for ms milliseconds (sleeping once both
// its ends have closed).
void door_read_for(DoorRun& run, int ms);
// Waits for every run to end, reading all their callers meanwhile (a door
// whose caller is not read would stall). Kills what is left after
// timeout_ms; false then. Each run's exit_code is set as door_wait_exit does.
bool door_wait_exit_all(const std::vector<DoorRun*>& runs, int timeout_ms);
// SIGKILL now, and the run reaped (its exit_code becomes 128 + 9).
void door_kill(DoorRun& run);
// door_wait_for, but only text that arrives at or after offset from of caller_seen counts.
bool door_wait_for_after(DoorRun& run, std::size_t from, std::string_view text, int timeout_ms = 5000);
// The sanitizer settings of the test's own environment, for a door's env
// (the doors otherwise run in a small clean environment).
std::vector<std::pair<std::string, std::string>> e2e_sanitizer_env();
// door_send for a lot of bytes: sends them while reading what the door
// sends back, so neither side can stall the other. False when the caller's
// end is closed, the door has gone, or timeout_ms pass first.
bool door_feed(DoorRun& run, std::string_view bytes, int timeout_ms = 30000);
// True once the door has ended (it is reaped then, and exit_code set); never waits.
bool door_ended(DoorRun& run);
