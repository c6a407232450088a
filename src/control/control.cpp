// The node's control socket: the door's listening end and its watchers.
//
// The door's side never blocks and never allocates after start-up: every
// descriptor is non-blocking, each watcher has a fixed output buffer, and a
// watcher that falls behind gets the newest screen when it has caught up
// instead of every screen in between. It runs at the flush points, and from
// the exit sequence (a fatal signal's too), so it sticks to plain system calls.
#include "control/control.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "os/clock.h"
#include "os/files.h"
#include "terminal/console.h"
#include "os/wake.h"
#include "os/process.h"
#include "os/shared_files.h"

namespace {
Text control_status;  // the status line as the door last drew it
}  // namespace

void control_set_status(const Text& status) { control_status = status; }

namespace {

constexpr std::size_t watcher_buffer_size = 8192;  // a hello, a screen and the end, with room to spare
constexpr int keys_per_service = 256;              // a watcher typing faster waits for the next pass
constexpr int accepts_per_service = 4;
constexpr std::int64_t stalled_watcher_ms = 30000;  // a watcher that takes nothing this long is let go
constexpr int node_lock_tries = 50;     // the node's lock, asked for this often,
constexpr long node_lock_retry_ms = 4;  // this far apart: a door holds it for a moment only
// The kernel holds about two screens for a watcher; a socket holding more
// than a quarter of that does not poll writable, which is when the watcher
// counts as behind.
static_assert(control_screen_payload_size == screen_rows * screen_columns * 2 + 2, "the screen message carries every cell and the cursor");
constexpr int watcher_socket_buffer = 2 * (control_header_size + control_screen_payload_size);

// One attached tool: its connection and what is still to go to it. The
// slot is small and its output buffer is apart from it, so a door nobody
// watches never touches a buffer's pages and the kernel never gives them
// memory: a watcher's buffer gets its pages when the watcher attaches.
// The descriptors here are -1 when closed. The state starts as all zeros,
// so it takes no page of the program file and no memory until it is
// written: control_start gives the descriptors their -1 before anything
// looks at them (nothing does while the door neither listens nor waits to).
struct Watcher {
    int fd;
    std::uint8_t* out;             // its buffer, from watcher_buffers
    std::size_t out_start, out_end;  // unsent bytes are out[out_start..out_end)
    bool behind;                   // it was skipped: the newest screen waits for it
    std::int64_t stalled_since_ms;  // since when it takes nothing, -1 while it does
};

struct ControlState {
    bool pending;                  // asked for: the socket is made at the next flush point
    Text game_dir;                 // where, while pending
    bool listening;
    bool cleanup_registered;
    int dir_fd, listen_fd;
    char socket_name[control_max_node_length + 32];  // node-<N>.<PID>.sock, in dir_fd
    Text node, caller, character;
    std::int64_t started;          // wall clock seconds, for "how long"
    int watching;                  // watchers attached
    Watcher watchers[control_max_watchers];
    bool latest_valid;
};
constinit ControlState control{};
// The screen last offered to the watchers, on a page of its own (shared
// with nothing the door writes) that is touched only once someone watches.
struct alignas(4096) OwnPage {
    ScreenImage image;
};
OwnPage latest_page;
ScreenImage& latest_screen = latest_page.image;

void closed_descriptors() {
    control.dir_fd = control.listen_fd = -1;
    for (Watcher& w : control.watchers) {
        w.fd = -1;
        w.stalled_since_ms = -1;
    }
}
alignas(4096) std::uint8_t watcher_buffers[control_max_watchers][watcher_buffer_size];  // pages of their own

// ---------------------------------------------------------------- framing

std::size_t room(const Watcher& w) { return watcher_buffer_size - w.out_end; }

// Makes room at the end of the buffer by moving the unsent bytes to its start.
void compact(Watcher& w) {
    if (w.out_start == 0) return;
    std::memmove(w.out, w.out + w.out_start, w.out_end - w.out_start);
    w.out_end -= w.out_start;
    w.out_start = 0;
}

bool queue_header(Watcher& w, std::uint8_t type, std::size_t length) {
    compact(w);
    if (room(w) < control_header_size + length) return false;
    w.out[w.out_end++] = type;
    w.out[w.out_end++] = static_cast<std::uint8_t>(length & 0xFF);
    w.out[w.out_end++] = static_cast<std::uint8_t>(length >> 8);
    return true;
}

void queue_bytes(Watcher& w, const void* bytes, std::size_t length) {
    std::memcpy(w.out + w.out_end, bytes, length);
    w.out_end += length;
}

void queue_text(Watcher& w, const Text& t) {
    std::uint8_t length = static_cast<std::uint8_t>(t.size());
    queue_bytes(w, &length, 1);
    queue_bytes(w, t.data(), t.size());
}

void queue_hello(Watcher& w) {
    const Text& status = control_status;
    std::size_t length = control_magic.size() + 8 + 4 + control.node.size() + control.caller.size() +
                         control.character.size() + status.size();
    if (!queue_header(w, control_message_hello, length)) return;
    queue_bytes(w, control_magic.data(), control_magic.size());
    std::uint8_t when[8];  // little-endian, like the lengths
    auto started = static_cast<std::uint64_t>(control.started);
    for (int i = 0; i < 8; ++i) when[i] = static_cast<std::uint8_t>(started >> (8 * i));
    queue_bytes(w, when, sizeof when);
    queue_text(w, control.node);
    queue_text(w, control.caller);
    queue_text(w, control.character);
    queue_text(w, status);
}

void queue_screen(Watcher& w, const ScreenImage& image) {
    if (!queue_header(w, control_message_screen, control_screen_payload_size)) return;
    queue_bytes(w, image.cells, sizeof image.cells);
    queue_bytes(w, &image.cursor_x, 1);
    queue_bytes(w, &image.cursor_y, 1);
}

// A short message to a connection that is about to be closed; never waits.
void send_refusal(int fd, std::string_view reason) {
    std::uint8_t message[control_header_size + 64];
    std::size_t n = std::min(reason.size(), sizeof message - control_header_size);
    message[0] = control_message_refused;
    message[1] = static_cast<std::uint8_t>(n);
    message[2] = 0;
    std::memcpy(message + control_header_size, reason.data(), n);
    ssize_t ignored = ::send(fd, message, control_header_size + n, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
}

// ---------------------------------------------------------------- watchers

void drop_watcher(Watcher& w) {
    if (w.fd >= 0) {
        ::close(w.fd);
        --control.watching;
    }
    w.fd = -1;
    w.out_start = w.out_end = 0;
    w.behind = false;
    w.stalled_since_ms = -1;
}

// True when the watcher's socket takes more now: it has read what it was sent.
bool takes_more(const Watcher& w) {
    pollfd p{w.fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT);
}

// The newest screen goes to a watcher that has taken what it was sent;
// one that has not is skipped, and gets the newest screen when it has.
bool offer_latest(Watcher& w, std::int64_t now) {
    if (w.out_start == w.out_end && takes_more(w)) {
        w.behind = false;
        w.stalled_since_ms = -1;
        queue_screen(w, latest_screen);
        return true;
    }
    w.behind = true;
    if (w.stalled_since_ms < 0) w.stalled_since_ms = now;
    return false;
}

// Hands the watcher what its socket takes now; a watcher that has taken
// nothing for a long time, or whose connection broke, is dropped.
void flush_watcher(Watcher& w, std::int64_t now) {
    while (w.fd >= 0) {
        if (w.out_start == w.out_end) {
            w.out_start = w.out_end = 0;
            if (w.behind && control.latest_valid && offer_latest(w, now)) continue;
            break;
        }
        ssize_t n = ::send(w.fd, w.out + w.out_start, w.out_end - w.out_start, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            w.out_start += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (w.stalled_since_ms < 0) w.stalled_since_ms = now;
            break;
        }
        drop_watcher(w);  // the tool went away
    }
    if (w.fd >= 0 && w.stalled_since_ms >= 0 && now - w.stalled_since_ms >= stalled_watcher_ms) drop_watcher(w);
}

// Keys typed in the tool go to the local keyboard, as if typed on the node's console.
void read_keys(Watcher& w) {
    char keys[keys_per_service];
    ssize_t n = ::recv(w.fd, keys, sizeof keys, MSG_DONTWAIT);
    if (n > 0) {
        console_push_keys(std::string_view(keys, static_cast<std::size_t>(n)));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    drop_watcher(w);  // end of file: the tool detached
}

// Whoever may write PLAYER.DAT may look at the node (they can change every
// character's gold already), and nobody else.
// The kernel's own record of the peer decides, its supplementary groups
// included; the door's own user is always let in.
bool peer_allowed(int fd) {
    FileUser peer;
    if (!shared_files_socket_peer(fd, peer)) return false;
    return peer.uid == shared_files_self().uid || shared_file_user_may_use(peer);
}

// ---------------------------------------------------------------- the screen

bool same_image(const ScreenImage& a, const ScreenImage& b) {
    return a.cursor_x == b.cursor_x && a.cursor_y == b.cursor_y && std::memcmp(a.cells, b.cells, sizeof a.cells) == 0;
}

// Every flush point comes before a pause or a wait, so a changed screen
// is one the node's own console would show for a while: it goes out at once.
void send_screen_changes(std::int64_t now) {
    ScreenImage current = screen_image_of(console_screen);
    if (control.latest_valid && same_image(current, latest_screen)) return;
    latest_screen = current;
    control.latest_valid = true;
    for (Watcher& w : control.watchers)
        if (w.fd >= 0) offer_latest(w, now);
}

void accept_watchers() {
    for (int i = 0; i < accepts_per_service; ++i) {
        int fd = ::accept4(control.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (!peer_allowed(fd)) {
            send_refusal(fd, "this node answers only the users who may write PLAYER.DAT");
            ::close(fd);
            continue;
        }
        Watcher* free_slot = nullptr;
        for (Watcher& w : control.watchers)
            if (w.fd < 0 && free_slot == nullptr) free_slot = &w;
        if (free_slot == nullptr) {
            send_refusal(fd, "too many watchers on this node");
            ::close(fd);
            continue;
        }
        // The others are offered the screen the new one starts from.
        send_screen_changes(clock_ms());
        drop_watcher(*free_slot);
        int buffer = watcher_socket_buffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        free_slot->fd = fd;
        free_slot->out = watcher_buffers[free_slot - control.watchers];
        ++control.watching;
        queue_hello(*free_slot);
        queue_screen(*free_slot, latest_screen);
    }
}

// ---------------------------------------------------------------- start-up

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void give_up() {
    close_fd(control.listen_fd);
    close_fd(control.dir_fd);
}

// True when a door is listening at address right now (a connection is taken).
bool someone_listens(const sockaddr_un& address) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    int r = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    bool live = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(probe);
    return live;
}

// Removes the socket at name if nobody listens on it: its door ended
// without cleaning up. Anything that is not a socket, or a socket that
// still answers, stays. True when the name is free afterwards.
bool clear_stale_socket(const std::string& dir_path, const char* name) {
    struct stat st {};
    if (::fstatat(control.dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    sockaddr_un address{};
    if (!S_ISSOCK(st.st_mode) || !control_socket_address(control.dir_fd, dir_path, name, address) ||
        someone_listens(address))
        return false;
    return ::unlinkat(control.dir_fd, name, 0) == 0 || errno == ENOENT;
}

// Every door of the node that was killed leaves its socket; the next door
// on the node clears them all, and never one that answers.
// The listing is read a little at a time into the stack: the C library's
// directory reader takes a 32 KiB buffer from the heap, whose pages would
// stay with the door for its whole visit.
void clear_stale_sockets(const std::string& dir_path, const std::string& node) {
    int fd = ::openat(control.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(dirent64) char entries[1024];
    std::string entry_node;
    long pid = 0;
    for (ssize_t n; (n = ::getdents64(fd, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(entries + at);
            at += e->d_reclen;
            if (control_parse_socket_name(e->d_name, entry_node, pid) && entry_node == node)
                clear_stale_socket(dir_path, control_socket_name(entry_node, pid).c_str());
        }
    }
    ::close(fd);
}

bool open_listening_socket(const sockaddr_un& address) {
    control.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (control.listen_fd < 0) return false;
    mode_t old_mask = ::umask(0177);  // born 0600: no moment when others could connect
    int bound = ::bind(control.listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0) return false;
    // Without the model's group and bits, the socket is its own user's only
    // (it was born so).
    bool shared = shared_file_adopt_at(control.dir_fd, control.socket_name, false);
    if (shared && ::listen(control.listen_fd, control_max_watchers) == 0) return true;
    ::unlinkat(control.dir_fd, control.socket_name, 0);
    return false;
}

// The node's lock is held only while a door clears the node's stale
// sockets and makes its own, so no door ever finds another's socket bound
// but not yet listening and takes it for stale. It is held for a moment
// only; a door that cannot have it soon goes on without a socket.
int lock_node(const std::string& node) {
    std::string lock_name = "node-" + node + ".lock";
    int fd = shared_lock_file_open(control.dir_fd, lock_name.c_str());
    if (fd < 0) return -1;
    for (int tries = 0; tries < node_lock_tries; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        timespec pause{0, node_lock_retry_ms * 1000000L};
        nanosleep(&pause, nullptr);
    }
    ::close(fd);
    return -1;
}

bool make_socket(const std::string& dir_path, const std::string& node) {
    int lock_fd = lock_node(node);
    if (lock_fd < 0) return false;
    clear_stale_sockets(dir_path, node);
    sockaddr_un address{};
    bool made = control_socket_address(control.dir_fd, dir_path, control.socket_name, address) &&
                clear_stale_socket(dir_path, control.socket_name) && open_listening_socket(address);
    ::close(lock_fd);  // the lock file itself stays, for the next door
    return made;
}

}  // namespace

// ---------------------------------------------------------------- the door's side

// The socket is made at the flush point that follows, so the caller's
// first screen leaves before the twenty-odd system calls of making it; a
// watcher can connect a moment after that screen has gone.
void control_start(const Text& game_dir, const Text& node, const Text& caller, const Text& character) {
    if (control.listening || control.pending || !control_node_name_valid(node.view())) return;
    closed_descriptors();
    control.game_dir = game_dir;
    control.node = node;
    control.caller = caller;
    control.character = character;
    control.started = static_cast<std::int64_t>(std::time(nullptr));
    control.pending = true;
}

namespace {

void open_pending_socket() {
    control.pending = false;
    std::string dir_path = control_run_dir(control.game_dir.str());
    dir_path.pop_back();
    std::string name = control_socket_name(control.node.str(), file_process_id());
    std::size_t kept = std::min(name.size(), sizeof control.socket_name - 1);
    std::memcpy(control.socket_name, name.data(), kept);
    control.socket_name[kept] = '\0';

    control.dir_fd = shared_run_dir_open(control.game_dir.str());
    if (control.dir_fd < 0 || !make_socket(dir_path, control.node.str())) return give_up();

    control.latest_valid = false;
    control.listening = true;
    if (!control.cleanup_registered) {
        process_add_cleanup(control_stop);
        control.cleanup_registered = true;
    }
}

}  // namespace

void control_service() {
    if (!control.listening) return;
    accept_watchers();
    for (Watcher& w : control.watchers)
        if (w.fd >= 0) read_keys(w);
    control_flush();
}

void control_flush() {
    if (control.pending) {
        if (process_exit_started()) control.pending = false;  // a door on its way out is not to be watched
        else open_pending_socket();
    }
    if (!control.listening || control.watching == 0) return;
    std::int64_t now = clock_ms();
    send_screen_changes(now);
    for (Watcher& w : control.watchers) flush_watcher(w, now);
}

int control_poll(pollfd* fds, int max) {
    if (!control.listening) return 0;
    int n = 0;
    if (n < max) fds[n++] = {control.listen_fd, POLLIN, 0};
    for (const Watcher& w : control.watchers) {
        if (w.fd < 0 || n >= max) continue;
        bool waiting_for_room = w.behind || w.out_start != w.out_end;
        fds[n++] = {w.fd, static_cast<short>(waiting_for_room ? POLLIN | POLLOUT : POLLIN), 0};
    }
    return n;
}

int control_poll_fds(int* fds, int max) {
    pollfd p[1 + control_max_watchers];
    int n = control_poll(p, std::min(max, 1 + control_max_watchers));
    for (int i = 0; i < n; ++i) fds[i] = p[i].fd;
    return n;
}

void control_stop() {
    control.pending = false;
    if (!control.listening) return;
    control.listening = false;
    // The last screen (a closing message, the error report) and the end go
    // out if the watchers' sockets take them now; nobody is waited for.
    std::int64_t now = clock_ms();
    send_screen_changes(now);
    for (Watcher& w : control.watchers) {
        if (w.fd < 0) continue;
        flush_watcher(w, now);
        if (w.fd >= 0 && w.out_start == w.out_end) {
            queue_header(w, control_message_end, 0);
            w.behind = false;
            flush_watcher(w, now);
        }
        drop_watcher(w);
    }
    if (control.dir_fd >= 0) ::unlinkat(control.dir_fd, control.socket_name, 0);
    give_up();
    control.latest_valid = false;
}

bool control_listening() { return control.listening; }

bool control_watched() { return control.listening && control.watching > 0; }
