// dodode: the casino door.
#include <cstdlib>
#include <exception>

#include "casino/startup.h"

// The door throws no exception and catches none: one that escaped would end
// it through abort(), whose handler reports it as every fatal fault is. The
// C++ runtime's own handler would first print the exception's name on
// standard error, which can be the caller's line, and with it comes a name
// demangler of some 40 KB that every door would map. Defining the runtime's
// handler variable here leaves that handler out of the link.
namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = std::abort;
}

int main(int argc, char** argv) { return dodode_main(argc, argv); }
