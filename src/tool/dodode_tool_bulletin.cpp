// The casino's hall of fame: the richest characters of PLAYER.DAT, the
// largest wins of the last days and the jackpot's last winners from the
// book, and the jackpot and the casino's name from DODODE.CFG, laid out as
// one screen (79 columns, 23 rows) in the colours of the casino's own.
//
// The screen is built once as lines of coloured runs of code page 437
// text, then written as ANSI (the bytes a BBS shows its callers), as plain
// ASCII, or as a self-contained HTML page drawing the same screen.
#include "tool/dodode_tool_bulletin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tool/dodode_tool_book.h"
#include "door/text_utils.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/host_files.h"
#include "terminal/console.h"
#include "os/files.h"
#include "text/cp437.h"

namespace {

// Gathers everything into one Hall, lays it out once, and turns the finished lines into bytes in
// the chosen form. tool_bulletin reads the options, then the configuration, the player file and
// the book; a file that is there but cannot be read stops the run before any output. lay_out works
// in bytes of code page 437, where one byte is one column, and the three writers change only how
// those bytes and colours are expressed. With -o the result replaces the old file in one step;
// otherwise it goes to standard output.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr std::size_t richest_shown = 8;
constexpr std::size_t wins_shown = 8;
constexpr std::size_t jackpot_winners_shown = 3;
constexpr int days_of_wins = 7;

const char* const usage_text = "usage: dodode-tool bulletin GAME_DIR [--ascii | --html] [-o FILE]\n";

// The casino's colours, as its pipe codes number them.
enum Colour : int {
    green = 2,
    cyan = 3,
    magenta = 5,
    grey = 7,
    dark_grey = 8,
    light_green = 10,
    yellow = 14,
    white = 15,
};

// A stretch of text in one colour. The text must not be UTF-8, because the layout takes its length
// in bytes as its width on the screen.
struct Run {
    int colour;
    std::string text;  // code page 437, no control bytes
};
using Line = std::vector<Run>;

std::size_t columns(const Line& line) {
    std::size_t n = 0;
    for (const Run& r : line) n += r.text.size();
    return n;
}

void add(Line& line, int colour, const std::string& text) { line.push_back({colour, text}); }

// Blanks up to column (from 0).
void pad_to(Line& line, std::size_t column) {
    std::size_t n = columns(line);
    if (n < column) add(line, grey, std::string(column - n, ' '));
}

// A stored name as the bulletin shows it: the pipe colour codes the door
// would draw as colour left out, control bytes as '?', cut to width.
std::string name_text(const std::string& stored, std::size_t width) {
    // The width limits what comes out, not what is read, so colour codes do not use up room in the
    // column: "|14Bob" gives "Bob", three of the allowed characters.
    std::string s;
    for (std::size_t i = 0; i < stored.size() && s.size() < width; ++i) {
        auto b = static_cast<unsigned char>(stored[i]);
        auto digit = [&](std::size_t k) { return stored[k] >= '0' && stored[k] <= '9'; };
        // Both digits must be there. A bar at the end of the name or before anything else is an
        // ordinary character and stays.
        bool code = b == '|' && i + 2 < stored.size() && digit(i + 1) && digit(i + 2);
        if (code) {
            i += 2;
            continue;
        }
        // Bytes from 80h up pass unchanged; they are letters and signs of the code page, and each
        // writer converts them in its own way.
        s.push_back(b < 0x20 || b == 0x7F ? '?' : static_cast<char>(b));
    }
    return s;
}

// Both helpers only fill up and do not shorten, so names go through name_text first to be cut to
// their column.
std::string left(const std::string& s, std::size_t width) { return s + std::string(width > s.size() ? width - s.size() : 0, ' '); }
std::string right(const std::string& s, std::size_t width) { return std::string(width > s.size() ? width - s.size() : 0, ' ') + s; }

struct Rich {
    std::string name;
    std::int64_t gold;
    std::int64_t number;  // record, from 1
};

struct Hall {
    std::string casino;
    std::int64_t jackpot = 0;
    std::string last_winner;
    std::vector<Rich> richest;
    std::vector<BookWin> wins, jackpot_winners;  // jackpot winners: the last ones, newest first
    bool book_there = false;
    std::string renewed;  // UTC, to the minute
};

// Uses the same 24-character form as the stamps in the book, so the result can serve as
// BookVisits::since and be compared as a string. The milliseconds are always 000.
std::string stamp_now(std::int64_t seconds_back) {
    std::time_t t = std::time(nullptr) - seconds_back;
    std::tm utc {};
    ::gmtime_r(&t, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// The richest characters, kept as the file is read: richest first, the
// lower record first among equals.
bool read_richest(const Text& dir, Hall& h, std::string& why) {
    std::string path = find_dos_file(dir, "PLAYER.DAT").str();
    int fd = file_open_existing(path, false);
    if (fd < 0) {
        why = "cannot read " + path;
        return false;
    }
    std::int64_t size = file_size(fd);
    // The division drops an incomplete record at the end, and a size that could not be found
    // counts as no records.
    std::int64_t records = size < 0 ? 0 : size / player_record_size;
    for (std::int64_t i = 0; i < records; ++i) {
        PlayerRecord r{};
        // A short read counts as a failure as well, so the list is not built from a half-filled
        // record.
        if (file_read_at(fd, r.bytes, player_record_size, i * player_record_size) != player_record_size) {
            file_close(fd);
            why = "reading " + path + " failed";
            return false;
        }
        Text name = player_name(r);
        // Records without a name are passed over but still count towards the record number, which
        // is the position in the file plus one.
        if (name.empty()) continue;
        // Widened before the addition, so gold in hand and in the bank are summed in 64 bits.
        Rich rich{name.str(), static_cast<std::int64_t>(gold_on_hand(r)) + gold_in_bank(r), i + 1};
        auto richer = [](const Rich& a, const Rich& b) { return a.gold != b.gold ? a.gold > b.gold : a.number < b.number; };
        // Once the list is full, a character who does not beat the last one is passed over, so at
        // most one entry more than the limit is held while reading. Equal gold falls to the lower
        // record: 500 in record 3 stands before 500 in record 7.
        if (h.richest.size() == richest_shown && !richer(rich, h.richest.back())) continue;
        h.richest.insert(std::upper_bound(h.richest.begin(), h.richest.end(), rich, richer), rich);
        if (h.richest.size() > richest_shown) h.richest.pop_back();
    }
    file_close(fd);
    return true;
}

// The wins of the last days and the last jackpot winners. No book is no
// wins; a book that is there but cannot be read is a failure.
bool read_wins(const std::string& dir, Hall& h, std::string& why) {
    BookReader book;
    if (!book_open(book, dir)) {
        // Tested against the start of the message that book_open gives when neither file exists.
        // Its other reasons, such as logging switched off by the setting, go on to fail.
        if (book.error.rfind("no log in", 0) == 0) return true;
        why = book.error;
        return false;
    }
    h.book_there = true;
    BookVisits visits;
    visits.since = stamp_now(static_cast<std::int64_t>(days_of_wins) * 24 * 3600);
    BookLine l;
    while (book_next(book, l)) {
        BookPlace where = book_place(visits, l);
        // Taken before the period is looked at, so the last jackpot winners are shown however long
        // ago they won.
        if (book_line_event(l) == BookEvent::jackpot_win) {
            // The book runs from old to new, so putting each winner in front leaves the newest
            // first, and the one dropped from the back is the oldest.
            h.jackpot_winners.insert(h.jackpot_winners.begin(),
                                     BookWin{std::string(l.time), l.name, place_name(Place::slots), book_number(l, "amount")});
            if (h.jackpot_winners.size() > jackpot_winners_shown) h.jackpot_winners.pop_back();
        }
        // Asked for every line, not only wins, because a blackjack bet line returns 0 but leaves
        // its stake in the visit for the line that settles the hand.
        std::int64_t won = book_won(l, where.visit);
        if (where.in) book_keep_largest(h.wins, wins_shown, l, book_field(l, "place"), won);
    }
    book_close(book);
    book_tell_skipped(book);
    // book_next returns false both at the end and on a failed read; only the error text tells them
    // apart, and it outlives book_close.
    why = book.error;
    return why.empty();
}

// --- the screen ------------------------------------------------------------

std::vector<Line> lay_out(const Hall& h) {
    std::vector<Line> lines;
    auto blank = [&] { lines.emplace_back(); };
    // Two blanks, 38 pairs and a final dash make 2 + 76 + 1 = 79 columns, one short of a usual
    // 80-column screen.
    std::string rule = "  ";
    for (int i = 0; i < 38; ++i) rule += "-=";
    rule += "-";

    blank();
    Line title;
    add(title, white, "    " + name_text(h.casino, 55));
    add(title, white, " - ");
    add(title, green, "Hall of Fame");
    lines.push_back(title);
    lines.push_back({{light_green, rule}});
    blank();

    // The left half takes 7 columns for the rank, 18 for the name and 11 for the gold, 36 in all,
    // which leaves a gap. The right half takes 6 + 15 + 9 + 10 = 40 and so ends at column 79. A
    // wider field needs room from another one.
    constexpr std::size_t right_column = 39;
    Line heads;
    add(heads, light_green, "   The richest characters");
    pad_to(heads, right_column);
    add(heads, light_green, "The largest wins, last " + std::to_string(days_of_wins) + " days");
    lines.push_back(heads);
    Line rules;
    add(rules, green, "   " + std::string(35, '\xC4'));
    pad_to(rules, right_column);
    add(rules, green, std::string(40, '\xC4'));
    lines.push_back(rules);
    for (std::size_t i = 0; i < std::max(richest_shown, wins_shown); ++i) {
        Line row;
        if (i < h.richest.size()) {
            const Rich& r = h.richest[i];
            add(row, magenta, "   " + right(std::to_string(i + 1), 2) + ". ");
            add(row, white, left(name_text(r.name, 18), 18));
            add(row, yellow, right(std::to_string(r.gold), 11));
        } else if (i == 0) {
            add(row, green, "   no characters yet");
        }
        if (i < h.wins.size()) {
            const BookWin& w = h.wins[i];
            pad_to(row, right_column);
            // Characters 5 to 9 of a stamp are the month and the day, as in 12-22.
            add(row, green, w.time.substr(5, 5) + " ");
            add(row, white, left(name_text(w.name, 14), 14) + " ");
            add(row, cyan, left(w.place, 9));
            add(row, yellow, right(std::to_string(w.amount), 10));
        } else if (i == 0) {
            // Without this the message would begin further left, since the left half may hold only
            // its own short message.
            pad_to(row, right_column);
            add(row, green, h.book_there ? "no wins in these days" : "no book kept (DODODE.LOG)");
        }
        lines.push_back(row);
    }
    blank();
    Line pot;
    add(pot, light_green, "   The progressive jackpot stands at ");
    add(pot, yellow, std::to_string(h.jackpot));
    add(pot, light_green, " Gold");
    lines.push_back(pot);
    Line last;
    add(last, green, "   Last won by ");
    add(last, white, name_text(h.last_winner, 60));
    lines.push_back(last);
    for (std::size_t i = 0; i < jackpot_winners_shown; ++i) {
        Line row;
        if (i < h.jackpot_winners.size()) {
            const BookWin& w = h.jackpot_winners[i];
            add(row, green, "     " + w.time.substr(0, 10) + " " + w.time.substr(11, 5) + "  ");
            add(row, white, left(name_text(w.name, 30), 30) + " ");
            add(row, yellow, right(std::to_string(w.amount), 11));
        }
        // Pushed even when there is no winner for it, which keeps the lines below in their place.
        lines.push_back(row);
    }
    blank();
    lines.push_back({{light_green, rule}});
    lines.push_back({{dark_grey, "   Renewed " + h.renewed + " UTC"}});
    return lines;
}

// --- the three forms ---------------------------------------------------------

std::string as_ansi(const std::vector<Line>& lines) {
    static const int ansi_of[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // the PC's colour order to ANSI's
    std::string out = "\x1B[0m\x1B[2J\x1B[H";
    int current = -1;
    for (const Line& line : lines) {
        for (const Run& r : line) {
            // Blanks look the same in any text colour, so padding writes no colour code and leaves
            // current as it was; the next run in the old colour then needs no code either.
            bool only_blanks = r.text.find_first_not_of(' ') == std::string::npos;
            if (r.colour != current && !only_blanks) {
                // Colours from 8 up are the bright half, written as bold plus the basic colour.
                // The leading 0 is needed because bold would otherwise stay on when a dark colour
                // follows. Yellow, 14, gives 14 & 7 = 6, which the table turns into 3:
                // ESC[0;1;33m.
                out += r.colour >= 8 ? "\x1B[0;1;3" : "\x1B[0;3";
                out += static_cast<char>('0' + ansi_of[r.colour & 7]);
                out += 'm';
                current = r.colour;
            }
            out += r.text;
        }
        out += "\r\n";
    }
    return out + "\x1B[0m";
}

// Code page 437's letters as the ASCII letter under their accent; the
// line-drawing and other signs as the nearest ASCII sign.
char ascii_of(unsigned char b) {
    static const char letters[] = "CueaaaaceeeiiiAAEaAooouuyOUcLYPfaiounNao?";  // 80h..A8h
    if (b < 0x80) return static_cast<char>(b);
    if (b == 0xFF) return ' ';  // the PC's non-breaking blank
    if (b <= 0xA8) return letters[b - 0x80];
    if (b == 0xC4 || b == 0xCD) return '-';
    if (b == 0xB3 || b == 0xBA) return '|';
    if (b >= 0xB0 && b <= 0xDF) return '+';
    return '?';
}

std::string as_ascii(const std::vector<Line>& lines) {
    std::string out;
    for (const Line& line : lines) {
        for (const Run& r : line)
            for (char c : r.text) out += ascii_of(static_cast<unsigned char>(c));
        out += "\r\n";
    }
    return out;
}

// Escapes the characters that HTML would read as markup, since names come from the game's files
// and may hold any of them. The rest becomes UTF-8, matching the charset the page declares.
std::string html_escaped(const std::string& cp437) {
    std::string s;
    for (char c : cp437) {
        if (c == '&') s += "&amp;";
        else if (c == '<') s += "&lt;";
        else if (c == '>') s += "&gt;";
        else if (c == '"') s += "&quot;";
        else s.append(cp437_to_utf8(static_cast<std::uint8_t>(c)));
    }
    return s;
}

// The page brings its own styles and loads nothing else. The pre element keeps the runs of blanks
// that hold the columns in place.
std::string as_html(const std::vector<Line>& lines, const Hall& h) {
    static const char* const palette[16] = {"#000000", "#0000aa", "#00aa00", "#00aaaa", "#aa0000", "#aa00aa",
                                            "#aa5500", "#aaaaaa", "#555555", "#5555ff", "#55ff55", "#55ffff",
                                            "#ff5555", "#ff55ff", "#ffff55", "#ffffff"};
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                      html_escaped(name_text(h.casino, 255)) + " - Hall of Fame</title>\n<style>\n"
                      "body { background: #000; margin: 1em; }\n"
                      "pre { font: 16px/1.15 \"DejaVu Sans Mono\", \"Courier New\", monospace; color: #aaa; margin: 0; }\n";
    // The class number is the colour number itself, so a Run's colour can be written straight into
    // its span; a colour outside 0 to 15 would have no rule.
    for (int c = 0; c < 16; ++c) out += ".c" + std::to_string(c) + " { color: " + palette[c] + "; }\n";
    out += "</style>\n</head>\n<body>\n<pre>";
    for (const Line& line : lines) {
        for (const Run& r : line) {
            if (r.text.find_first_not_of(' ') == std::string::npos) {
                out += r.text;
                continue;
            }
            out += "<span class=\"c" + std::to_string(r.colour) + "\">" + html_escaped(r.text) + "</span>";
        }
        out += "\n";
    }
    return out + "</pre>\n</body>\n</html>\n";
}

// The file under a temporary name in its own directory, then renamed over
// the old one, so whoever shows it sees the old bulletin or the new one.
bool write_atomically(const std::string& path, const std::string& bytes, std::string& why) {
    std::size_t slash = path.rfind('/');
    // Three cases: "hall.ans" lies in ".", "/hall.ans" lies in "/", and "/var/bbs/hall.ans" lies
    // in "/var/bbs".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        why = "-o needs a file name, not a directory: " + path;
        return false;
    }
    // The same directory is needed because rename cannot move a file from one file system to
    // another. The name for "/var/bbs/hall.ans" begins "/var/bbs/.hall.ans.", and for the root
    // directory no second slash is put in.
    std::string temp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
    // mkstemp writes the name it chose over the six X's, so it needs a writable buffer ending in a
    // zero byte; from here on name holds the real name.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        why = "cannot create a file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file readable by its owner alone, which would keep a BBS or web server
    // under another user from showing it.
    bool ok = ::fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A short write is normal and the loop goes on from done. A result of 0 counts as failure,
        // so the loop cannot spin without progress.
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // The close stands first in the condition so that it runs even after an earlier failure.
    ok = ::close(fd) == 0 && ok;
    if (!ok) why = "writing " + std::string(name.data()) + " failed: " + std::strerror(errno);
    if (ok && ::rename(name.data(), path.c_str()) != 0) {
        why = "cannot put the bulletin at " + path + ": " + std::strerror(errno);
        ok = false;
    }
    // Any failure, the rename's included, removes the temporary file and leaves the old bulletin
    // as it was.
    if (!ok) ::unlink(name.data());
    return ok;
}

int usage(const std::string& why) {
    std::fprintf(stderr, "dodode-tool: %s\n%s", why.c_str(), usage_text);
    return exit_usage;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "dodode-tool: %s\n", why.c_str());
    return exit_failed;
}

}  // namespace

// Returns 2 when the command line is wrong, 1 when reading or writing fails, and 0 once the
// bulletin is out. argv[1] is the game directory, so the options start at index 2.
int tool_bulletin(int argc, char** argv) {
    if (argc < 2) return usage("bulletin needs the game directory");
    std::string dir = argv[1], output;
    enum class Form { ansi, ascii, html } form = Form::ansi;
    bool form_given = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--ascii" || a == "--html") {
            // Refuses the second form option even when it repeats the first. A repeated -o is
            // accepted, and the last file name stands.
            if (form_given) return usage("give one of --ascii and --html");
            form = a == "--ascii" ? Form::ascii : Form::html;
            form_given = true;
        } else if (a == "-o") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return usage("-o needs a file name");
            output = argv[++i];
        } else {
            return usage("unknown option: " + a);
        }
    }
    if (!directory_exists(dir)) return fail("no such directory: " + dir);
    Text game_dir = with_directory_separator(Text(dir));

    Hall h;
    // The defaults stay in use when the file is missing, which is worth a notice but not a
    // failure; a file that is there but unreadable ends the run.
    CasinoConfig config = casino_config_defaults();
    Text config_path = find_dos_file(game_dir, "DODODE.CFG");
    if (!file_exists(config_path)) {
        std::fprintf(stderr, "dodode-tool: %s is not there yet; the bulletin shows the casino's first name and jackpot\n",
                     config_path.str().c_str());
    } else if (casino_config_read(config_path, config) < 0) {
        return fail("cannot read " + config_path.str());
    }
    h.casino = casino_name(config).str();
    h.jackpot = jackpot(config);
    h.last_winner = last_jackpot_winner(config).str();
    std::string why;
    // The book is not opened when the player file has failed, so why holds the first reason.
    if (!read_richest(game_dir, h, why) || !read_wins(dir, h, why)) return fail(why);
    h.renewed = stamp_now(0).substr(0, 10) + " " + stamp_now(0).substr(11, 5);

    std::vector<Line> lines = lay_out(h);
    std::string bytes = form == Form::ascii ? as_ascii(lines) : form == Form::html ? as_html(lines, h) : as_ansi(lines);
    if (!output.empty()) return write_atomically(output, bytes, why) ? exit_ok : fail(why);
    // fwrite may only fill the stream's buffer, so a full disk or a closed pipe can come to light
    // at the flush; both have to succeed before 0 is returned.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
        return fail("the bulletin could not be written to standard output");
    return exit_ok;
}
