// The keys callers' real terminals send, through the real binary, with the
// caller on a socket and on the pseudo-terminal BBS packages give stdio
// doors: DEL for Backspace, escape sequences for cursor and function keys,
// an Enter that arrives just after the door started, and telnet
// subnegotiations that hosts pass through.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "e2e_support.h"
#include "test_support.h"

namespace {

constexpr int caller_record = 3;  // 3000 gold on hand, 1500 in the bank

enum class CallerLink { socket, stdio_pty };

// A caller on either kind of link, with the same few operations.
struct Caller {
    DoorRun run;
    bool pty = false;

    void send(std::string_view bytes) {
        if (pty)
            door_send_local(run, bytes);
        else
            door_send(run, bytes);
    }
    bool wait_for(std::string_view text, int timeout_ms = 5000) { return door_wait_for(run, text, timeout_ms, pty); }
    std::string& seen() { return pty ? run.local_seen : run.caller_seen; }
};

Caller start_caller(CallerLink link, const std::string& dir) {
    e2e_write_drop_file(dir, "1", caller_record - 1, "Term Tess");
    DoorOptions o;
    o.args = {dir, "1"};
    o.env = e2e_sanitizer_env();
    Caller c;
    c.pty = link == CallerLink::stdio_pty;
    if (c.pty)
        o.local_pty = true;  // no DODODE_LINK: the caller is standard input/output
    else
        o.caller_socket = true;
    c.run = door_start(o);
    return c;
}

std::int32_t gold_at(const std::string& file, int offset) {
    std::uint32_t u = 0;
    for (int k = 3; k >= 0; --k)
        u = (u << 8) | static_cast<std::uint8_t>(file[(caller_record - 1) * 236 + offset + k]);
    return static_cast<std::int32_t>(u);
}
constexpr int gold_on_hand = 109, gold_in_bank = 113;

std::size_t occurrences(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

class CallerTerminal : public ::testing::TestWithParam<CallerLink> {};

const char* link_name(const ::testing::TestParamInfo<CallerLink>& info) {
    return info.param == CallerLink::socket ? "Socket" : "StdioPty";
}

}  // namespace

// Backspace as DEL edits the line: the default 1 and a typed 1 are taken
// back, so 55 is deposited. Cursor keys at the amount change nothing and
// echo nothing.
TEST_P(CallerTerminal, DelEditsAndCursorKeysDoNothingAtALinePrompt) {
    std::string dir = e2e_game_dir(4);
    Caller c = start_caller(GetParam(), dir);
    ASSERT_TRUE(c.wait_for("Your Command")) << c.seen();
    c.send("6\r");
    ASSERT_TRUE(c.wait_for("eturn to"));
    c.send("D");
    ASSERT_TRUE(c.wait_for("Deposit how much"));
    ASSERT_TRUE(c.wait_for("\x1b[1;34m1"));  // the default, in its colour
    c.seen().clear();
    c.send("\x7f" "1\x1b[D\x1b[A\x7f" "5\x1bOC\x1b[3~5\x1b[1;5D\r");
    ASSERT_TRUE(c.wait_for("deposited into the bank.")) << c.seen();
    std::string echo = c.seen().substr(0, c.seen().find("\r\n"));
    EXPECT_EQ(echo, "\b \b1\b \b55") << c.seen();
    EXPECT_NE(screen_text(c.seen()).find(" 55 Gold Pieces deposited into the bank."), std::string::npos) << c.seen();
    c.send("R");
    ASSERT_TRUE(c.wait_for("Your Command"));
    c.send("5\r");
    EXPECT_EQ(door_wait_exit(c.run), 0);
    std::string file = test_read_file(dir + "PLAYER.DAT");
    EXPECT_EQ(gold_at(file, gold_on_hand), 3000 - 55);
    EXPECT_EQ(gold_at(file, gold_in_bank), 1500 + 55);
}

// At the main area the final letters and digits inside the sequences would
// be commands (D the report, 2 the sign, 5 the way out): none of them is.
TEST_P(CallerTerminal, CursorAndFunctionKeysAtAMenuChooseNothing) {
    std::string dir = e2e_game_dir(4);
    Caller c = start_caller(GetParam(), dir);
    ASSERT_TRUE(c.wait_for("Your Command")) << c.seen();
    c.seen().clear();
    c.send("\x1b[A\x1b[D\x1b[2~\x1b[5~\x1bOD\x1b[15~\r");
    ASSERT_TRUE(c.wait_for("Your Command")) << c.seen();  // Enter alone: the screen again
    EXPECT_EQ(c.seen().find("Debugging Information"), std::string::npos) << c.seen();
    for (const char* name : {"See Credits", "Find Your Way Out"})
        EXPECT_EQ(c.seen().find(name), std::string::npos) << "chosen: " << name;
    c.send("2\r");
    ASSERT_TRUE(c.wait_for("Press Any Key to Continue")) << c.seen();
    c.send("\x1b[B");  // not a key: the credits stay
    c.send("x");
    ASSERT_TRUE(c.wait_for("Your Command"));
    c.send("q\r");
    EXPECT_EQ(door_wait_exit(c.run), 0);
}

// The Enter that chose the door, 100 ms after the door started, is not a
// key: the main area is drawn once. A key typed at the first prompt counts.
TEST_P(CallerTerminal, AnEnterJustAfterTheStartIsNotAKey) {
    std::string dir = e2e_game_dir(4);
    Caller c = start_caller(GetParam(), dir);
    ::poll(nullptr, 0, 100);
    door_send_early(c.run, "\r", c.pty);
    ASSERT_TRUE(c.wait_for("Your Command")) << c.seen();
    door_read_for(c.run, 600);
    EXPECT_EQ(occurrences(c.seen(), "Your Command"), 1u) << "the late Enter acted as a key";
    c.send("2\r");
    ASSERT_TRUE(c.wait_for("Press Any Key to Continue")) << c.seen();
    c.send("x");
    c.send("5\r");
    EXPECT_EQ(door_wait_exit(c.run), 0);
}

INSTANTIATE_TEST_SUITE_P(BothLinks, CallerTerminal, ::testing::Values(CallerLink::socket, CallerLink::stdio_pty),
                         link_name);

// A subnegotiation far longer than any real one, full of bytes that would
// be commands, is dropped up to its IAC SE.
TEST(CallerTelnet, LongSubnegotiationIsNotTypedIn) {
    std::string dir = e2e_game_dir(4);
    e2e_write_drop_file(dir, "1", caller_record - 1, "Term Tess");
    DoorOptions o;
    o.args = {dir, "1"};
    o.caller_socket = true;
    o.env = {{"DODODE_TELNET", "on"}};
    DoorRun run = door_start(o);
    ASSERT_TRUE(door_wait_for(run, "Your Command")) << run.caller_seen;
    std::string sub = "\xff\xfa\x18";
    for (int i = 0; i < 1500; ++i) sub += "2\r";
    sub += "\xff\xf0";
    run.caller_seen.clear();
    door_send(run, sub + "6\r");
    ASSERT_TRUE(door_wait_for(run, "eturn to")) << run.caller_seen;
    EXPECT_EQ(run.caller_seen.find("Press Any Key"), std::string::npos) << "the tail became keys";
    door_send(run, "R");
    ASSERT_TRUE(door_wait_for(run, "Your Command"));
    door_send(run, "5\r");
    EXPECT_EQ(door_wait_exit(run), 0);
}

namespace {

// A host's relay the door connects to, on a Unix socket or a loopback port.
struct Relay {
    int listener = -1;
    std::string setting;  // DODODE_LINK

