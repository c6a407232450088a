// Which terminal is the sysop's.
#include "platform/local_terminal.h"

#include <unistd.h>

#include "platform/console.h"
#include "platform/system.h"

// Takes standard input and output as the local terminal when both are terminals; one already
// attached is kept.
void local_terminal_attach_stdio() {
    if (console_terminal_attached()) return;
    if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) console_attach_terminal(STDIN_FILENO, STDOUT_FILENO);
}

bool local_terminal_link_is_stdio() {
    std::string link = system_env("DODODE_LINK");
    // An empty DODODE_LINK counts as stdio.
    return link.empty() || link == "stdio";
}

