// The sysop's view of running nodes: "watch" shows a node's local screen on
// this terminal and types on its local keyboard; "nodes" lists who is on
// which node.
//
// Both talk to the node's control socket. The watcher's terminal is set up
// as a local console with no screen of its own: its keys are decoded exactly
// as on the node's console (cursor and function keys become 0 and the scan
// code) and go to the door as they are; what the door's screen shows is
// drawn here by the same renderer as the node's own terminal mirror.
#include "tool/dodode_tool_watch.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "terminal/console.h"
#include "control/control.h"
#include "tool/control_client.h"
#include "os/files.h"
#include "os/process.h"
#include "terminal/screen_render.h"
#include "text/cp437.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr std::uint8_t detach_key = 0x1D;  // Ctrl-]
constexpr int hello_timeout_ms = 5000;     // a door in one of its pauses answers within this
constexpr int query_timeout_ms = 3000;
constexpr int wait_slice_ms = 200;         // how often the terminal's size is looked at

const char* const watch_usage =
    "usage: dodode-tool watch GAME_DIR NODE [--pid PID]\n"
    "  shows the node's local screen and types on its local keyboard;\n"
    "  Ctrl-] detaches, the door goes on. With two doors on the node, the\n"
    "  newest is shown; --pid picks another (see dodode-tool nodes).\n";
const char* const nodes_usage = "usage: dodode-tool nodes GAME_DIR\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "dodode-tool: %s\n", message.c_str());
    return exit_failed;
}

int usage(const char* text, const std::string& message) {
    std::fprintf(stderr, "dodode-tool: %s\n%s", message.c_str(), text);
    return exit_usage;
}

std::string game_dir_of(const std::string& arg) { return arg.empty() || arg.back() == '/' ? arg : arg + "/"; }

// A stored text as the sysop's UTF-8 terminal shows it, colour codes left out.
std::string shown(const Text& t, bool strip_codes) {
    std::string s;
    for (std::size_t i = 0; i < t.size(); ++i) {
        std::uint8_t b = t.byte(i);
        auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
        if (strip_codes && b == '|' && digit(i + 1) && digit(i + 2)) {
            i += 2;
            continue;
        }
        if (strip_codes && b == '^' && digit(i + 1)) {
            ++i;
            continue;
        }
        s.append(cp437_to_utf8(b));
    }
    return s;
}

std::string trimmed(const std::string& s) {
    std::size_t from = s.find_first_not_of(' '), to = s.find_last_not_of(' ');
    return from == std::string::npos ? std::string() : s.substr(from, to - from + 1);
}

// s and blanks up to width terminal columns, and one more blank.
std::string padded(const std::string& s, std::size_t width) {
    std::size_t columns = utf8_columns(s);
    return s + std::string(columns < width ? width - columns + 1 : 1, ' ');
}

// s in at most width terminal columns: cut, with an ellipsis for the rest.
std::string cut(const std::string& s, std::size_t width) {
    if (utf8_columns(s) <= width) return s;
    std::string out;
    std::size_t columns = 0;
    for (std::size_t i = 0; i < s.size() && columns + 1 < width;) {
        std::size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
        out.append(s, i, n);
        ++columns;
        i += n;
    }
    return out + "\xE2\x80\xA6";  // U+2026
}

constexpr std::size_t nodes_columns = 80;  // the terminal nodes fits in
constexpr std::size_t time_width = 9;
constexpr std::size_t status_indent = 2;

