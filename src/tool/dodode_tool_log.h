// The sysop's reading of the casino's book: "log" and "stats".
#pragma once

// argv[0] is the sub-command name; returns the tool's exit code.
int tool_log(int argc, char** argv);
int tool_stats(int argc, char** argv);
