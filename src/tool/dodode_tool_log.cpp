// The sysop's reading of the casino's book, DODODE.LOG.1 then DODODE.LOG:
// "log" prints the lines that match, "stats" adds them up. Both read the
// book as a stream; stats keeps only its sums, the callers seen and the
// visits open at the moment.
#include "tool/dodode_tool_log.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "gamefiles/casino_log.h"
#include "gamefiles/host_files.h"
#include "os/files.h"
#include "gamefiles/book_kinds.h"
#include "tool/dodode_tool_book.h"

namespace {

// Both commands go through start, which parses the command line, checks the directory and opens
// the book, and then take lines from book_next until it yields no more. Each line first passes
// book_place with the command's BookVisits, which carries the --since limit and what is known of
// the visits from line to line. For log the lines let in are filtered by node and name and written
// out; for stats they go to add_line, which adds them to one Stats that a printer reads once the
// book is done. finish closes the book and turns its error into the exit code.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr std::size_t largest_wins_shown = 5;
constexpr std::size_t jackpot_winners_shown = 10;

// An empty node, character or since means that no such filter was given. node and character are
// held in lower case.
struct Options {
    std::string dir, node, character, since;
    bool json = false;
};

int usage(bool stats, const std::string& why) {
    std::fprintf(stderr, "dodode-tool: %s\n", why.c_str());
    if (stats)
        std::fputs("usage: dodode-tool stats GAME_DIR [--since TIME] [--json]\n", stderr);
    else
        std::fputs("usage: dodode-tool log GAME_DIR [--node N] [--character NAME] [--since TIME]\n", stderr);
    // Differs from exit_failed, so a script can tell a bad command line from a book that could not
    // be read.
    return exit_usage;
}

// False with a message in why for a command line the tool cannot take.
bool read_options(int argc, char** argv, bool stats, Options& o, std::string& why) {
    if (argc < 2) {
        why = "no game directory given";
        return false;
    }
    o.dir = argv[1];
    // Caught here as a usage error, before start looks for the directory or opens anything in it.
    if (game_dir_length(o.dir) > game_dir_max_length) {
        why = "the game directory's path is longer than " + std::to_string(game_dir_max_length) + " characters";
        return false;
    }
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (stats && a == "--json") {
            o.json = true;
            continue;
        }
        // --node and --character belong to log alone, so stats refuses them below as unknown, just
        // as log refuses --json. An option given twice keeps its last value.
        bool takes_value = a == "--since" || (!stats && (a == "--node" || a == "--character"));
        if (!takes_value) {
            why = "unknown option: " + a;
            return false;
        }
        // An empty value is refused too: tool_log reads an empty filter as no filter, so --node ""
        // would print the lines of all nodes.
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            why = a + " needs a value";
            return false;
        }
        std::string v = argv[++i];
        if (a == "--since" && !book_time_arg(v, o.since)) {
            why = "--since takes a UTC time as 2026-12-22, 2026-12-22T18:00 or 2026-12-22T18:00:00Z, not \"" + v + "\"";
            return false;
        }
        // Lowered once here; tool_log lowers the line's field before comparing, so the case typed
        // does not matter.
        if (a == "--node") o.node = book_lower(v);
        if (a == "--character") o.character = book_lower(v);
    }
    return true;
}

// The options and the book opened; false with the exit code otherwise.
bool start(int argc, char** argv, bool stats, Options& o, BookReader& book, int& code) {
    std::string why;
    // The command line is judged before the disk is touched, so a usage error gives exit code 2
    // even when the directory is missing as well.
    if (!read_options(argc, argv, stats, o, why)) {
        code = usage(stats, why);
        return false;
    }
    if (!directory_exists(o.dir)) {
        std::fprintf(stderr, "dodode-tool: no such directory: %s\n", o.dir.c_str());
        code = exit_failed;
        return false;
    }
    if (!book_open(book, o.dir)) {
        std::fprintf(stderr, "dodode-tool: %s\n", book.error.c_str());
        code = exit_failed;
        return false;
    }
    return true;
}

