// Reading the casino's book: the files opened only when they are regular
// files, read in fixed pieces, each line checked against the form the door
// writes before anyone adds it up or prints it.
#include "tool/dodode_tool_book.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "gamefiles/casino_log.h"
#include "gamefiles/host_files.h"
#include "os/settings.h"
#include "gamefiles/book_kinds.h"
#include "terminal/console.h"
#include "text/cp437.h"

namespace {

// Two flows run through this code. book_open opens the older and the newer log, and each book_next
// call cuts pieces from a fixed buffer, joins them into one line, and hands it out only when parse
// and has_its_fields accept it; other lines go to skip, which counts them. The caller then passes
// each line, in book order, to book_place, which ties it to a visit, and to book_won, which keeps
// the blackjack bet in that visit. A BookLine looks into the reader's line buffer, so anything
// kept past the next book_next call must be copied.
constexpr std::size_t chunk_size = 64 * 1024;
// The door's longest line (a 255-byte name and detail, every byte \xHH) is
// about 2.2 KB; anything much longer is not a line of the book.
constexpr std::size_t longest_line = 8 * 1024;
// More visits open at once than any BBS has nodes: the oldest is taken as
// ended without a line (a door killed at every hang-up leaves them so).
constexpr std::size_t most_open_visits = 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// An empty text fails, so a process id, event or key that is missing between two blanks is refused
// by the same test as one with a wrong character.
bool all_of(std::string_view s, bool (*ok)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}

// YYYY-MM-DDTHH:MM:SS.mmmZ with a date and time that exist.
bool valid_stamp(std::string_view t) {
    // Each d stands for a digit and every other character for itself. Since the width is fixed and
    // the parts are zero-padded from year down to millisecond, comparing two valid stamps as
    // strings orders them by time; book_place relies on that.
    static const char form[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (t.size() != 24) return false;
    for (std::size_t i = 0; i < 24; ++i)
        if (form[i] == 'd' ? !is_digit(t[i]) : t[i] != form[i]) return false;
    // The form check above has already proved that every character read here is a digit, so the
    // sum needs no checks and four digits cannot overflow.
    auto n = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
        return v;
    };
    int year = n(0, 4), month = n(5, 2), day = n(8, 2);
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it is used as an index into days.
    if (month < 1 || month > 12 || day < 1) return false;
    // So 2024-02-29 and 2000-02-29 pass, while 1900-02-29 and 2023-02-29 do not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    return n(11, 2) < 24 && n(14, 2) < 60 && n(17, 2) < 60;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A quoted text at s[i], as the door quotes: \", \\ and \xHH only. i moves
// past the closing quote; out (when given) takes the text.
bool read_quoted(std::string_view s, std::size_t& i, std::string* out) {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c != '\\') {
            if (out) out->push_back(c);
            continue;
        }
        if (++i >= s.size()) return false;
        if (s[i] == '"' || s[i] == '\\') {
            if (out) out->push_back(s[i]);
        } else if (s[i] == 'x' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            if (out) out->push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            return false;
        }
    }
    return false;
}

