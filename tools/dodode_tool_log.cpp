// The sysop's reading of the casino's book, DODODE.LOG.1 then DODODE.LOG:
// "log" prints the lines that match, "stats" adds them up.
//
// A line is: time node pid event "name" key=value ...; lines that do not
// parse (a killed door's torn last line, a foreign file) are skipped.
#include "dodode_tool_log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gamefiles/casino_log.h"
#include "gamefiles/host_files.h"
#include "platform/files.h"

namespace {

// Reads the casino's log for two commands that share one path: read_matching checks the options,
// reads both files through parse_line and keeps the matching lines in memory. tool_log prints
// those lines as they stood; tool_stats folds them into a Stats with add_up and prints it as a
// table or as JSON. Nothing is kept between calls. The lines must stay in file order, older file
// first, because the jackpot's first and last values depend on it.
constexpr int exit_ok = 0;
// For a well-formed command when neither log file could be opened. A log in which no line matches
// still ends with exit_ok.
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr std::size_t largest_wins_shown = 5;

struct LogLine {
    std::string text;                          // as in the file
    std::string time, node, pid, event, name;  // the fixed fields, the name unquoted
    // Values are stored unquoted and as text; number() converts them when they are added up.
    std::map<std::string, std::string> fields;
};

// A quoted text at s[i] (the quote itself); i moves past its end. False
// when it is not closed.
bool read_quoted(const std::string& s, std::size_t& i, std::string& out) {
    // The text is appended to out, so callers pass an empty string.
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= s.size()) return false;
        // \x with two characters after it is one byte in hexadecimal: \x41 gives 'A'. i is left on
        // the second digit and the loop's own step moves past it. After any other backslash the
        // next character is taken as it is, which covers \" and \\.
        if (s[i] == 'x' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return false;
}

// Returns the text up to the next blank and moves i past that blank: "ab cd" read from 0 gives
// "ab" and leaves i at 3. At the end of the text it returns an empty word and i stays at the size,
// so reading on from a short line is harmless; parse_line then rejects it for its empty event.
std::string read_word(const std::string& s, std::size_t& i) {
    std::size_t end = s.find(' ', i);
    if (end == std::string::npos) end = s.size();
    std::string w = s.substr(i, end - i);
    i = end < s.size() ? end + 1 : end;
    return w;
}

bool parse_line(const std::string& text, LogLine& l) {
    // read_book reuses one LogLine for the whole book, so the fields of the line before must go
    // first.
    l = LogLine();
    l.text = text;
    std::size_t i = 0;
    l.time = read_word(text, i);
    l.node = read_word(text, i);
    l.pid = read_word(text, i);
    l.event = read_word(text, i);
    // A time stamp has the shape 2026-12-22T06:00:00.000Z, 24 characters. The fixed width matters
    // beyond this check: it lets read_book compare times as plain strings.
    if (l.time.size() != 24 || l.time.back() != 'Z' || l.event.empty()) return false;
    if (!read_quoted(text, i, l.name)) return false;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t eq = text.find('=', i);
        // A rest without '=', such as a key that was cut short, makes the whole line invalid.
        if (eq == std::string::npos) return false;
        std::string key = text.substr(i, eq - i);
        i = eq + 1;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            if (!read_quoted(text, i, value)) return false;
        } else {
            value = read_word(text, i);
        }
        // When a key appears twice, the later value wins.
        l.fields[key] = value;
    }
    return true;
}