// The end of a reading: what was skipped, a read that failed. (Output that
// did not leave fails every command alike, at the tool's end.)
int finish(BookReader& book) {
    book_close(book);
    book_tell_skipped(book);
    // The reading loops stop in the same way at the end of the book and at a failed read; only
    // book.error tells the two apart.
    if (!book.error.empty()) {
        std::fprintf(stderr, "dodode-tool: %s\n", book.error.c_str());
        return exit_failed;
    }
    return exit_ok;
}

// --- stats -----------------------------------------------------------------

// The games of the casino's table, in its order: the places of stakes and
// payouts (the bank's moves are added up apart).
constexpr int game_count = [] {
    // Counted at compile time because the count sizes the arrays in Stats and places. A staked
    // game added to casino_places gets its sums and its printed row without a change here.
    int n = 0;
    for (const PlaceEntry& e : casino_places) n += e.staked ? 1 : 0;
    return n;
}();
// Must pick entries by the same test as game_count, or names would be left null or written past
// the end. The index of a name here is also its index in Stats::place.
constexpr std::array<const char*, game_count> places = [] {
    std::array<const char*, game_count> names{};
    int n = 0;
    for (const PlaceEntry& e : casino_places)
        if (e.staked) names[n++] = e.name;
    return names;
}();
// The ends and refusals the door writes, each kind counted apart, and after
// them one count for the kinds this tool does not know.
constexpr std::size_t end_count = std::size(end_kinds), refusal_count = std::size(refusal_kinds);
const char* const unknown_kind = "unknown";

struct PlaceSums {
    // paid is the whole payout, so stakes - paid is what the house kept, below 0 when the players
    // came out ahead.
    std::int64_t stakes = 0, paid = 0;
};

struct Stats {
    std::int64_t seconds = 0, deposits = 0, withdrawals = 0, unrecorded = 0;
    // A set, so a caller with several visits counts once, and so do spellings that differ only in
    // case.
    std::set<std::string> callers;  // lower case
    PlaceSums place[game_count];
    // The slot after the last known kind is the one for unknown kinds; the printing loops run to
    // <= the count to include it.
    std::int64_t ends[end_count + 1] = {}, refusals[refusal_count + 1] = {};
    std::int64_t faults = 0;
    std::int64_t unknown_lines = 0;  // of an event or a place this tool does not know
    std::vector<BookWin> wins;
    // Until this is true the first, last and highest values below are only their starting zeros.
    bool jackpot_seen = false;
    std::int64_t jackpot_first = 0, jackpot_last = 0, jackpot_high = 0, coins = 0, jackpot_wins = 0;
    std::vector<BookWin> jackpot_winners;  // the last ones, oldest first
};

// Gives -1 for a name outside the staked games, which add_line counts as an unknown line.
int game_index(std::string_view place) {
    for (int i = 0; i < game_count; ++i)
        if (place == places[i]) return i;
    return -1;
}

template <class Kind, std::size_t N>
const char* kind_name_or_unknown(const BookKind<Kind> (&table)[N], std::size_t i) {
    return i < N ? table[i].name : unknown_kind;
}

// Only the first call uses before, as the opening value and first high. A rise from 1000 to 1005,
// then a win that takes 1005 and leaves 500, gives first 1000, last 500 and highest 1005.
void note_jackpot(Stats& s, std::int64_t before, std::int64_t after) {
    if (!s.jackpot_seen) {
        s.jackpot_first = before;
        s.jackpot_high = before;
        s.jackpot_seen = true;
    }
    s.jackpot_last = after;
    if (after > s.jackpot_high) s.jackpot_high = after;
}

