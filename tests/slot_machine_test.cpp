// The slot machine in-process: the pull with fixed reels, the insertion, the
// command loop, and the jackpot kept in DODODE.CFG while several nodes play.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "casino/environment_report.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/host_files.h"
#include "games/slot_machine.h"
#include "os/random.h"
#include "test_support.h"

namespace {

// One record for each node in the test with several processes at the end.
constexpr int records_in_file = 3;
// Record numbers count from 1, and the test player file gives record n 1000 times n gold.
constexpr int caller_record = 2;           // the caller plays record 2: 2000 gold on hand
constexpr std::int32_t caller_gold = 2000;

// Removes only sequences ending in m. Cursor moves stay, because many tests find their place in
// the output by them.
std::string strip_colours(const std::string& s) { return std::regex_replace(s, std::regex("\x1B\\[[0-9;]*m"), ""); }

// The house as a terminal that draws it shows it: without the blank before
// it and the column set after it.
std::string without_house_repairs(const std::string& s) {
    // Turns blank, one left, 7Fh, return and the column move back into the bare 7Fh, so that a
    // house is one byte after its blank like any other symbol.
    return std::regex_replace(s, std::regex(" \x1B\\[D\x7F\r\x1B\\[[0-9]+C"), "\x7F");
}

// Reads the number from the file's bytes, lowest first: A0 86 01 00 gives 100000. The cast to an
// unsigned byte keeps 86h from being extended with sign bits, and at() throws if the field lies
// past the end of the data.
std::int32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<std::uint8_t>(bytes.at(at + k));
    return static_cast<std::int32_t>(v);
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// The game works on global state: the player record, the casino configuration and slot_credit. The
// fixture puts the first two both into memory and into files in a temporary directory, so a test
// can compare the two sides after a move.
class SlotMachine : public ::testing::Test {
protected:
    // File names are appended to it directly, so it has to end with a separator.
    std::string dir;

    // Tests that loop over cases call start_visit again, so that no gold, jackpot or winner
    // carries over from one case to the next.
    void SetUp() override { start_visit(true); }

    // A remote caller at record caller_record; DODODE.CFG stored with jackpot.
    void start_visit(bool remote, std::int32_t stored_jackpot = 100000) {
        test_reset(remote);
        dir = test_temp_dir();
        game_path = Text(dir);
        player_file_path = Text(dir + "PLAYER.DAT");
        std::string players = test_player_file(records_in_file);
        test_write_file(dir + "PLAYER.DAT", players);
        player_number = caller_record;
        // Record 2 starts one record size into the file. Memory gets the same bytes the file
        // holds, so both agree when the visit starts.
        std::memcpy(player_record.bytes, players.data() + (caller_record - 1) * player_record_size, player_record_size);
        player_record_loaded = true;
        player_record_stored = player_record;
        casino_config = casino_config_defaults();
        set_jackpot(casino_config, stored_jackpot);
        store_config();
    }

    // Writes the whole configuration from memory. The length is passed along, so zero bytes inside
    // it do not end the string early.
    void store_config() {
        test_write_file(dir + "DODODE.CFG",
                        std::string(reinterpret_cast<const char*>(casino_config.bytes), casino_config_size));
    }

    // Changes memory and file together. Setting the record alone would leave the old gold in the
    // file.
    void set_caller_gold(std::int32_t gold) {
        set_gold_on_hand(player_record, gold);
        write_player_record(player_number);
    }

    std::string config_file() { return test_read_file(dir + "DODODE.CFG"); }
    // Read from disk at each call, so it can differ from jackpot(casino_config), the copy in
    // memory.
    std::int32_t stored_jackpot() { return le32(config_file(), jackpot_offset); }
    // The name is stored as a length byte followed by its characters; what lies behind them in the
    // field is ignored.
    std::string stored_winner() {
        std::string f = config_file();
        return f.substr(last_winner_offset + 1, static_cast<std::uint8_t>(f[last_winner_offset]));
    }
    std::string record_in_file(int number) {
        return test_read_file(dir + "PLAYER.DAT").substr((number - 1) * player_record_size, player_record_size);
    }
    std::int32_t gold_in_file(int number) { return le32(record_in_file(number), gold_on_hand_offset); }

