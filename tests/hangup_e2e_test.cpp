// Hang-ups everywhere: the caller of the real binary hangs up at every
// prompt the casino has, and at some after gold has moved. Each time the door
// ends with code 0 within 3 seconds, and PLAYER.DAT holds the last state the
// caller was shown. Also a caller who stops reading in the middle of a
// screen, and then hangs up or simply never reads again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "e2e_ledger.h"
#include "e2e_support.h"
#include "control/control.h"
#include "tool/control_client.h"
#include "test_support.h"

namespace {

constexpr int caller_record = 3;
constexpr int hang_up_limit_ms = 3000;

// One way to a prompt: what is typed, then the text that shows the door is
// waiting there (looked for only in what arrived after the typing).
struct Step {
    std::string keys;
    std::string shown;
};

struct HangUpCase {
    const char* name;
    std::vector<Step> steps;
    bool entry_question = false;  // start with /X
};

std::string erase(int n) { return std::string(static_cast<std::size_t>(n), '\b'); }

const Step to_bank{"6\r", "(R)eturn to "};
const Step bank_prompt{"", "Your Command"};
const Step to_table{"1\r", "(0 to quit)>"};
const Step bet_ten{erase(6) + "10\r", "Leave Roulette "};
const Step to_slots{"3\r", "Slot Machines "};
const Step slot_prompt{"", "Your Command"};

const HangUpCase cases[] = {
    {"MainArea", {}},
    {"MainAreaWithAChoiceTyped", {{"3", "Go to a Slot Machine"}}},
    {"Credits", {{"2\r", "Press Any Key to Continue"}}},
    {"EntryQuestion", {}, true},
    {"EntryQuestionAnsweredNoNotYetEntered", {{"x", "No "}}, true},
    {"BankMenu", {to_bank, bank_prompt}},
    {"BankDepositAmount", {to_bank, bank_prompt, {"D", "(1 for All) >"}}},
    {"BankDepositAmountHalfTyped", {to_bank, bank_prompt, {"D", "(1 for All) >"}, {"\b4", "4"}}},
    {"BankWithdrawAmountAfterADeposit",
     {to_bank, bank_prompt, {"D\b250\r", "deposited into the bank."}, {"W", "(1 for All) >"}}},
    {"BankMenuAfterAWithdrawal",
     {to_bank, bank_prompt, {"W\b120\r", "withdrawn from bank."}, bank_prompt}},
    {"RouletteArrivalBet", {to_table}},
    {"RouletteMenu", {to_table, bet_ten}},
    {"RouletteNumber", {to_table, bet_ten, {"3", "Your Number>"}}},
    {"RouletteBetFromTheMenu", {to_table, bet_ten, {"1", "(0 to quit)>"}}},
    {"RouletteMenuAfterASpin", {to_table, bet_ten, {"S", "It lands on"}, {"", "Leave Roulette "}}},
    {"RouletteMenuAfterThreeSpins",
     {to_table, bet_ten, {"S", "It lands on"}, {"2S", "It lands on"}, {"S", "It lands on"}, {"", "Leave Roulette "}}},
    {"SlotMachine", {to_slots, slot_prompt}},
    {"SlotMachineWithGoldInIt", {to_slots, slot_prompt, {"I\r", "slip them into the slot."}, slot_prompt}},
    {"SlotMachineAfterAPull",
     {to_slots, slot_prompt, {"I\rI\r", "slip them into the slot."}, {"P\r", "\x1b[4B\r\n"}, slot_prompt}},
    {"BlackjackBet", {{"4\r", "want to bet? "}}},
    {"BlackjackBetHalfTyped", {{"4\r", "want to bet? "}, {"12", "12"}}},
};

class HangUpE2E : public ::testing::Test {
protected:
    std::string dir;
    std::string before;

    DoorRun start(bool entry_question) {
        dir = e2e_game_dir(4);
        before = test_read_file(dir + "PLAYER.DAT");
        e2e_write_drop_file(dir, "2", caller_record - 1, "Hasty Harry");
        DoorOptions o;
        o.args = {dir, "2"};
        if (entry_question) o.args.push_back("/X");
        o.caller_socket = true;
        o.env = e2e_sanitizer_env();
        return door_start(o);
    }

