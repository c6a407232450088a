// dodode-tool: the sysop's commands for the binary files the casino works
// on (the host game's PLAYER.DAT and the casino's DODODE.CFG), a demo game
// directory, and the views of running nodes.
//
// Every change goes through the same record and lock code as the door, so a
// change made while nodes are playing is never lost or half made.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/dodode_tool_log.h"
#include "tool/dodode_tool_watch.h"
#include "tool/dodode_tool_check.h"
#include "tool/dodode_tool_bulletin.h"
#include "tool/dodode_tool_launch.h"
#include "door/text_utils.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/casino_log.h"
#include "gamefiles/host_files.h"
#include "terminal/console.h"
#include "os/files.h"
#include "text/cp437.h"
#include "events/log_file.h"
#include "os/shared_files.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// Each command's usage and what it does: the tool's help, and a command's
// own --help or -h.
struct CommandHelp {
    const char* name;
    const char* synopsis;  // after "dodode-tool "
    const char* what;      // lines of 80 columns at most, each starting "  "
};

const CommandHelp command_help[] = {
    {"players", "players GAME_DIR", "  the characters of GAME_DIR/PLAYER.DAT with their gold\n"},
    {"config", "config GAME_DIR [--name TEXT] [--jackpot N] [--winner TEXT]",
     "  shows the casino's name, jackpot and last jackpot winner from\n"
     "  GAME_DIR/DODODE.CFG; the options change them while nodes play (a directory\n"
     "  without PLAYER.DAT is no game's: nothing is made there)\n"},
    {"demo", "demo GAME_DIR",
     "  creates GAME_DIR (when missing) with a PLAYER.DAT of sample characters and\n"
     "  INFO.1, a drop file for a local visit on node 1 as the first of them\n"},
    {"watch", "watch GAME_DIR NODE [--pid PID]",
     "  shows a running node's screen (80x24 at least; on 24 rows the view scrolls\n"
     "  with the cursor and one row of the node's text area is out of sight); keys\n"
     "  typed are the node's local keys; Ctrl-] detaches and the door goes on; of\n"
     "  two doors on one node the newest, or the one --pid names\n"},
    {"nodes", "nodes GAME_DIR",
     "  lists the running nodes, two lines a door: its node, process id, caller,\n"
     "  character and time on, then its status line\n"},
    {"log", "log GAME_DIR [--node N] [--character NAME] [--since TIME]",
     "  prints the lines of the casino's log (DODODE.LOG.1, then DODODE.LOG)\n"
     "  that match; TIME is UTC, as 2026-12-22 or 2026-12-22T06:00\n"},
    {"stats", "stats GAME_DIR [--since TIME] [--json]",
     "  adds the log up: visits, callers, time played, each place's stakes,\n"
     "  payouts and the house's share, the largest wins and the jackpot\n"},
    {"check", "check GAME_DIR [NODE] [--as USER]",
     "  what a door on NODE would find, run as USER: the files and who may\n"
     "  write them, the drop file, the settings; each problem with what to do\n"},
    {"bulletin", "bulletin GAME_DIR [--ascii | --html] [-o FILE]",
     "  the casino's hall of fame for the BBS to show: the richest characters,\n"
     "  the largest wins of the last 7 days, the jackpot and its last winners;\n"
     "  ANSI (code page 437) unless --ascii or --html; -o FILE replaces FILE whole\n"},
    {"launch", "launch GAME_DIR (--nodes N | --drop-file NODE --record N) --json",
     "  for dodode-telnetd, in JSON: the characters and which are in the casino,\n"
     "  the free nodes of 1 to N; or writes INFO.NODE for record N\n"},
};

void print_usage(std::FILE* to) {
    for (const CommandHelp& c : command_help)
        std::fprintf(to, "%s dodode-tool %s\n", &c == command_help ? "usage:" : "      ", c.synopsis);
    for (const CommandHelp& c : command_help) std::fprintf(to, "\n%s\n%s", c.name, c.what);
}

const CommandHelp* help_of(const std::string& command) {
    for (const CommandHelp& c : command_help)
        if (command == c.name) return &c;
    return nullptr;
}