// The word up to the next blank (or the end); i moves to that blank.
std::string_view read_word(std::string_view s, std::size_t& i) {
    std::size_t end = s.find(' ', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view w = s.substr(i, end - i);
    i = end;
    return w;
}

bool skip_blank(std::string_view s, std::size_t& i) {
    if (i >= s.size() || s[i] != ' ') return false;
    ++i;
    return true;
}

// The fixed fields and the pairs, each after exactly one blank.
bool parse(std::string_view text, BookLine& l) {
    // Checked before anything else, so a control byte, a carriage return before the newline
    // included, or a byte above 7Eh refuses the line; the door's escapes carry such bytes as \xHH.
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    l.text = text;
    l.field_count = 0;
    // The same BookLine is reused from call to call and read_quoted only appends, so the last
    // line's name must go first.
    l.name.clear();
    std::size_t i = 0;
    l.time = read_word(text, i);
    if (!valid_stamp(l.time) || !skip_blank(text, i)) return false;
    l.node = read_word(text, i);
    if (l.node.empty() || !skip_blank(text, i)) return false;
    l.pid = read_word(text, i);
    if (!all_of(l.pid, is_digit) || !skip_blank(text, i)) return false;
    l.event = read_word(text, i);
    if (!all_of(l.event, is_word_char) || !skip_blank(text, i)) return false;
    if (!read_quoted(text, i, &l.name)) return false;
    while (i < text.size()) {
        // The blank is required after the name and after every value, so text directly behind a
        // closing quote is refused. A seventeenth pair is refused too, before it could be written
        // past the end of fields.
        if (!skip_blank(text, i) || l.field_count == book_max_fields) return false;
        std::size_t eq = text.find('=', i);
        if (eq == std::string_view::npos) return false;
        std::string_view key = text.substr(i, eq - i);
        // The search for = may run across blanks, but a key with a blank in it fails here, which
        // also catches two blanks in a row. A key that was already seen refuses the line, so
        // book_field has one answer.
        if (!all_of(key, is_word_char) || !book_field(l, key).empty()) return false;
        i = eq + 1;
        std::size_t from = i;
        if (i < text.size() && text[i] == '"') {
            if (!read_quoted(text, i, nullptr)) return false;
        } else {
            std::string_view plain = read_word(text, i);
            // Neither branch lets an empty value through: a quoted one keeps at least its two
            // quotes, as in file="". That is why an empty result from book_field can mean that the
            // key is absent.
            if (plain.empty() || plain.find_first_of("\"\\") != std::string_view::npos) return false;
        }
        l.fields[l.field_count++] = {key, text.substr(from, i - from)};
    }
    return true;
}

// A whole number the size of the casino's fields (32 bits, signed).
bool number_field(const BookLine& l, std::string_view key) {
    std::string_view v = book_field(l, key);
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return !v.empty() && ec == std::errc() && p == v.data() + v.size() && n >= -2147483648LL && n <= 2147483647LL;
}

bool numbers(const BookLine& l, std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys)
        if (!number_field(l, k)) return false;
    return true;
}

bool texts(const BookLine& l, std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys)
        if (book_field(l, k).empty()) return false;
    return true;
}

bool known_place(std::string_view place) {
    for (const PlaceEntry& e : casino_places)
        if (place == e.name) return true;
    return false;
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
        if (v == w) return true;
    return false;
}

// Every field the door writes for the line's event, of the right kind. A
// kind (an event, a place, a how= or reason=) this tool does not know is a
// newer door's: its line is kept with the fields every such line has, and
// counted as unknown.
bool has_its_fields(const BookLine& l) {
    // There is no default: an event word that the table lacks matches no case and reaches the
    // return at the end, which accepts the line.
    switch (book_line_event(l)) {
    case BookEvent::start: return numbers(l, {"record", "purse", "bank"}) && texts(l, {"link", "emulation"});
    case BookEvent::end:
        return numbers(l, {"purse", "bank", "seconds"}) && texts(l, {"how"}) &&
               (book_field(l, "how") != book_kind_name(end_kinds, EndKind::fatal) || number_field(l, "code"));
    case BookEvent::gold: {
        std::string_view place = book_field(l, "place"), outcome = book_field(l, "outcome");
        if (!numbers(l, {"purse", "bank"}) || outcome.empty()) return false;
        // The bank is settled before the test for known places because its lines carry an amount
        // instead of a stake and a payout.
        if (place == place_name(Place::bank)) return number_field(l, "amount") && one_of(outcome, {"deposit", "withdraw"});
        if (!known_place(place)) return !place.empty();
        if (!numbers(l, {"stake", "paid"})) return false;
        if (place == place_name(Place::roulette)) return numbers(l, {"result", "number"}) && texts(l, {"parity"});
        // An insert line at the slots has no reels or credit to show, so it needs only the stake
        // and the payout checked above.
        if (place == place_name(Place::slots) && outcome != "insert")
            return number_field(l, "credit") && texts(l, {"reels"});
        return true;
    }
    case BookEvent::jackpot: return numbers(l, {"change", "jackpot"});
    case BookEvent::jackpot_win: return numbers(l, {"amount", "taken", "jackpot"});
    case BookEvent::unrecorded:
        return texts(l, {"place", "outcome"}) && (number_field(l, "record") || texts(l, {"file"}));
    case BookEvent::fault: return texts(l, {"file", "problem"});
    case BookEvent::refused: return texts(l, {"reason"});
    }
    return true;  // an event this tool does not know
}

// Needs r.file and r.line_number to still point at the bad line, so book_next counts the line
// first and moves to the next file only afterwards.
void skip(BookReader& r) {
    if (r.skipped++ == 0) r.first_skipped = r.paths[r.file] + " line " + std::to_string(r.line_number);
}

}  // namespace