// A missing key and a value that is no number both count as 0, so add_up can sum fields without
// first asking whether they are there.
std::int64_t number(const LogLine& l, const char* key) {
    auto it = l.fields.find(key);
    return it == l.fields.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

std::string field(const LogLine& l, const char* key) {
    auto it = l.fields.find(key);
    return it == l.fields.end() ? std::string() : it->second;
}

// Changes the ASCII letters alone, whatever the locale; the bytes above 127 in a name must match
// exactly.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "2026-12-22", "2026-12-22 06:00" and "2026-12-22T06:00:00" all compare
// as prefixes of the lines' time stamps.
std::string since_key(std::string s) {
    // The blank is the one difference that matters. A prefix sorts before any longer text that
    // starts with it, so "2026-12-22T06:00" is less than "2026-12-22T06:00:00.000Z" and the moment
    // given is itself included.
    std::replace(s.begin(), s.end(), ' ', 'T');
    return s;
}

// An empty string means that the filter was not given.
struct Options {
    std::string dir, node, character, since;
    bool json = false;
};

// The book's two files, older first, as the door would name them.
std::vector<std::string> log_paths(const std::string& dir) {
    std::string path = casino_log_path(with_directory_separator(Text(dir)));
    return {path + ".1", path};
}

std::vector<LogLine> read_book(const Options& o, bool& any_file) {
    std::vector<LogLine> lines;
    any_file = false;
    std::string since = since_key(o.since);
    for (const std::string& path : log_paths(o.dir)) {
        std::ifstream in(path, std::ios::binary);
        // One of the two files may be missing; any_file stays false only when neither opens, which
        // tells "no log" apart from "no matching line".
        if (!in) continue;
        any_file = true;
        std::string text;
        LogLine l;
        while (std::getline(in, text)) {
            if (!parse_line(text, l)) continue;
            if (!since.empty() && l.time < since) continue;
            if (!o.node.empty() && lower(l.node) != lower(o.node)) continue;
            if (!o.character.empty() && lower(l.name) != lower(o.character)) continue;
            lines.push_back(l);
        }
    }
    return lines;
}

// Writes to stderr, so that output sent to a file or another program stays free of messages, and
// returns the code for the caller to pass on.
int usage(const char* command, const std::string& why) {
    std::fprintf(stderr, "dodode-tool: %s\n", why.c_str());
    if (std::string(command) == "log")
        std::fputs("usage: dodode-tool log GAME_DIR [--node N] [--character NAME] [--since TIME]\n", stderr);
    else
        std::fputs("usage: dodode-tool stats GAME_DIR [--since TIME] [--json]\n", stderr);
    return exit_usage;
}

// False with a message in why for a wrongly formed command.
bool read_options(int argc, char** argv, bool stats, Options& o, std::string& why) {
    // argv[0] is passed over: the directory is expected in argv[1] and the options from argv[2]
    // on.
    if (argc < 2) {
        why = "no game directory given";
        return false;
    }
    o.dir = argv[1];
    // Must come before log_paths turns the directory into a Text, which cuts at 255 characters and
    // would then name a different place.
    if (game_dir_length(o.dir) > game_dir_max_length) {
        why = "the game directory's path is longer than " + std::to_string(game_dir_max_length) + " characters";
        return false;
    }
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // For stats, --node and --character are not recognised and end as unknown options; for log
        // the same happens to --json.
        bool takes_value = a == "--since" || (!stats && (a == "--node" || a == "--character"));
        if (stats && a == "--json") {
            o.json = true;
            continue;
        }
        if (!takes_value) {
            why = "unknown option: " + a;
            return false;
        }
        if (i + 1 >= argc) {
            why = a + " needs a value";
            return false;
        }
        // The next argument is taken as the value whatever it looks like, even if it starts with
        // dashes. When an option is repeated, the last value holds.
        std::string v = argv[++i];
        if (a == "--since") o.since = v;
        if (a == "--node") o.node = v;
        if (a == "--character") o.character = v;
    }
    if (!directory_exists(o.dir)) {
        why = "no such directory: " + o.dir;
        return false;
    }
    return true;
}

// --- stats -----------------------------------------------------------------

const char* const places[3] = {"roulette", "slots", "blackjack"};

struct PlaceSums {
    std::int64_t stakes = 0, paid = 0, plays = 0;
};

// Serves for jackpot winners too; there paid holds the line's amount.
struct Win {
    std::string time, name, place;
    std::int64_t paid;
};

