// The sysop's end of a node's control socket: connecting to a door,
// taking in its messages, sending it keys, and listing the doors of a game
// directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_protocol.h"
#include "terminal/screen_render.h"
#include "text/text.h"

struct ControlHello {
    Text node, caller, character;
    Text status;              // the status line's text, pipe codes and all
    std::int64_t started = 0; // when the visit began, seconds since 1970
};

enum class ControlConnect {
    ok,
    no_socket,          // nothing there: no door runs on the node
    stale,              // a socket nobody listens on: its door ended without removing it
    permission_denied,  // the socket or its directory belongs to another user
    failed,             // anything else (detail says what)
};

struct ControlClient {
    int fd = -1;
    long pid = 0;          // the door's process id (the one tried, when connecting failed)
    std::string received;  // bytes not yet taken as whole messages
    bool closed = false;   // the door closed its end
};

// Connects to the door of node with process id pid, or with pid 0 to the
// newest door of the node that answers.
ControlConnect control_connect(const std::string& game_dir, const std::string& node, long pid, ControlClient& client,
                               std::string& detail);
void control_disconnect(ControlClient& client);

enum class ControlEvent { none, hello, screen, end, refused, closed, garbled };
// Takes in what the door has sent (never blocks) and returns the next whole
// message, filling hello, screen or text as its kind says.
ControlEvent control_next_message(ControlClient& client, ControlHello& hello, ScreenImage& screen, std::string& text);
// Sends keys to the door without blocking; false when the door is gone.
bool control_send_keys(ControlClient& client, std::string_view keys);
// Sleeps until the door has sent something, other_fd (when >= 0) is
// readable, a signal arrives, or ms pass.
void control_wait(const ControlClient& client, int other_fd, int ms);

// The doors that have a socket in GAME_DIR/.dodode: nodes in order (numbers,
// then names), each node's newest door first. False, with problem set, when
// the directory is there but cannot be read (another user's nodes); no
// directory means no doors.
bool control_list_doors(const std::string& game_dir, std::vector<ControlDoor>& doors, std::string& problem);
// The size of the terminal on fd; false when fd is no terminal.
bool control_terminal_size(int fd, int& columns, int& rows);