    // Runs the machine with the caller's keys queued; what the caller saw, without colours.
    std::string play(const std::string& keys) {
        // Discards what the caller received earlier, so the result holds this run alone.
        test_caller_received();
        // The keys must be queued before the loop starts and have to include the way out: every
        // string passed in this file ends with L or q and Enter.
        test_caller_send(keys);
        play_slots(show_environment_report);
        return strip_colours(test_caller_received());
    }
};

// ---- The pull with fixed reels ----

struct PullCase {
    const char* name;
    // Indexes into slot_symbols, reel 1 first; 0 is the dollar sign.
    std::uint8_t reels[4];
    std::uint8_t credit;
    std::int32_t stored_jackpot;   // in DODODE.CFG when the pull starts
    std::int32_t gold_before;
    // 64 bits wide, because the gold before plus the payment can pass the 32-bit limit.
    std::int64_t paid;
    const char* result;            // what the caller receives from the result window on
    std::int32_t jackpot_after;
    const char* winner_after;
};

// Only dollars in an unbroken run from reel 1 count: 5, 0, 0, 0 pays nothing. One pays 4 times the
// credit, two 20 times and three 40 times. Four pay the stored jackpot or 400 times the credit,
// whichever is larger: with 50 in the machine 20000 beats a jackpot of 5000, and with 250 both
// come to 100000.
const PullCase pull_cases[] = {
    {"no dollar on reel 1", {5, 0, 0, 0}, 25, 100000, 2000, 0,
     "\x1B[2B\x1B[3D    S O R R Y.   \x1B[4B\r\n", 100000, "No one yet!"},
    {"one dollar", {0, 9, 0, 0}, 25, 100000, 2000, 100,
     "\x1B[2B\x1B[3D       100       \x1B[4B\r\n", 100000, "No one yet!"},
    {"two dollars on 50", {0, 0, 3, 0}, 50, 100000, 2000, 1000,
     "\x1B[2B\x1B[3D      1000       \x1B[4B\r\n", 100000, "No one yet!"},
    {"three dollars on 250", {0, 0, 0, 8}, 250, 100000, 2000, 10000,
     "\x1B[2B\x1B[3D      10000      \x1B[4B\r\n", 100000, "No one yet!"},
    {"four dollars, jackpot larger", {0, 0, 0, 0}, 25, 100000, 2000, 100000,
     "\x1B[2B\x1B[3D J A C K P O T ! \x1B[1B\x1B[15D100000\x1B[4B\r\n", 0, "Player2"},
    {"four dollars, jackpot smaller", {0, 0, 0, 0}, 50, 5000, 2000, 20000,
     "\x1B[2B\x1B[3D J A C K P O T ! \x1B[1B\x1B[15D20000\x1B[4B\r\n", 0, "Player2"},
    {"four dollars, jackpot equal to 40,000%", {0, 0, 0, 0}, 250, 100000, 2000, 100000,
     "\x1B[2B\x1B[3D J A C K P O T ! \x1B[1B\x1B[15D100000\x1B[4B\r\n", 0, "Player2"},
    {"jackpot beyond 16 bits and a full purse", {0, 0, 0, 0}, 25, 2147000000, 2147483000, 2147000000,
     "\x1B[2B\x1B[3D J A C K P O T ! \x1B[1B\x1B[15D2147000000\x1B[4B\r\n"
     " Your pouch is full!  It cannot hold more than 2147483647 Gold Pieces. \n\r",
     0, "Player2"},
};

TEST_F(SlotMachine, PullPaysByTheRunOfDollarSignsFromReelOne) {
    for (const PullCase& c : pull_cases) {
        SCOPED_TRACE(c.name);
        start_visit(true, c.stored_jackpot);
        // Has to follow start_visit, which puts the caller's 2000 gold back.
        set_caller_gold(c.gold_before);
        std::string other_record = record_in_file(1);
        slot_credit = c.credit;
        test_caller_received();

        slot_show_pull(c.reels);

        std::string seen = strip_colours(test_caller_received());
        std::string result = c.result;
        // Stops the test on a short output; the subtraction in the next line would otherwise wrap
        // below zero.
        ASSERT_GE(seen.size(), result.size());
        EXPECT_EQ(seen.substr(seen.size() - result.size()), result);
        // In the last case 2147483000 + 2147000000 is far above the limit, so the purse ends at
        // 2147483647 and the rest is lost.
        std::int64_t gold_after = std::min<std::int64_t>(c.gold_before + c.paid, 2147483647);
        EXPECT_EQ(gold_on_hand(player_record), gold_after);
        EXPECT_EQ(gold_in_file(caller_record), gold_after);
        // Writing the caller's record must not touch its neighbour in the same file.
        EXPECT_EQ(record_in_file(1), other_record);
        // A pull uses up the credit whether it wins or loses.
        EXPECT_EQ(slot_credit, 0);
        EXPECT_EQ(stored_jackpot(), c.jackpot_after);
        EXPECT_EQ(jackpot(casino_config), c.jackpot_after);
        EXPECT_EQ(stored_winner(), c.winner_after);
        EXPECT_EQ(config_file().size(), static_cast<std::size_t>(casino_config_size));
    }
}

// Other nodes change the stored jackpot while this one plays: the stored
// value is the one paid, not the copy read at start-up.
TEST_F(SlotMachine, JackpotPaidIsTheStoredOneNotTheCopyInMemory) {
    const std::uint8_t four_dollars[4] = {0, 0, 0, 0};
    // Memory says 100000 while the file, written below, says 150000, as if another node had added
    // to it meanwhile.
    set_jackpot(casino_config, 100000);
    Text in_memory_name = casino_name(casino_config);
    CasinoConfig stored = casino_config;
    set_jackpot(stored, 150000);
    test_write_file(dir + "DODODE.CFG", std::string(reinterpret_cast<const char*>(stored.bytes), casino_config_size));
    slot_credit = 25;
    slot_show_pull(four_dollars);
    EXPECT_EQ(gold_on_hand(player_record), caller_gold + 150000);
    EXPECT_EQ(stored_jackpot(), 0);
    EXPECT_EQ(jackpot(casino_config), 0);
    EXPECT_EQ(last_jackpot_winner(casino_config), "Player2");

    // Won once: the next four dollars pay 400 times the credit.
    slot_credit = 25;
    // The stored jackpot is now 0, so 400 times 25 wins and 10000 is paid.
    slot_show_pull(four_dollars);
    EXPECT_EQ(gold_on_hand(player_record), caller_gold + 150000 + 10000);
    EXPECT_EQ(stored_jackpot(), 0);
    // Taking over the stored jackpot must leave the other settings in memory as they were.
    EXPECT_EQ(casino_name(casino_config), in_memory_name);
}

// A coin whose jackpot share cannot be stored is not taken, and a jackpot
// whose claim cannot be stored is not paid: the caller is told, and the
// credit stays for another pull.
TEST_F(SlotMachine, WithoutAConfigFileNeitherCoinNorJackpotChangesHands) {
    std::remove((dir + "DODODE.CFG").c_str());
    // Exists in memory only, with no file behind it, and must still be there after both refusals.
    set_jackpot(casino_config, 60000);
    std::string seen = play("I\rL\r");
    // Exactly one message, for the I; leaving with L stores nothing that could fail.
    EXPECT_EQ(count_of(seen, " That move could not be recorded; nothing has changed. "), 1u);
    EXPECT_EQ(slot_credit, 0);
    EXPECT_EQ(gold_on_hand(player_record), caller_gold);
    EXPECT_EQ(jackpot(casino_config), 60000);

    const std::uint8_t four_dollars[4] = {0, 0, 0, 0};
    slot_credit = 25;
    test_caller_received();
    slot_show_pull(four_dollars);
    EXPECT_EQ(count_of(strip_colours(test_caller_received()), " That move could not be recorded; nothing has changed. "), 1u);
    EXPECT_EQ(gold_on_hand(player_record), caller_gold);
    EXPECT_EQ(gold_in_file(caller_record), caller_gold);
    // The credit survives because the pull was not settled, unlike the ordinary win or loss, which
    // clears it.
    EXPECT_EQ(slot_credit, 25);
    EXPECT_EQ(jackpot(casino_config), 60000);
    EXPECT_EQ(last_jackpot_winner(casino_config), "No one yet!");
}

// The coin went into the stored jackpot but the player file refused the
// purse without it: the coin comes back out of the jackpot.
TEST_F(SlotMachine, ACoinThePlayerFileRefusesLeavesTheJackpotAsItWas) {
    // Now the configuration can be written and the player file cannot, so the failure comes after
    // the jackpot has already changed.
    player_file_path = Text(dir + "MISSING.DAT");
    std::string seen = play("I\rL\r");
    EXPECT_EQ(count_of(seen, " That move could not be recorded; nothing has changed. "), 1u);
    EXPECT_EQ(slot_credit, 0);
    EXPECT_EQ(gold_on_hand(player_record), caller_gold);
    // The 25 gold went in and came out again.
    EXPECT_EQ(stored_jackpot(), 100000);

    // A jackpot the file cannot pay goes back into the machine's store.
    const std::uint8_t four_dollars[4] = {0, 0, 0, 0};
    slot_credit = 25;
    slot_show_pull(four_dollars);
    EXPECT_EQ(gold_on_hand(player_record), caller_gold);
    EXPECT_EQ(slot_credit, 25);
    EXPECT_EQ(stored_jackpot(), 100000);
    // Claiming the jackpot had put the caller's name into the file; undoing it must bring back the
    // old name as well as the amount.
    EXPECT_EQ(stored_winner(), "No one yet!");
}

// A house on a reel reaches the caller blanked first and followed by its
// column from the line's start, so a terminal that ignores 7Fh stays in
// step; the local screen only draws it.
TEST_F(SlotMachine, HouseOnAReelIsFollowedByItsColumn) {
    const std::uint8_t houses[4] = {4, 4, 4, 4};
    slot_credit = 25;
    test_caller_received();
    slot_show_pull(houses);
    std::string sent = strip_colours(test_caller_received());
    std::size_t at = 0;
    for (int column : {32, 28, 24, 20}) {  // the reels stop from the right
        // Reel 4 as an example: from column 34 seven to the left is 27. A blank goes there and one
        // on column 28, one step back returns to 28, and the house is sent. The return and 28
        // steps to the right then lead to column 29 whether or not the house moved the cursor, and
        // the last blank ends on 30, seven right of the next reel's start.
        std::string repaired = "\x1B[7D  \x1B[D\x7F\r\x1B[" + std::to_string(column) + "C ";
        // Each search begins where the previous reel was found, so the reels must appear in this
        // order.
        at = sent.find(repaired, at);
        ASSERT_NE(at, std::string::npos) << "reel in column " << column << ": " << sent;
    }
    EXPECT_EQ(count_of(sent, "\x7F"), 4u);
    std::string row = test_screen_row(5);
    for (int column : {20, 24, 28, 32}) EXPECT_EQ(row[column - 1], '\x7F') << column;
    // The repair sequences are for the caller only; none of their bytes may land in the local
    // picture.
    EXPECT_EQ(count_of(row, "\x1B"), 0u);
}

TEST_F(SlotMachine, PullDrawsTheReelsAndTheLeverOnTheLocalScreen) {
    // Two empty lines put the picture's first row on screen row 3.
    const int reel_row = 5, result_row = 7;
    for (int symbol = 0; symbol < 10; ++symbol) {
        SCOPED_TRACE(symbol);
        start_visit(true);
        // Each reel shows the symbol after that of the reel before it, so over the ten rounds each
        // symbol stands once on each reel.
        const std::uint8_t shown[4] = {static_cast<std::uint8_t>(symbol), static_cast<std::uint8_t>((symbol + 1) % 10),
                                       static_cast<std::uint8_t>((symbol + 2) % 10),
                                       static_cast<std::uint8_t>((symbol + 3) % 10)};
        slot_credit = 25;
        slot_show_pull(shown);
        std::string row = test_screen_row(reel_row);
        for (int reel = 0; reel < 4; ++reel) {
            // Columns count from 1, so the symbol itself is at index column - 1, with a blank on
            // either side.
            int column = 20 + 4 * reel;
            EXPECT_EQ(static_cast<std::uint8_t>(row[column - 1]), slot_symbols[shown[reel]]) << "reel " << reel + 1;
            EXPECT_EQ(row[column - 2], ' ');
            EXPECT_EQ(row[column], ' ');
            EXPECT_EQ(static_cast<std::uint8_t>(row[column - 3]), 0xB3);
        }
        // Index 37 is column 38: the lever takes columns 38 to 40.
        for (int r = 3; r <= 6; ++r) EXPECT_EQ(test_screen_row(r).substr(37, 3), "   ") << "lever up, row " << r;
        EXPECT_EQ(test_screen_row(7).substr(37, 3), "\xDB\xDB\xDB");
        for (int r = 8; r <= 11; ++r) EXPECT_EQ(test_screen_row(r).substr(37, 3), " \xDB\xDB") << "lever down, row " << r;
        std::string result = test_screen_row(result_row).substr(18, 17);
        // Only round 0 has the dollar on reel 1, and reel 2 shows symbol 1, so the run is one long
        // and pays 4 times 25. In rounds 7 to 9 the dollar stands on a later reel and wins
        // nothing.
        EXPECT_EQ(result, symbol == 0 ? "       100       " : "    S O R R Y.   ");
    }
}

TEST_F(SlotMachine, SpinDrawsEveryReelAtRandom) {
    bool seen[4][10] = {};
    // The fixed seed makes each run draw the same reels, so the result cannot change from one run
    // to the next.
    random_fix_seed(2024);
    // With ten equally likely symbols, the chance that a given one never shows on a given reel in
    // 300 pulls is 0.9 to the power of 300, about 2 in 10 to the 14th.
    for (int pull = 0; pull < 300; ++pull) {
        // Set anew each time, since the pull before has cleared it.
        slot_credit = 25;
        test_caller_received();
        slot_spin();
        // Each reel stops as ESC [7D, a blank, its symbol: reel 4 first.
        std::string sent = without_house_repairs(strip_colours(test_caller_received()));
        int reel = 3;
        for (auto at = sent.find("\x1B[7D "); at != std::string::npos && reel >= 0;
             at = sent.find("\x1B[7D ", at + 1), --reel) {
            // The escape sequence takes four bytes and the blank one, so the symbol is five bytes
            // on.
            std::uint8_t shown = static_cast<std::uint8_t>(sent.at(at + 5));
            for (int s = 0; s < 10; ++s)
                if (slot_symbols[s] == shown) seen[reel][s] = true;
        }
        // Counting down from 3 to -1 means that four stops were found in the output.
        EXPECT_EQ(reel, -1);
    }
    for (int reel = 0; reel < 4; ++reel)
        for (int s = 0; s < 10; ++s) EXPECT_TRUE(seen[reel][s]) << "reel " << reel + 1 << " symbol " << s;
}

// ---- Insertion ----

TEST_F(SlotMachine, InsertionTakesTwentyFiveGoldOrIsRefused) {
    struct Case {
        std::int32_t gold;
        bool taken;
    } cases[] = {{25, true}, {24, false}, {0, false}};
    // 25 is the smallest purse that can pay and leaves 0; 24 is the largest that cannot.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gold);
        start_visit(true);
        set_caller_gold(c.gold);
        std::string seen = play("I\rL\r");
        std::int32_t left = c.taken ? c.gold - 25 : c.gold;
        EXPECT_EQ(gold_on_hand(player_record), left);
        EXPECT_EQ(gold_in_file(caller_record), left);
        EXPECT_EQ(slot_credit, c.taken ? 25 : 0);
        // The whole coin goes into the jackpot, in the file and in memory alike.
        EXPECT_EQ(stored_jackpot(), c.taken ? 100025 : 100000);
        EXPECT_EQ(jackpot(casino_config), c.taken ? 100025 : 100000);
        const char* refusal = "\n\r Alas, your pouch does not contain 25 gold peices \n\r\n\r";
        EXPECT_EQ(seen.find(refusal) != std::string::npos, !c.taken) << seen;
        // The coins are called shiny new or dull, and either wording counts as taken.
        bool took = seen.find(" You take 25 shiny new Gold Pieces out of your pouch and slip them into the slot. \n\r") !=
                        std::string::npos ||
                    seen.find(" You take 25 dull Gold Pieces out of your pouch and slip them into the slot. \n\r") !=
                        std::string::npos;
        EXPECT_EQ(took, c.taken) << seen;
    }
}

