// Which terminal is the sysop's: deciding where the local screen is shown.
//
// When standard input/output is a terminal it is the node's console, unless
// the caller's link is standard input/output: then that terminal is the
// caller's, and it shows the local screen only once start-up knows the run
// is local (or is about to end with a message nobody else would see). Until
// then the local screen is kept without being drawn; the sysop can still
// watch it through the control socket.
#pragma once

// Attaches the local screen to standard input/output when both are
// terminals, unless DODODE_LOCAL=off says nobody sees them.
void local_terminal_attach_stdio();
// True when the caller's link setting names standard input/output.
bool local_terminal_link_is_stdio();
// A pause of ms for the sysop to read what the local screen shows, kept only
// while someone can see it (the local terminal shows it, or a watcher is
// attached); otherwise what was written only goes out, and the door goes on.
void local_screen_pause(int ms);