    // Hangs up now and expects the door to end with 0 within the limit,
    // leaving the record as the caller's screen accounted for.
    void hang_up_and_check(DoorRun& run) {
        auto hung_up = std::chrono::steady_clock::now();
        door_hang_up(run);
        int code = door_wait_exit(run, hang_up_limit_ms);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hung_up);
        EXPECT_EQ(code, 0) << "the door did not end within " << hang_up_limit_ms << " ms of the hang-up (" << took.count()
                           << " ms)";
        Ledger book = ledger_read(run.caller_seen, record_purse(before, caller_record));
        for (const std::string& d : book.disagreements) ADD_FAILURE() << d;
        std::string expected = before;
        put_record_purse(expected, caller_record, book.purse);
        EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), expected) << "the record is not the last state shown";
    }
};

class HangUpAt : public HangUpE2E, public ::testing::WithParamInterface<HangUpCase> {};

void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

TEST_P(HangUpAt, DoorEndsAtOnceAndTheRecordHoldsTheLastStateShown) {
    const HangUpCase& c = GetParam();
    DoorRun run = start(c.entry_question);
    std::size_t from = 0;  // each step's text is looked for after the one before
    ASSERT_TRUE(door_wait_shown(run, from, c.entry_question ? "enter the Casino? Yes" : "Your Command")) << run.caller_seen;
    for (const Step& step : c.steps) {
        door_send(run, step.keys);
        ASSERT_TRUE(door_wait_shown(run, from, step.shown))
            << "waiting for " << step.shown << " in\n" << screen_text(run.caller_seen).substr(from);
    }
    door_read_for(run, 100);  // the prompt is all there: the door waits for a key
    hang_up_and_check(run);
}

INSTANTIATE_TEST_SUITE_P(EveryPrompt, HangUpAt, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<HangUpCase>& info) { return std::string(info.param.name); });

// The hit-or-stand prompt shows only when the deal was no blackjack, so
// hands are played until it does; then the caller hits once and hangs up
// at what comes next: the same prompt if the hand goes on, else the main area.
TEST_F(HangUpE2E, BlackjackHitOrStand) {
    DoorRun run = start(false);
    std::size_t from = 0;
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    bool at_hit_or_stand = false;
    for (int hand = 0; hand < 20 && !at_hit_or_stand; ++hand) {
        door_send(run, "4\r5\r");
        ASSERT_TRUE(door_wait_shown(run, from, "two cards each."));
        door_read_for(run, 200);
        std::size_t prompt = from;
        at_hit_or_stand = door_wait_shown(run, prompt, "tand >", 0);
        if (!at_hit_or_stand) {
            ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
        }
    }
    ASSERT_TRUE(at_hit_or_stand) << "twenty deals were all blackjacks";
    door_send(run, "H");
    ASSERT_TRUE(door_wait_shown(run, from, "You have drawn"));
    door_read_for(run, 200);
    hang_up_and_check(run);
}

// A caller who stops reading while the door sends screen after screen: the
// door must not wait for ever on its writes, and ends at the hang-up.
TEST_F(HangUpE2E, CallerStopsReadingMidScreenThenHangsUp) {
    DoorRun run = start(false);
    std::size_t from = 0;
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    door_send(run, "6\rD\b300\rQ");
    ASSERT_TRUE(door_wait_shown(run, from, "deposited into the bank."));
    ASSERT_TRUE(door_wait_shown(run, from, "Main Area"));
    door_read_for(run, 200);
    // Each Enter redraws the main area: far more than the socket holds.
    door_send(run, std::string(3000, '\r'));
    ::usleep(1500 * 1000);
    hang_up_and_check(run);
}

TEST_F(HangUpE2E, CallerStopsReadingForGoodAndTheDoorStillEnds) {
    DoorRun run = start(false);
    std::size_t from = 0;
    ASSERT_TRUE(door_wait_shown(run, from, "Your Command"));
    door_send(run, "4\r\r");
    ASSERT_TRUE(door_wait_shown(run, from, "Ok, then leave!"));
    door_read_for(run, 200);
    door_send(run, std::string(3000, '\r'));
    // Never read again, never hang up: the door gives up the caller by itself.
    auto stopped = std::chrono::steady_clock::now();
    int code = 0;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(run.pid, &status, WNOHANG);
        if (r == run.pid) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() - stopped > std::chrono::seconds(30)) {
            ::kill(run.pid, SIGKILL);
            ::waitpid(run.pid, &status, 0);
            FAIL() << "a caller who stopped reading held the door for 30 s";
        }
        ::usleep(20000);
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), before);
}

