// Fuzz entry for the configuration loader: any bytes as DODODE.CFG, of any
// length. Loading must copy exactly the bytes the file has over the start
// of the record in memory and keep the rest; the name and winner texts must
// stay inside the record whatever their length bytes say; and the jackpot's
// locked read-modify-write must change only the jackpot, by exactly one
// coin, in a file of a whole record, and nothing at all in a shorter one.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "casino/startup.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/host_files.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// One directory for the whole run, under $TMPDIR; libFuzzer ends a run
// that found nothing with exit(), so the handler takes the directory away
// (a run that crashed leaves it beside its crash input).
std::string the_fuzz_dir;

void remove_fuzz_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(the_fuzz_dir, ignored);
}

const std::string& fuzz_dir() {
    if (the_fuzz_dir.empty()) {
        const char* t = std::getenv("TMPDIR");
        std::string name = std::string(t && t[0] == '/' ? t : "/tmp") + "/dodode-fuzz-cfg-XXXXXX";
        if (!::mkdtemp(name.data())) std::abort();
        the_fuzz_dir = name + "/";
        std::atexit(remove_fuzz_dir);
    }
    return the_fuzz_dir;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

std::string read_file(const std::string& path) {
    std::string bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

void add_a_coin(std::int32_t& stored, Text&, void*) {
    if (stored < 2147483647 - 25) stored += 25;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4 * casino_config_size) size = 4 * casino_config_size;
    game_path = Text(fuzz_dir());
    const std::string path = fuzz_dir() + "DODODE.CFG";
    write_file(path, data, size);

    // What was in memory before stays where the file has no bytes.
    std::memset(casino_config.bytes, 0xA5, sizeof casino_config.bytes);
    load_casino_config();
    std::size_t copied = size < casino_config_size ? size : casino_config_size;
    check(std::memcmp(casino_config.bytes, data, copied) == 0);
    for (std::size_t i = copied; i < casino_config_size; ++i) check(casino_config.bytes[i] == 0xA5);
    check(casino_name(casino_config).size() <= Text::max_length);
    check(last_jackpot_winner(casino_config).size() <= Text::max_length);

    std::int32_t before = jackpot(casino_config);
    bool changed = casino_config_update(casino_config_path(), add_a_coin, nullptr);
    std::string after = read_file(path);
    check(after.size() == size);  // never grown, never cut
    check(changed == (size >= casino_config_size));
    std::int32_t expected = before < 2147483647 - 25 ? before + 25 : before;
    // The winner's slot is written back from its text: the bytes after the
    // text's end may be cleaned to zero; no other byte but the jackpot's may change.
    std::size_t winner_end = last_winner_offset + 1 + (size > last_winner_offset ? data[last_winner_offset] : 0);
    for (std::size_t i = 0; i < size; ++i) {
        auto now = static_cast<std::uint8_t>(after[i]);
        if (changed && i >= jackpot_offset && i < jackpot_offset + 4) continue;
        if (changed && i >= winner_end && i < casino_config_size) {
            check(now == data[i] || now == 0);
            continue;
        }
        check(now == data[i]);
    }
    if (changed) check(jackpot(casino_config) == expected);
    ::unlink(path.c_str());
    return 0;
}