BookEvent book_line_event(const BookLine& l) {
    // An index past the end of the table means that the word was not found; it becomes
    // book_unknown_event, whose value is the table's size and so equals no kind reached by index.
    std::size_t i = book_kind_index(book_events, l.event);
    return i < std::size(book_events) ? book_events[i].kind : book_unknown_event;
}

std::string_view book_field(const BookLine& l, std::string_view key) {
    for (std::size_t i = 0; i < l.field_count; ++i)
        if (l.fields[i].key == key) return l.fields[i].value;
    return {};
}

std::int64_t book_number(const BookLine& l, std::string_view key) {
    std::string_view v = book_field(l, key);
    std::int64_t n = 0;
    // When nothing can be converted, n keeps its 0, so an absent or quoted value gives 0. Whether
    // the field really is a number was decided earlier by has_its_fields, and only for the fields
    // it asks for.
    std::from_chars(v.data(), v.data() + v.size(), n);
    return n;
}

// Expects a fresh reader: the line buffer, the counters and the read position are not reset here.
// After a true result the reader owns the descriptors until book_close.
bool book_open(BookReader& r, const std::string& game_dir) {
    // The sysop's setting for the doors of this environment: they keep no
    // book, so whatever lies at DODODE.LOG is not theirs to report on.
    if (setting_log_off()) {
        r.error = "DODODE_LOG=off: the doors run with this setting keep no log; "
                  "unset DODODE_LOG to read " + casino_log_path(with_directory_separator(Text(game_dir)));
        return false;
    }
    std::string path = casino_log_path(with_directory_separator(Text(game_dir)));
    r.paths[0] = path + ".1";
    r.paths[1] = path;
    for (int k = 0; k < 2; ++k) {
        // Never waits at a FIFO's open, and a FIFO or a directory is refused.
        int fd = ::open(r.paths[k].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // One of the two files may be missing; its descriptor stays -1 and book_next treats it as
        // empty. Any other failure to open ends the whole opening, so half a book is not reported
        // as if it were all of it.
        if (fd < 0 && errno == ENOENT) continue;
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            r.error = "cannot read " + r.paths[k] + ": " + std::strerror(errno);
        } else if (!S_ISREG(st.st_mode)) {
            r.error = r.paths[k] + " is not a regular file; the book is not read";
        } else {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            r.fds[k] = fd;
            continue;
        }
        // This descriptor has not been stored in r.fds yet, so book_close would not reach it. The
        // call below then releases the other file if that one was already open.
        if (fd >= 0) ::close(fd);
        book_close(r);
        return false;
    }
    if (r.fds[0] < 0 && r.fds[1] < 0) {
        // read_wins in the bulletin recognises a missing book by the first words of this message,
        // so the two must be changed together.
        r.error = "no log in " + game_dir + " (" + path + ")";
        return false;
    }
    r.file = r.fds[0] >= 0 ? 0 : 1;
    r.chunk.resize(chunk_size);
    return true;
}

bool book_next(BookReader& r, BookLine& l) {
    // The line given out last is cleared only now, because the caller's BookLine was looking into
    // it until this call.
    if (r.handed_out) r.line.clear();
    r.handed_out = false;
    for (;;) {
        // File 2 means finished. It is reached after the second file, after a failed read and
        // after book_close, so further calls keep returning false.
        if (r.file > 1) return false;
        if (r.at == r.end) {
            ssize_t n = r.fds[r.file] < 0 ? 0 : ::read(r.fds[r.file], r.chunk.data(), r.chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                r.error = "reading " + r.paths[r.file] + " failed: " + std::strerror(errno);
                r.file = 2;
                return false;
            }
            // The state of the line is reset between the files, so a torn last line of the older
            // log is counted as skipped and not joined to the first line of the newer one, and
            // line numbers start again from 1.
            if (n == 0) {
                // A last line without its newline is not whole.
                if (!r.line.empty() || r.overlong) {
                    ++r.line_number;
                    skip(r);
                }
                r.line.clear();
                r.overlong = false;
                r.line_number = 0;
                ++r.file;
                continue;
            }
            r.at = 0;
            r.end = static_cast<std::size_t>(n);
        }
        const char* from = r.chunk.data() + r.at;
        const char* nl = static_cast<const char*>(std::memchr(from, '\n', r.end - r.at));
        std::size_t piece = nl ? static_cast<std::size_t>(nl - from) : r.end - r.at;
        if (!r.overlong) {
            // With 5000 bytes held and a piece of 4000, 9000 exceeds 8192: the text is dropped and
            // the rest is read past without being stored, until a newline ends it. This bounds the
            // memory a file without newlines can take.
            if (r.line.size() + piece > longest_line) {
                r.overlong = true;
                r.line.clear();
            } else {
                r.line.append(from, piece);
            }
        }
        // For "ab\ncd" the piece is 2 bytes and the position moves by 3, past the newline. Without
        // a newline the chunk is used up, at meets end, and the next round reads more into the
        // same buffer.
        r.at += piece + (nl ? 1 : 0);
        if (!nl) continue;
        ++r.line_number;
        bool whole = !r.overlong;
        r.overlong = false;
        // The order matters: has_its_fields looks up the pairs that parse has just collected. An
        // empty line fails in parse and counts as skipped.
        if (whole && parse(r.line, l) && has_its_fields(l)) {
            r.handed_out = true;  // l looks into r.line until the next call
            return true;
        }
        skip(r);
        r.line.clear();
    }
}

