// The node's control socket: the sysop's window on a running door.
//
// Every door listens on a Unix-domain socket of its own in the game
// directory's run area; the sysop's tool connects to watch the local screen
// and type local keys. Nothing on it is reachable from the caller's link.
//
// The socket is GAME_DIR/.dodode/node-<N>.<PID>.sock; it and its directory
// take PLAYER.DAT's group and write bits (platform/shared_files.h), and the
// door answers only the users who may write PLAYER.DAT. Each door has its own, so two doors on one node (a host that missed
// a hang-up and gave the node to the next caller) are both watchable; the
// tool takes the newest unless told a process id. A socket nobody listens
// on is what a killed door left behind: the next door on the node removes
// it, under the node's lock (node-<N>.lock, held only while a door makes
// its socket), so a socket that is bound but not yet listening is never
// taken for one.
//
// What goes over it: the tool sends local keys, byte for byte as the key
// queue takes them (extended keys as 0 and the scan code). The door sends
// messages of a type byte, a 16-bit little-endian length and that many bytes:
// a hello at once (who is on the node), the whole screen at once and again
// at each flush point where it has changed, and an end message when the door
// ends. A watcher whose socket is full (it has not read the screens it was
// sent) is skipped: it gets the newest screen once it has read them, and is
// let go when it reads nothing for half a minute.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen_render.h"
#include "text/text.h"

// ---------------------------------------------------------------- the door's side

// Starts listening for node (game_dir is the game directory). Never fails
// the door: any problem only leaves the node without a control socket.
void control_start(const Text& game_dir, const Text& node, const Text& caller, const Text& character);
// The status line's text as last drawn, for the node list (the door's
// status line hands it down here).
void control_set_status(const Text& status);
// Serves watchers without blocking: accepts, reads their keys into the
// local keyboard, sends them screen changes. Called when a wait finds one
// of control_poll's descriptors ready.
void control_service();
// Sends the watchers the screen if it changed and what their sockets take;
// nothing when nobody watches. Called at each flush point.
void control_flush();
// The descriptors to poll while waiting, up to max: the listening socket
// and the watchers for input, and a watcher with something still to send
// for room on its socket (so a watcher that does not read costs nothing
// until it does).
struct pollfd;
int control_poll(pollfd* fds, int max);
// The same descriptors alone.
int control_poll_fds(int* fds, int max);
// Removes the socket (at every way out).
void control_stop();
// True while this door has its control socket.
bool control_listening();
// True while at least one watcher is attached (someone sees the local screen).
bool control_watched();

// ---------------------------------------------------------------- the protocol

constexpr std::uint8_t control_message_hello = 'H';    // magic, start time, node, caller, character, status
constexpr std::uint8_t control_message_screen = 'S';   // the 4000 cell bytes, cursor column, cursor row
constexpr std::uint8_t control_message_end = 'E';      // the door is ending
constexpr std::uint8_t control_message_refused = 'R';  // a reason in plain text; the door closes the connection
constexpr std::size_t control_header_size = 3;
constexpr std::string_view control_magic = "DODODE-CONTROL 1";
constexpr int control_max_watchers = 8;

// A node text the socket's name may carry: 1 to 32 of A-Z, a-z, 0-9, _ and -.
bool control_node_name_valid(std::string_view node);
// GAME_DIR/.dodode/ and a door's socket's name and path in it (game_dir ends in '/').
std::string control_run_dir(const std::string& game_dir);
std::string control_socket_name(const std::string& node, long pid);
std::string control_socket_path(const std::string& game_dir, const std::string& node, long pid);
// The node and process id a socket's name carries; false for any other name.
bool control_parse_socket_name(std::string_view name, std::string& node, long& pid);

// ---------------------------------------------------------------- the sysop's side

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

// One door's socket in GAME_DIR/.dodode.
struct ControlDoor {
    std::string node;
    long pid = 0;
    std::int64_t made_ns = 0;  // when the socket was made, nanoseconds since 1970
};
// The doors that have a socket in GAME_DIR/.dodode: nodes in order (numbers,
// then names), each node's newest door first. False, with problem set, when
// the directory is there but cannot be read (another user's nodes); no
// directory means no doors.
bool control_list_doors(const std::string& game_dir, std::vector<ControlDoor>& doors, std::string& problem);
// The size of the terminal on fd; false when fd is no terminal.
bool control_terminal_size(int fd, int& columns, int& rows);
