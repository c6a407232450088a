// Which terminal is the sysop's.
#include "events/local_terminal.h"

#include <unistd.h>

#include "os/clock.h"
#include "terminal/console.h"
#include "control/control.h"
#include "events/events.h"
#include "os/system.h"

void local_terminal_attach_stdio() {
    if (console_terminal_attached()) return;
    if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) console_attach_terminal(STDIN_FILENO, STDOUT_FILENO);
}

bool local_terminal_link_is_stdio() {
    std::string link = system_env("DODODE_LINK");
    return link.empty() || link == "stdio";
}


// A caller who has hung up sees nothing more, and the host waits for the
// node: a pause that nobody can see would only hold it up.
void local_screen_pause(int ms) {
    platform_flush();  // also lets in a watcher who has just connected
    if (console_terminal_attached() || control_watched()) clock_delay(ms);
}
