// The casino's book: the events of a visit, formatted for DODODE.LOG and
// handed to the platform's log file, which appends them at the flush points.
#include "gamefiles/casino_log.h"

#include <cstdlib>

#include "door/input.h"
#include "door/text_utils.h"
#include "gamefiles/host_files.h"
#include "os/clock.h"
#include "os/files.h"
#include "events/log_file.h"
#include "os/process.h"
#include "os/system.h"
#include "os/settings.h"

namespace {

ExitHook saved_exit_hook = nullptr;  // current before the end of the visit took over
// Clock reading in milliseconds taken by casino_log_visit_start; log_visit_end subtracts it to get
// the length of the visit.
std::int64_t visit_started_ms = 0;

const char* hex_digits = "0123456789abcdef";

// Appends one key=value, after a blank when fields holds some already.
void add(std::string& fields, const std::string& pair) {
    if (!fields.empty()) fields += ' ';
    fields += pair;
}

// The record's name counts once a record is loaded; until then caller_name stands in, and its
// placeholder text (trailing blank included) is logged as an empty quoted name, so the field is
// never missing.
std::string character_name() {
    if (player_record_loaded) return log_quoted(player_name(player_record));
    if (caller_name == Text("NOT YET DETERMINED ")) return log_quoted(Text());
    return log_quoted(caller_name);
}

// Any number other than 0 and 6 is logged as "ansi".
const char* emulation_name(int emulation) {
    switch (emulation) {
    case 0: return "ascii";
    case 6: return "rip";
    default: return "ansi";
    }
}

EndKind end_kind() {
    if (process_termination.error_present) return EndKind::fatal;
    switch (door_end) {
    case DoorEnd::hung_up: return EndKind::hangup;
    case DoorEnd::idle: return EndKind::idle;
    case DoorEnd::terminated: return EndKind::terminated;
    case DoorEnd::left:
    case DoorEnd::none: break;
    }
    return EndKind::left;
}

// A line built in place: the end of a visit may be written from the
// fatal-signal path, where nothing may be allocated or freed.
struct LineBuffer {
    // As long as the text log_file_write_last accepts, so that call cuts nothing more off; put
    // drops what comes after the last byte.
    char data[1024];
    std::size_t length = 0;

