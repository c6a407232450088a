// Which terminal is the sysop's.
#include "events/local_terminal.h"

#include <unistd.h>

#include "os/clock.h"
#include "terminal/console.h"
#include "control/control.h"
#include "events/events.h"
#include "os/system.h"
#include "os/settings.h"

// DODODE_LOCAL=off: standard input/output is a terminal nobody reads (a
// host's pseudo-terminal beside a socket link). Drawing on it would only
// make the closing pauses wait for nobody.
void local_terminal_attach_stdio() {
    if (console_terminal_attached() || !setting_local_screen()) return;
    if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) console_attach_terminal(STDIN_FILENO, STDOUT_FILENO);
}

bool local_terminal_link_is_stdio() {
    LinkSpec link;
    return setting_link(link) && link.form == LinkForm::stdio;
}


// A caller who has hung up sees nothing more, and the host waits for the
// node: a pause that nobody can see would only hold it up.
void local_screen_pause(int ms) {
    platform_flush();  // also lets in a watcher who has just connected
    if (console_terminal_attached() || control_watched()) clock_delay_local(ms);
}
