// The node's control socket: the sysop's window on a running door.
//
// Every door listens on a Unix-domain socket of its own in the game
// directory's run area; the sysop's tool connects to watch the local screen
// and type local keys. Nothing on it is reachable from the caller's link.
//
// The socket is GAME_DIR/.dodode/node-<N>.<PID>.sock; it and its directory
// take PLAYER.DAT's group and write bits (os/shared_files.h), and the door
// answers only the users who may write PLAYER.DAT. Each door has its own,
// so two doors on one node (a host that missed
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

#include "control/control_protocol.h"
#include "terminal/screen_render.h"
#include "text/text.h"

// Starts listening for node (game_dir is the game directory): the socket is
// made at the next flush point (control_flush), so the screen written
// before it leaves first. Never fails the door: any problem only leaves the
// node without a control socket.
void control_start(const Text& game_dir, const Text& node, const Text& caller, const Text& character);
// The status line's text as last drawn, for the node list (the door's
// status line hands it down here).
void control_set_status(const Text& status);
// Serves watchers without blocking: accepts, reads their keys into the
// local keyboard, sends them screen changes. Called when a wait finds one
// of control_poll's descriptors ready.
void control_service();
// Makes the socket control_start asked for; sends the watchers the screen
// if it changed and what their sockets take, nothing when nobody watches.
// Called at each flush point.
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
