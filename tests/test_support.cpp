// Shared fixtures for the in-process tests.
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "casino/main_area.h"
#include "door/colour_encoders.h"
#include "door/door_state.h"
#include "door/input.h"
#include "door/local_ansi.h"
#include "door/local_windows.h"
#include "door/output.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/host_files.h"
#include "games/roulette.h"
#include "games/slot_machine.h"
#include "os/clock.h"
#include "terminal/console.h"
#include "link/link.h"
#include "os/random.h"
#include "events/events.h"

namespace {
int caller_fd = -1;  // the scripted caller's end of the socketpair
// Directories to delete at process end, each stored with its trailing slash. test_temp_dir and
// test_shared_temp_dir add to it; test_make_temp_dir does not, so its caller has to remove the
// directory.
std::vector<std::string> temp_dirs;

// A static object whose destructor does the deleting. It must stay declared after temp_dirs:
// statics of one file are destroyed in reverse order, so the list still exists when this runs. A
// process that ends through abort skips it and leaves its directories behind.
struct TempCleanup {
    ~TempCleanup() {
        for (auto& d : temp_dirs) std::filesystem::remove_all(d);
    }
} temp_cleanup;
}  // namespace

void test_reset(bool remote) {
    clock_skip_delays = true;
    random_fix_seed(12345);
    link_deinit();
    // The previous test's caller end is closed here, so descriptors do not pile up over a long run
    // and test_reset(false) leaves no caller attached.
    if (caller_fd >= 0) ::close(caller_fd);
    caller_fd = -1;

    console_init();
    while (console_key_pressed()) console_read_key();
    door_session_reset();
    door_reset_key_state();
    colour_encoders_init();
    ansi_init();
    local_windows_init();
    door_session.remote_writer = remote_send_command;

    std::memset(&player_record, 0, sizeof player_record);
    player_record_loaded = false;
    player_number = 1;
    caller_name = "NOT YET DETERMINED ";
    std::memset(&casino_config, 0, sizeof casino_config);
    roulette_bet = 0;
    slot_credit = 0;
    entry_question_enabled = false;

    if (remote) {
        int sv[2];
        // Close-on-exec keeps both ends out of programs a test starts. A child holding a copy of
        // the caller's end would keep the connection up after test_caller_hang_up.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        link_open_fd(sv[0], false);
        caller_fd = sv[1];
        door_session.mode = DoorMode::caller;
        door_session.com_port = 1;
        door_session.baud_rate = 38400;
    } else {
        door_session.mode = DoorMode::local;
    }
}