void add_line(Stats& s, const BookLine& l, BookPlace& where) {
    // Only the line that opens a visit adds its name, so the set is not searched again for the
    // visit's other lines.
    if (where.opened) s.callers.insert(book_lower(l.name));
    switch (book_line_event(l)) {
    case BookEvent::end:
        // Time played comes from end lines alone; a visit without one adds no seconds.
        s.seconds += book_number(l, "seconds");
        ++s.ends[book_kind_index(end_kinds, book_field(l, "how"))];
        return;
    case BookEvent::refused: ++s.refusals[book_kind_index(refusal_kinds, book_field(l, "reason"))]; return;
    case BookEvent::unrecorded: ++s.unrecorded; return;
    case BookEvent::fault: ++s.faults; return;
    case BookEvent::gold: {
        std::string_view place = book_field(l, "place");
        // Must come before game_index, which knows only staked games and would make bank moves
        // unknown lines. An outcome other than "deposit" counts as a withdrawal.
        if (place == place_name(Place::bank)) {
            (book_field(l, "outcome") == "deposit" ? s.deposits : s.withdrawals) += book_number(l, "amount");
            return;
        }
        int game = game_index(place);
        if (game < 0) {
            ++s.unknown_lines;
            return;
        }
        PlaceSums& p = s.place[game];
        p.stakes += book_number(l, "stake");
        p.paid += book_number(l, "paid");
        book_keep_largest(s.wins, largest_wins_shown, l, place, book_won(l, where.visit));
        return;
    }
    case BookEvent::jackpot: {
        std::int64_t after = book_number(l, "jackpot"), change = book_number(l, "change");
        // The line gives the jackpot after the change, so the value before is worked out: 1005
        // with a change of 5 was 1000.
        note_jackpot(s, after - change, after);
        // A rise that names someone in "by" still moves the jackpot's figures but is not counted
        // as a coin.
        if (change > 0 && book_field(l, "by").empty()) ++s.coins;
        return;
    }
    case BookEvent::jackpot_win:
        note_jackpot(s, book_number(l, "taken"), book_number(l, "jackpot"));
        ++s.jackpot_wins;
        // Dropping the front before adding keeps the list at ten at most and in the book's order.
        if (s.jackpot_winners.size() == jackpot_winners_shown) s.jackpot_winners.erase(s.jackpot_winners.begin());
        s.jackpot_winners.push_back({std::string(l.time), l.name, place_name(Place::slots), book_number(l, "amount")});
        return;
    // Nothing to add: the number of visits printed comes from BookVisits.
    case BookEvent::start: return;
    }
    // Reached only by an event without a case above, since each case returns.
    ++s.unknown_lines;
}

// The house's share of the stakes, in per cent with one decimal; 0 without stakes.
double edge(const PlaceSums& p) {
    // Without the test, 0 / 0 would print as nan, which JSON does not allow. Stakes of 1000 with
    // 950 paid give 5.0; with 1100 paid, -10.0.
    return p.stakes == 0 ? 0.0 : 100.0 * static_cast<double>(p.stakes - p.paid) / static_cast<double>(p.stakes);
}

// int64_t is plain long on some platforms, while %lld needs long long.
long long ll(std::int64_t v) { return static_cast<long long>(v); }

const char* plural(std::int64_t n, const char* one, const char* more) { return n == 1 ? one : more; }

