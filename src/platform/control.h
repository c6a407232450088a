// The node's control socket: the sysop's window on a running door.
//
// Every door listens on a Unix-domain socket of its own in the game
// directory's run area; the sysop's tool connects to watch the local screen
// and type local keys. Nothing on it is reachable from the caller's link.
#pragma once

#include "door/text.h"

// Starts listening for node (game_dir is the game directory). Never fails
// the door: any problem only leaves the node without a control socket.
void control_start(const Text& game_dir, const Text& node, const Text& caller, const Text& character);
// Serves watchers without blocking: accepts, reads their keys into the
// local keyboard, sends them screen changes. Called at each flush point.
void control_service();
// The descriptors to poll while waiting (listening socket, watchers), up to max.
int control_poll_fds(int* fds, int max);
// Removes the socket (at every way out).
void control_stop();
