// Fuzz entry for the drop-file reader: any bytes as INFO.<node>.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "casino/startup.h"
#include "door/door_state.h"
#include "gamefiles/host_files.h"

// Writes each input to a scratch file, lets take_drop_file read it, and aborts, which the fuzzer
// reports as a crash, when door_session breaks a rule.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        const char* t = std::getenv("TMPDIR");
        // An unset, empty or relative TMPDIR gives /tmp; the process id keeps parallel fuzzing
        // processes off each other's file.
        return std::string(t && t[0] == '/' ? t : "/tmp") + "/dodode-fuzz-INFO." + std::to_string(::getpid());
    }();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    // Closing flushes the buffered bytes, which must happen before the reader opens the path.
    std::fclose(f);
    take_drop_file(Text(path));
    ::unlink(path.c_str());
    // Whatever the bytes, the connection state stays consistent.
    if ((door_session.mode == DoorMode::local) == (door_session.com_port != 0)) std::abort();
    if (door_session.com_port > 32767) std::abort();
    if (door_session.emulation != 0 && door_session.emulation != 1 && door_session.emulation != 6) std::abort();
    return 0;
}