namespace {

// Who can see the node's local screen when the caller goes.
enum class Onlooker { nobody, watcher, local_terminal };

struct PauseCase {
    const char* name;
    Onlooker onlooker;
    bool gone_at_start;  // the caller is gone before start-up ends: the carrier test's pause
    bool local_off = false;  // DODODE_LOCAL=off: the door's terminal is one nobody reads
};

// Milliseconds from the hang-up to the door's end. A watcher, when there
// is one, is attached and greeted before the hang-up, and reads on.
long hang_up_time(const PauseCase& c, std::string& seen) {
    std::string dir = e2e_game_dir(3);
    e2e_write_drop_file(dir, "4", 1, "Watched Walt");
    DoorOptions o;
    o.args = {dir, "4"};
    o.caller_socket = true;
    o.local_pty = c.onlooker == Onlooker::local_terminal;
    o.env = e2e_sanitizer_env();
    if (c.local_off) o.env.emplace_back("DODODE_LOCAL", "off");
    DoorRun run = door_start(o);
    ControlClient watcher;
    ControlHello hello;
    ScreenImage screen{};
    std::string text;
    if (!c.gone_at_start) {
        if (!door_wait_for(run, "Your Command")) return -1;
        if (c.onlooker == Onlooker::watcher) {
            std::string detail;
            if (!door_wait_control_socket(run, dir, "4") ||
                control_connect(dir, "4", run.pid, watcher, detail) != ControlConnect::ok)
                return -1;
            bool greeted = false;
            for (int i = 0; i < 500 && !greeted; ++i) {
                for (ControlEvent e; (e = control_next_message(watcher, hello, screen, text)) != ControlEvent::none;)
                    greeted = greeted || e == ControlEvent::hello;
                door_read_for(run, 10);
            }
            if (!greeted) return -1;
        }
    }
    auto hung_up = std::chrono::steady_clock::now();
    door_hang_up(run);
    while (!door_ended(run)) {
        door_read_for(run, 5);
        if (watcher.fd >= 0) control_next_message(watcher, hello, screen, text);
        if (std::chrono::steady_clock::now() - hung_up > std::chrono::seconds(10)) {
            door_kill(run);
            return -1;
        }
    }
    long took = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hung_up).count());
    control_disconnect(watcher);
    seen = screen_text(run.local_seen);
    return run.exit_code == 0 ? took : -1;
}

}  // namespace

// The closing pauses are for the sysop to read the message: with nobody to
// see the local screen, a caller's hang-up frees the node at once.
TEST(HangUpPause, KeptOnlyWhileSomeoneSeesTheLocalScreen) {
    const PauseCase cases[] = {
        {"main area, nobody", Onlooker::nobody, false},
        {"main area, a watcher", Onlooker::watcher, false},
        {"main area, the local terminal", Onlooker::local_terminal, false},
        {"start-up, nobody", Onlooker::nobody, true},
        {"start-up, the local terminal", Onlooker::local_terminal, true},
        // A terminal the setting says nobody reads is nobody; a watcher still counts.
        {"main area, an unread terminal", Onlooker::local_terminal, false, true},
        {"start-up, an unread terminal", Onlooker::local_terminal, true, true},
        {"main area, an unread terminal and a watcher", Onlooker::watcher, false, true},
    };
    long unseen[2] = {-1, -1}, seen_by_someone[2] = {-1, -1}, unread[2] = {-1, -1};
    for (const PauseCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string local;
        long took = hang_up_time(c, local);
        ASSERT_GE(took, 0) << "the door did not end with 0";
        bool someone = c.onlooker == Onlooker::watcher || (c.onlooker == Onlooker::local_terminal && !c.local_off);
        if (someone)
            seen_by_someone[c.gone_at_start] = took;
        else
            (c.local_off ? unread : unseen)[c.gone_at_start] = took;
        if (c.onlooker == Onlooker::local_terminal && !c.local_off) {
            EXPECT_NE(local.find(c.gone_at_start ? "[CARRIER NOT DETECTED]" : " NO CARRIER "), std::string::npos)
                << local;
        }
        if (c.onlooker == Onlooker::local_terminal && c.local_off) {
            EXPECT_EQ(local, "") << "the door wrote on a terminal nobody reads";
        }
        // The pause itself is a sleep of 2000 ms after the hang-up.
        if (someone) {
            EXPECT_GE(took, 2000);
        }
        RecordProperty(c.name, static_cast<int>(took));
    }
    // Compared with a run that pauses, nobody's run lacks the pause.
    EXPECT_LT(unseen[0] + 1000, seen_by_someone[0]) << "after a hang-up in the main area";
    EXPECT_LT(unseen[1] + 1000, seen_by_someone[1]) << "at start-up";
    EXPECT_LT(unread[0] + 1000, seen_by_someone[0]) << "after a hang-up in the main area, DODODE_LOCAL=off";
    EXPECT_LT(unread[1] + 1000, seen_by_someone[1]) << "at start-up, DODODE_LOCAL=off";
}
