// The host game's files: the drop file INFO.<node> and the player file PLAYER.DAT.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "text/text.h"

constexpr int player_record_size = 236;
// The longest game directory (without a separator at its end) the door and
// dodode-tool take. Every path the casino makes in it is a 255-character
// text, and the longest name it adds there is INFO. with a 32-character node
// name; a longer directory is refused, never cut.
constexpr std::size_t game_dir_max_length = 200;
// The length that limit is about: the argument without its separators at the end.
std::size_t game_dir_length(std::string_view arg);
constexpr int player_name_room = 108;   // name characters at offsets 1..108
constexpr int gold_on_hand_offset = 109;
constexpr int gold_in_bank_offset = 113;

// One 236-byte record, kept byte for byte as read; the fields are read and
// written through the accessors below.
struct PlayerRecord {
    std::uint8_t bytes[player_record_size];
};

extern Text game_path;                  // the game directory, with its trailing separator
extern Text player_file_path;           // PLAYER.DAT in it, as found on disk

// Appends the separator unless the directory already ends in / or \.
Text with_directory_separator(const Text& dir);

extern PlayerRecord player_record;      // the caller's record, in memory
extern bool player_record_loaded;       // the in-memory record was read whole from the file
extern PlayerRecord player_record_stored;  // the caller's record as the file holds it
extern std::int32_t player_number;      // record number, counted from 1
extern Text caller_name;                // as the drop file gives it

Text player_name(const PlayerRecord& r);   // cut at its room when the length byte lies
std::int32_t gold_on_hand(const PlayerRecord& r);
std::int32_t gold_in_bank(const PlayerRecord& r);
void set_gold_on_hand(PlayerRecord& r, std::int32_t gold);
void set_gold_in_bank(PlayerRecord& r, std::int32_t gold);

// A drop file that is not there, or is not a regular file that can be read
// (a FIFO, a device, a directory), reads as empty lines, as a missing one
// always did; status tells start-up which it was.
enum class DropFile { read, missing, unusable };
// What a drop file says about the visit; start-up decides what to do with it.
struct DropFileValues {
    DropFile status = DropFile::missing;
    std::int32_t player_number = 1;  // the caller's record, counted from 1 (below 1: none)
    std::uint8_t emulation = 0;      // 0 ASCII, 1 ANSI, 6 RIP
    Text caller_name;
    std::uint16_t com_port = 0;      // 0 for a local visit
    std::uint16_t baud_rate = 0;     // connect speed, shown only
};
DropFileValues read_drop_file(const Text& path);
// Start-up's look for PLAYER.DAT: true when it opens for reading. The
// descriptor is kept for the first read_player_record, so a start opens the
// file once. seen gets the file's stat as the open found it.
bool player_file_open_at_start(struct stat& seen);

// What one transfer of the caller's record did.
enum class RecordIo {
    done,     // the whole record moved
    nothing,  // there was nothing to move: no record read whole, or a number that names none
    failed,   // the file did not give or take the whole record
};
struct RecordResult {
    RecordIo io = RecordIo::nothing;
    bool file_missing = false;  // PLAYER.DAT is not there (the caller is told so)
    bool opened = false;        // a read: the file opened for it
    long bytes = -1;            // a read: the bytes it gave, -1 for a failed read
};
// Reads the record into player_record when the file gives it whole;
// player_record_loaded says whether it did. A record read in part changes
// nothing in memory.
RecordResult read_player_record(std::int32_t number);
// Writes the in-memory record back, whole or not at all. With no record
// read whole, or a number that names none, nothing is written (io
// nothing), which is no move made either. On failure the in-memory record
// is left as the move made it: putting it back is the game's decision.
RecordResult write_player_record(std::int32_t number);

// game_path joined with a DOS file name, found whatever its case on disk;
// when no such file exists, the name as given.
Text game_file_path(const Text& dos_name);
// The same search in any directory (given with its trailing separator).
Text find_dos_file(const Text& directory, const Text& dos_name);
// Uses a file of the game directory: use opens and reads it and says
// whether that worked. It is tried on the name as given first, so on the
// usual visit its open is the only look at the file; only when it fails is
// the directory searched for the name in another case, and use tried again
// on a name found so. path is left as game_file_path names the file.
bool use_game_file(const Text& dos_name, Text& path, const std::function<bool(const Text&)>& use);
