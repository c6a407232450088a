// The host game's files: the drop file INFO.<node> that says who the caller
// is, and PLAYER.DAT, whose record for the caller holds the gold the games
// change.
//
// PLAYER.DAT belongs to the host game and is shared by every node, so the
// casino touches it as lightly as it can: one positioned transfer of one
// whole record per call, the file open only for that transfer, and never a
// byte outside the caller's record (no creation, truncation or growth).
#include "gamefiles/host_files.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "door/door_state.h"
#include "door/output.h"
#include "door/text_utils.h"
#include "gamefiles/casino_log.h"
#include "platform/files.h"
#include "platform/system.h"

Text game_path;
Text player_file_path;

std::size_t game_dir_length(std::string_view arg) {
    std::size_t n = arg.size();
    while (n > 0 && (arg[n - 1] == '/' || arg[n - 1] == '\\')) --n;
    return n;
}

Text with_directory_separator(const Text& dir) {
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir;
    return dir + "/";
}

PlayerRecord player_record;
bool player_record_loaded = false;
PlayerRecord player_record_stored;
std::int32_t player_number = 1;
Text caller_name("NOT YET DETERMINED ");

namespace {

constexpr int drop_file_lines = 11;
constexpr char ctrl_z = 0x1A;
constexpr char cr = 0x0D;
constexpr char lf = 0x0A;
// No drop file is more than a few hundred bytes; reading stops here so a
// runaway file in the game directory cannot stall the start of a visit.
constexpr std::int64_t drop_file_read_limit = 1 << 20;

// The first eleven lines of a drop file, collected a chunk at a time.
struct DropReader {
    Text lines[drop_file_lines];  // characters kept per line (255 at most)
    int line = 0;                 // the line being collected
    bool after_cr = false;        // the byte before was a CR (an LF now belongs to it)
    bool ended = false;           // Ctrl-Z seen, or all eleven lines read
};

void drop_feed(DropReader& r, const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count && !r.ended; ++i) {
        char c = bytes[i];
        bool lf_of_cr = r.after_cr && c == lf;
        r.after_cr = false;
        if (lf_of_cr) continue;
        if (c == ctrl_z) {
            r.ended = true;
        } else if (c == cr || c == lf) {
            // A lone LF ends a line too: drop files written on Linux hosts
            // have no CR at all.
            r.after_cr = c == cr;
            if (++r.line == drop_file_lines) r.ended = true;
        } else if (r.lines[r.line].size() < Text::max_length) {
            r.lines[r.line].push_back(c);
        }
    }
}

// The drop file is only read, so a link in its place is followed: it can
// show the door no more than whoever made the link could write there.
DropFile read_drop_lines(const Text& path, DropReader& r) {
    int fd = file_open_to_read(path.str());
    if (fd < 0) return file_name_taken(path.str()) ? DropFile::unusable : DropFile::missing;
    char chunk[4096];
    std::int64_t offset = 0;
    while (!r.ended && offset < drop_file_read_limit) {
        long n = file_read_at(fd, chunk, sizeof chunk, offset);
        if (n < 0) {
            // A read that fails is no empty file: its lines are not known,
            // and empty ones would make the visit a local one on record 1.
            file_close(fd);
            r = DropReader();
            return DropFile::unusable;
        }
        if (n == 0) break;
        drop_feed(r, chunk, static_cast<std::size_t>(n));
        offset += n;
    }
    file_close(fd);
    return DropFile::read;
}

void apply_drop_lines(const DropReader& r) {
    // The index is counted up in 16 bits: 32767 gives -32768, which, like
    // any number below 1, names no record, so the visit reads and writes
    // nothing rather than another character's record.
    std::uint16_t index = static_cast<std::uint16_t>(text_to_int(r.lines[0]));
    player_number = static_cast<std::int16_t>(static_cast<std::uint16_t>(index + 1u));

    door_session.emulation = text_to_int(r.lines[1]) == 3 ? 1 : 0;
    if (r.lines[2].find("YES") != Text::npos) door_session.emulation = 6;
    caller_name = r.lines[5];

    // A negative port is no port, as unreadable as any other non-number.
    std::int16_t port = text_to_int(r.lines[8]);
    door_session.com_port = static_cast<std::uint16_t>(port < 0 ? 0 : port);
    door_session.baud_rate = text_to_word(r.lines[9]);

    door_session.local_mode = door_session.com_port == 0;
    door_session.remote_active = !door_session.local_mode;
}

// Where a record starts; false for numbers that name no record.
bool record_offset(std::int32_t number, std::int64_t& offset) {
    if (number < 1) return false;
    offset = (static_cast<std::int64_t>(number) - 1) * player_record_size;
    return true;
}