// May be called twice, since each descriptor becomes -1 once closed. The count of skipped lines
// and the error stay, so both can still be read after closing.
void book_close(BookReader& r) {
    for (int& fd : r.fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    r.file = 2;
}

void book_tell_skipped(const BookReader& r) {
    if (r.skipped == 0) return;
    std::fprintf(stderr, "dodode-tool: %lld %s of the book %s not whole or not well formed and %s left out (the first: %s)\n",
                 static_cast<long long>(r.skipped), r.skipped == 1 ? "line" : "lines", r.skipped == 1 ? "is" : "are",
                 r.skipped == 1 ? "was" : "were", r.first_skipped.c_str());
}

bool book_time_arg(const std::string& arg, std::string& stamp) {
    std::string s = arg;
    if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.pop_back();
    // The length test keeps the index inside the text; a bare date has only positions 0 to 9.
    if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
    // The parts that may be left out, filled in from the start of the day.
    const std::string rest = "T00:00:00.000";
    static const std::size_t cuts[] = {10, 16, 19, 23};
    bool cut_ok = false;
    for (std::size_t c : cuts) cut_ok = cut_ok || s.size() == c;
    if (!cut_ok) return false;
    // The filling starts where the typed text stops. For "2026-12-22 18:00", 16 characters,
    // position 6 of rest gives ":00.000", and with the Z the stamp is 2026-12-22T18:00:00.000Z. At
    // 23 characters nothing is added.
    s += rest.substr(s.size() - 10);
    s += 'Z';
    // Only the length has been tested so far; wrong characters and impossible dates are caught
    // here, and stamp is left untouched on false.
    if (!valid_stamp(s)) return false;
    stamp = s;
    return true;
}

std::string book_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

bool is_visit_line(const BookLine& l) {
    switch (book_line_event(l)) {
    // A jackpot line with by= was not caused by a caller's visit, so it is placed by its own time.
    case BookEvent::jackpot: return book_field(l, "by").empty();
    case BookEvent::start:
    case BookEvent::end:
    case BookEvent::gold:
    case BookEvent::jackpot_win:
    case BookEvent::unrecorded: return true;
    case BookEvent::fault:
    case BookEvent::refused: return false;
    }
    return false;
}

// Erasing the visit also ends any BookPlace pointer to it. Visits outside the period are dropped
// without being counted as unended.
void close_visit(BookVisits& v, std::map<std::string, BookVisit>::iterator it, bool with_end) {
    if (it->second.in && !with_end) ++v.unended;
    v.open.erase(it);
}

}  // namespace

