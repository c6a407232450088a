// Placeholder until this module is written.
#include "casino/host_files.h"
// The getters answer empty or zero whatever the record holds, and the read and write calls leave
// these globals at their starting values.
PlayerRecord player_record;
bool player_record_loaded = false;
std::int32_t player_number = 1;
Text caller_name("NOT YET DETERMINED ");
Text player_name(const PlayerRecord&) { return Text(); }
std::int32_t gold_on_hand(const PlayerRecord&) { return 0; }
std::int32_t gold_in_bank(const PlayerRecord&) { return 0; }
void set_gold_on_hand(PlayerRecord&, std::int32_t) {}
void set_gold_in_bank(PlayerRecord&, std::int32_t) {}
void read_drop_file(const Text&) {}
void read_player_record(std::int32_t) {}
void write_player_record(std::int32_t) {}
// The name comes back unchanged: PLAYER.DAT stays PLAYER.DAT, with no directory put before it.
Text game_file_path(const Text& dos_name) { return dos_name; }
