// What the fuzz targets of the caller's input and of the book share: a
// caller on the other end of a socketpair, and a scratch directory.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "link/link.h"

namespace fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// The link opened on one end of a new socketpair, as a BBS hands a door its
// caller; the other end (returned) is the caller's. The caller's end stays
// open, so the carrier stays up.
inline int open_caller_link(bool telnet) {
    int sv[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    check(link_open_fd(sv[0], telnet));
    return sv[1];
}

inline void caller_send(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        check(n > 0);
        data += n, size -= static_cast<std::size_t>(n);
    }
}

// Takes what the door sent, as a caller's terminal does: a socket's buffer
// holds only a few hundred small writes, and a peer that never reads is
// taken for one that has gone.
inline void caller_read_all(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

inline void close_caller_link(int caller) {
    link_deinit();
    ::close(caller);
}

// One directory for the whole run, under $TMPDIR; libFuzzer ends a run that
// found nothing with exit(), so a handler takes the directory away (a run
// that crashed leaves it beside its crash input).
inline std::string& dir_made() {
    static std::string dir;
    return dir;
}

inline const std::string& scratch_dir(const char* name) {
    std::string& dir = dir_made();
    if (dir.empty()) {
        const char* t = std::getenv("TMPDIR");
        std::string pattern = std::string(t && t[0] == '/' ? t : "/tmp") + "/dodode-fuzz-" + name + "-XXXXXX";
        check(::mkdtemp(pattern.data()) != nullptr);
        dir = pattern + "/";
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir_made(), ignored);
        });
    }
    return dir;
}

inline void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr);
    if (size > 0) check(std::fwrite(data, 1, size, f) == size);
    check(std::fclose(f) == 0);
}

}  // namespace fuzz