void report_missing_player_file() {
    if (!file_exists(player_file_path))
        door_write_line(Text(" Error: Player file (") + player_file_path + ") not found ");
}

std::int32_t get_le32(const std::uint8_t* p) {
    std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return static_cast<std::int32_t>(v);
}

void put_le32(std::uint8_t* p, std::int32_t value) {
    std::uint32_t v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_dos_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_upper(x) == ascii_upper(y);
           });
}

}  // namespace

Text player_name(const PlayerRecord& r) {
    std::size_t length = std::min<std::size_t>(r.bytes[0], player_name_room);
    return Text(std::string_view(reinterpret_cast<const char*>(r.bytes + 1), length));
}

std::int32_t gold_on_hand(const PlayerRecord& r) { return get_le32(r.bytes + gold_on_hand_offset); }
std::int32_t gold_in_bank(const PlayerRecord& r) { return get_le32(r.bytes + gold_in_bank_offset); }
void set_gold_on_hand(PlayerRecord& r, std::int32_t gold) { put_le32(r.bytes + gold_on_hand_offset, gold); }
void set_gold_in_bank(PlayerRecord& r, std::int32_t gold) { put_le32(r.bytes + gold_in_bank_offset, gold); }

DropFile read_drop_file(const Text& path) {
    DropReader r;
    DropFile result = read_drop_lines(path, r);
    apply_drop_lines(r);
    return result;
}

// A read that does not deliver the whole record is a failed read: nothing
// of it reaches the in-memory record, which keeps no gold to play with, so
// no game can show a half-read character or write a half-zero record over
// a real one. Outside a file that is missing (told on the screen above), a
// number that names a record the file cannot give whole is told to the
// sysop, on standard error and in the log; so is a file that is there but
// cannot be opened.
void read_player_record(std::int32_t number) {
    report_missing_player_file();
    player_record_loaded = false;
    std::int64_t offset = 0;
    if (!record_offset(number, offset)) return;
    int fd = file_open_existing(player_file_path.str(), false);
    std::uint8_t buffer[player_record_size];
    long n = fd < 0 ? -1 : file_read_at(fd, buffer, sizeof buffer, offset);
    file_close(fd);
    player_record_loaded = n == player_record_size;
    if (player_record_loaded) {
        std::memcpy(player_record.bytes, buffer, sizeof buffer);
        player_record_stored = player_record;
        return;
    }
    std::string got = fd < 0  ? std::string("the file cannot be opened")
                      : n < 0 ? std::string("a failed read")
                              : std::to_string(n) + " of " + std::to_string(player_record_size) + " bytes";
    casino_log_event("fault", log_field("file", player_file_path) + " " + log_field("problem", Text("short-record")) +
                                  " " + log_field("record", number) + " " + log_field("bytes", n < 0 ? -1 : n));
    system_log_at_exit("record " + std::to_string(number) + " of " + player_file_path.str() +
                       " cannot be read whole (" + got + "); the visit has no gold to play");
}

// The record goes back only into a place the file already has, and is on
// the disk before the next prompt shows the new amounts. It lands whole or
// not at all: a sparse file on a full disk would otherwise take the first
// part of the record and refuse the rest, leaving a record that is neither
// the old nor the new one.
bool write_player_record(std::int32_t number) {
    report_missing_player_file();
    std::int64_t offset = 0;
    if (!player_record_loaded || !record_offset(number, offset)) {
        player_record = player_record_stored;
        return false;
    }
    int fd = file_open_existing(player_file_path.str(), true);
    bool ok = fd >= 0 && file_size(fd) >= offset + player_record_size &&
              file_replace_at(fd, player_record.bytes, player_record_stored.bytes, player_record_size, offset);
    file_close(fd);
    if (ok)
        player_record_stored = player_record;
    else
        player_record = player_record_stored;
    return ok;
}

Text find_dos_file(const Text& directory, const Text& dos_name) {
    Text exact = directory + dos_name;
    if (file_exists(exact)) return exact;
    std::string full = exact.str();
    std::size_t slash = full.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
    std::string name = full.substr(dir.size());
    std::vector<std::string> entries = directory_names(dir.empty() ? "." : dir);
    std::sort(entries.begin(), entries.end());  // the same choice on every node
    for (const std::string& e : entries)
        if (e == name) return exact;  // there, though not readable
    for (const std::string& e : entries)
        if (same_dos_name(e, name)) return Text(dir + e);
    return exact;
}

Text game_file_path(const Text& dos_name) { return find_dos_file(game_path, dos_name); }
