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

#include "door/text_utils.h"
#include "os/files.h"
#include "text/bytes.h"
#include "os/system.h"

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
namespace {
int start_fd = -1;  // PLAYER.DAT as start-up opened it, for the first read
}  // namespace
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
    // A drop file is a few dozen bytes: a small chunk keeps the start's
    // deepest stack page one higher (the lines above take 2.8 KB already).
    char chunk[512];
    std::int64_t offset = 0;
    while (!r.ended && offset < drop_file_read_limit) {
        long n = file_read_once(fd, chunk, sizeof chunk, offset);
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
        if (n < static_cast<long>(sizeof chunk)) break;  // a short read of a regular file: its end
    }
    file_close(fd);
    return DropFile::read;
}

void take_drop_lines(const DropReader& r, DropFileValues& v) {
    // The index is counted up in 16 bits: 32767 gives -32768, which, like
    // any number below 1, names no record, so the visit reads and writes
    // nothing rather than another character's record.
    std::uint16_t index = static_cast<std::uint16_t>(text_to_int(r.lines[0]));
    v.player_number = static_cast<std::int16_t>(static_cast<std::uint16_t>(index + 1u));

    v.emulation = text_to_int(r.lines[1]) == 3 ? 1 : 0;
    if (r.lines[2].find("YES") != Text::npos) v.emulation = 6;
    v.caller_name = r.lines[5];

    // A negative port is no port, as unreadable as any other non-number.
    std::int16_t port = text_to_int(r.lines[8]);
    v.com_port = static_cast<std::uint16_t>(port < 0 ? 0 : port);
    v.baud_rate = text_to_word(r.lines[9]);
}

// Where a record starts; false for numbers that name no record.
bool record_offset(std::int32_t number, std::int64_t& offset) {
    if (number < 1) return false;
    offset = (static_cast<std::int64_t>(number) - 1) * player_record_size;
    return true;
}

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

DropFileValues read_drop_file(const Text& path) {
    DropReader r;
    DropFileValues v;
    v.status = read_drop_lines(path, r);
    take_drop_lines(r, v);
    return v;
}

// A read that does not deliver the whole record is a failed read: nothing
// of it reaches the in-memory record, which keeps no gold to play with, so
// no game can show a half-read character or write a half-zero record over
// a real one.
bool player_file_open_at_start(struct stat& seen) {
    file_close(start_fd);
    start_fd = file_open_existing(player_file_path.str(), false, &seen);
    return start_fd >= 0;
}

RecordResult read_player_record(std::int32_t number) {
    RecordResult result;
    int fd = start_fd;
    start_fd = -1;
    player_record_loaded = false;
    std::int64_t offset = 0;
    if (!record_offset(number, offset)) {
        file_close(fd);
        result.file_missing = !file_exists(player_file_path);
        return result;
    }
    result.io = RecordIo::failed;
    // The open is the look for the file: only when it fails is it asked
    // whether the file is there at all.
    if (fd < 0) fd = file_open_existing(player_file_path.str(), false);
    if (fd < 0) {
        result.file_missing = !file_exists(player_file_path);
        return result;
    }
    result.opened = true;
    std::uint8_t buffer[player_record_size];
    long n = file_read_at(fd, buffer, sizeof buffer, offset);
    file_close(fd);
    player_record_loaded = n == player_record_size;
    if (player_record_loaded) {
        std::memcpy(player_record.bytes, buffer, sizeof buffer);
        player_record_stored = player_record;
        result.io = RecordIo::done;
    }
    result.bytes = n;
    return result;
}

// The record goes back only into a place the file already has, and is on
// the disk before the next prompt shows the new amounts. It lands whole or
// not at all: a sparse file on a full disk would otherwise take the first
// part of the record and refuse the rest, leaving a record that is neither
// the old nor the new one.
RecordResult write_player_record(std::int32_t number) {
    RecordResult result;
    result.file_missing = !file_exists(player_file_path);
    std::int64_t offset = 0;
    if (!player_record_loaded || !record_offset(number, offset)) return result;
    int fd = file_open_existing(player_file_path.str(), true);
    bool ok = fd >= 0 && file_size(fd) >= offset + player_record_size &&
              file_replace_at(fd, player_record.bytes, player_record_stored.bytes, player_record_size, offset);
    file_close(fd);
    result.io = ok ? RecordIo::done : RecordIo::failed;
    if (ok) player_record_stored = player_record;
    return result;
}

// A name that is there as given is the answer whatever it is (the listing
// below would find it too), so one look at the name settles the usual case
// without opening the file.
Text find_dos_file(const Text& directory, const Text& dos_name) {
    Text exact = directory + dos_name;
    if (file_name_taken(exact.str())) return exact;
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

bool use_game_file(const Text& dos_name, Text& path, const std::function<bool(const Text&)>& use) {
    path = game_path + dos_name;
    if (use(path)) return true;
    Text found = game_file_path(dos_name);
    if (found == path) return false;
    path = found;
    return use(path);
}
