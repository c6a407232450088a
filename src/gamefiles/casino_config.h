// DODODE.CFG: the casino's name and the progressive jackpot.
#pragma once

#include <cstdint>

#include "text/text.h"

constexpr int casino_config_size = 1540;
constexpr int casino_name_offset = 1024;
constexpr int jackpot_offset = 1280;
constexpr int last_winner_offset = 1284;

struct CasinoConfig {
    std::uint8_t bytes[casino_config_size];
};

extern CasinoConfig casino_config;

Text casino_name(const CasinoConfig& c);
std::int32_t jackpot(const CasinoConfig& c);
Text last_jackpot_winner(const CasinoConfig& c);
void set_casino_name(CasinoConfig& c, const Text& t);
void set_jackpot(CasinoConfig& c, std::int32_t value);
void set_last_jackpot_winner(CasinoConfig& c, const Text& t);
// The record a new file gets.
CasinoConfig casino_config_defaults();

// Changes the stored jackpot and last winner as one read-modify-write under
// an exclusive lock on the file, touching no other byte. change receives the
// stored values and may alter them; the stored result is copied into the
// in-memory casino_config as well. False when the file could not be changed.
using JackpotChange = void (*)(std::int32_t& jackpot, Text& winner, void* context);
bool casino_config_update(const Text& path, JackpotChange change, void* context);
// The path of DODODE.CFG in game_path.
Text casino_config_path();

// Reads the stored record (under a shared lock) over the start of into;
// the bytes read, fewer for a short file, or -1 when it cannot be opened.
long casino_config_read(const Text& path, CasinoConfig& into);
// Creates the file with the default record, never leaving half a file and
// never replacing one another node made first. False when no whole file can
// be made there (a full disk among the reasons).
bool casino_config_create(const Text& path);
// The general read-modify-write under the exclusive lock: change alters a
// copy of the stored record, and only the bytes it changed are written.
// stored, when given, receives the record as it now is on disk. False for
// a file that cannot be opened or locked, is shorter than one record, or
// could not be written.
using ConfigChange = void (*)(CasinoConfig& stored, void* context);
bool casino_config_change(const Text& path, ConfigChange change, void* context, CasinoConfig* stored);