void print_json(const Stats& s, const BookVisits& v) {
    std::printf("{\"visits\": %lld, \"callers\": %zu, \"seconds_played\": %lld,\n", ll(v.visits), s.callers.size(),
                ll(s.seconds));
    std::printf(" \"places\": {");
    for (int i = 0; i < game_count; ++i) {
        const PlaceSums& p = s.place[i];
        std::printf("%s\n  \"%s\": {\"stakes\": %lld, \"paid\": %lld, \"kept\": %lld, \"edge_percent\": %.1f}",
                    i ? "," : "", places[i], ll(p.stakes), ll(p.paid), ll(p.stakes - p.paid), edge(p));
    }
    std::printf("},\n \"bank\": {\"deposits\": %lld, \"withdrawals\": %lld},\n", ll(s.deposits), ll(s.withdrawals));
    std::printf(" \"largest_wins\": [");
    // The name's %s has no quotes around it because book_json_text supplies them with the
    // escaping.
    for (std::size_t i = 0; i < s.wins.size(); ++i)
        std::printf("%s{\"time\": \"%s\", \"character\": %s, \"place\": \"%s\", \"won\": %lld}", i ? ", " : "",
                    s.wins[i].time.c_str(), book_json_text(s.wins[i].name).c_str(), s.wins[i].place.c_str(),
                    ll(s.wins[i].amount));
    std::printf("],\n \"jackpot\": {\"first\": %lld, \"last\": %lld, \"highest\": %lld, \"coins\": %lld, \"wins\": %lld, "
                "\"last_winners\": [",
                ll(s.jackpot_first), ll(s.jackpot_last), ll(s.jackpot_high), ll(s.coins), ll(s.jackpot_wins));
    for (std::size_t i = 0; i < s.jackpot_winners.size(); ++i)
        std::printf("%s{\"time\": \"%s\", \"character\": %s, \"amount\": %lld}", i ? ", " : "",
                    s.jackpot_winners[i].time.c_str(), book_json_text(s.jackpot_winners[i].name).c_str(),
                    ll(s.jackpot_winners[i].amount));
    // Each kind ends in a comma because "without_a_line" always follows; the refusals have no such
    // last entry and put the comma in front.
    std::printf("]},\n \"ends\": {");
    for (std::size_t i = 0; i <= end_count; ++i)
        std::printf("\"%s\": %lld, ", kind_name_or_unknown(end_kinds, i), ll(s.ends[i]));
    std::printf("\"without_a_line\": %lld},\n \"refusals\": {", ll(v.unended));
    for (std::size_t i = 0; i <= refusal_count; ++i)
        std::printf("%s\"%s\": %lld", i ? ", " : "", kind_name_or_unknown(refusal_kinds, i), ll(s.refusals[i]));
    std::printf("},\n \"unrecorded\": %lld, \"faults\": %lld, \"unknown_lines\": %lld}\n", ll(s.unrecorded),
                ll(s.faults), ll(s.unknown_lines));
}

// Both are empty strings without colour, so the same formats serve either way.
struct Style {
    const char* head;
    const char* off;
};

// Hours run on past a day: 90061 seconds show as 25:01:01.
std::string duration(std::int64_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", ll(seconds / 3600), ll(seconds / 60 % 60), ll(seconds % 60));
    return text;
}

