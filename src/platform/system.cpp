// Placeholder until this module is written.
#include "platform/system.h"
// Gives fixed answers about the process and its host, whatever arguments were set.
void system_set_args(int, char**) {}
int system_arg_count() { return 0; }
Text system_arg(int) { return Text(); }
Text system_program_path() { return Text("dodode"); }
// Being empty for every name, this makes local_terminal_link_is_stdio return true.
std::string system_env(const char*) { return std::string(); }
int system_run_shell() { return -1; }
std::string system_os_name() { return "Linux"; }
std::string system_os_version() { return "0"; }
void system_cloexec_inherited(int) {}
