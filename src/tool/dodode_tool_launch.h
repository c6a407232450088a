// dodode-tool launch: what a launcher of its own (dodode-telnetd) needs
// from a game directory, in JSON, from the door's own code: the characters
// and which are in the casino, the free nodes, and the drop file written.
#pragma once

int tool_launch(int argc, char** argv);