    void put(char c) {
        if (length < sizeof data) data[length++] = c;
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
    void put_int(std::int64_t value) {
        char digits[24];
        int n = 0;
        // Negated as unsigned, because the lowest 64-bit value has no positive counterpart in the
        // signed type. The digits come out lowest first and are put back in reverse: -305 is
        // stored as 5, 0, 3 and written as -305.
        std::uint64_t v = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        // The body runs before the test, so zero still gives one digit.
        do digits[n++] = static_cast<char>('0' + v % 10);
        while ((v /= 10) != 0);
        if (value < 0) put('-');
        while (n > 0) put(digits[--n]);
    }
    // As log_quoted has it.
    void put_quoted(const Text& t) {
        put('"');
        for (std::size_t i = 0; i < t.size(); ++i) {
            std::uint8_t b = t.byte(i);
            if (b == '"' || b == '\\') {
                put('\\');
                put(static_cast<char>(b));
            } else if (b >= 0x20 && b < 0x7F) {
                put(static_cast<char>(b));
            } else {
                put('\\');
                put('x');
                put(hex_digits[b >> 4]);
                put(hex_digits[b & 0x0F]);
            }
        }
        put('"');
    }
    void put_field(const char* key, std::int64_t value) {
        put(' ');
        put(key);
        put('=');
        put_int(value);
    }
};

// The node as the door was given it, the name of its drop file and its
// control socket: any case of LOCAL is the one node LOCAL (the node's own
// keyboard), '-' when there is none (the tool's own lines). Start-up
// takes only names of printable characters; anything else is a '?'.
void put_node(LineBuffer& line) {
    Text node = system_arg(2);
    if (upper_case(node) == "LOCAL") node = upper_case(node);
    if (node.empty()) line.put('-');
    for (std::size_t i = 0; i < node.size(); ++i) {
        std::uint8_t b = node.byte(i);
        line.put(b > 0x20 && b < 0x7F ? static_cast<char>(b) : '?');
    }
}

std::string node_name() {
    LineBuffer line;
    put_node(line);
    return std::string(line.data, line.length);
}

// The end line, as casino_log_event would make it, with no allocation.
void log_visit_end() {
    LineBuffer line;
    put_node(line);
    line.put(' ');
    line.put_int(file_process_id());
    line.put(' ');
    line.put(book_kind_name(book_events, BookEvent::end));
    line.put(' ');
    if (player_record_loaded)
        line.put_quoted(player_name(player_record));
    else
        line.put_quoted(caller_name == Text("NOT YET DETERMINED ") ? Text() : caller_name);
    line.put(" how=");
    line.put(book_kind_name(end_kinds, end_kind()));
    if (process_termination.error_present) line.put_field("code", process_termination.exit_code);
    line.put_field("purse", gold_on_hand(player_record));
    line.put_field("bank", gold_in_bank(player_record));
    line.put_field("seconds", (clock_ms() - visit_started_ms) / 1000);
    if (process_termination.error_present)
        log_file_write_last(line.data, line.length);
    else
        log_file_queue(std::string(line.data, line.length));
    process_set_exit_hook(saved_exit_hook);
}

// DODODE.LOG as found in its directory, whatever its case.
std::string found_log_path(const std::string& path) {
    // The directory part keeps its slash: "/door/DODODE.LOG" splits into "/door/" and
    // "DODODE.LOG".
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return find_dos_file(Text(dir), Text(path.substr(dir.size()))).str();
}

}  // namespace

// A relative DODODE_LOG is taken from the game directory, by the door and
// the tool alike, whatever directory either was started in.
std::string casino_log_path(const Text& game_dir) {
    if (game_dir.empty()) return std::string();
    std::string path = setting_log_path();
    // The two parts are joined as they are, so game_dir must end in a slash.
    if (!path.empty()) return path[0] == '/' ? path : game_dir.str() + path;
    return find_dos_file(game_dir, "DODODE.LOG").str();
}

void casino_log_start(const Text& game_dir) {
    // With no path set, log_file_queue drops the lines it is given.
    if (setting_log_off() || game_dir.empty()) return;
    // The search for DODODE.LOG's case waits for the log's first line.
    if (setting_log_path().empty())
        log_file_set((game_dir + "DODODE.LOG").str(), setting_log_max_bytes(), found_log_path);
    else
        log_file_set(casino_log_path(game_dir), setting_log_max_bytes());
}

// Control and non-ASCII bytes become \x and two hex digits, so a name holding a newline cannot
// split a log line. Byte 0x82 is written as \x82.
std::string log_quoted(const Text& t) {
    std::string s = "\"";
    for (std::size_t i = 0; i < t.size(); ++i) {
        std::uint8_t b = t.byte(i);
        if (b == '"' || b == '\\') {
            s += '\\';
            s += static_cast<char>(b);
        } else if (b >= 0x20 && b < 0x7F) {
            s += static_cast<char>(b);
        } else {
            s += "\\x";
            s += hex_digits[b >> 4];
            s += hex_digits[b & 0x0F];
        }
    }
    return s + "\"";
}

std::string log_field(const char* key, std::int64_t value) { return std::string(key) + "=" + std::to_string(value); }

// A value stays bare only when it has no blank, quote, backslash or unprintable byte. An empty one
// is quoted too, giving key="" rather than a key with nothing after it.
std::string log_field(const char* key, const Text& value) {
    bool plain = !value.empty();
    for (std::size_t i = 0; i < value.size(); ++i) {
        std::uint8_t b = value.byte(i);
        if (b <= 0x20 || b >= 0x7F || b == '"' || b == '\\') plain = false;
    }
    return std::string(key) + "=" + (plain ? value.str() : log_quoted(value));
}

void casino_log_event(BookEvent event, const std::string& fields) {
    std::string line = node_name();
    add(line, std::to_string(file_process_id()));
    add(line, book_kind_name(book_events, event));
    add(line, character_name());
    if (!fields.empty()) add(line, fields);
    log_file_queue(line);
}

void casino_log_gold(const char* place, const char* outcome, std::int64_t stake, std::int64_t paid,
                     const std::string& more) {
    std::string fields;
    add(fields, log_field("place", Text(place)));
    add(fields, log_field("outcome", Text(outcome)));
    if (stake >= 0) {
        add(fields, log_field("stake", stake));
        add(fields, log_field("paid", paid));
    }
    if (!more.empty()) add(fields, more);
    add(fields, log_field("purse", gold_on_hand(player_record)));
    add(fields, log_field("bank", gold_in_bank(player_record)));
    casino_log_event(BookEvent::gold, fields);
}

void casino_log_refusal(Refusal reason, const Text& detail, const std::string& for_stderr) {
    std::string fields;
    add(fields, log_field("reason", Text(book_kind_name(refusal_kinds, reason))));
    if (!detail.empty()) add(fields, log_field("detail", detail));
    casino_log_event(BookEvent::refused, fields);
    system_log_at_exit(for_stderr);
}

void casino_log_visit_start(const char* link, int emulation) {
    visit_started_ms = clock_ms();
    std::string fields;
    add(fields, log_field("link", Text(link)));
    add(fields, log_field("emulation", Text(emulation_name(emulation))));
    add(fields, log_field("record", player_number));
    add(fields, log_field("purse", gold_on_hand(player_record)));
    add(fields, log_field("bank", gold_in_bank(player_record)));
    casino_log_event(BookEvent::start, fields);
    if (process_exit_hook() == log_visit_end) return;
    saved_exit_hook = process_exit_hook();
    process_set_exit_hook(log_visit_end);
}