// Whether the command's arguments ask for its help: --help or -h anywhere
// but as the value of an option that takes one (a casino may be named -h).
bool help_asked(const std::vector<std::string>& args) {
    static const char* const with_value[] = {"--name", "--jackpot", "--winner", "--pid", "--node",
                                             "--character", "--since", "--as", "-o",
                                             "--nodes", "--drop-file", "--record"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") return true;
        bool takes_value = false;
        for (const char* option : with_value) takes_value = takes_value || args[i] == option;
        if (takes_value) ++i;
    }
    return false;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "dodode-tool: %s\n", message.c_str());
    return exit_failed;
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "dodode-tool: %s\n", message.c_str());
    print_usage(stderr);
    return exit_usage;
}

// A value on the command line the tool cannot take: the command line is
// wrong, but the message alone says enough.
int bad_value(const std::string& message) {
    std::fprintf(stderr, "dodode-tool: %s\n", message.c_str());
    return exit_usage;
}

// Why game_dir_arg refused arg: a directory that is not there is nothing
// to act on; an empty or overlong path is a wrong command line.
int refuse_dir(const std::string& arg, const std::string& why) {
    bool usable = !arg.empty() && game_dir_length(arg) <= game_dir_max_length;
    return usable ? fail(why) : bad_value(why);
}

// The game directory with its trailing separator, or a message in why.
std::optional<Text> game_dir_arg(const std::string& arg, bool must_exist, std::string& why) {
    if (arg.empty()) {
        why = "the game directory is empty";
        return std::nullopt;
    }
    if (game_dir_length(arg) > game_dir_max_length) {
        why = "the game directory's path is longer than " + std::to_string(game_dir_max_length) + " characters";
        return std::nullopt;
    }
    if (must_exist && !directory_exists(arg)) {
        why = "no such directory: " + arg;
        return std::nullopt;
    }
    return Text(arg.back() == '/' ? arg : arg + "/");
}

// A stored text as the sysop's (UTF-8) terminal should show it.
std::string shown(const Text& t) { return cp437_text_to_utf8(t.view()); }

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}

// A text typed on the sysop's terminal, as the casino stores it (code page
// 437). Text that is not UTF-8 is taken byte for byte, as a script would
// give it.
std::optional<Text> stored_text(const std::string& arg, const char* what, std::string& why) {
    std::string bytes;
    bool utf8 = true;
    for (std::size_t i = 0; i < arg.size() && utf8;) {
        std::size_t n = utf8_sequence(arg, i);
        if (n == 0) utf8 = false;
        i += n == 0 ? 1 : n;
    }
    if (!utf8) {
        bytes = arg;
    } else {
        for (std::size_t i = 0; i < arg.size();) {
            std::size_t n = utf8_sequence(arg, i);
            std::string_view ch(arg.data() + i, n);
            if (n == 1) {
                bytes.push_back(arg[i]);
            } else {
                int found = -1;
                for (int b = 0x80; b <= 0xFF && found < 0; ++b)
                    if (cp437_to_utf8(static_cast<std::uint8_t>(b)) == ch) found = b;
                if (found < 0) {
                    why = std::string("the ") + what + " has a character that code page 437 lacks: " + std::string(ch);
                    return std::nullopt;
                }
                bytes.push_back(static_cast<char>(found));
            }
            i += n;
        }
    }
    if (bytes.size() > Text::max_length) {
        why = std::string("the ") + what + " is longer than 255 characters";
        return std::nullopt;
    }
    return Text(bytes);
}

