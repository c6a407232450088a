// The sysop's view of running nodes: "watch" and "nodes".
#pragma once

// argv[0] is the sub-command name; returns the tool's exit code.
int tool_watch(int argc, char** argv);
int tool_nodes(int argc, char** argv);