    explicit Relay(bool tcp) {
        if (tcp) {
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                std::abort();
            setting = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        } else {
            std::string path = test_temp_dir() + "relay.sock";
            listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
            setting = "unix:" + path;
        }
        if (::listen(listener, 1) != 0) std::abort();
    }
    ~Relay() { ::close(listener); }
    // The door's connection, or -1 when it did not come within 10 s.
    int accept_door() {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return -1;
        return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

}  // namespace

// WWIV's socket relays pass the caller's window size and terminal type on
// as they came. With no DODODE_TELNET set they are taken out: the width
// byte 80 ("P") chooses nothing at the slot machine.
TEST(CallerTelnet, RelaysPassingNegotiationThroughChooseNothing) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        std::string dir = e2e_game_dir(4);
        e2e_write_drop_file(dir, "1", caller_record - 1, "Term Tess");
        Relay relay(tcp);
        DoorOptions o;
        o.args = {dir, "1"};
        o.env = {{"DODODE_LINK", relay.setting}};
        DoorRun run = door_start(o);
        run.caller_fd = relay.accept_door();
        ASSERT_GE(run.caller_fd, 0);
        ASSERT_TRUE(door_wait_for(run, "Your Command")) << run.caller_seen;
        door_send(run, "3\r");
        ASSERT_TRUE(door_wait_for(run, "Slot Machines"));
        ASSERT_TRUE(door_wait_for(run, "Your Command"));
        run.caller_seen.clear();
        const std::string naws("\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0", 9);
        const std::string ttype("\xff\xfa\x18\x00" "ANSI\xff\xf0", 10);
        door_send(run, naws + ttype + "\r");
        ASSERT_TRUE(door_wait_for(run, "Your Command")) << run.caller_seen;  // Enter alone: the machine again
        EXPECT_EQ(run.caller_seen.find("Pull the lever!"), std::string::npos) << run.caller_seen;
        EXPECT_EQ(run.caller_seen.find("You pull as hard"), std::string::npos);
        door_send(run, "L\r");
        ASSERT_TRUE(door_wait_for(run, "Main Area"));
        door_send(run, "5\r");
        EXPECT_EQ(door_wait_exit(run), 0);
    }
}