// A jackpot as typed: a whole number of gold pieces, 0 to 2147483647.
std::optional<std::int32_t> jackpot_arg(const std::string& arg, std::string& why) {
    std::int64_t value = 0;
    const char* end = arg.data() + arg.size();
    auto [p, ec] = std::from_chars(arg.data(), end, value);
    if (arg.empty() || ec != std::errc() || p != end || value < 0 || value > 2147483647) {
        why = "the jackpot must be a whole number from 0 to 2147483647, not \"" + arg + "\"";
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// --- players ---------------------------------------------------------------

void print_player_row(int number, const PlayerRecord& r) {
    std::string name = shown(player_name(r));
    std::size_t columns = utf8_columns(name);
    if (columns < 30) name.append(30 - columns, ' ');
    std::printf("%6d  %s %12ld %12ld\n", number, name.c_str(), static_cast<long>(gold_on_hand(r)),
                static_cast<long>(gold_in_bank(r)));
}

int command_players(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("players takes one argument, the game directory");
    std::string why;
    auto dir = game_dir_arg(args[0], true, why);
    if (!dir) return refuse_dir(args[0], why);
    std::string path = find_dos_file(*dir, "PLAYER.DAT").str();
    int fd = file_open_existing(path, false);
    if (fd < 0) return fail("cannot read " + path);
    std::int64_t size = file_size(fd);
    std::printf("%6s  %-30s %12s %12s\n", "No.", "Name", "On hand", "In bank");
    std::int64_t records = size < 0 ? 0 : size / player_record_size;
    bool read_ok = true;
    for (std::int64_t i = 0; i < records && read_ok; ++i) {
        PlayerRecord r{};
        read_ok = file_read_at(fd, r.bytes, player_record_size, i * player_record_size) == player_record_size;
        if (read_ok) print_player_row(static_cast<int>(i + 1), r);
    }
    file_close(fd);
    if (!read_ok) return fail("reading " + path + " failed");
    if (records == 0) std::printf("(no records)\n");
    if (size > records * player_record_size)
        std::printf("(%lld %s after the last whole record %s not a record)\n",
                    static_cast<long long>(size - records * player_record_size),
                    size - records * player_record_size == 1 ? "byte" : "bytes",
                    size - records * player_record_size == 1 ? "is" : "are");
    return exit_ok;
}

// --- config ----------------------------------------------------------------

struct ConfigOptions {
    std::optional<Text> name, winner;
    std::optional<std::int32_t> jackpot;
    std::int32_t jackpot_before = 0;  // as stored when the change was made
    bool any() const { return name || winner || jackpot; }
};

void apply_config_options(CasinoConfig& stored, void* context) {
    auto* o = static_cast<ConfigOptions*>(context);
    o->jackpot_before = jackpot(stored);
    if (o->name) set_casino_name(stored, *o->name);
    if (o->jackpot) set_jackpot(stored, *o->jackpot);
    if (o->winner) set_last_jackpot_winner(stored, *o->winner);
}

// Reads the options after the directory. A wrongly formed command gives the
// usage; a bad value only its message. Returns exit_ok when all are good.
int parse_config_options(const std::vector<std::string>& args, ConfigOptions& o) {
    std::string why;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const std::string& option = args[i];
        if (option != "--name" && option != "--jackpot" && option != "--winner")
            return usage_error("unknown option: " + option);
        if (i + 1 >= args.size()) return usage_error(option + " needs a value");
        const std::string& value = args[i + 1];
        if (option == "--jackpot") o.jackpot = jackpot_arg(value, why);
        else if (option == "--name") o.name = stored_text(value, "casino's name", why);
        else o.winner = stored_text(value, "winner's name", why);
        if (!why.empty()) return bad_value(why);
    }
    return exit_ok;
}

// The book's line for a sysop's change of the jackpot or its winner, so the
// jackpot's course in the book is the one DODODE.CFG went through. False
// when the log was there but did not take the line.
bool log_jackpot_change(const Text& dir, const ConfigOptions& o, const CasinoConfig& stored) {
    if (!o.jackpot && !o.winner) return true;
    casino_log_start(dir);
    std::string fields = log_field("change", static_cast<std::int64_t>(jackpot(stored)) - o.jackpot_before) + " " +
                         log_field("jackpot", jackpot(stored)) + " " + log_field("by", Text("sysop"));
    if (o.winner) fields += " " + log_field("winner", last_jackpot_winner(stored));
    casino_log_event(BookEvent::jackpot, fields);
    log_file_flush();
    return !log_file_lines_waiting();
}

int show_config(const std::string& path) {
    CasinoConfig c{};
    long n = casino_config_read(Text(path), c);
    if (n < 0) return fail("cannot read " + path);
    std::printf("Casino name:  %s\n", shown(casino_name(c)).c_str());
    std::printf("Jackpot:      %ld\n", static_cast<long>(jackpot(c)));
    std::printf("Last winner:  %s\n", shown(last_jackpot_winner(c)).c_str());
    if (n < casino_config_size)
        std::printf("(the file has %ld %s; a whole record has %d, the rest reads as zero)\n", n,
                    n == 1 ? "byte" : "bytes", casino_config_size);
    return exit_ok;
}

int command_config(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("config needs the game directory");
    std::string why;
    auto dir = game_dir_arg(args[0], true, why);
    if (!dir) return refuse_dir(args[0], why);
    ConfigOptions options;
    if (int code = parse_config_options(args, options); code != exit_ok) return code;
    // A change is made only in a game's directory: the door makes its
    // DODODE.CFG and its log only beside PLAYER.DAT, with PLAYER.DAT's
    // owner, group and mode, and so does the tool.
    Text players = find_dos_file(*dir, "PLAYER.DAT");
    if (options.any() && !file_exists(players))
        return fail("no PLAYER.DAT in " + args[0] + ": it is no game's directory, so nothing was made or changed there");
    shared_files_set_model(players.str());
    Text path = find_dos_file(*dir, "DODODE.CFG");
    if (!file_exists(path)) {
        if (!options.any())
            return fail(path.str() + " does not exist yet; the casino creates it on its first visit, "
                                     "or give --name, --jackpot or --winner to create it now");
        if (!casino_config_create(path) || !file_exists(path)) return fail("cannot create " + path.str());
        std::printf("Created %s with the default values.\n", path.str().c_str());
        for (const SharedFileNotice& n : shared_files_take_notices())
            std::fprintf(stderr, "dodode-tool: %s\n", n.text.c_str());
    }
    CasinoConfig stored{};
    if (options.any() && !casino_config_change(path, apply_config_options, &options, &stored)) {
        CasinoConfig c{};
        long n = casino_config_read(path, c);
        if (n >= 0 && n < casino_config_size)
            return fail(path.str() + " has " + std::to_string(n) + (n == 1 ? " byte" : " bytes") + ", less than the " +
                        std::to_string(casino_config_size) + " of a whole record; it was not changed");
        return fail("cannot change " + path.str() + " (is it writable?); it was not changed");
    }
    bool logged = !options.any() || log_jackpot_change(*dir, options, stored);
    int code = show_config(path.str());
    if (!logged) return fail(path.str() + " was changed, but the casino's log did not take the line that says so");
    return code;
}

// --- demo ------------------------------------------------------------------

struct SampleCharacter {
    const char* name;
    std::int32_t on_hand, in_bank;
};

const SampleCharacter sample_characters[] = {
    {"Sir Aldric", 5000, 20000},     {"Brynn Ashvale", 1200, 300}, {"Old Tomas", 0, 150000},
    {"Mira the Quick", 75000, 0},    {"Gorm Ironfist", 250, 2500},
};

// The host game's own bytes are a pattern that is never zero, so a test or
// a sysop can see at once when anything but the name and gold has changed.
std::string sample_player_file() {
    std::string data;
    int index = 0;
    for (const SampleCharacter& s : sample_characters) {
        PlayerRecord r{};
        for (int i = 0; i < player_record_size; ++i) r.bytes[i] = static_cast<std::uint8_t>(((i * 7 + index) & 0xFF) | 1);
        std::size_t length = std::strlen(s.name);
        r.bytes[0] = static_cast<std::uint8_t>(length);
        std::memcpy(r.bytes + 1, s.name, length);
        set_gold_on_hand(r, s.on_hand);
        set_gold_in_bank(r, s.in_bank);
        data.append(reinterpret_cast<const char*>(r.bytes), player_record_size);
        ++index;
    }
    return data;
}

// The drop file the host game would write for the first sample character
// calling on node 1: record index, graphics mode (3: ANSI), RIP flag, two
// lines the casino skips, the name, two more, COM port, speed, one more;
// each line ended CR LF. A COM port that is not 0 makes it a caller's visit
// on the door's link (standard input and output unless DODODE_LINK says).
std::string sample_drop_file() {
    const char* lines[] = {"0", "3", "NO", "", "", sample_characters[0].name, "", "", "1", "38400", ""};
    std::string data;
    for (const char* line : lines) data += std::string(line) + "\r\n";
    return data;
}

// Writes a new file whole; never replaces a file. False (with why) when the
// file was not made.
bool create_file_once(const std::string& path, const std::string& bytes, std::string& why) {
    switch (file_create_whole(path, bytes.data(), bytes.size())) {
    case CreateResult::made: return true;
    case CreateResult::name_taken: why = path + " already exists; it was not overwritten"; break;
    case CreateResult::not_created: why = "cannot create files in the directory of " + path; break;
    case CreateResult::write_failed: why = "writing " + path + " failed"; break;
    case CreateResult::not_named: why = "cannot give " + file_temp_name(path) + " the name " + path; break;
    }
    return false;
}

int command_demo(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("demo takes one argument, the game directory");
    std::string why;
    auto dir = game_dir_arg(args[0], false, why);
    if (!dir) return refuse_dir(args[0], why);
    if (args[0][0] == '-')
        return bad_value("demo makes the directory it is given, and " + args[0] +
                           " reads as an option; write ./" + args[0] + " for a directory of that name");
    if (!directory_create(args[0])) return fail("cannot create the directory " + args[0]);
    // Neither file is made when either is there already.
    for (const char* name : {"PLAYER.DAT", "INFO.1"}) {
        Text found = find_dos_file(*dir, name);
        if (!(found == *dir + name) || file_exists(found))
            return fail(found.str() + " already exists; nothing was overwritten");
    }
    Text players = *dir + "PLAYER.DAT", drop = *dir + "INFO.1";
    if (!create_file_once(players.str(), sample_player_file(), why)) return fail(why);
    std::printf("Created %s with %zu characters.\n", players.str().c_str(), std::size(sample_characters));
    if (!create_file_once(drop.str(), sample_drop_file(), why)) return fail(why);
    std::printf("Created %s, the drop file of a caller on node 1 as %s (record index 0, ANSI,\n"
                "COM port 1, 38400 bps): dodode %s 1 runs that visit on this terminal.\n",
                drop.str().c_str(), sample_characters[0].name, args[0].c_str());
    return exit_ok;
}

}  // namespace

