// The host game's files: the drop file INFO.<node> and the player file PLAYER.DAT.
#pragma once

#include <cstddef>
#include <cstdint>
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
// always did; the result tells start-up which it was.
enum class DropFile { read, missing, unusable };
DropFile read_drop_file(const Text& path);
// A record the file cannot give whole leaves the in-memory one as it was
// and is told on standard error and in the log.
void read_player_record(std::int32_t number);
// Writes the in-memory record back. False when the file did not take it
// whole, and when there is no record to write (none read whole, or a number
// that names none): the in-memory record is then put back to what the file
// holds. No write is reported done that did not happen.
bool write_player_record(std::int32_t number);

// game_path joined with a DOS file name, found whatever its case on disk;
// when no such file exists, the name as given.
Text game_file_path(const Text& dos_name);
// The same search in any directory (given with its trailing separator).
Text find_dos_file(const Text& directory, const Text& dos_name);
