// A table to play at, shared by the game tests: a scripted caller on a
// socketpair, a PLAYER.DAT of three characters in a temporary directory with
// the caller as the second, and views of what the caller saw and of the file.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "door/door_state.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/host_files.h"
#include "events/log_file.h"
#include "test_support.h"

// Takes pipe codes out of a text literal written with its colour codes, so
// an expected line can be written as the program writes it.
inline std::string without_pipe_codes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '|' && i + 2 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9' && s[i + 2] >= '0' && s[i + 2] <= '9') {
            i += 2;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// A line as the caller receives it: the text without its codes, then LF CR.
inline std::string shown_line(std::string_view text) { return without_pipe_codes(text) + "\n\r"; }

inline std::size_t count_of(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Each write of the record to a missing player file shows this line once,
// which lets a test count the writes.
constexpr std::string_view player_file_error = "Error: Player file (";

// A game that asks for a key the script does not hold would wait for ever;
// the watchdog turns that into a failure with a sentence.
inline void game_watchdog_fired(int) {
    static const char message[] = "\ngame test: a game waited for a key the script did not hold\n";
    (void)!::write(2, message, sizeof message - 1);
    ::_exit(1);
}

class GameTable : public ::testing::Test {
protected:
    static constexpr unsigned watchdog_seconds = 30;
    static constexpr int caller_record = 2;  // the middle of three records

    std::string dir;
    std::string file;      // PLAYER.DAT
    std::string original;  // its bytes before play

    void SetUp() override {
        struct sigaction sa {};
        sa.sa_handler = game_watchdog_fired;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGALRM, &sa, nullptr);
        ::alarm(watchdog_seconds);
        test_reset(true);
        door_session.emulation = 0;  // plain text to the caller: colours are not what these tests check
        door_session.input_spinner = false;  // as start-up leaves it
        set_casino_name(casino_config, "Test Casino");
        dir = test_temp_dir();
        file = dir + "PLAYER.DAT";
        original = test_player_file(3);
        test_write_file(file, original);
        player_file_path = Text(file);
        player_number = caller_record;
        std::memcpy(player_record.bytes, original.data() + (caller_record - 1) * player_record_size, player_record_size);
        player_record_loaded = true;
        player_record_stored = player_record;
        log_file_set(dir + "DODODE.LOG", 0);
    }

    void TearDown() override {
        ::alarm(0);
        log_file_reset();
    }

    // The purse the visit read (the file itself keeps its bytes until a write).
    void set_purse(std::int32_t on_hand, std::int32_t in_bank = 0) {
        set_gold_on_hand(player_record, on_hand);
        set_gold_in_bank(player_record, in_bank);
        player_record_stored = player_record;
    }

    // The book's lines so far.
    std::string log_now() {
        log_file_flush();
        return test_read_file(dir + "DODODE.LOG");
    }
    // The writes of the caller's record, as the book tells them: every
    // change of gold but a hand lost after its stake was taken.
    int logged_writes() {
        std::string log = log_now();
        return static_cast<int>(count_of(log, " gold ") - count_of(log, "outcome=bust ") -
                                count_of(log, "outcome=dealer-wins ") - count_of(log, "outcome=dealer-blackjack "));
    }

    // Point the record writes at a file that does not exist, to count them.
    void lose_player_file() { player_file_path = Text(dir + "MISSING.DAT"); }

    // Everything the caller has seen since the last call, without colours.
    std::string seen() { return screen_text(test_caller_received()); }

    // The file as it must be when the caller's record was last written with
    // these amounts: every other byte of every record as before.
    std::string file_with_gold(std::int32_t on_hand, std::int32_t in_bank) const {
        std::string expected = original;
        auto put32 = [&](int offset, std::int32_t v) {
            auto u = static_cast<std::uint32_t>(v);
            for (int k = 0; k < 4; ++k)
                expected[(caller_record - 1) * player_record_size + offset + k] = static_cast<char>((u >> (8 * k)) & 0xFF);
        };
        put32(gold_on_hand_offset, on_hand);
        put32(gold_in_bank_offset, in_bank);
        return expected;
    }

    std::string file_now() const { return test_read_file(file); }
};
