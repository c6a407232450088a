// The program's entry: brings the door up, checks the command line and the
// host game's files, chooses local mode or the caller of the drop file, and
// hands over to the visit. Every way out of start-up is a few lines on the
// local screen, a fixed pause and a halt code.
#include "casino/startup.h"

#include "casino/environment_report.h"
#include "casino/main_area.h"
#include "door/door_state.h"
#include "door/fossil.h"
#include "door/input.h"
#include "door/local_windows.h"
#include "door/output.h"
#include "door/shutdown.h"
#include "door/text_utils.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/casino_log.h"
#include "gamefiles/host_files.h"
#include "os/clock.h"
#include "terminal/console.h"
#include "events/local_terminal.h"
#include "os/process.h"
#include "os/system.h"
#include "events/events.h"
#include "os/settings.h"
#include "control/control.h"
#include "os/files.h"
#include "os/shared_files.h"
#include "link/link.h"

namespace {

bool link_refused = false;  // logged already: the carrier check that follows is no second reason
std::string refused_link;   // the link setting that could not be opened, logged once the log is chosen

// Shown on the local screen; when the caller's link is standard
// input/output this is the only place anyone can see it.
[[noreturn]] void halt_after(int pause_ms, int code) {
    local_terminal_attach_stdio();
    clock_delay(pause_ms);
    process_halt(code);
}

void show_usage() {
    show_credits();
    door_write_line(" |14USAGE: |15" + system_program_path() + " |08(|07KELMPATH|08) (|07NODENUMBER|08)|07");
    door_write_line(" |08(|07KELMPATH|08) |03is the |11path to KELM|03, ie C:\\DOORS\\KELM\\ |07");
    door_write_line(" |08(|07NODENUMBER|08) |03is the current node number of the user.|07");
    door_write_line("");
}

std::string usage_line() {
    return "usage: " + system_program_path().str() +
           " GAME_DIR NODE [/X], or GAME_DIR LOCAL [/X]; NODE is 1 to 32 of A-Z a-z 0-9 _ -; see man dodode";
}

bool help_asked() {
    Text first = system_arg(1);
    return first == Text("--help") || first == Text("-h");
}

// The node argument names the drop file and the control socket: only the
// characters a socket's name may carry, so it can never reach outside the
// game directory or put a line break into the BBS's log.
bool node_argument_valid() {
    Text node = system_arg(2);
    return upper_case(node) == "LOCAL" ||
           control_node_name_valid(system_arg_whole(2));
}

// A game directory longer than every path made in it can hold is refused
// before any name is made from it, so no name is ever cut.
void refuse_long_game_dir() {
    system_log_at_exit("the game directory's path is longer than " + std::to_string(game_dir_max_length) +
                       " characters: " + std::to_string(game_dir_length(system_arg_whole(1))) + " given");
    door_write_line(" |02===|10========|15 Error Information |10============|02=== ");
    door_write_line(" |10PATH TOO LONG |08: |02the path to KELM (first parameter) has " +
                    Text(std::to_string(game_dir_length(system_arg_whole(1)))) + " characters");
    door_write_line("");
    door_write_line(" |02The casino takes at most " + Text(std::to_string(game_dir_max_length)) + " characters. ");
    halt_after(1500, 2);
}

void show_missing_player_file() {
    door_write_line(" |02===|10========|15 Error Information |10============|02=== ");
    door_write_line(" |10FILE NOT FOUND |08: |02" + player_file_path);
    door_write_line("");
    door_write_line(" |02Most likely, the path to KELM (first parameter) is not ");
    door_write_line(" |02correct. ");
}

// The refusal when the drop file cannot be read, drawn like the missing
// player file's: without it the door cannot know who the caller is, and
// playing record 1 for them (what empty lines give) would hand them
// another character's gold.
void show_unusable_drop_file(const Text& path, DropFile problem) {
    door_write_line(" |02===|10========|15 Error Information |10============|02=== ");
    if (problem == DropFile::missing)
        door_write_line(" |10DROP FILE NOT FOUND |08: |02" + path);
    else
        door_write_line(" |10DROP FILE NOT READABLE |08: |02" + path);
    door_write_line("");
    if (problem == DropFile::missing) {
        door_write_line(" |02Most likely, the node number (second parameter) is not ");
        door_write_line(" |02correct, or the host game wrote no drop file for it. ");
    } else {
        door_write_line(" |02It must be a plain file the door may read, not a pipe, ");
        door_write_line(" |02a device or a directory. ");
    }
}

// A refusal that concerns the caller (the character is in use, or cannot
// be locked) is the caller's to read too, in the local screen's words and
// with its pause: the text start-up holds back goes out on the link from
// here on. On a standard input/output terminal the local screen that the
// refusal puts there is already the caller's, so it is not sent twice.
void show_refusal_to_the_caller() {
    if (door_session.mode != DoorMode::caller_held) return;
    local_terminal_attach_stdio();
    if (link_is_stdio() && console_terminal_attached()) return;
    door_session.mode = DoorMode::caller;
}

// How long start-up waits for a character's record lock: long enough for
// another program that only tests it (the telnet launcher) to let go.
constexpr int record_lock_wait_ms = 500;

// One character plays on one node at a time. The door holds a lock for its
// record number for the whole visit (the lock goes with the process, however
// it ends); a second door for the same record is refused here, before it has
// read or shown anything. Two doors on one record each write the record as
// they last read it, so every move of the one would undo the other's.
void hold_the_record() {
    if (player_number < 1) return;  // names no record: nothing is ever written
    std::string name = "record-" + std::to_string(player_number) + ".lock";
    int fd = shared_lock_open(game_path.str(), name.c_str());
    LockWait wait = fd >= 0 ? file_lock(fd, true, record_lock_wait_ms) : LockWait::failed;
    if (wait == LockWait::locked) return;  // held, and the descriptor kept, until the door ends
    file_close(fd);
    if (wait == LockWait::ended) process_halt(0);  // the caller hung up or the door was told to end meanwhile
    Text record = Text("record ") + int_to_text(static_cast<std::int16_t>(player_number));
    bool busy = wait == LockWait::busy;
    show_refusal_to_the_caller();
    casino_log_refusal(busy ? Refusal::in_casino : Refusal::record_lock, record,
                       busy ? record.str() + " of " + player_file_path.str() + " is playing on another node"
                            : "no lock for " + record.str() + " in " + game_path.str() + ".dodode/");
    door_write_line(" |02===|10========|15 Error Information |10============|02=== ");
    if (busy) {
        door_write_line(" |10CHARACTER ALREADY IN THE CASINO |08: |02" + record);
        door_write_line("");
        door_write_line(" |02This character is playing on another node. One node ");
        door_write_line(" |02at a time, so that neither undoes the other's gold. ");
    } else {
        door_write_line(" |10NO LOCK FOR THE CHARACTER |08: |02" + record);
        door_write_line("");
        door_write_line(" |02The door cannot make " + game_path + ".dodode/ ");
        door_write_line(" |02(the casino's run area) or its lock file there. ");
    }
    halt_after(1500, 0);
}

void check_carrier_at_start() {
    if (!door_caller_attached() || door_carrier_present(door_session.com_port - 1)) return;
    door_status_line(" |04Kelmoor Casino |00 >CARRIER LOST<|07 ");
    door_session.mode = DoorMode::local;
    if (!link_refused) casino_log_refusal(Refusal::carrier, Text());
    show_credits();
    door_write_line("");
    door_write_line(" |07[|15CARRIER NOT DETECTED|07] ");
    door_write_line("");
    show_environment_report();
    local_terminal_attach_stdio();
    local_screen_pause(2000);
    process_halt(0);
}

void announce_caller() {
    if (door_session.mode == DoorMode::caller) door_session.mode = DoorMode::caller_held;
    if (door_session.mode != DoorMode::local)
        door_write_line(" |08[|15" + caller_name + "|07 online at |15" + word_to_text(door_session.baud_rate) +
                        "|07bps|08]");
    else
        door_write_line(" |08" + caller_name + " online in local mode ");
    door_status_line(" |04Kelmoor Casino |00 " + caller_name + " " + word_to_text(door_session.baud_rate));
}

// A setting the door cannot read is taken as unset; the sysop learns of it
// from the BBS's log. The link's own refusal names a link it cannot read.
void note_unreadable_settings() {
    for (std::size_t i = 0; i < door_setting_count; ++i) {
        const DoorSetting& setting = door_settings[i];
        if (setting.otherwise == nullptr) continue;
        std::string line = setting_problem(setting);
        if (!line.empty()) system_log_at_exit("setting not understood: " + line);
    }
}

}  // namespace