// How long, as hours:minutes:seconds, right-aligned in 9 columns.
std::string duration(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%3lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

// Which door, for messages: "node 1", or "node 1 (process 123)" when the
// sysop asked for one.
std::string door_name(const std::string& node, long pid) {
    return "node " + node + (pid > 0 ? " (process " + std::to_string(pid) + ")" : "");
}

// Why a node cannot be reached, as one sentence. asked is the process id
// the sysop gave (0: the newest door); tried the door that was tried.
std::string connect_problem(ControlConnect result, const std::string& dir, const std::string& node, long asked,
                            long tried, const std::string& detail) {
    std::string path =
        tried > 0 ? control_socket_path(dir, node, tried) : control_run_dir(dir) + "node-" + node + ".*.sock";
    switch (result) {
    case ControlConnect::ok: return "";
    case ControlConnect::no_socket:
        if (asked > 0)
            return "no door with process id " + std::to_string(asked) + " is running on node " + node +
                   " (no socket " + path + ")";
        return "no door is running on node " + node + " (no socket " + path + ")";
    case ControlConnect::stale:
        return "node " + node + " has a stale socket: its door ended without removing " + path +
               "; the next door on node " + node + " removes it";
    case ControlConnect::permission_denied:
        return "permission denied: " + path + " belongs to another user; watch node " + node +
               " as the user its door runs as";
    case ControlConnect::failed: return "cannot connect to node " + node + " (" + path + "): " + detail;
    }
    return "";
}

// Connects (to the door with process id pid, or the node's newest) and
// waits for the door's hello (and its first screen, for a watcher).
bool greet(const std::string& dir, const std::string& node, long pid, ControlClient& client, ControlHello& hello,
           ScreenImage* screen, int timeout_ms, ControlConnect& result, std::string& problem) {
    std::string detail;
    result = control_connect(dir, node, pid, client, detail);
    if (result != ControlConnect::ok) {
        problem = connect_problem(result, dir, node, pid, client.pid, detail);
        return false;
    }
    const std::string who = door_name(node, pid);
    bool have_hello = false;
    ScreenImage ignored{};
    std::string text;
    for (int waited = 0; waited <= timeout_ms; waited += 50) {
        for (;;) {
            ControlEvent e = control_next_message(client, hello, screen ? *screen : ignored, text);
            if (e == ControlEvent::none) break;
            if (e == ControlEvent::hello) have_hello = true;
            if (e == ControlEvent::screen && have_hello) return true;
            if (e == ControlEvent::hello && screen == nullptr) return true;
            if (e == ControlEvent::refused) {
                problem = who + " refused the connection: " + text;
                return false;
            }
            if (e == ControlEvent::closed || e == ControlEvent::end) {
                problem = who + " has ended";
                return false;
            }
            if (e == ControlEvent::garbled || !have_hello) {
                problem = control_socket_path(dir, node, client.pid) + " is not the control socket of a door";
                return false;
            }
        }
        control_wait(client, -1, 50);
    }
    problem = who + " does not answer (its door may be busy); try again";
    return false;
}

// ---------------------------------------------------------------- watch

// A terminal one row short of the node's screen still shows all of it that
// matters: the status line on its last row, and above it the text area's
// rows that hold the cursor, moved as the node's own terminal mirror moves
// them; one row of the text area is out of sight at a time.
constexpr int least_rows = screen_rows - 1;

std::string terminal_too_small(int columns, int rows) {
    return "the terminal is " + std::to_string(columns) + "x" + std::to_string(rows) +
           "; watching a node needs at least " + std::to_string(screen_columns) + "x" + std::to_string(least_rows);
}

struct WatchView {
    ScreenImage node{};   // the node's screen
    ScreenImage shown{};  // what this terminal shows of it
    int rows = screen_rows;
    int top = 1;          // the node's first text row shown, on fewer rows
    bool drawn = false;
    std::string out;      // one render's bytes
};

void draw(WatchView& view, const ScreenImage& screen) {
    view.out.clear();
    ScreenImage fitted = screen_image_fit(screen, view.rows, view.top);
    screen_render_rows(view.drawn ? &view.shown : nullptr, fitted, view.rows, view.out);
    std::fwrite(view.out.data(), 1, view.out.size(), stdout);
    std::fflush(stdout);
    view.node = screen;
    view.shown = fitted;
    view.drawn = true;
}

// Leaves the terminal as the shell had it: plain colours, line wrap on,
// the cursor below the node's screen.
void hand_terminal_back(int rows) {
    std::fprintf(stdout, "\x1b[0m\x1b[?7h\x1b[%d;1H\r\n", rows < screen_rows ? rows : screen_rows);
    std::fflush(stdout);
    console_detach_terminal();
}

enum class WatchEnd { detached, node_ended, signalled, terminal_gone, shrunk, garbled };

// Keys from this terminal to the door; the detach key stays here.
bool pass_keys(ControlClient& client, bool& after_nul, bool& detach) {
    std::string keys;
    while (console_key_pressed()) {
        std::uint8_t k = console_read_key();
        if (!after_nul && k == detach_key) {
            detach = true;
            break;
        }
        after_nul = !after_nul && k == 0;  // the byte after a 0 is a scan code, never the detach key
        keys.push_back(static_cast<char>(k));
    }
    return keys.empty() || control_send_keys(client, keys);
}

WatchEnd follow(ControlClient& client, WatchView& view, int& columns, int& rows) {
    ControlHello hello;
    ScreenImage screen{};
    std::string text;
    bool after_nul = false;
    for (;;) {
        control_wait(client, console_input_fd(), wait_slice_ms);
        if (process_terminate_seen || process_interrupt_seen) return WatchEnd::signalled;
        if (process_hangup_seen || console_input_fd() < 0 || std::ferror(stdout)) return WatchEnd::terminal_gone;
        bool detach = false;
        if (!pass_keys(client, after_nul, detach)) return WatchEnd::node_ended;
        if (detach) return WatchEnd::detached;
        for (ControlEvent e; (e = control_next_message(client, hello, screen, text)) != ControlEvent::none;) {
            if (e == ControlEvent::screen) draw(view, screen);
            if (e == ControlEvent::end || e == ControlEvent::closed) return WatchEnd::node_ended;
            if (e == ControlEvent::garbled || e == ControlEvent::refused) return WatchEnd::garbled;
        }
        int c = 0, r = 0;
        if (control_terminal_size(1, c, r) && (c != columns || r != rows)) {
            columns = c, rows = r;
            if (c < screen_columns || r < least_rows) return WatchEnd::shrunk;
            view.rows = r < screen_rows ? r : screen_rows;
            view.drawn = false;  // a resized terminal may have lost anything: all of it again
            draw(view, view.node);
        }
    }
}

// A process id as the sysop typed it: 1 to 9 digits, no sign; 0 when not one.
long process_id_of(const std::string& text) {
    if (text.empty() || text.size() > 9 || text[0] == '0') return 0;
    long pid = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

}  // namespace

int tool_watch(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--pid"))
        return usage(watch_usage, argc == 5 || argc == 4 ? "watch takes --pid PID after the node"
                                                         : "watch needs a game directory and a node");
    std::string dir = game_dir_of(argv[1]), node = argv[2];
    if (!control_node_name_valid(node))
        return usage(watch_usage, "not a node: \"" + node + "\" (1 to 32 letters, digits, _ or -)");
    long pid = argc == 5 ? process_id_of(argv[4]) : 0;
    if (argc == 5 && pid == 0) return usage(watch_usage, "not a process id: \"" + std::string(argv[4]) + "\"");
    if (!directory_exists(dir)) return fail("no such directory: " + std::string(argv[1]));
    // The node first: what is wrong with it matters whatever the terminal.
    ControlClient client;
    ControlHello hello;
    ScreenImage first{};
    ControlConnect result;
    std::string problem;
    if (!greet(dir, node, pid, client, hello, &first, hello_timeout_ms, result, problem)) return fail(problem);
    int columns = 0, rows = 0;
    int in_columns = 0, in_rows = 0;
    if (!control_terminal_size(1, columns, rows) || !control_terminal_size(0, in_columns, in_rows))
        problem = "watch needs a terminal on its standard input and output";
    else if (columns < screen_columns || rows < least_rows)
        problem = terminal_too_small(columns, rows);
    if (!problem.empty()) {
        control_disconnect(client);
        return fail(problem);
    }

    process_install_signal_handlers();  // SIGTERM and SIGHUP end the watch with the terminal restored
    console_attach_terminal(0, -1);     // raw keys, decoded as the node's console decodes them
    WatchView view;
    view.rows = rows < screen_rows ? rows : screen_rows;
    view.out.reserve(64 * 1024);
    draw(view, first);
    WatchEnd end = follow(client, view, columns, rows);
    control_disconnect(client);
    hand_terminal_back(view.rows);
    if (view.rows < screen_rows)
        std::printf("dodode-tool: on %d rows, one row of the node's screen was out of sight at a time\n", view.rows);
    switch (end) {
    case WatchEnd::detached:
        std::printf("dodode-tool: detached from node %s; its door goes on\n", node.c_str());
        return exit_ok;
    case WatchEnd::node_ended: std::printf("dodode-tool: node %s has ended\n", node.c_str()); return exit_ok;
    case WatchEnd::signalled: return fail("stopped watching node " + node + " (signal)");
    case WatchEnd::terminal_gone: return fail("the terminal went away; stopped watching node " + node);
    case WatchEnd::shrunk: return fail(terminal_too_small(columns, rows) + "; detached from node " + node);
    case WatchEnd::garbled: return fail("node " + node + " sent something that is not a screen; detached");
    }
    return exit_ok;
}

// ---------------------------------------------------------------- nodes

int tool_nodes(int argc, char** argv) {
    if (argc != 2) return usage(nodes_usage, "nodes needs a game directory");
    std::string dir = game_dir_of(argv[1]);
    if (!directory_exists(dir)) return fail("no such directory: " + std::string(argv[1]));
    std::vector<ControlDoor> doors;
    std::string problem;
    if (!control_list_doors(dir, doors, problem)) return fail(problem);
    if (doors.empty()) {
        std::printf("no node is running in %s\n", argv[1]);
        return exit_ok;
    }
    // Two lines a door, each within 80 columns: the node, its process id, the
    // caller, the character and the time on; then its status line, indented.
    // A name longer than its column is cut, and ends in an ellipsis.
    std::size_t node_width = 4;
    for (const ControlDoor& door : doors) node_width = std::max(node_width, door.node.size());
    const std::size_t name_width = (nodes_columns - (node_width + 1) - 8 - time_width - 3) / 2;
    std::printf("%s%s%s%s%s\n", padded("NODE", node_width).c_str(), padded("PID", 7).c_str(),
                padded("CALLER", name_width).c_str(), padded("CHARACTER", name_width).c_str(), "     TIME");
    std::printf("%sSTATUS LINE\n", std::string(status_indent, ' ').c_str());
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (const ControlDoor& door : doors) {
        ControlClient client;
        ControlHello hello;
        ControlConnect result;
        bool answered = greet(dir, door.node, door.pid, client, hello, nullptr, query_timeout_ms, result, problem);
        control_disconnect(client);
        std::string row = padded(door.node, node_width) + padded(std::to_string(door.pid), 7);
        if (!answered) {
            bool ended = result == ControlConnect::no_socket || problem.find("has ended") != std::string::npos;
            const char* what = ended                                         ? "ended just now"
                               : result == ControlConnect::stale             ? "stale socket: its door has ended"
                               : result == ControlConnect::permission_denied ? "another user's node"
                               : result == ControlConnect::failed            ? "cannot connect"
                                                                             : "not answering";
            std::printf("%s(%s)\n", row.c_str(), what);
            continue;
        }
        std::printf("%s%s%s%s\n", row.c_str(), padded(cut(shown(hello.caller, false), name_width), name_width).c_str(),
                    padded(cut(shown(hello.character, false), name_width), name_width).c_str(),
                    duration(now - hello.started).c_str());
        std::printf("%s%s\n", std::string(status_indent, ' ').c_str(),
                    cut(trimmed(shown(hello.status, true)), nodes_columns - status_indent).c_str());
    }
    return exit_ok;
}