// Drains what the socket holds right now without waiting for more. It relies on link_flush having
// moved the door's pending output into the socket first, and it returns an empty string when no
// caller is attached.
std::string test_caller_received() {
    link_flush();
    std::string out;
    if (caller_fd < 0) return out;
    char buf[4096];
    for (;;) {
        pollfd p{caller_fd, POLLIN, 0};
        // A zero timeout makes this a plain question whether bytes are there, so the read below
        // cannot block. After the door's end closes, read returns 0 and ends the loop.
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        ssize_t n = ::read(caller_fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void test_caller_send(std::string_view bytes) {
    if (caller_fd < 0) return;
    std::size_t done = 0;
    // A write may take only part of the bytes, so the loop goes on from done until all are handed
    // over. Without a caller the bytes are dropped silently.
    while (done < bytes.size()) {
        ssize_t n = ::write(caller_fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
}

// Resetting the descriptor to -1 turns later sends into no-ops and makes test_caller_received
// return nothing, so output of interest has to be collected before hanging up.
void test_caller_hang_up() {
    if (caller_fd >= 0) ::close(caller_fd);
    caller_fd = -1;
}

void test_local_keys(std::string_view keys) { console_push_keys(keys); }

std::string test_screen_row(int row) {
    std::string s;
    for (int c = 0; c < screen_columns; ++c) s.push_back(static_cast<char>(console_screen.cells[row - 1][c][0]));
    return s;
}

std::string test_screen_text() {
    std::string s;
    for (int row = 1; row <= 25; ++row) s += test_screen_row(row);
    return s;
}

// Each cell holds the character at index 0 and the attribute at index 1. Column 80 of row 25 is
// cells[24][79]; positions are not range-checked.
std::uint8_t test_screen_attr(int column, int row) { return console_screen.cells[row - 1][column - 1][1]; }
std::uint8_t test_screen_char(int column, int row) { return console_screen.cells[row - 1][column - 1][0]; }

std::string test_temp_base() {
    const char* t = std::getenv("TMPDIR");
    std::string base = t && t[0] == '/' ? t : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

std::string test_make_temp_dir(const std::string& prefix) {
    // mkdtemp overwrites the six X characters in place, hence the local, writable string. The
    // slash added on return lets tests append a file name directly.
    std::string tmpl = test_temp_base() + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl + "/";
}

std::string test_temp_dir() {
    std::string d = test_make_temp_dir("dodode-test");
    temp_dirs.push_back(d);
    return d;
}

namespace {
// Every directory from / down to path lets other users through.
bool others_may_pass(const std::string& path) {
    // Cuts one component per round: "/tmp/a", "/tmp", then the empty string, which stands for the
    // root and ends the walk. The path must be absolute, or rfind would find no slash to cut at.
    std::string at = path;
    for (;;) {
        struct stat st {};
        if (::stat(at.empty() ? "/" : at.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
        if (at.empty()) return true;
        at.resize(at.rfind('/'));
    }
}
}  // namespace

std::string test_shared_temp_dir(std::string& why) {
    for (std::string base : {test_temp_base(), std::string("/tmp")}) {
        if (!others_may_pass(base)) continue;
        std::string tmpl = base + "/dodode-shared-XXXXXX";
        // mkdtemp creates the directory with mode 0700, so it has to be opened up before another
        // user can pass.
        if (!::mkdtemp(tmpl.data()) || ::chmod(tmpl.c_str(), 0755) != 0) continue;
        temp_dirs.push_back(tmpl + "/");
        return tmpl + "/";
    }
    why = "no scratch directory that another user may reach: neither " + test_temp_base() + " nor /tmp lets others through";
    return "";
}

sockaddr_un test_unix_address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero byte from the initialisation remains as the
    // terminator.
    if (path.size() < sizeof a.sun_path) {
        std::memcpy(a.sun_path, path.data(), path.size());
        return a;
    }
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) std::abort();
    int dir = ::open(path.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) std::abort();
    // With descriptor 7, "/long/dir/node.sock" becomes "/proc/self/fd/7/node.sock". The address
    // works only in this process and while the descriptor is open, which is why it is not closed
    // here.
    int n = std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/%s", dir, path.c_str() + slash + 1);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof a.sun_path) std::abort();
    return a;
}

void test_write_file(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string test_read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string test_player_file(int records) {
    std::string data;
    for (int r = 0; r < records; ++r) {
        std::string rec(player_record_size, '\0');
        // The filler goes in first and the name and gold amounts overwrite it. Byte 10 of record 0
        // is 70 | 1 = 71; the final OR keeps every filler byte odd, so none is zero.
        for (int i = 0; i < player_record_size; ++i) rec[i] = static_cast<char>(((i * 7 + r) & 0xFF) | 1);
        std::string name = "Player" + std::to_string(r + 1);
        rec[0] = static_cast<char>(name.size());
        std::memcpy(&rec[1], name.data(), name.size());
        auto put32 = [&](int off, std::int32_t v) {
            // Stored lowest byte first: 1000 is 0x3E8 and becomes E8 03 00 00. The unsigned copy
            // keeps the shifts well defined for negative amounts.
            std::uint32_t u = static_cast<std::uint32_t>(v);
            for (int k = 0; k < 4; ++k) rec[off + k] = static_cast<char>((u >> (8 * k)) & 0xFF);
        };
        put32(gold_on_hand_offset, 1000 * (r + 1));
        put32(gold_in_bank_offset, 500 * (r + 1));
        data += rec;
    }
    return data;
}

// For "A", ESC [1;32m and "B" the text is "AB" and at holds 0, 8 and 9, so a match in the text can
// be traced back to the received bytes.
PlainScreen strip_colour_sequences(std::string_view s) {
    PlainScreen p;
    p.text.reserve(s.size());
    p.at.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
            // Sequences ending in another letter, such as cursor moves, and ones cut off at the
            // end are copied through byte by byte.
            if (j < s.size() && s[j] == 'm') {
                i = j;
                continue;
            }
        }
        p.text.push_back(s[i]);
        p.at.push_back(i);
    }
    p.at.push_back(s.size());
    return p;
}

std::string screen_text(std::string_view screen) { return strip_colour_sequences(screen).text; }

std::string screen_text_unwrapped(std::string_view screen) {
    std::string s = screen_text(screen), out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
            // At least one row digit is required and the column must be exactly 1: ESC [5;1H is
            // dropped, while ESC [5;10H stays.
            if (j > i + 2 && s.compare(j, 3, ";1H") == 0) {
                // j + 2 is the H itself; the loop's increment then steps past it.
                i = j + 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}