// The maps keep their keys sorted, so ends and refusals print in the same order on every run.
// callers holds distinct names exactly as written, so two spellings that differ in case count as
// two. The first, last and highest jackpot mean something only once jackpot_seen is true.
struct Stats {
    std::int64_t visits = 0, seconds = 0, deposits = 0, withdrawals = 0, unrecorded = 0;
    std::set<std::string> callers;
    std::map<std::string, PlaceSums> place;
    std::map<std::string, std::int64_t> ends, refusals;
    std::vector<Win> wins;
    bool jackpot_seen = false;
    std::int64_t jackpot_first = 0, jackpot_last = 0, jackpot_high = 0, coins = 0;
    std::vector<Win> jackpot_winners;
};

// before is used by the first jackpot event alone, to learn where the pot stood when the lines
// begin. A first move from 1000 to 1010 gives first 1000, last 1010, highest 1010; a later fall to
// 500 changes only last.
void note_jackpot(Stats& s, std::int64_t before, std::int64_t after) {
    if (!s.jackpot_seen) {
        s.jackpot_first = before;
        s.jackpot_high = before;
        s.jackpot_seen = true;
    }
    s.jackpot_last = after;
    s.jackpot_high = std::max(s.jackpot_high, after);
}

Stats add_up(const std::vector<LogLine>& lines) {
    Stats s;
    for (const LogLine& l : lines) {
        if (l.event == "start") {
            ++s.visits;
            s.callers.insert(l.name);
        } else if (l.event == "end") {
            // The time comes from the end line while the visit was counted at its start line. With
            // --since, or with a visit still running, one can be present without the other.
            s.seconds += number(l, "seconds");
            ++s.ends[field(l, "how")];
        } else if (l.event == "refused") {
            ++s.refusals[field(l, "reason")];
        } else if (l.event == "unrecorded") {
            ++s.unrecorded;
        } else if (l.event == "gold") {
            std::string place = field(l, "place");
            // Bank moves are the player's own gold, so they stay out of stakes and payouts. Any
            // outcome other than "deposit" is added to the withdrawals.
            if (place == "bank") {
                (field(l, "outcome") == "deposit" ? s.deposits : s.withdrawals) += number(l, "amount");
                continue;
            }
            // The first line for a place creates its sums at zero. Both printers go by the names
            // in places, so a new game has to be added there, and to the loop count in print_json,
            // to get its own row.
            PlaceSums& p = s.place[place];
            p.stakes += number(l, "stake");
            p.paid += number(l, "paid");
            if (number(l, "stake") > 0) ++p.plays;
            // paid is the whole payout, not the gain: a stake of 100 that pays 200 is listed as
            // 200.
            if (number(l, "paid") > 0) s.wins.push_back({l.time, l.name, place, number(l, "paid")});
        } else if (l.event == "jackpot") {
            std::int64_t after = number(l, "jackpot"), change = number(l, "change");
            // The line gives the pot after the move, so the value before it is worked back:
            // jackpot 1010 with change 10 means 1000 before.
            note_jackpot(s, after - change, after);
            if (change > 0) ++s.coins;
        } else if (l.event == "jackpot_win") {
            // For a win the pot before is taken and the pot after is jackpot; what the winner is
            // listed with comes from amount, a field of its own.
            note_jackpot(s, number(l, "taken"), number(l, "jackpot"));
            s.jackpot_winners.push_back({l.time, l.name, "slots", number(l, "amount")});
        }
    }
    // The stable sort keeps equal wins in log order, so the earlier one is listed first. It must
    // run before the cut to five, and the size check keeps resize from filling a short list with
    // empty wins.
    std::stable_sort(s.wins.begin(), s.wins.end(), [](const Win& a, const Win& b) { return a.paid > b.paid; });
    if (s.wins.size() > largest_wins_shown) s.wins.resize(largest_wins_shown);
    return s;
}