TEST_F(SlotMachine, AnEleventhInsertionIsRefusedAndCostsNothing) {
    std::string keys;
    // Ten coins fill the machine to 250; the eleventh must change neither purse nor jackpot.
    for (int i = 0; i < 11; ++i) keys += "I\r";
    std::string seen = play(keys + "L\r");
    EXPECT_EQ(slot_credit, 250);
    EXPECT_EQ(gold_on_hand(player_record), caller_gold - 250);
    EXPECT_EQ(gold_in_file(caller_record), caller_gold - 250);
    EXPECT_EQ(stored_jackpot(), 100250);
    EXPECT_EQ(count_of(seen, " Gold Pieces out of your pouch"), 10u);
    EXPECT_EQ(count_of(seen, " The slot is choked with gold and will not take another piece. \n\r"), 1u);

    // After a pull the machine takes gold again.
    slot_show_pull(std::array<std::uint8_t, 4>{1, 1, 1, 1}.data());
    // The losing pull above has emptied the machine, so this coin brings the credit to 25.
    play("I\rL\r");
    EXPECT_EQ(slot_credit, 25);
}

TEST_F(SlotMachine, CreditStaysInTheMachineWhenTheCallerLeaves) {
    // Leaving neither refunds nor clears the credit; the second visit below pulls with these 50.
    play("I\rI\rL\r");
    EXPECT_EQ(slot_credit, 50);
    std::string seen = play("P\rL\r");
    EXPECT_EQ(slot_credit, 0);
    // Up nine rows and 37 to the right puts the cursor on column 38, where the lever is drawn,
    // which marks the start of a pull.
    EXPECT_NE(seen.find("\x1B[9A\x1B[37C"), std::string::npos) << "no pull was shown";
    EXPECT_EQ(seen.find("refuses to"), std::string::npos);
    // The pull's payoff, whatever the reels showed, reached the file.
    EXPECT_EQ(gold_in_file(caller_record), gold_on_hand(player_record));
}