DropFile take_drop_file(const Text& path) {
    DropFileValues drop = read_drop_file(path);
    player_number = drop.player_number;
    caller_name = drop.caller_name;
    door_session.emulation = drop.emulation;
    door_session.com_port = drop.com_port;
    door_session.baud_rate = drop.baud_rate;
    door_session.mode = drop.com_port == 0 ? DoorMode::local : DoorMode::caller_held;
    return drop.status;
}

// The read is the look for the file; only a file that cannot be opened is
// asked about and, when it is not there, created.
// What the file layer could not do as it should (a group it could not
// give) reaches the sysop, on standard error and in the book.
void tell_shared_file_notices() {
    for (const SharedFileNotice& n : shared_files_take_notices()) {
        casino_log_event(BookEvent::fault, log_field("file", Text(n.file)) + " " + log_field("problem", Text(n.problem)));
        system_log_at_exit(n.text);
    }
}

// A file that is there but does not give a whole record is no missing
// file: nothing is created over it and the visit goes on, with the bytes it
// gave; the slot machine then takes no coin, and the sysop is told why.
void tell_config_problem(const Text& path, long bytes) {
    const char* problem = bytes < 0 ? "unreadable" : "short-config";
    casino_log_event(BookEvent::fault, log_field("file", path) + " " + log_field("problem", Text(problem)) + " " +
                                  log_field("bytes", bytes < 0 ? 0 : bytes));
    system_log_at_exit(path.str() + (bytes < 0 ? std::string(" cannot be read")
                                               : " holds " + std::to_string(bytes) + " of " +
                                                     std::to_string(casino_config_size) + " bytes") +
                       "; the slot machine takes no coin until it is whole");
}