namespace {

int run_command(int argc, char** argv) {
    if (argc < 2) return usage_error("no command given");
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (const CommandHelp* help = help_of(command); help && help_asked(args)) {
        std::printf("usage: dodode-tool %s\n\n%s", help->synopsis, help->what);
        return exit_ok;
    }
    if (command == "players") return command_players(args);
    if (command == "config") return command_config(args);
    if (command == "demo") return command_demo(args);
    // The node views take their own arguments, the sub-command name first.
    if (command == "watch") return tool_watch(argc - 1, argv + 1);
    if (command == "nodes") return tool_nodes(argc - 1, argv + 1);
    if (command == "log") return tool_log(argc - 1, argv + 1);
    if (command == "stats") return tool_stats(argc - 1, argv + 1);
    if (command == "check") return tool_check(argc - 1, argv + 1);
    if (command == "bulletin") return tool_bulletin(argc - 1, argv + 1);
    if (command == "launch") return tool_launch(argc - 1, argv + 1);
    if (command == "help" || command == "--help" || command == "-h") {
        print_usage(stdout);
        return exit_ok;
    }
    return usage_error("unknown command: " + command);
}

// Output that did not leave (a full disk, a closed pipe, /dev/full) makes
// the command a failure, whatever it did: a sysop's script must never take
// a report it did not get for one it did.
int with_output_checked(int code) {
    bool lost = std::ferror(stdout) != 0;
    errno = 0;
    lost = std::fclose(stdout) != 0 || lost;
    // A command that failed has said why already.
    if (!lost || code != exit_ok) return code;
    std::fprintf(stderr, "dodode-tool: the output could not be written%s%s\n", errno ? ": " : "",
                 errno ? std::strerror(errno) : "");
    return exit_failed;
}

}  // namespace

int main(int argc, char** argv) { return with_output_checked(run_command(argc, argv)); }