TEST_F(SlotMachine, PullWithoutCreditIsRefused) {
    // The fixture has just begun the visit and no coin was put in, so the credit is 0.
    std::string seen = play("P\rL\r");
    EXPECT_NE(seen.find("\n\r\n\r You pull as hard as you can on the lever, but it refuses to \n\r"
                        " budge.  You decide that it won't work unless you put a piece \n\r"
                        " of Gold in it.  Something tells you to press I. \n\r\n\r"),
              std::string::npos)
        << seen;
    EXPECT_EQ(seen.find("\x1B[9A"), std::string::npos);
    EXPECT_EQ(gold_in_file(caller_record), caller_gold);
}

// ---- The command loop ----

TEST_F(SlotMachine, LastLetterBeforeEnterIsCarriedOut) {
    std::string seen = play("RIxdP\rq\r");
    // A new choice first backs over the old name, 19 characters for the first and 33 for the
    // second. Nothing stands between the names, so x and d printed nothing.
    std::string expected = std::string("Read the Fine Print") + std::string(19, '\b') +
                           "Put a Gold Piece into the machine" + std::string(33, '\b') + "Pull the lever!";
    EXPECT_NE(seen.find(expected), std::string::npos) << seen;
    EXPECT_NE(seen.find("refuses to"), std::string::npos);
    EXPECT_EQ(seen.find("fine print. "), std::string::npos);
    EXPECT_EQ(slot_credit, 0);
    // q leaves like L and shows the way back.
    EXPECT_NE(seen.find("Return to The Zevadi'z Uzedov Erivuvad Ezar"), std::string::npos);
}

