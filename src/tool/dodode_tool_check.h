// The sysop's "check": what a door started on a node would find, told in
// plain lines with what to do about each problem.
#pragma once

// argv[0] is the sub-command name; returns the tool's exit code.
int tool_check(int argc, char** argv);
