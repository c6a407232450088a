// The caller's purse: payouts added without overflow, capped at the limit.
#include "games/purse.h"

#include <string_view>

#include "door/output.h"
#include "door/text_utils.h"
#include "gamefiles/casino_log.h"
#include "gamefiles/host_files.h"
#include "os/system.h"

const char* const purse_full_message = " |03Your pouch is full!  It cannot hold more than 2147483647 Gold Pieces. ";

namespace {

void report_missing_player_file(const RecordResult& r) {
    if (r.file_missing) door_write_line(Text(" Error: Player file (") + player_file_path + ") not found ");
}

}  // namespace

const char* const move_not_recorded_message = " |12That move could not be recorded; nothing has changed. ";

// What a game paid out: the purse's change plus what was staked with it.
// The bank's moves are neither stakes nor payouts.
bool purse_record_move(Place place, const char* outcome, std::int64_t stake, const std::string& more) {
    std::int64_t change = static_cast<std::int64_t>(gold_on_hand(player_record)) - gold_on_hand(player_record_stored);
    bool bank = place == Place::bank;
    RecordResult written = write_player_record(player_number);
    report_missing_player_file(written);
    // Only a record on the disk is a move made: a visit with no record read
    // whole, or a number that names none, records nothing.
    if (written.io == RecordIo::done) {
        casino_log_gold(place_name(place), outcome, bank ? -1 : stake, bank ? -1 : change + stake, more);
        return true;
    }
    player_record = player_record_stored;  // the move did not happen
    purse_move_not_recorded(place, outcome, log_field("record", player_number));
    return false;
}

const char* const unreadable_record_message =
    " |12Your character could not be read from the player file; nothing has been changed. ";

// Outside a file that is missing (told on the screen), a record the file
// cannot give whole is told to the sysop, on standard error and in the
// book; so is a file that is there but cannot be opened. Only a number
// beyond the file's end (nothing at all to read there) is played, with no
// gold: a failed or cut-short read is not played, as the caller would take
// the empty record for gold lost.
bool purse_read_record() {
    RecordResult r = read_player_record(player_number);
    report_missing_player_file(r);
    if (r.io != RecordIo::failed || r.file_missing) return true;
    bool beyond_the_end = r.opened && r.bytes == 0;
    const char* problem = !r.opened ? "open-failed" : r.bytes < 0 ? "io-error" : "short-record";
    std::string got = !r.opened    ? std::string("the file cannot be opened")
                      : r.bytes < 0 ? std::string("a failed read")
                                    : std::to_string(r.bytes) + " of " + std::to_string(player_record_size) + " bytes";
    casino_log_event(BookEvent::fault, log_field("file", player_file_path) + " " + log_field("problem", Text(problem)) + " " +
                                  log_field("record", player_number) + " " + log_field("bytes", r.bytes));
    std::string record = "record " + std::to_string(player_number) + " of " + player_file_path.str();
    if (beyond_the_end) {
        system_log_at_exit(record + " cannot be read whole (" + got + "); the visit has no gold to play");
        return true;
    }
    casino_log_refusal(Refusal::record_unreadable, Text("record ") + int_to_text(static_cast<std::int16_t>(player_number)),
                       record + " cannot be read (" + got + "); the visit is ended and nothing is written");
    door_write_line("");
    door_write_line(unreadable_record_message);
    return false;
}

void purse_move_not_recorded(Place place, const char* outcome, const std::string& where) {
    door_write_line(move_not_recorded_message);
    casino_log_event(BookEvent::unrecorded,
                     log_field("place", Text(place_name(place))) + " " + log_field("outcome", Text(outcome)) + " " + where);
}

bool purse_add(std::int64_t amount) {
    constexpr std::int64_t lowest = -2147483647LL - 1;
    // Beyond these bounds the outcome is the same, and the sum below stays exact.
    constexpr std::int64_t bound = std::int64_t{1} << 40;
    if (amount > bound) amount = bound;
    if (amount < -bound) amount = -bound;
    std::int64_t sum = static_cast<std::int64_t>(gold_on_hand(player_record)) + amount;
    bool capped = sum > purse_limit;
    if (capped) sum = purse_limit;
    if (sum < lowest) sum = lowest;
    set_gold_on_hand(player_record, static_cast<std::int32_t>(sum));
    if (capped) door_write_line(purse_full_message);
    return capped;
}