TEST_F(SlotMachine, EnterAloneRedrawsTheMachine) {
    std::string seen = play("\rL\r");
    // Once on entering and once for the empty Enter; L leaves without drawing it again.
    EXPECT_EQ(count_of(seen, "   The Zevadi'z Uzedov Erivuvad Ezar - Slot Machines \n\r"), 2u);
    EXPECT_EQ(count_of(seen, " Your Command, Player2 : "), 2u);
    EXPECT_NE(seen.find("                                       \xB3[$][$][$][$]\xB3\xBA \n\r"
                        "    (R)ead the fine print              \xB3            \xB3\xBC \n\r"),
              std::string::npos)
        << seen;
    EXPECT_EQ(seen.substr(seen.size() - 2), "\n\r");
}

TEST_F(SlotMachine, FinePrintListsTheTenSymbols) {
    std::string seen = play("R\rL\r");
    // The house stands in column 43: blanked, drawn, then the cursor to column 44.
    EXPECT_NE(seen.find("  There are ten possible symbols: $ \xA8 \xAD \xE8  \x1B[D\x7F\r\x1B[43C \xE5 \xE4 \xF0 \x9D \xB2"
                        "           \n\r"
                        "  The Slot Machine requires ANSI graphics.                      \n\r\n\r"),
              std::string::npos)
        << seen;
    // The wording varies between blow and wipe, so either one passes.
    bool wording = seen.find("\n\r\n\r  You blow the layer of dust off of the fine print. \n\r") != std::string::npos ||
                   seen.find("\n\r\n\r  You wipe the layer of dust off of the fine print. \n\r") != std::string::npos;
    EXPECT_TRUE(wording) << seen;
}

