// What the benchmarks that run the real door share: a clock, a way out,
// and a game directory of two characters with the drop file of node 1.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

inline double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) die("cannot write " + path);
}

// ROOT/game-I/: PLAYER.DAT of two characters with gold to bet, and INFO.1
// naming COM port com_port (0 a local visit) for the first of them.
inline std::string make_game_dir(const std::string& root, int i, int com_port) {
    constexpr int record_size = 236;
    std::string dir = root + "game-" + std::to_string(i) + "/";
    if (mkdir(dir.c_str(), 0700) != 0) die("cannot make " + dir);
    std::string rec(record_size, '\0');
    std::string who = "Gambler";
    rec[0] = static_cast<char>(who.size());
    std::memcpy(&rec[1], who.data(), who.size());
    std::uint32_t gold = 100000;
    for (int k = 0; k < 4; ++k) rec[109 + k] = rec[113 + k] = static_cast<char>((gold >> (8 * k)) & 0xFF);
    write_file(dir + "PLAYER.DAT", rec + rec);
    write_file(dir + "INFO.1", std::to_string(com_port) +
                                   "\r\n3\r\nNO\r\n\r\n\r\nBench Caller\r\n\r\n\r\n1\r\n38400\r\n\r\n");
    return dir;
}
