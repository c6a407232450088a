// dodode-tool launch GAME_DIR --nodes N --json
//     {"characters": [{"record": 1, "name": "...", "cp437": "hex", "in_casino": false}, ...],
//      "free_nodes": [1, 2, ...]}
// dodode-tool launch GAME_DIR --drop-file NODE --record N --json
//     {"drop_file": "/path/INFO.NODE"}
//
// The launcher keeps no copy of the record format, the lock and socket
// names, the DOS-name search or the drop file's lines: it asks here.
#include "tool/dodode_tool_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "gamefiles/host_files.h"
#include "os/files.h"
#include "os/shared_files.h"
#include "text/cp437.h"
#include "tool/control_client.h"

namespace {

constexpr int exit_ok = 0, exit_failed = 1, exit_usage = 2;
constexpr int max_nodes = 999;
constexpr std::int64_t max_records = 32767;  // the drop file's record line is a 16-bit count

const char* launch_usage =
    "usage: dodode-tool launch GAME_DIR --nodes N --json\n"
    "       dodode-tool launch GAME_DIR --drop-file NODE --record N --json\n";

int usage(const std::string& why) {
    std::fprintf(stderr, "dodode-tool: %s\n%s", why.c_str(), launch_usage);
    return exit_usage;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "dodode-tool: %s\n", why.c_str());
    return exit_failed;
}

bool whole_number(std::string_view s, int low, int high, int& value) {
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    return error == std::errc() && end == s.data() + s.size() && value >= low && value <= high;
}

std::string json_string(std::string_view utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Whether a door of this user could play the record (counted from 1) now,
// by the same rule the door keeps: one playing it holds its lock, and a
// lock file the door would refuse (a link, a FIFO, shut to this user) turns
// the visit away too. Only looked at, never taken, so a door starting
// meanwhile is not turned away.
bool record_in_casino(const std::string& dir, std::int64_t number) {
    static const FileUser self = shared_files_self();
    return shared_character_state(dir + "/", static_cast<std::int32_t>(number), self) != CharacterState::free;
}

// True when a door answers on the node's control socket, whoever started it.
bool node_busy(const std::string& dir, int node) {
    ControlClient client;
    std::string detail;
    ControlConnect result = control_connect(dir, std::to_string(node), 0, client, detail);
    control_disconnect(client);
    return result == ControlConnect::ok || result == ControlConnect::permission_denied;
}

int list_for_launcher(const std::string& dir, int nodes) {
    std::string path = find_dos_file(with_directory_separator(Text(dir)), Text("PLAYER.DAT")).str();
    int fd = file_open_existing(path, false);
    if (fd < 0) return fail("cannot read " + path);
    std::int64_t size = file_size(fd);
    std::int64_t records = size < 0 ? 0 : std::min(size / player_record_size, max_records);
    std::string out = "{\"characters\": [";
    bool first = true, read_ok = true;
    for (std::int64_t i = 0; i < records && read_ok; ++i) {
        PlayerRecord r{};
        read_ok = file_read_at(fd, r.bytes, player_record_size, i * player_record_size) == player_record_size;
        if (!read_ok) break;
        Text name = player_name(r);
        std::string_view bytes = name.view();
        if (bytes.find_first_not_of(std::string_view(" \0", 2)) == std::string_view::npos) continue;
        out += first ? "" : ", ";
        first = false;
        out += "{\"record\": " + std::to_string(i + 1) + ", \"name\": " + json_string(cp437_text_to_utf8(bytes)) +
               ", \"cp437\": \"" + hex(bytes) + "\", \"in_casino\": " +
               (record_in_casino(dir, i + 1) ? "true" : "false") + "}";
    }
    file_close(fd);
    if (!read_ok) return fail("reading " + path + " failed");
    out += "], \"free_nodes\": [";
    first = true;
    for (int node = 1; node <= nodes; ++node) {
        if (node_busy(dir, node)) continue;
        out += (first ? "" : ", ") + std::to_string(node);
        first = false;
    }
    std::printf("%s]}\n", out.c_str());
    return exit_ok;
}

// A drop file line cannot hold the bytes that end lines or the text.
std::string drop_file_line(std::string_view text) {
    std::string line(text);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return line;
}

// INFO.NODE for the record (counted from 1), as a launcher without a BBS
// writes it: ANSI, a local speed, the character's name as the caller's.
// Written beside and renamed over, so a door starting on the node never
// reads half a file.
int write_drop_file(const std::string& dir, int node, std::int64_t number) {
    std::string player = find_dos_file(with_directory_separator(Text(dir)), Text("PLAYER.DAT")).str();
    int fd = file_open_existing(player, false);
    if (fd < 0) return fail("cannot read " + player);
    PlayerRecord r{};
    bool read_ok = file_read_at(fd, r.bytes, player_record_size, (number - 1) * player_record_size) ==
                   player_record_size;
    file_close(fd);
    if (!read_ok) return fail("no record " + std::to_string(number) + " in " + player);
    std::string lines[] = {std::to_string(number - 1), "3", "NO", "", "", drop_file_line(player_name(r).view()),
                           "", "", "1", "38400", ""};
    std::string body;
    for (const std::string& line : lines) body += line + "\r\n";
    std::string path = find_dos_file(with_directory_separator(Text(dir)), Text("INFO." + std::to_string(node))).str();
    std::string temp = dir + "/.INFO." + std::to_string(node) + "." + std::to_string(::getpid()) + ".tmp";
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) return fail("cannot write " + temp);
    bool written = ::write(out, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(out) == 0;
    written = ::close(out) == 0 && written;
    if (!written || !file_rename(temp, path)) {
        file_remove(temp);
        return fail("cannot write " + path);
    }
    std::printf("{\"drop_file\": %s}\n", json_string(path).c_str());
    return exit_ok;
}

}  // namespace

int tool_launch(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("launch needs a game directory");
    std::string dir = args[0];
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!directory_exists(dir)) return fail("no such directory: " + args[0]);
    int nodes = 0, drop_node = 0, record = 0;
    bool json = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--json") {
            json = true;
            continue;
        }
        if (i + 1 >= args.size()) return usage(option + " needs a value");
        const std::string& value = args[++i];
        if (option == "--nodes") {
            if (!whole_number(value, 1, max_nodes, nodes)) return usage("--nodes must be 1 to 999");
        } else if (option == "--drop-file") {
            if (!whole_number(value, 1, max_nodes, drop_node)) return usage("--drop-file must be a node, 1 to 999");
        } else if (option == "--record") {
            if (!whole_number(value, 1, static_cast<int>(max_records), record))
                return usage("--record must be 1 to 32767");
        } else {
            return usage("unknown option: " + option);
        }
    }
    if (!json) return usage("launch writes JSON only: give --json");
    if (drop_node != 0) {
        if (record == 0 || nodes != 0) return usage("--drop-file goes with --record alone");
        return write_drop_file(dir, drop_node, record);
    }
    if (nodes == 0 || record != 0) return usage("launch lists with --nodes N");
    return list_for_launcher(dir, nodes);
}
