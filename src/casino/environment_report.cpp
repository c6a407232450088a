// The sysop's "Debugging Information" screen and the start-up test that
// decides the operating environment. On Linux none of the old multitaskers
// exists: the environment is the host system, named with its version.
#include "casino/environment_report.h"

#include "door/door_state.h"
#include "door/fossil.h"
#include "door/output.h"
#include "door/text_utils.h"
#include "gamefiles/host_files.h"
#include "terminal/console.h"
#include "os/system.h"

std::uint8_t environment_kind = 0;

namespace {

constexpr const char* emulation_lines[9] = {
    " [0] ASCII/TTY     ", " [1] ANSI          ", " [2] WWIV ASCII-3  ",
    " [3] AVATAR        ", " [4] LVI           ", " [5] PIPE ASCII-124",
    " [6] RIPSCRIP      ", " [7] ERIC          ", " [8] NAPLPS        ",
};

// The multitasker queries answer "not here" on Linux; the host system's
// own version stands in for the DOS version.
struct Version {
    Text major, minor;
};

Version host_version() {
    std::string v = system_os_version();
    std::size_t dot = v.find('.');
    if (dot == std::string::npos) return {Text(v), Text("0")};
    return {Text(v.substr(0, dot)), Text(v.substr(dot + 1))};
}

void write_running_under() {
    door_write(" |10RUNNING UNDER|08:|02");
    Version v = host_version();
    Text joined = v.major + "." + v.minor;
    switch (environment_kind) {
    case 1:
        door_write(" IBM OS/2 version " + joined);
        door_write_line(joined == "2.30" ? " ( |12W|04A|15R|07P|02 ) " : "");
        break;
    case 2: door_write_line(" Microsoft Windows version " + joined); break;
    case 3: door_write_line(" Quarterdeck Desqview version " + joined); break;
    case 4: door_write_line(" VMiX version " + joined); break;
    default: door_write_line(" " + Text(system_os_name()) + " version " + joined); break;
    }
}

void write_port_lines() {
    const DoorSession& s = door_session;
    if (s.com_port == 0 && s.baud_rate == 0) {
        door_write_line(" |10PORT/SPEED   |08:|02 LOCAL MODE (PORT=0 or BAUD=0) ");
        return;
    }
    door_write_line(" |10PORT/SPEED   |08:|02 " + word_to_text(s.com_port) + "|10/|02" + word_to_text(s.baud_rate) +
                    " |10FOSSIL ");
    // The driver query may write to the screen; keep it in a corner and put the cursor back.
    int col = console_where_x(), row = console_where_y();
    console_window(1, 1, 2, 2);
    Text driver = (s.com_port > 0 && s.baud_rate > 0) ? fossil_driver_info(s.com_port - 1) : Text("|04[|12ERROR|04]|02");
    console_window(1, 1, 80, 24);
    console_goto_xy(col, row);
    door_write_line(" |10FOSSIL DRIVER|08:|02 " + driver);
}

}  // namespace

void detect_environment() { environment_kind = 0; }

void show_environment_report() {
    door_write_line(" |01===|09========|15 Debugging Information |09========|01===");
    door_write_line(" |10PLAYER NAME  |08:|02 " + upper_case(caller_name));
    door_write_line(" |10PLAYER.DAT   |08:|02 " + upper_case(player_file_path));
    door_write_line(" |10PATH TO KELM |08:|02 " + upper_case(game_path));
    door_write(" |10EMULATION    |08:|02");
    if (door_session.emulation < 9)
        door_write_line(emulation_lines[door_session.emulation]);
    else
        door_write_line(" [" + word_to_text(door_session.emulation) + "] UNKNOWN ");
    write_running_under();
    door_write_line(" |10PARAMETERS   |08:|02 " + system_arg(1) + " " + system_arg(2));
    write_port_lines();
    door_write_line(" |10NODE         |08:|02 " + int_to_text(text_to_int(system_arg(2))));
    door_write_line("");
    door_write_line(" DODODE 1.7.12 and up requires KELM 3.26 ");
    door_write_line(" DODODE 1.7 to 1.7.12 requires KELM 3.25 ");
    door_write_line(" DODODE 1.6 to 1.7 requires KELM 3.20a ");
}
