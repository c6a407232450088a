// The sysop's end of a node's control socket.
#include "tool/control_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/wake.h"

namespace {

// Takes the errno of either the stat or the connect in connect_to. Only the default case writes
// detail, so for the named results the caller's string stays as it was.
ControlConnect connect_error(int error, std::string& detail) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return ControlConnect::no_socket;
    case ECONNREFUSED: return ControlConnect::stale;
    case EACCES:
    case EPERM: return ControlConnect::permission_denied;
    default: detail = std::strerror(error); return ControlConnect::failed;
    }
}

// The length sits in bytes 1 and 2, low byte first, after the type byte: 0xA2 0x0F gives 0x0FA2,
// or 4002. The caller must already hold a whole header. Without the casts to uint8_t, a byte from
// 0x80 up could be sign-extended and spoil the result.
std::uint16_t length_of(const std::string& bytes) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[1]) | static_cast<std::uint8_t>(bytes[2]) << 8);
}

// One length-prefixed text of a hello; false when the payload is too short.
bool take_text(std::string_view& payload, Text& into) {
    if (payload.empty()) return false;
    std::size_t n = static_cast<std::uint8_t>(payload[0]);
    if (payload.size() < 1 + n) return false;
    into = Text(payload.substr(1, n));
    payload.remove_prefix(1 + n);
    return true;
}

bool parse_hello(std::string_view payload, ControlHello& hello) {
    if (payload.substr(0, control_magic.size()) != control_magic) return false;
    payload.remove_prefix(control_magic.size());
    if (payload.size() < 8) return false;
    std::uint64_t when = 0;
    // Low byte first. Each byte is widened to 64 bits before the shift, because the last one moves
    // by 56, too far for an int.
    for (int i = 0; i < 8; ++i) when |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(payload[i])) << (8 * i);
    hello.started = static_cast<std::int64_t>(when);
    payload.remove_prefix(8);
    // The order is the wire order: each call cuts its text off the front of payload, and && stops
    // at the first that is short. The texts before it are then already filled in.
    return take_text(payload, hello.node) && take_text(payload, hello.caller) && take_text(payload, hello.character) &&
           take_text(payload, hello.status);
}

bool parse_screen(std::string_view payload, ScreenImage& screen) {
    // The exact size is what keeps the memcpy and the two cursor reads below inside the payload.
    if (payload.size() != control_screen_payload_size) return false;
    std::memcpy(screen.cells, payload.data(), sizeof screen.cells);
    screen.cursor_x = static_cast<std::uint8_t>(payload[sizeof screen.cells]);
    screen.cursor_y = static_cast<std::uint8_t>(payload[sizeof screen.cells + 1]);
    return true;
}

void receive_available(ControlClient& client) {
    char buf[16384];
    while (client.fd >= 0 && !client.closed) {
        ssize_t n = ::recv(client.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            client.received.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Only a flag: the descriptor stays open until control_disconnect, and the bytes already
        // in received can still be taken as messages.
        client.closed = true;  // end of file, or the connection was reset
    }
}

ControlConnect connect_to(const std::string& game_dir, const std::string& node, long pid, ControlClient& client,
                          std::string& detail) {
    std::string dir_path = control_run_dir(game_dir);
    dir_path.pop_back();
    std::string name = control_socket_name(node, pid);
    struct stat st {};
    if (::stat((dir_path + "/" + name).c_str(), &st) != 0) return connect_error(errno, detail);
    // Connecting to an ordinary file also gives ECONNREFUSED on Linux, which connect_error would
    // turn into stale.
    if (!S_ISSOCK(st.st_mode)) {
        detail = "not a socket";
        return ControlConnect::failed;
    }
    // O_PATH gives a handle on the directory without needing read permission on it. It stays open
    // until connect has used the address built with it.
    int dir_fd = ::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un address{};
    bool addressed = control_socket_address(dir_fd, dir_path, name.c_str(), address);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Holds errno from the moment of failure, since the close calls that follow may change it.
    int error = 0;
    if (!addressed)
        error = ENAMETOOLONG;
    else if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        error = errno;
    if (dir_fd >= 0) ::close(dir_fd);
    if (error != 0) {
        if (fd >= 0) ::close(fd);
        return connect_error(error, detail);
    }
    // Set only on success, so after a failed try client.fd is still the -1 that control_disconnect
    // left.
    client.fd = fd;
    return ControlConnect::ok;
}

}  // namespace

