// The control socket's names, shared by the door and the sysop's tool.
#include "control/control_protocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// The doors named by the sockets in directory d, with when each socket was
// made; d is closed.
std::vector<ControlDoor> control_doors_in(DIR* d) {
    std::vector<ControlDoor> doors;
    while (dirent* e = ::readdir(d)) {
        ControlDoor door;
        // Skips ".", "..", the node lock files and whatever else does not parse as a socket name.
        if (!control_parse_socket_name(e->d_name, door.node, door.pid)) continue;
        struct stat st {};
        // The entry itself is examined, so a symbolic link gives its own time and not its
        // target's.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        door.made_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        doors.push_back(door);
    }
    ::closedir(d);
    return doors;
}


bool control_node_name_valid(std::string_view node) {
    // With neither '.' nor '/' allowed, a node can't blur the dot before the process id or lead
    // out of the run directory.
    if (node.empty() || node.size() > control_max_node_length) return false;
    return std::all_of(node.begin(), node.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string control_run_dir(const std::string& game_dir) {
    std::string dir = game_dir;
    // An empty game_dir gets no slash, which leaves the relative ".dodode/" and not a path from
    // the root.
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir + ".dodode/";
}

std::string control_socket_name(const std::string& node, long pid) {
    return "node-" + node + "." + std::to_string(pid) + ".sock";
}

bool control_parse_socket_name(std::string_view name, std::string& node, long& pid) {
    constexpr std::string_view prefix = "node-", suffix = ".sock";
    // The <= demands at least one character in between, so "node-.sock" is refused.
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return false;
    name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // "node-A-1.1234.sock" is down to "A-1.1234" here, and splits into node "A-1" and process id
    // 1234.
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || !control_node_name_valid(name.substr(0, dot))) return false;
    std::string_view digits = name.substr(dot + 1);
    long value = 0;
    // Nine digits fit even a 32-bit long. Refusing a leading zero means control_socket_name
    // rebuilds exactly the name that was parsed, which clear_stale_sockets relies on when it
    // removes by the rebuilt name.
    if (digits.empty() || digits.size() > 9 || digits[0] == '0') return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // The outputs are written only once the whole name has passed; on false they keep their old
    // values.
    node = std::string(name.substr(0, dot));
    pid = value;
    return true;
}

std::string control_socket_path(const std::string& game_dir, const std::string& node, long pid) {
    return control_run_dir(game_dir) + control_socket_name(node, pid);
}

bool control_socket_address(int dir_fd, const std::string& dir_path, const char* name, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // Put together by hand: printf would cost every door a page (see wide_to_text).
    auto put = [&address](const std::string& path) {
        // A path exactly as long as sun_path is refused too, as its closing null would not fit.
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return true;
    };
    if (put(dir_path + "/" + name)) return true;
    // This address works only in this process and while dir_fd stays open on the directory.
    return dir_fd >= 0 && put("/proc/self/fd/" + std::to_string(dir_fd) + "/" + name);
}