// Feed it each line once and in book order, since it opens, counts and ends visits as it goes. The
// returned visit pointer holds until that visit is closed, which a later call may do.
BookPlace book_place(BookVisits& v, const BookLine& l) {
    BookPlace p;
    if (!is_visit_line(l)) {
        p.in = v.since.empty() || l.time >= v.since;
        return p;
    }
    // A node cannot contain a blank, because read_word stops at one, so the joined key is
    // unambiguous.
    std::string key = std::string(l.node) + ' ' + std::string(l.pid);
    auto it = v.open.find(key);
    // Process ids are used again: a start for a node and id still open means that the earlier
    // visit ended without its line, and a new one must begin.
    if (it != v.open.end() && book_line_event(l) == BookEvent::start) {
        close_visit(v, it, false);
        it = v.open.end();
    }
    if (it == v.open.end()) {
        if (v.open.size() >= most_open_visits) {
            auto oldest = v.open.begin();
            for (auto o = v.open.begin(); o != v.open.end(); ++o)
                if (o->second.order < oldest->second.order) oldest = o;
            close_visit(v, oldest, false);
        }
        BookVisit fresh;
        fresh.order = ++v.order;
        // Decided once, from the first line seen. With since at midnight, a visit begun at 23:50
        // stays out even for its lines after midnight.
        fresh.in = v.since.empty() || l.time >= v.since;
        it = v.open.emplace(key, fresh).first;
        p.opened = true;
        if (fresh.in) ++v.visits;
    }
    // Copied before the end case below erases the visit it is read from. An end line with no open
    // visit opens one and closes it at once, so that visit is still counted.
    p.in = it->second.in;
    if (book_line_event(l) == BookEvent::end) {
        close_visit(v, it, true);
    } else {
        p.visit = &it->second;
    }
    return p;
}

// Call it after the last line; until then unended lacks the visits that are still open.
void book_visits_finish(BookVisits& v) {
    while (!v.open.empty()) close_visit(v, v.open.begin(), false);
}

// Call it once for each line, in order, because blackjack needs the bet line's stake later. A
// result may be negative: a roulette stake of 100 with nothing paid gives -100.
std::int64_t book_won(const BookLine& l, BookVisit* visit) {
    if (book_line_event(l) != BookEvent::gold) return 0;
    std::string_view place = book_field(l, "place");
    std::int64_t stake = book_number(l, "stake"), paid = book_number(l, "paid");
    if (place == place_name(Place::roulette)) return paid - stake;
    if (place == place_name(Place::slots)) return book_field(l, "outcome") == "insert" ? 0 : paid;
    if (place != place_name(Place::blackjack)) return 0;
    if (book_field(l, "outcome") == "bet") {
        if (visit) visit->blackjack_bet = stake;
        return 0;
    }
    // Every blackjack outcome other than bet settles the hand and clears the bet. A bet of 50,
    // then a line with stake 50 and paid 200, gives 200 - 50 - 50 = 100.
    std::int64_t bet = visit ? visit->blackjack_bet : 0;
    if (visit) visit->blackjack_bet = 0;
    return paid - stake - bet;
}

void book_keep_largest(std::vector<BookWin>& wins, std::size_t n, const BookLine& l, std::string_view place,
                       std::int64_t amount) {
    // Expects wins to be sorted already, with at most n entries. With n = 3 and 90, 50, 50 held,
    // another 50 is dropped, while 60 goes in second and pushes the last 50 out.
    if (amount <= 0 || n == 0 || (wins.size() == n && amount <= wins.back().amount)) return;
    std::size_t at = wins.size();
    while (at > 0 && wins[at - 1].amount < amount) --at;
    // The texts are copied, since the line's views end with the next book_next call.
    wins.insert(wins.begin() + static_cast<std::ptrdiff_t>(at), BookWin{std::string(l.time), l.name, std::string(place), amount});
    if (wins.size() > n) wins.pop_back();
}

std::string book_shown(std::string_view cp437) { return cp437_text_to_utf8(cp437); }

std::string book_json_text(std::string_view cp437) {
    std::string s = "\"";
    char hex[8];
    for (char ch : cp437) {
        auto b = static_cast<std::uint8_t>(ch);
        if (b == '"' || b == '\\') {
            s += '\\';
            s += ch;
        } else if (b >= 0x20 && b < 0x7F) {
            s += ch;
        } else {
            unsigned code = b;
            if (b >= 0x80) {
                // The UTF-8 of the character code page 437 has there, as one code point.
                std::string_view u = cp437_to_utf8(b);
                code = u.size() == 1   ? static_cast<unsigned char>(u[0])
                       : u.size() == 2 ? ((u[0] & 0x1Fu) << 6) | (u[1] & 0x3Fu)
                                       : ((u[0] & 0x0Fu) << 12) | ((u[1] & 0x3Fu) << 6) | (u[2] & 0x3Fu);
            }
            std::snprintf(hex, sizeof hex, "\\u%04x", code);
            s += hex;
        }
    }
    return s + "\"";
}
