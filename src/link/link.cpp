// The caller's link: the stand-in for the serial driver.
//
// Owns the one descriptor the caller is on, its terminal modes while the
// door runs, the telnet filter, the input ring and the output buffer. Output
// leaves in one write per flush; every wait to send is bounded, so a caller
// who stops reading can never hold the door.
#include "link/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "terminal/console.h"
#include "os/process.h"
#include "os/system.h"
#include "text/cp437.h"
#include "os/settings.h"

namespace {

enum class LinkKind { none, stdio, descriptor, tcp, unix_socket, serial };

// Telnet input filter states.
enum class TelnetState {
    data,         // ordinary bytes
    command,      // IAC seen
    option,       // IAC WILL/WONT/DO/DONT seen: one option byte follows
    sub,          // inside IAC SB ... IAC SE, however long: all of it is dropped
    sub_command,  // IAC seen inside a subnegotiation
};

constexpr std::uint8_t nul = 0x00, lf = 0x0A, cr = 0x0D;
constexpr std::uint8_t telnet_iac = 255, telnet_sb = 250, telnet_se = 240;
constexpr std::uint8_t telnet_will = 251, telnet_dont = 254;

constexpr std::size_t input_capacity = 4096;
// What one read takes at most: a caller's keys come a few at a time, and a
// smaller buffer keeps the deepest page of a waiting door's stack unused.
constexpr std::size_t read_chunk = 1024;
constexpr std::size_t output_capacity = 16384;
// Room kept free for one byte's longest form (UTF-8 glyph or doubled IAC).
constexpr std::size_t longest_byte_form = 4;
constexpr int drain_limit_ms = 2000;
constexpr int connect_limit_ms = 10000;
constexpr int carrier_poll_ms = 50;  // how often a sleep asks a serial line for DCD

// Which halves of telnet the link does.
struct TelnetChoice {
    bool in = false;   // commands are taken out of the input
    bool out = false;  // an outgoing FFh is doubled
};

constexpr TelnetChoice telnet_both(bool on) { return {on, on}; }

struct LinkState {
    LinkKind kind = LinkKind::none;
    int in_fd = -1, out_fd = -1;
    bool is_socket = false;       // send/recv with MSG_DONTWAIT, no flag changes
    bool is_tty = false;
    bool is_serial = false;       // carrier is the DCD line
    bool out_nonblocking = false; // the descriptor is ours and already non-blocking
    bool shares_console = false;  // the local keyboard reads the same terminal
    bool telnet_in = false;       // telnet commands are taken out of the input
    bool telnet_out = false;      // an outgoing FFh is sent as IAC IAC
    bool utf8 = false;
    bool gone = false;            // the peer is known to be gone: output is dropped
    // What the input wait's poll and read found stands until the next flush
    // point, so the key it woke for costs no second look at the kernel.
    bool carrier_seen = false;    // the wait's poll saw no hang-up
    bool read_found_nothing = false;  // the last read of a socket found nothing waiting
    bool wait_drained = false;    // the wait's read took all there was: the next pull is skipped
    bool raw_pending = false;     // raw mode waits for the first use of the link
    bool termios_saved = false;
    termios saved_termios{};
    TelnetState telnet_state = TelnetState::data;
    std::int64_t opened_ms = 0;   // when the link was opened
    bool after_cr = false;        // last byte delivered was CR
    std::uint8_t* in = nullptr;   // input_ring
    std::size_t in_head = 0, in_count = 0;
    std::uint8_t* out = nullptr;  // output_buffer
    std::size_t out_len = 0;
    std::string description;      // for the driver text
};

LinkState state;  // the one link
// The buffers are apart from the state, so opening a link resets a few
// dozen bytes; their pages are only ever touched by the bytes that pass.
// The input ring follows the small variables (tools/door_order.txt): its
// first bytes, all that a visit's first keys write, share their last page.
// The output buffer, whose first page every screen writes, has pages of its own.
std::uint8_t input_ring[input_capacity];
alignas(4096) std::uint8_t output_buffer[output_capacity];
LinkStats stats{};
int send_timeout_ms = 4000;
bool cleanup_registered = false;

std::int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) { ::poll(nullptr, 0, ms); }

// ---- terminal modes ----

