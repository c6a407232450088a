// Placeholder until this module is written.
#include "casino/casino_config.h"
// The getters answer with an empty text or zero and the setters drop their value, so nothing set
// here can be read back.
CasinoConfig casino_config;
Text casino_name(const CasinoConfig&) { return Text(); }
std::int32_t jackpot(const CasinoConfig&) { return 0; }
Text last_jackpot_winner(const CasinoConfig&) { return Text(); }
void set_casino_name(CasinoConfig&, const Text&) {}
void set_jackpot(CasinoConfig&, std::int32_t) {}
void set_last_jackpot_winner(CasinoConfig&, const Text&) {}
CasinoConfig casino_config_defaults() { return CasinoConfig(); }
void load_casino_config() {}
// Returns false without using any argument, so casino_config stays as it was.
bool casino_config_update(const Text&, JackpotChange, void*) { return false; }
Text casino_config_path() { return Text("DODODE.CFG"); }
