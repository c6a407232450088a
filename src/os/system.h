// Operating-system services the door needs: its own path, the environment,
// the sysop's shell, and the host system's name for the report.
#pragma once

#include <string>

#include "text/text.h"

void system_set_args(int argc, char** argv);
int system_arg_count();                 // arguments after the program name
Text system_arg(int n);                 // 1-based; empty when absent
// The argument whole, which a Text would cut at 255; empty when absent.
std::string system_arg_whole(int n);
Text system_program_path();             // the program's own path, as the system reports it

// An environment variable, or empty when it is not set.
std::string system_env(const char* name);

// Runs the sysop's shell (COMSPEC, else SHELL, else /bin/sh) on the local
// terminal and waits for it; returns its exit status or -1.
int system_run_shell();

// One plain line ("dodode: " + line) for the BBS's log of the door: standard
// error, as the program ends. Not when standard error is the caller's own
// terminal; a line already given is not repeated.
void system_log_at_exit(const std::string& line);
// Whether standard error is the caller's own end (the pseudo-terminal a BBS
// runs a stdio door on): nothing meant for the BBS's log may go there. The
// link tells it when it opens, closes or fails to open.
void system_set_stderr_is_callers(bool callers);
bool system_stderr_is_callers();

// The host system's name and version, e.g. "Linux" and "6.1".
std::string system_os_name();
std::string system_os_version();

// Marks every inherited descriptor from 3 upwards close-on-exec, except keep.
void system_cloexec_inherited(int keep_fd);