// b_seen: b's fstat when it has been asked already.
bool same_terminal(int a, int b, const struct stat* b_seen = nullptr) {
    if (a < 0 || b < 0) return false;
    if (a == b) return true;
    struct stat sa{}, sb{};
    if (::fstat(a, &sa) != 0) return false;
    if (b_seen)
        sb = *b_seen;
    else if (::fstat(b, &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

// Raw mode: every byte as it comes, no echo, no translation either way.
// Speed, flow control and modem-control settings stay as the BBS left them.
void make_raw(termios& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IUCLC);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

void enter_raw_mode() {
    state.raw_pending = false;
    state.shares_console = same_terminal(state.in_fd, console_input_fd());
    if (!state.is_tty || state.shares_console) return;
    termios t{};
    if (::tcgetattr(state.in_fd, &t) != 0) return;
    state.saved_termios = t;
    state.termios_saved = true;
    make_raw(t);
    ::tcsetattr(state.in_fd, TCSANOW, &t);
}

void restore_terminal() {
    if (!state.termios_saved) return;
    state.termios_saved = false;
    ::tcsetattr(state.in_fd, TCSANOW, &state.saved_termios);
}

// The door's last moments: what is buffered leaves, the terminal is put back.
void link_exit_cleanup() {
    if (state.kind == LinkKind::none) return;
    link_flush();
    link_drain();
    restore_terminal();
}

void link_atexit() { restore_terminal(); }

void register_cleanup() {
    if (cleanup_registered) return;
    cleanup_registered = true;
    process_add_cleanup(link_exit_cleanup);
    std::atexit(link_atexit);  // also when the program ends without the exit sequence
}

// ---- input ----

// The one place that decides the caller is gone, however it was learnt
// (end of file, a hang-up seen by poll, a failed send, DCD dropped, SIGHUP):
// from here on output is dropped, no wait watches the link, and every
// carrier check answers no.
void mark_gone() {
    state.gone = true;
    stats.bytes_dropped += state.out_len;
    state.out_len = 0;
}


void deliver(std::uint8_t b) {
    // Enter comes as CR LF or CR NUL from many terminals: only the CR counts.
    if (state.after_cr && (b == lf || b == nul)) {
        state.after_cr = false;
        return;
    }
    state.after_cr = (b == cr);
    if (state.in_count == input_capacity) return;  // cannot happen: reads never ask for more than fits
    state.in[(state.in_head + state.in_count) % input_capacity] = b;
    ++state.in_count;
}

// Takes telnet commands out of the stream; the BBS has negotiated already,
// so nothing is answered.
void telnet_take(std::uint8_t b) {
    switch (state.telnet_state) {
    case TelnetState::data:
        if (b == telnet_iac)
            state.telnet_state = TelnetState::command;
        else
            deliver(b);
        break;
    case TelnetState::command:
        if (b == telnet_iac) {  // IAC IAC: one FFh byte of data
            deliver(b);
            state.telnet_state = TelnetState::data;
        } else if (b >= telnet_will && b <= telnet_dont) {
            state.telnet_state = TelnetState::option;
        } else if (b == telnet_sb) {
            state.telnet_state = TelnetState::sub;
        } else {  // NOP, GA, AYT, BRK ...: a two-byte command
            state.telnet_state = TelnetState::data;
        }
        break;
    case TelnetState::option:
        state.telnet_state = TelnetState::data;
        break;
    case TelnetState::sub:
        // Nothing of a subnegotiation is kept, so there is no limit to its
        // length: a long one never leaks its tail into the keys.
        if (b == telnet_iac) state.telnet_state = TelnetState::sub_command;
        break;
    case TelnetState::sub_command:
        state.telnet_state = (b == telnet_se) ? TelnetState::data : TelnetState::sub;
        break;
    }
}

void take(const std::uint8_t* p, std::size_t n) {
    stats.bytes_read += n;
    for (std::size_t i = 0; i < n; ++i) {
        if (state.telnet_in)
            telnet_take(p[i]);
        else
            deliver(p[i]);
    }
}

// Reads what the kernel holds now, up to read_chunk and never more than
// the ring can take (the filter only ever shrinks the bytes). True when the
// kernel had no more than was read (a socket's read came back short).
bool pull_input() {
    if (state.kind == LinkKind::none || state.gone || state.in_fd < 0) return false;
    std::size_t room = std::min(input_capacity - state.in_count, read_chunk);
    if (room == 0) return false;
    std::uint8_t raw[read_chunk];
    ssize_t n;
    if (state.is_socket) {
        n = ::recv(state.in_fd, raw, room, MSG_DONTWAIT);
    } else {
        pollfd p{state.in_fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return false;
        n = ::read(state.in_fd, raw, room);
    }
    if (n > 0) {
        take(raw, static_cast<std::size_t>(n));
        return state.is_socket && static_cast<std::size_t>(n) < room;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // End of file, EIO from a hung-up terminal, a reset connection.
        mark_gone();
    } else {
        state.read_found_nothing = state.is_socket && errno != EINTR;
    }
    return false;
}

// ---- output ----

ssize_t write_now(const std::uint8_t* p, std::size_t n) {
    ++stats.write_calls;
    if (state.is_socket) return ::send(state.out_fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (state.out_nonblocking) return ::write(state.out_fd, p, n);
    // An inherited terminal or pipe is shared with the BBS: non-blocking
    // only for the length of this one write.
    int flags = ::fcntl(state.out_fd, F_GETFL);
    if (flags >= 0) ::fcntl(state.out_fd, F_SETFL, flags | O_NONBLOCK);
    ssize_t r = ::write(state.out_fd, p, n);
    int saved = errno;
    if (flags >= 0) ::fcntl(state.out_fd, F_SETFL, flags);
    errno = saved;
    return r;
}

void append_out(std::string_view bytes) {
    std::memcpy(state.out + state.out_len, bytes.data(), bytes.size());
    state.out_len += bytes.size();
}

// Code page 437 glyphs become UTF-8; terminal controls and ESC sequences
// (plain ASCII) pass unchanged. The colour commands of the other emulations
// come through link_send_raw_byte, so a 03h or 16h of a text is its glyph.
void append_utf8(std::uint8_t b) {
    char c = static_cast<char>(b);
    switch (b) {
    case 0x00: case 0x07: case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1B: break;
    default:
        if (b < 0x20 || b >= 0x7F) {
            append_out(cp437_to_utf8(b));
            return;
        }
    }
    append_out(std::string_view(&c, 1));
}

// ---- opening ----

// Standard error is the caller's when it is the same terminal as one of the
// link's descriptors; what the door has to say to the sysop then stays off it.
void note_whose_stderr(int in_fd, int out_fd, const struct stat* in_seen = nullptr) {
    system_set_stderr_is_callers(same_terminal(STDERR_FILENO, in_fd, in_seen) ||
                                 (out_fd != in_fd && same_terminal(STDERR_FILENO, out_fd)));
}

// in_is_socket: -1 when not known yet, else whether in_fd is a socket;
// in_seen: in_fd's fstat when it has been asked already.
void start_state(LinkKind kind, int in_fd, int out_fd, TelnetChoice telnet, int in_is_socket = -1,
                 const struct stat* in_seen = nullptr) {
    state = LinkState{};
    state.in = input_ring;
    state.out = output_buffer;
    stats = LinkStats{};
    state.kind = kind;
    state.in_fd = in_fd;
    state.out_fd = out_fd;
    note_whose_stderr(in_fd, out_fd, in_seen);
    process_set_carrier_check(link_carrier);
    if (in_is_socket < 0) {
        struct stat st{};
        in_is_socket = ::fstat(in_fd, &st) == 0 && S_ISSOCK(st.st_mode);
    }
    state.is_socket = in_is_socket == 1;
    state.is_tty = !state.is_socket && ::isatty(in_fd) == 1;  // a socket is never a terminal
    // An inherited descriptor is shared with the BBS: its flags are never
    // taken as the door's own.
    bool inherited = kind == LinkKind::stdio || kind == LinkKind::descriptor;
    int flags = inherited ? -1 : ::fcntl(out_fd, F_GETFL);
    state.out_nonblocking = flags >= 0 && (flags & O_NONBLOCK);
    state.telnet_in = telnet.in;
    state.telnet_out = telnet.out;
    state.opened_ms = now_ms();
    state.utf8 = setting_charset_utf8();
    // Standard input/output may be the sysop's own terminal in local mode,
    // where the link is never used: its modes are left to the console.
    if (kind == LinkKind::stdio)
        state.raw_pending = state.is_tty;
    else
        enter_raw_mode();
    register_cleanup();
}

// The first use of a terminal link puts it in raw mode.
void before_use() {
    if (state.raw_pending) enter_raw_mode();
}

const char* fd_kind_name() {
    if (state.is_socket) return "socket";
    if (state.is_tty) return "tty";
    return "pipe";
}

bool valid_fd(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

bool open_stdio(TelnetChoice telnet) {
    if (!valid_fd(0) || !valid_fd(1)) return false;
    start_state(LinkKind::stdio, 0, 1, telnet);
    const char* name = state.is_tty ? ::ttyname(0) : nullptr;
    state.description = std::string("stdio ") + fd_kind_name();
    if (name) state.description += std::string(" ") + name;
    return true;
}

// Waits (bounded) for a non-blocking connect to finish.
bool finish_connect(int fd, int rc) {
    if (rc == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, connect_limit_ms) <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
}

int connect_tcp(const LinkSpec& link) {
    for (int i = 0; i < link.tcp_count; ++i) {
        const TcpAddress& a = link.tcp[i];
        sockaddr_storage address{};
        socklen_t length = 0;
        if (a.family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_port = htons(a.port);
            std::memcpy(&in->sin_addr, a.address, 4);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(a.port);
            std::memcpy(&in6->sin6_addr, a.address, 16);
            length = sizeof *in6;
        }
        int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (finish_connect(fd, ::connect(fd, reinterpret_cast<sockaddr*>(&address), length))) return fd;
        ::close(fd);
    }
    return -1;
}

int connect_unix(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (!finish_connect(fd, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool open_owned(LinkKind kind, int fd, TelnetChoice telnet, const std::string& description) {
    if (fd < 0) return false;
    start_state(kind, fd, fd, telnet);
    state.description = description;
    return true;
}

bool open_serial(const std::string& path, TelnetChoice telnet) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    if (::isatty(fd) != 1) {
        ::close(fd);
        return false;
    }
    start_state(LinkKind::serial, fd, fd, telnet);
    int bits = 0;
    state.is_serial = ::ioctl(fd, TIOCMGET, &bits) == 0;  // a pty has no modem lines
    state.description = "serial " + path;
    return true;
}

bool open_descriptor(int fd, bool telnet, int is_socket, const struct stat* seen = nullptr) {
    if (state.kind != LinkKind::none) link_deinit();
    start_state(LinkKind::descriptor, fd, fd, telnet_both(telnet), is_socket, seen);
    state.description = std::string(fd_kind_name()) + " fd " + std::to_string(fd);
    return true;
}

bool open_setting(const LinkSpec& link) {
    // Telnet is off unless set, except on a socket handed over by descriptor:
    // that is usually the caller's own raw telnet connection. A relay the
    // door connects to (tcp:, unix:) may pass the caller's negotiation
    // through as it came, so its commands are taken out of the input; an
    // outgoing FFh is doubled there only when DODODE_TELNET=on, because a
    // host that cleans its stream would show the doubled byte twice.
    TelnetChoice telnet = telnet_both(setting_telnet(false));
    TelnetChoice relay = {setting_telnet(true), setting_telnet(false)};
    switch (link.form) {
    case LinkForm::stdio: return open_stdio(telnet);
    case LinkForm::descriptor: {
        struct stat st{};
        if (link.fd < 0 || ::fstat(link.fd, &st) != 0) return false;  // not open
        bool socket = S_ISSOCK(st.st_mode);
        return open_descriptor(link.fd, setting_telnet(socket), socket, &st);
    }
    case LinkForm::tcp: return open_owned(LinkKind::tcp, connect_tcp(link), relay, "tcp " + link.where);
    case LinkForm::unix_socket:
        return open_owned(LinkKind::unix_socket, connect_unix(link.where), relay, "unix " + link.where);
    case LinkForm::device: return open_serial(link.where, telnet);
    }
    return false;
}

}  // namespace

bool link_open_from_env() {
    std::string setting = setting_link_text();
    LinkSpec link;
    bool readable = setting_link(link);
    bool opened = readable && open_setting(link);
    // Descriptors the BBS left open (its listening socket, lock files) must
    // not reach the sysop's shell; neither must the caller's own.
    system_cloexec_inherited(-1);
    // For the BBS's log, unless standard error is the caller's terminal (a
    // stdio link with standard input or output closed, and the other open).
    if (!opened && readable && link.form == LinkForm::stdio) note_whose_stderr(STDIN_FILENO, STDOUT_FILENO);
    if (!opened) system_log_at_exit("cannot open the caller's link DODODE_LINK=" + setting);
    return opened;
}

bool link_open_fd(int fd, bool telnet) {
    if (!valid_fd(fd)) {
        if (state.kind != LinkKind::none) link_deinit();
        return false;
    }
    return open_descriptor(fd, telnet, -1);
}

bool link_is_open() { return state.kind != LinkKind::none; }

bool link_is_stdio() { return state.kind == LinkKind::stdio; }

const char* link_kind_name() {
    switch (state.kind) {
    case LinkKind::stdio: return "stdio";
    case LinkKind::descriptor: return "fd";
    case LinkKind::tcp: return "tcp";
    case LinkKind::unix_socket: return "unix";
    case LinkKind::serial: return "serial";
    case LinkKind::none: break;
    }
    return "none";
}

bool link_rx_ready() {
    before_use();
    if (state.in_count == 0) {
        if (state.wait_drained)
            state.wait_drained = false;  // the wait's read has just emptied the kernel's side
        else
            pull_input();
    }
    return state.in_count > 0;
}

void link_take_input_after_wait() {
    before_use();
    state.wait_drained = pull_input();
}

void link_discard_input() {
    if (state.kind == LinkKind::none) return;
    before_use();
    state.wait_drained = false;
    for (;;) {
        std::uint64_t before = stats.bytes_read;
        state.in_head = state.in_count = 0;
        state.read_found_nothing = false;
        pull_input();
        state.in_count = 0;
        // A socket with nothing waiting, not even an end of file, still has
        // its caller, as a poll would have said.
        if (state.read_found_nothing) link_carrier_seen();
        if (stats.bytes_read - before < read_chunk) return;  // the kernel had no more than one read took
    }
}

std::uint8_t link_read_byte() {
    if (state.in_count == 0) return 0;
    std::uint8_t b = state.in[state.in_head];
    state.in_head = (state.in_head + 1) % input_capacity;
    --state.in_count;
    return b;
}

int link_input_fd() {
    if (state.kind == LinkKind::none || state.gone || state.shares_console) return -1;
    if (state.in_count == input_capacity) return -1;  // nothing more could be taken in
    return state.in_fd;
}

bool link_carrier() {
    if (state.kind == LinkKind::none || state.gone) return false;
    before_use();
    if (process_hangup_seen) {
        mark_gone();
        return false;
    }
    if (state.is_serial) {
        int bits = 0;
        if (::ioctl(state.in_fd, TIOCMGET, &bits) == 0 && !(bits & TIOCM_CAR)) {
            mark_gone();
            return false;
        }
    }
    if (state.carrier_seen && state.out_fd == state.in_fd) return true;
    pollfd p[2] = {{state.in_fd, POLLRDHUP, 0}, {state.out_fd, 0, 0}};
    int n = state.out_fd != state.in_fd ? 2 : 1;
    if (::poll(p, static_cast<nfds_t>(n), 0) > 0) {
        for (int i = 0; i < n; ++i) {
            if (p[i].revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) {
                mark_gone();
                return false;
            }
        }
    }
    return true;
}

bool link_caller_gone() { return state.kind != LinkKind::none && state.gone; }

bool link_sleep_watching(int ms) {
    const std::int64_t deadline = now_ms() + ms;
    for (;;) {
        if (state.kind != LinkKind::none && !state.gone && process_hangup_seen) mark_gone();
        if (link_caller_gone()) return false;
        std::int64_t left = deadline - now_ms();
        if (left <= 0) return true;
        int fd = link_input_fd();
        if (fd < 0) {  // no link, or one the local keyboard reads: nothing to watch
            sleep_ms(static_cast<int>(left));
            continue;
        }
        // Only the hang-up wakes this; what the caller types stays in the kernel.
        pollfd p[2] = {{fd, POLLRDHUP, 0}, {state.out_fd, 0, 0}};
        nfds_t n = state.out_fd != fd ? 2 : 1;
        // A serial line's DCD can only be asked for.
        int slice = state.is_serial && left > carrier_poll_ms ? carrier_poll_ms : static_cast<int>(left);
        if (::poll(p, n, slice) > 0)
            for (nfds_t i = 0; i < n; ++i)
                if (p[i].revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) mark_gone();
        if (state.is_serial && !state.gone) link_carrier();
    }
}

void link_carrier_seen() { state.carrier_seen = state.kind != LinkKind::none; }

bool link_carrier_needs_polling() { return state.kind != LinkKind::none && state.is_serial; }

namespace {

// Room for one byte's longest form; false when the byte is to be dropped.
bool make_room_for_byte() {
    if (state.kind == LinkKind::none) return false;
    if (!state.gone && state.out_len + longest_byte_form > output_capacity) link_flush();
    if (state.gone) {
        ++stats.bytes_dropped;
        return false;
    }
    return true;
}

void append_as_is(std::uint8_t b) {
    char c = static_cast<char>(b);
    append_out(std::string_view(&c, 1));
    if (state.telnet_out && b == telnet_iac) append_out(std::string_view(&c, 1));
}

}  // namespace

void link_send_byte(std::uint8_t b) {
    if (!make_room_for_byte()) return;
    if (state.utf8)
        append_utf8(b);
    else
        append_as_is(b);
}

void link_send_raw_byte(std::uint8_t b) {
    if (make_room_for_byte()) append_as_is(b);
}

bool link_sends_utf8() { return state.kind != LinkKind::none && state.utf8; }

std::int64_t link_open_age_ms() { return state.kind == LinkKind::none ? 0 : now_ms() - state.opened_ms; }

void link_flush() {
    // Bytes leave (or the door pauses) here: whatever the wait found is
    // looked at afresh from now on.
    state.carrier_seen = state.wait_drained = false;
    if (state.out_len == 0) return;
    if (state.kind == LinkKind::none || state.gone || state.out_fd < 0) {
        stats.bytes_dropped += state.out_len;
        state.out_len = 0;
        return;
    }
    before_use();
    std::size_t done = 0;
    std::int64_t last_progress = now_ms();
    while (done < state.out_len) {
        if (process_hangup_seen) break;
        ssize_t n = write_now(state.out + done, state.out_len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            stats.bytes_written += static_cast<std::uint64_t>(n);
            last_progress = now_ms();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer is not taking bytes: wait a little, watching for the
            // hang-up and for a request to end (the host follows one with a
            // kill within seconds, however slowly the caller reads).
            std::int64_t left = send_timeout_ms - (now_ms() - last_progress);
            if (left <= 0 || process_terminate_seen || process_interrupt_seen) break;
            pollfd p{state.out_fd, POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(left < 200 ? left : 200));
            if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) break;
            continue;
        }
        break;  // EPIPE, ECONNRESET, EIO: the peer is gone
    }
    if (done < state.out_len) {
        std::memmove(state.out, state.out + done, state.out_len - done);
        state.out_len -= done;
        mark_gone();
        return;
    }
    state.out_len = 0;
}

void link_drain() {
    if (state.kind == LinkKind::none || state.gone) return;
    link_flush();
    if (state.gone || (!state.is_socket && !state.is_tty)) return;
    std::int64_t deadline = now_ms() + drain_limit_ms;
    for (;;) {
        // TIOCOUTQ and SIOCOUTQ are one request: bytes not yet taken by the other side.
        int queued = 0;
        if (::ioctl(state.out_fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
        if (now_ms() >= deadline || !link_carrier()) return;
        sleep_ms(10);
    }
}

void link_deinit() {
    if (state.kind == LinkKind::none) return;
    if (!state.gone) link_flush();
    restore_terminal();
    // Closed, never shut down: an inherited connection stays the BBS's.
    if (state.kind != LinkKind::stdio) {
        ::close(state.in_fd);
        if (state.out_fd != state.in_fd) ::close(state.out_fd);
    }
    state.kind = LinkKind::none;
    state.in_fd = state.out_fd = -1;
    system_set_stderr_is_callers(false);
    process_set_carrier_check(nullptr);
    state.in_count = 0;
    state.out_len = 0;
}

Text link_driver_text() {
    if (state.kind == LinkKind::none) return Text("DODODE link rev 5, not open");
    const std::string head = "DODODE link rev 5, ";
    std::string tail;
    if (state.telnet_in) tail += state.telnet_out ? ", telnet" : ", telnet input";
    if (state.utf8) tail += ", UTF-8";
    // The text fits in 78 characters with its modes kept: a long path loses
    // its beginning, after the kind of link, to "...".
    std::string what = state.description;
    const std::size_t room = 78 - head.size() - tail.size();
    if (what.size() > room) {
        std::size_t kind_end = what.find(' ');
        std::string kind = kind_end == std::string::npos || kind_end + 4 >= room ? "" : what.substr(0, kind_end + 1);
        std::size_t keep = room - kind.size() - 3;
        what = kind + "..." + what.substr(what.size() - keep);
    }
    return Text(head + what + tail);
}

LinkStats link_stats() { return stats; }

void link_set_send_timeout_ms(int ms) { send_timeout_ms = ms > 0 ? ms : 1; }