void print_table(const Stats& s, const BookVisits& v, Style st) {
    std::printf("%svisits%s %lld   %scallers%s %zu   %stime played%s %s\n\n", st.head, st.off, ll(v.visits), st.head,
                st.off, s.callers.size(), st.head, st.off, duration(s.seconds).c_str());
    // The colour codes stand outside the padded fields, so they do not count towards the column
    // widths.
    std::printf("%s%-10s %14s %14s %14s %8s%s\n", st.head, "place", "stakes", "paid out", "house kept", "edge", st.off);
    // The edge of the last row is worked out from these totals, not averaged: 10% on 100 staked
    // and 0% on 900 make 1.0%.
    PlaceSums all;
    for (int i = 0; i < game_count; ++i) {
        const PlaceSums& p = s.place[i];
        all.stakes += p.stakes;
        all.paid += p.paid;
        std::printf("%-10s %14lld %14lld %14lld %7.1f%%\n", places[i], ll(p.stakes), ll(p.paid), ll(p.stakes - p.paid),
                    edge(p));
    }
    std::printf("%-10s %14lld %14lld %14lld %7.1f%%\n", "all", ll(all.stakes), ll(all.paid),
                ll(all.stakes - all.paid), edge(all));
    std::printf("\n%sbank%s deposits %lld, withdrawals %lld\n", st.head, st.off, ll(s.deposits), ll(s.withdrawals));
    std::printf("\n%slargest wins%s (what the caller won, stake not counted)\n", st.head, st.off);
    if (s.wins.empty()) std::printf("  none\n");
    else std::printf("  %-24s  %-10s %12s  %s\n", "time", "place", "won", "character");
    for (const BookWin& w : s.wins)
        std::printf("  %s  %-10s %12lld  %s\n", w.time.c_str(), w.place.c_str(), ll(w.amount), book_shown(w.name).c_str());
    if (s.jackpot_seen)
        std::printf("\n%sjackpot%s from %lld to %lld (highest %lld), %lld %s in, won %lld %s\n", st.head, st.off,
                    ll(s.jackpot_first), ll(s.jackpot_last), ll(s.jackpot_high), ll(s.coins),
                    plural(s.coins, "coin", "coins"), ll(s.jackpot_wins), plural(s.jackpot_wins, "time", "times"));
    else
        std::printf("\n%sjackpot%s unchanged\n", st.head, st.off);
    for (const BookWin& w : s.jackpot_winners)
        std::printf("  %s  won %lld  %s\n", w.time.c_str(), ll(w.amount), book_shown(w.name).c_str());
    std::printf("\n%sends%s", st.head, st.off);
    for (std::size_t i = 0; i <= end_count; ++i)
        if (s.ends[i]) std::printf(" %s %lld,", kind_name_or_unknown(end_kinds, i), ll(s.ends[i]));
    std::printf(" ended without a line %lld\n", ll(v.unended));
    std::printf("%srefusals%s", st.head, st.off);
    bool any = false;
    for (std::size_t i = 0; i <= refusal_count; ++i)
        if (s.refusals[i]) {
            std::printf("%s %s %lld", any ? "," : "", kind_name_or_unknown(refusal_kinds, i), ll(s.refusals[i]));
            any = true;
        }
    if (!any) std::printf(" none");
    std::printf("\n%smoves not recorded%s %lld   %sfaults%s %lld\n", st.head, st.off, ll(s.unrecorded), st.head, st.off,
                ll(s.faults));
    if (s.unknown_lines)
        std::printf("%slines of kinds this tool does not know%s %lld (a newer door's?)\n", st.head, st.off,
                    ll(s.unknown_lines));
}

}  // namespace

int tool_log(int argc, char** argv) {
    Options o;
    BookReader book;
    int code = exit_ok;
    if (!start(argc, argv, false, o, book, code)) return code;
    BookVisits visits;
    visits.since = o.since;
    BookLine l;
    while (book_next(book, l)) {
        // Comes before the other filters, so that visits is shown every line of the book and not
        // just those of the node or character asked for.
        if (!book_place(visits, l).in) continue;
        if (!o.node.empty() && book_lower(l.node) != o.node) continue;
        if (!o.character.empty() && book_lower(l.name) != o.character) continue;
        // Written by length, so a zero byte inside a line does not cut it short.
        std::fwrite(l.text.data(), 1, l.text.size(), stdout);
        std::fputc('\n', stdout);
    }
    return finish(book);
}

int tool_stats(int argc, char** argv) {
    Options o;
    BookReader book;
    int code = exit_ok;
    if (!start(argc, argv, true, o, book, code)) return code;
    BookVisits visits;
    visits.since = o.since;
    Stats s;
    BookLine l;
    while (book_next(book, l)) {
        BookPlace where = book_place(visits, l);
        if (where.in) add_line(s, l, where);
    }
    // Must follow the last line and precede the printing, which reads the visits left without an
    // end line.
    book_visits_finish(visits);
    // After a failed read the sums would cover only part of the book, so nothing is printed and
    // finish reports the error.
    if (book.error.empty()) {
        if (o.json) {
            print_json(s, visits);
        } else {
            // NO_COLOR turns colour off by being set at all, even to an empty value.
            bool colour = ::isatty(1) && std::getenv("NO_COLOR") == nullptr;
            print_table(s, visits, colour ? Style{"\x1B[1;36m", "\x1B[0m"} : Style{"", ""});
        }
    }
    return finish(book);
}