void load_casino_config() {
    Text path;
    long got = -1;
    use_game_file("DODODE.CFG", path, [&got](const Text& p) { return (got = casino_config_read(p, casino_config)) >= 0; });
    if (got >= casino_config_size) return;
    if (got >= 0 || file_is_regular(path.str())) return tell_config_problem(path, got);
    if (!file_exists(path)) {
        door_write_line(" |12ERROR:|15 CONFIG FILE NOT FOUND -");
        door_write_line(" |09CREATING ONE FOR YOU ");
        casino_config = casino_config_defaults();
        if (!casino_config_create(path)) {
            casino_log_refusal(Refusal::config, path, "cannot create " + path.str());
            door_write_line(Text(" |14ERROR CREATING |07") + game_path + "DODODE.CFG");
            // As every refusal of start-up: on a stdio link the terminal
            // shows it too, or a sysop who runs the door by hand sees nothing.
            local_terminal_attach_stdio();
            local_screen_pause(1500);
            process_halt(0);
        }
    }
    casino_config_read(path, casino_config);
}

namespace {

// Kept out of dodode_main, so its temporaries leave the stack before the
// visit: every page the visit's deepest call reaches stays the door's.
[[gnu::noinline]] void start_up(int argc, char** argv) {
    system_set_args(argc, argv);
    // The caller's terminal must never see the local screen.
    if (!local_terminal_link_is_stdio()) local_terminal_attach_stdio();
    door_runtime_start();
    note_unreadable_settings();
    detect_environment();
    console_check_break = true;

    if (!fossil_present()) {
        door_session.mode = DoorMode::local;
        refused_link = setting_link_text();
        link_refused = true;
        show_credits();
        door_write_line(" DODODE REQUIRES A FOSSIL DRIVER ");
        local_terminal_attach_stdio();
        clock_delay(2000);
    }

    console_clear_window();
    door_status_line(" |04Kelmoor Casino");

    // Until PLAYER.DAT is found there is no game directory, so these
    // refusals go to standard error only: no log is made in a directory
    // that is not a game's.
    if (help_asked()) {
        system_log_at_exit(usage_line());
        show_usage();
        halt_after(0, 0);
    }
    if ((system_arg_count() != 2 && system_arg_count() != 3) || !node_argument_valid()) {
        system_log_at_exit(usage_line());
        show_usage();
        halt_after(1500, 0);
    }
    entry_question_enabled = upper_case(system_arg(3)) == "/X";

    if (game_dir_length(system_arg_whole(1)) > game_dir_max_length) refuse_long_game_dir();
    game_path = with_directory_separator(system_arg(1));
    struct stat player_file {};
    if (!use_game_file("PLAYER.DAT", player_file_path,
                       [&player_file](const Text&) { return player_file_open_at_start(player_file); })) {
        system_log_at_exit("player file not found or not readable: " + player_file_path.str());
        show_missing_player_file();
        show_environment_report();
        halt_after(1500, 2);
    }
    shared_files_set_model(player_file);
    casino_log_start(game_path);
    if (link_refused) casino_log_refusal(Refusal::link, Text(refused_link));

    if (upper_case(system_arg(2)) == "LOCAL") {
        door_session.mode = DoorMode::local;
        door_session.com_port = 0;
        door_session.baud_rate = 0;
        player_number = 1;
    } else {
        Text drop_path;
        DropFile drop = DropFile::missing;
        if (!use_game_file("INFO." + system_arg(2), drop_path,
                           [&drop](const Text& path) { return (drop = take_drop_file(path)) == DropFile::read; })) {
            bool missing = drop == DropFile::missing;
            casino_log_refusal(missing ? Refusal::drop_file_missing : Refusal::drop_file_unreadable, drop_path,
                               (missing ? "drop file not found: " : "drop file is not a regular file that can be read: ") +
                                   drop_path.str());
            show_unusable_drop_file(drop_path, drop);
            show_environment_report();
            halt_after(1500, 0);
        }
    }
    if (door_session.mode == DoorMode::local) local_terminal_attach_stdio();

    // The record's lock first: a door that is turned away creates nothing.
    hold_the_record();
    load_casino_config();
    tell_shared_file_notices();
    door_session.input_spinner = false;
    // What the caller typed before the start is dropped first: the read
    // that drops it also shows whether the caller is still there.
    if (door_caller_attached()) door_discard_pending_input();
    check_carrier_at_start();
    announce_caller();

    door_session.mode = door_caller_attached() ? DoorMode::caller : DoorMode::local;
    visit_emulation = door_session.emulation;
    door_session.emulation = 1;
}

}  // namespace

int dodode_main(int argc, char** argv) {
    start_up(argc, argv);
    casino_visit();
    return 0;
}