ControlConnect control_connect(const std::string& game_dir, const std::string& node, long pid, ControlClient& client,
                               std::string& detail) {
    // Also empties received; otherwise bytes left from an earlier door would be read as the start
    // of the new door's messages.
    control_disconnect(client);
    client.pid = pid;
    if (pid > 0) return connect_to(game_dir, node, pid, client, detail);
    // The newest door of the node that answers; when none does, what is
    // wrong with the newest.
    std::vector<ControlDoor> doors;
    std::string problem;
    if (!control_list_doors(game_dir, doors, problem)) {
        detail = problem;
        return ControlConnect::permission_denied;
    }
    ControlConnect first = ControlConnect::no_socket;
    std::string first_detail;
    long first_pid = 0;
    // The list has each node's newest door first, so the first match is the newest. If door 900 is
    // stale and 850 answers, the result is ok with pid 850; if both fail, it is 900's error and
    // pid.
    for (const ControlDoor& d : doors) {
        if (d.node != node) continue;
        std::string why;
        ControlConnect r = connect_to(game_dir, node, d.pid, client, why);
        if (r == ControlConnect::ok) {
            client.pid = d.pid;
            return r;
        }
        if (first_pid == 0) first = r, first_detail = why, first_pid = d.pid;
    }
    client.pid = first_pid;
    detail = first_detail;
    return first;
}

void control_disconnect(ControlClient& client) {
    if (client.fd >= 0) ::close(client.fd);
    client.fd = -1;
    client.received.clear();
    client.closed = false;
}

ControlEvent control_next_message(ControlClient& client, ControlHello& hello, ScreenImage& screen,
                                  std::string& text) {
    receive_available(client);
    for (;;) {
        // The header test must come first, as length_of reads bytes 1 and 2. Closed is reported
        // only when no whole message remains, so a door's last messages are still delivered.
        if (client.received.size() < control_header_size ||
            client.received.size() < control_header_size + length_of(client.received))
            return client.closed ? ControlEvent::closed : ControlEvent::none;
        std::uint8_t type = static_cast<std::uint8_t>(client.received[0]);
        std::size_t length = length_of(client.received);
        std::string payload = client.received.substr(control_header_size, length);
        // Removed before it is parsed, so after a garbled message the next call goes on with the
        // one behind it.
        client.received.erase(0, control_header_size + length);
        switch (type) {
        case control_message_hello:
            return parse_hello(payload, hello) ? ControlEvent::hello : ControlEvent::garbled;
        case control_message_screen:
            return parse_screen(payload, screen) ? ControlEvent::screen : ControlEvent::garbled;
        case control_message_end: return ControlEvent::end;
        case control_message_refused: text = payload; return ControlEvent::refused;
        default: break;  // a message of a later version: skipped
        }
    }
}

bool control_send_keys(ControlClient& client, std::string_view keys) {
    while (client.fd >= 0 && !keys.empty()) {
        // MSG_NOSIGNAL turns a write to an ended door into an error return; by default SIGPIPE
        // would end the tool. A partial send loops with the rest of the keys.
        ssize_t n = ::send(client.fd, keys.data(), keys.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            keys.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The door has not read for a while: these keys are lost, as with a full keyboard buffer.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    return client.fd >= 0;
}

void control_wait(const ControlClient& client, int other_fd, int ms) {
    pollfd fds[3];
    int n = 0;
    // A closed connection is left out because poll would report it at once every time, and a
    // caller's loop would spin instead of sleeping.
    if (client.fd >= 0 && !client.closed) fds[n++] = {client.fd, POLLIN, 0};
    if (other_fd >= 0) fds[n++] = {other_fd, POLLIN, 0};
    int wake = platform_wake_fd();
    if (wake >= 0) fds[n++] = {wake, POLLIN, 0};
    // The wake descriptor is added last, so when it is present its entry is n - 1.
    if (::poll(fds, static_cast<nfds_t>(n), ms) > 0 && wake >= 0 && fds[n - 1].revents) {
        char buf[64];
        // Empties the wake descriptor, or the next poll would return immediately. The loop ends
        // only when a read yields nothing, so the descriptor has to be non-blocking.
        while (::read(wake, buf, sizeof buf) > 0) {
        }
    }
}

bool control_list_doors(const std::string& game_dir, std::vector<ControlDoor>& doors, std::string& problem) {
    doors.clear();
    std::string dir = control_run_dir(game_dir);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        if (errno == ENOENT) return true;
        problem = "cannot read " + dir + ": " + std::strerror(errno);
        return false;
    }
    doors = control_doors_in(d);
    auto number = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Numbers compare by digit count, then as text, so "9" comes before "10" and "10" before "12"
    // with no conversion that could overflow. The pid settles equal creation times, which keeps
    // the order definite.
    std::sort(doors.begin(), doors.end(), [&](const ControlDoor& a, const ControlDoor& b) {
        if (a.node != b.node) {
            bool da = number(a.node), db = number(b.node);
            if (da != db) return da;
            if (da && a.node.size() != b.node.size()) return a.node.size() < b.node.size();
            return a.node < b.node;
        }
        if (a.made_ns != b.made_ns) return a.made_ns > b.made_ns;
        return a.pid > b.pid;
    });
    return true;
}

bool control_terminal_size(int fd, int& columns, int& rows) {
    winsize ws{};
    // On false, columns and rows are untouched. On true they may still be 0, when the terminal has
    // not been told its size.
    if (!::isatty(fd) || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return false;
    columns = ws.ws_col;
    rows = ws.ws_row;
    return true;
}