TEST_F(SlotMachine, CapitalDKeepsTheSelection) {
    // Enter after D still carries out R, so the fine print must appear.
    std::string seen = play("RD\rL\r");
    EXPECT_NE(seen.find("fine print. "), std::string::npos) << seen;
}

TEST_F(SlotMachine, CommandNamesAreUpperCased) {
    EXPECT_EQ(slot_command_name('r'), "Read the Fine Print");
    EXPECT_EQ(slot_command_name('p'), "Pull the lever!");
    EXPECT_EQ(slot_command_name('I'), "Put a Gold Piece into the machine");
    EXPECT_EQ(slot_command_name('l'), "Return to The Zevadi'z Uzedov Erivuvad Ezar");
    // q leaves the machine in the loop but has no name of its own here, so the loop has to treat
    // it as L itself.
    EXPECT_EQ(slot_command_name('q'), "");
    EXPECT_EQ(slot_command_name('D'), "");
}

// ---- Several nodes at once ----

// Every node inserts into the same DODODE.CFG at the same moment: the stored
// jackpot grows by exactly 25 for each insertion, none lost.
TEST_F(SlotMachine, InsertionsOfSeveralNodesAllReachTheStoredJackpot) {
    constexpr int nodes = records_in_file;
    constexpr int rounds = 4, coins_per_round = 10;
    pid_t children[nodes];
    for (int node = 0; node < nodes; ++node) {
        // Each child gets its own copy of the memory, so the nodes share nothing but the files, as
        // separate door processes would.
        children[node] = ::fork();
        ASSERT_GE(children[node], 0);
        if (children[node] == 0) {
            // The child plays as a local caller, so its keys come through test_local_keys.
            test_reset(false);
            game_path = Text(dir);
            player_file_path = Text(dir + "PLAYER.DAT");
            // Each node plays its own record, so only the configuration file is contended for.
            player_number = node + 1;
            read_player_record(player_number);
            std::string keys;
            for (int i = 0; i < coins_per_round; ++i) keys += "I\r";
            for (int round = 0; round < rounds; ++round) {
                // Ten coins fill the machine; without this reset every coin from the second round
                // on would be refused.
                slot_credit = 0;
                test_local_keys(keys + "L\r");
                play_slots(show_environment_report);
            }
            ::_exit(slot_credit == 250 ? 0 : 1);
        }
    }
    // All children must have ended before the files are read, and a child that did not finish its
    // last round with 250 credit fails here.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // 3 nodes with 4 rounds of 10 coins add 3000, so 103000 is expected. A smaller value means
    // that one node wrote over another's coin.
    EXPECT_EQ(stored_jackpot(), 100000 + nodes * rounds * coins_per_round * 25);
    // Each node spends 1000, so record 1 ends at exactly 0, record 2 at 1000 and record 3 at 2000.
    for (int node = 0; node < nodes; ++node)
        EXPECT_EQ(gold_in_file(node + 1), 1000 * (node + 1) - rounds * coins_per_round * 25);
}

}  // namespace
