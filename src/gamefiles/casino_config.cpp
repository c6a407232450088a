// DODODE.CFG: the casino's name and the progressive jackpot, one 1540-byte
// record shared by every node.
//
// Start-up reads the record once. The jackpot and its last winner change
// while nodes play, so those changes are read-modify-writes under an
// exclusive lock on the file; they rewrite only the bytes that changed and
// never grow or shrink the file.
#include "gamefiles/casino_config.h"

#include <cstring>
#include <string>

#include "door/text_utils.h"
#include "gamefiles/casino_log.h"
#include "gamefiles/host_files.h"
#include "os/files.h"
#include "text/bytes.h"
#include "os/system.h"
#include "os/shared_files.h"

CasinoConfig casino_config;

namespace {

constexpr std::int32_t default_jackpot = 100000;

Text get_text(const CasinoConfig& c, int offset) {
    return Text(std::string_view(reinterpret_cast<const char*>(c.bytes + offset + 1), c.bytes[offset]));
}

// The text, then zero bytes to the end of its 256-byte slot.
void put_text(CasinoConfig& c, int offset, const Text& t) {
    c.bytes[offset] = t.length;
    std::memcpy(c.bytes + offset + 1, t.chars, t.length);
    std::memset(c.bytes + offset + 1 + t.length, 0, Text::max_length - t.length);
}

// Nodes keep their changes of DODODE.CFG apart with a lock on a file of the
// run area that only those who may write PLAYER.DAT can open, never on
// DODODE.CFG itself: any user who may read DODODE.CFG could hold a lock on
// that and make every coin wait.
struct ConfigLock {
    int fd = -1;
    LockWait wait = LockWait::failed;
};

ConfigLock lock_config(const Text& path, bool exclusive) {
    std::string full = path.str();
    std::size_t slash = full.rfind('/');
    std::string dir = slash == std::string::npos ? std::string("./") : full.substr(0, slash + 1);
    ConfigLock lock;
    lock.fd = shared_lock_open(dir, "config.lock");
    if (lock.fd >= 0) lock.wait = file_lock(lock.fd, exclusive);
    return lock;
}

// Closing the lock file lets go of the lock: the process's locks on a file
// end with any of its descriptors of it, so an unlock first would be a call
// that changes nothing.
void unlock_config(ConfigLock& lock) {
    file_close(lock.fd);
    lock.fd = -1;
}

// A change that could not have the lock is not made; the caller is told
// the move was not recorded, the sysop why. A door that is ending (a
// hang-up, a request to end) stopped waiting on purpose.
void report_lock_problem(const Text& path, LockWait wait) {
    if (wait == LockWait::ended) return;
    bool busy = wait == LockWait::busy;
    casino_log_event(BookEvent::fault, log_field("file", path) + " " + log_field("problem", Text(busy ? "lock-busy" : "no-lock")));
    system_log_at_exit(busy ? path.str() + " stayed locked for " + std::to_string(file_lock_bound_ms / 1000) +
                                  " s by another process; a move was not recorded"
                            : "no lock for " + path.str() + " in the run area .dodode/; a move was not recorded");
}

struct JackpotAdapter {
    JackpotChange change;
    void* context;
};

void apply_jackpot_change(CasinoConfig& stored, void* context) {
    auto* a = static_cast<JackpotAdapter*>(context);
    std::int32_t value = jackpot(stored);
    Text winner = last_jackpot_winner(stored);
    a->change(value, winner, a->context);
    set_jackpot(stored, value);
    set_last_jackpot_winner(stored, winner);
}

}  // namespace

Text casino_name(const CasinoConfig& c) { return get_text(c, casino_name_offset); }
Text last_jackpot_winner(const CasinoConfig& c) { return get_text(c, last_winner_offset); }

std::int32_t jackpot(const CasinoConfig& c) { return get_le32(c.bytes + jackpot_offset); }
void set_jackpot(CasinoConfig& c, std::int32_t value) { put_le32(c.bytes + jackpot_offset, value); }

void set_casino_name(CasinoConfig& c, const Text& t) { put_text(c, casino_name_offset, t); }
void set_last_jackpot_winner(CasinoConfig& c, const Text& t) { put_text(c, last_winner_offset, t); }

// The reserved slots stay empty texts with nothing after them.
CasinoConfig casino_config_defaults() {
    CasinoConfig c{};
    set_casino_name(c, "The Zevadi'z Uzedov Erivuvad Ezar");
    set_jackpot(c, default_jackpot);
    set_last_jackpot_winner(c, "No one yet!");
    return c;
}

long casino_config_read(const Text& path, CasinoConfig& into) {
    int fd = file_open_existing(path.str(), false);
    if (fd < 0) return -1;
    // A shared lock keeps the read from seeing half of another node's
    // change; a reader that cannot have it (a user who may only read) reads
    // all the same.
    ConfigLock lock = lock_config(path, false);
    std::uint8_t buffer[casino_config_size];
    long n = file_read_at(fd, buffer, sizeof buffer, 0);
    unlock_config(lock);
    file_close(fd);
    if (n > 0) std::memcpy(into.bytes, buffer, static_cast<std::size_t>(n));
    return n;
}

// When two nodes create the file at once, the first name given wins and the
// other node's copy, the same bytes, is dropped. The create has worked only
// when the name then holds a file that opens: a directory, a FIFO or a
// dangling link under it keeps the name taken, and no record would ever be
// read.
bool casino_config_create(const Text& path) {
    CasinoConfig defaults = casino_config_defaults();
    switch (file_create_whole(path.str(), defaults.bytes, casino_config_size)) {
    case CreateResult::not_created:
    case CreateResult::not_named:
    case CreateResult::write_failed:
        // A file that cannot be written whole (a full disk) is a failed
        // create too: with no DODODE.CFG no coin could ever be recorded. No
        // half-written file is left behind for the next node.
        return false;
    case CreateResult::made:
    case CreateResult::name_taken:
        break;
    }
    return file_exists(path);
}

bool casino_config_change(const Text& path, ConfigChange change, void* context, CasinoConfig* stored) {
    int fd = file_open_existing(path.str(), true);
    if (fd < 0) return false;
    ConfigLock lock = lock_config(path, true);
    if (lock.wait != LockWait::locked) {
        report_lock_problem(path, lock.wait);
        unlock_config(lock);
        file_close(fd);
        return false;
    }
    CasinoConfig before{};
    bool ok = file_read_at(fd, before.bytes, casino_config_size, 0) == casino_config_size;
    CasinoConfig after = before;
    if (ok) {
        change(after, context);
        int first = 0, last = casino_config_size - 1;
        while (first < casino_config_size && before.bytes[first] == after.bytes[first]) ++first;
        while (last >= first && before.bytes[last] == after.bytes[last]) --last;
        // Whole or not at all, as a player record.
        if (first <= last) {
            std::size_t count = static_cast<std::size_t>(last - first + 1);
            ok = file_replace_at(fd, after.bytes + first, before.bytes + first, count, first);
        }
    }
    unlock_config(lock);
    file_close(fd);
    if (ok && stored) *stored = after;
    return ok;
}

bool casino_config_update(const Text& path, JackpotChange change, void* context) {
    JackpotAdapter adapter{change, context};
    CasinoConfig stored{};
    if (!casino_config_change(path, apply_jackpot_change, &adapter, &stored)) return false;
    set_jackpot(casino_config, jackpot(stored));
    set_last_jackpot_winner(casino_config, last_jackpot_winner(stored));
    return true;
}

Text casino_config_path() { return game_file_path("DODODE.CFG"); }
