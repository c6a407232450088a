// The casino's book as the tool reads it: DODODE.LOG.1, then DODODE.LOG,
// a line at a time, in memory that does not grow with the files. Only
// lines that are whole (they end in a newline) and well formed (every
// field their event has, numbers that are numbers) come out; the rest are
// counted, and the first of them named, for standard error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gamefiles/book_kinds.h"

constexpr std::size_t book_max_fields = 16;

struct BookField {
    std::string_view key, value;  // value as in the line (a quoted one with its quotes)
};

// Views into the reader's buffer, valid until the next book_next.
struct BookLine {
    std::string_view text;               // the whole line, printable ASCII only
    std::string_view time, node, pid, event;
    std::string name;                    // the character's name, unquoted (code page 437)
    BookField fields[book_max_fields];
    std::size_t field_count = 0;
};

// The line's event; book_unknown_event for a word the table lacks.
constexpr BookEvent book_unknown_event = static_cast<BookEvent>(std::size(book_events));
BookEvent book_line_event(const BookLine& l);
std::string_view book_field(const BookLine& l, std::string_view key);  // empty when absent
std::int64_t book_number(const BookLine& l, std::string_view key);     // 0 when absent

struct BookReader {
    std::string paths[2];  // older first
    int fds[2] = {-1, -1};
    int file = 0;          // the one being read
    std::string chunk;     // what the last read() gave
    std::size_t at = 0, end = 0;
    std::string line;      // the line being put together
    bool overlong = false;
    bool handed_out = false;  // line is the one last given
    std::int64_t line_number = 0;
    std::int64_t skipped = 0;
    std::string first_skipped;  // "PATH line N"
    std::string error;          // why opening or reading failed
};

// Opens both files of the game directory's book. False, with the reason in
// error, when neither exists, or when either is something other than a
// regular file (a FIFO, a directory), or cannot be opened.
bool book_open(BookReader& r, const std::string& game_dir);
// The next whole, well-formed line; false at the end, or with error set
// when a read failed.
bool book_next(BookReader& r, BookLine& l);
void book_close(BookReader& r);
// One line on standard error when lines were skipped.
void book_tell_skipped(const BookReader& r);

// A time as the sysop types it (2026-12-22, 2026-12-22T18:00, with a blank
// for the T, seconds, milliseconds, a Z) as a full time stamp of the book;
// false for anything else, or a date or time that does not exist.
bool book_time_arg(const std::string& arg, std::string& stamp);

// The visits, by node and process id. A visit is counted from its first
// line in the book (its start, or any line of it when the start was rolled
// away or lost): it is in when that line is at or after since, and then all
// its lines are in; lines outside visits (refusals, a sysop's change of the
// jackpot) are in by their own time. A visit ends with its end line, or
// without a line when its node and process id start again, when too many
// are open, or at the end of the book.
struct BookVisit {
    std::uint64_t order = 0;
    bool in = false;
    std::int64_t blackjack_bet = 0;  // staked on the hand being played
};

struct BookVisits {
    std::string since;  // a full time stamp; empty: from the start
    std::map<std::string, BookVisit> open;
    std::uint64_t order = 0;
    std::int64_t visits = 0, unended = 0;  // of the visits that are in
};

struct BookPlace {
    bool in = false;
    bool opened = false;         // the line began a visit
    BookVisit* visit = nullptr;  // the line's visit (none after an end line)
};

BookPlace book_place(BookVisits& v, const BookLine& l);
// The visits still open ended without a line.
void book_visits_finish(BookVisits& v);

// ASCII letters in lower case, as names are matched and callers counted.
std::string book_lower(std::string_view s);

// What the caller won with a line, as their screen said it: at roulette the
// payout less the stake, at the slots a pull's payout, at blackjack the
// hand's payout less its bet (kept in the visit from the hand's bet line).
// 0 for every other line.
std::int64_t book_won(const BookLine& l, BookVisit* visit);

struct BookWin {
    std::string time, name, place;  // name: code page 437
    std::int64_t amount = 0;
};

// Keeps the n largest, the earlier first among equals, largest first.
void book_keep_largest(std::vector<BookWin>& wins, std::size_t n, const BookLine& l, std::string_view place,
                       std::int64_t amount);

// A text from a file (code page 437) for the sysop's UTF-8 terminal: every
// byte drawn as the PC draws it, so a control byte shows as its picture and
// never acts on the terminal.
std::string book_shown(std::string_view cp437);
// The same as a JSON string, quotes included: control bytes as \u00XX,
// the rest as the characters code page 437 has.
std::string book_json_text(std::string_view cp437);
