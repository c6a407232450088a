// What the door and the sysop's tool say over a node's control socket: the
// message kinds, the socket's place and name in GAME_DIR/.dodode, and the
// doors the sockets there name. The door's side is control.h, the tool's
// is the tool's control client.
#pragma once

#include <dirent.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr std::uint8_t control_message_hello = 'H';    // magic, start time, node, caller, character, status
constexpr std::uint8_t control_message_screen = 'S';   // the 4000 cell bytes, cursor column, cursor row
constexpr std::uint8_t control_message_end = 'E';      // the door is ending
constexpr std::uint8_t control_message_refused = 'R';  // a reason in plain text; the door closes the connection
constexpr std::size_t control_header_size = 3;
constexpr std::size_t control_screen_payload_size = 25 * 80 * 2 + 2;  // the cells, then the cursor
constexpr std::string_view control_magic = "DODODE-CONTROL 1";
constexpr int control_max_watchers = 8;
constexpr std::size_t control_max_node_length = 32;

// A node text the socket's name may carry: 1 to 32 of A-Z, a-z, 0-9, _ and -.
bool control_node_name_valid(std::string_view node);
// GAME_DIR/.dodode/ and a door's socket's name and path in it (game_dir ends in '/').
std::string control_run_dir(const std::string& game_dir);
std::string control_socket_name(const std::string& node, long pid);
std::string control_socket_path(const std::string& game_dir, const std::string& node, long pid);
// The node and process id a socket's name carries; false for any other name.
bool control_parse_socket_name(std::string_view name, std::string& node, long& pid);
// The address of the socket name in dir_path; when that path is too long for
// a socket address, the same place reached through dir_fd (false when that
// does not fit either, or there is no dir_fd).
bool control_socket_address(int dir_fd, const std::string& dir_path, const char* name, sockaddr_un& address);

// One door's socket in GAME_DIR/.dodode.
struct ControlDoor {
    std::string node;
    long pid = 0;
    std::int64_t made_ns = 0;  // when the socket was made, nanoseconds since 1970
};
// The doors named by the sockets in directory d, with when each socket was
// made, in no order; d is closed.
std::vector<ControlDoor> control_doors_in(DIR* d);
