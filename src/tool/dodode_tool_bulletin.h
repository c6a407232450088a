// The casino's hall of fame for the BBS to show its callers: "bulletin".
#pragma once

// argv[0] is the sub-command name; returns the tool's exit code.
int tool_bulletin(int argc, char** argv);