std::string json_text(const std::string& t) {
    std::string s = "\"";
    for (unsigned char c : t) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            s += hex;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

// The house's share of the stakes, in per cent with one decimal; 0 without stakes.
double edge(const PlaceSums& p) {
    // Stakes of 200 with 150 paid give 25.0; with 250 paid they give -25.0, a loss for the house.
    // The test for zero avoids a division by zero.
    return p.stakes == 0 ? 0.0 : 100.0 * static_cast<double>(p.stakes - p.paid) / static_cast<double>(p.stakes);
}

void print_json(const Stats& s) {
    std::printf("{\"visits\": %lld, \"callers\": %zu, \"seconds_played\": %lld,\n", static_cast<long long>(s.visits),
                s.callers.size(), static_cast<long long>(s.seconds));
    std::printf(" \"places\": {");
    // All three games are printed, with zeros for one that was not played, so a reader of the JSON
    // can rely on the keys.
    for (int i = 0; i < 3; ++i) {
        auto it = s.place.find(places[i]);
        PlaceSums p = it == s.place.end() ? PlaceSums() : it->second;
        std::printf("%s\n  \"%s\": {\"stakes\": %lld, \"paid\": %lld, \"kept\": %lld, \"edge_percent\": %.1f}",
                    i ? "," : "", places[i], static_cast<long long>(p.stakes), static_cast<long long>(p.paid),
                    static_cast<long long>(p.stakes - p.paid), edge(p));
    }
    std::printf("},\n \"bank\": {\"deposits\": %lld, \"withdrawals\": %lld},\n", static_cast<long long>(s.deposits),
                static_cast<long long>(s.withdrawals));
    std::printf(" \"largest_wins\": [");
    for (std::size_t i = 0; i < s.wins.size(); ++i)
        std::printf("%s{\"time\": %s, \"character\": %s, \"place\": %s, \"paid\": %lld}", i ? ", " : "",
                    json_text(s.wins[i].time).c_str(), json_text(s.wins[i].name).c_str(),
                    json_text(s.wins[i].place).c_str(), static_cast<long long>(s.wins[i].paid));
    std::printf("],\n \"jackpot\": {\"first\": %lld, \"last\": %lld, \"highest\": %lld, \"coins\": %lld, \"winners\": [",
                static_cast<long long>(s.jackpot_first), static_cast<long long>(s.jackpot_last),
                static_cast<long long>(s.jackpot_high), static_cast<long long>(s.coins));
    for (std::size_t i = 0; i < s.jackpot_winners.size(); ++i)
        std::printf("%s{\"time\": %s, \"character\": %s, \"amount\": %lld}", i ? ", " : "",
                    json_text(s.jackpot_winners[i].time).c_str(), json_text(s.jackpot_winners[i].name).c_str(),
                    static_cast<long long>(s.jackpot_winners[i].paid));
    std::printf("]},\n \"ends\": {");
    // A map has no index to test as the lists above do, so a flag decides where the comma goes.
    bool first = true;
    for (const auto& [how, n] : s.ends) {
        std::printf("%s%s: %lld", first ? "" : ", ", json_text(how).c_str(), static_cast<long long>(n));
        first = false;
    }
    std::printf("},\n \"refusals\": {");
    first = true;
    for (const auto& [why, n] : s.refusals) {
        std::printf("%s%s: %lld", first ? "" : ", ", json_text(why).c_str(), static_cast<long long>(n));
        first = false;
    }
    std::printf("},\n \"unrecorded\": %lld}\n", static_cast<long long>(s.unrecorded));
}

// Both strings are empty when colour is off, which lets print_table use the same formats either
// way.
struct Style {
    const char* head;
    const char* off;
};

// 3725 seconds give 1:02:05. The hours are not wrapped into days, so 100 hours show as 100:00:00.
std::string duration(std::int64_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

void print_table(const Stats& s, Style st) {
    std::printf("%svisits%s %lld   %scallers%s %zu   %stime played%s %s\n\n", st.head, st.off,
                static_cast<long long>(s.visits), st.head, st.off, s.callers.size(), st.head, st.off,
                duration(s.seconds).c_str());
    // The colour codes stand outside the padded columns; inside them their bytes would count
    // towards the width and shift the heading.
    std::printf("%s%-10s %14s %14s %14s %8s%s\n", st.head, "place", "stakes", "paid out", "house kept", "edge", st.off);
    PlaceSums all;
    for (const char* name : places) {
        auto it = s.place.find(name);
        PlaceSums p = it == s.place.end() ? PlaceSums() : it->second;
        all.stakes += p.stakes;
        all.paid += p.paid;
        std::printf("%-10s %14lld %14lld %14lld %7.1f%%\n", name, static_cast<long long>(p.stakes),
                    static_cast<long long>(p.paid), static_cast<long long>(p.stakes - p.paid), edge(p));
    }
    // The edge is worked out from the summed stakes, not as the mean of the rows: 10 kept of 100
    // and 0 kept of 900 make 1.0 per cent, not 5.0.
    std::printf("%-10s %14lld %14lld %14lld %7.1f%%\n", "all", static_cast<long long>(all.stakes),
                static_cast<long long>(all.paid), static_cast<long long>(all.stakes - all.paid), edge(all));
    std::printf("\n%sbank%s deposits %lld, withdrawals %lld\n", st.head, st.off, static_cast<long long>(s.deposits),
                static_cast<long long>(s.withdrawals));
    std::printf("\n%slargest wins%s\n", st.head, st.off);
    if (s.wins.empty()) std::printf("  none\n");
    for (const Win& w : s.wins)
        std::printf("  %s  %-10s %12lld  %s\n", w.time.c_str(), w.place.c_str(), static_cast<long long>(w.paid),
                    w.name.c_str());
    if (s.jackpot_seen)
        std::printf("\n%sjackpot%s from %lld to %lld (highest %lld), %lld coins in\n", st.head, st.off,
                    static_cast<long long>(s.jackpot_first), static_cast<long long>(s.jackpot_last),
                    static_cast<long long>(s.jackpot_high), static_cast<long long>(s.coins));
    else
        std::printf("\n%sjackpot%s unchanged\n", st.head, st.off);
    for (const Win& w : s.jackpot_winners)
        std::printf("  %s  won %lld  %s\n", w.time.c_str(), static_cast<long long>(w.paid), w.name.c_str());
    std::printf("\n%sends%s", st.head, st.off);
    if (s.ends.empty()) std::printf(" none");
    for (const auto& [how, n] : s.ends) std::printf(" %s %lld", how.c_str(), static_cast<long long>(n));
    std::printf("\n%srefusals%s", st.head, st.off);
    if (s.refusals.empty()) std::printf(" none");
    for (const auto& [why, n] : s.refusals) std::printf(" %s %lld", why.c_str(), static_cast<long long>(n));
    std::printf("\n%smoves not recorded%s %lld\n", st.head, st.off, static_cast<long long>(s.unrecorded));
}

// The options and the lines that match them; false, with the exit code,
// for a wrongly formed command or a game directory without a log.
bool read_matching(int argc, char** argv, bool stats, Options& o, std::vector<LogLine>& lines, int& code) {
    // code is set only when the result is false; both callers start it at exit_ok.
    std::string why;
    if (!read_options(argc, argv, stats, o, why)) {
        code = usage(stats ? "stats" : "log", why);
        return false;
    }
    bool any_file = false;
    lines = read_book(o, any_file);
    if (!any_file) {
        std::fprintf(stderr, "dodode-tool: no log in %s (DODODE.LOG)\n", o.dir.c_str());
        code = exit_failed;
        return false;
    }
    return true;
}

}  // namespace

int tool_log(int argc, char** argv) {
    Options o;
    std::vector<LogLine> lines;
    int code = exit_ok;
    if (!read_matching(argc, argv, false, o, lines, code)) return code;
    // Prints the line as read, so names keep their quotes and escapes and the output has the log's
    // own format.
    for (const LogLine& l : lines) std::printf("%s\n", l.text.c_str());
    return exit_ok;
}

int tool_stats(int argc, char** argv) {
    Options o;
    std::vector<LogLine> lines;
    int code = exit_ok;
    if (!read_matching(argc, argv, true, o, lines, code)) return code;
    Stats s = add_up(lines);
    if (o.json) {
        print_json(s);
        return exit_ok;
    }
    // Colour needs a terminal on standard output and no NO_COLOR in the environment; even an empty
    // NO_COLOR switches it off. JSON has returned by now and never carries colour codes.
    bool colour = ::isatty(1) && std::getenv("NO_COLOR") == nullptr;
    print_table(s, colour ? Style{"\x1B[1;36m", "\x1B[0m"} : Style{"", ""});
    return exit_ok;
}
