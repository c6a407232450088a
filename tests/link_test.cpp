// The caller's link: telnet filter, CR LF folding, output batching, bounded
// sends, carrier detection, terminal modes, the settings and the driver text.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "door/fossil.h"
#include "door/output.h"
#include "link/link.h"
#include "os/process.h"
#include "test_support.h"

namespace {

// A link on one end of a socketpair, the test holding the other end.
struct LinkPair {
    // The value -1 means that the test has closed its end already. A test that closes peer itself
    // must set it back to -1, or the destructor would close that number again, which by then may
    // belong to another descriptor.
    int peer = -1;

    // The link takes over sv[0]: nothing here closes it directly, and the destructor leaves that
    // to link_deinit. The link functions take no handle, so there is one link per process and two
    // LinkPair objects must not be alive together. A failed socketpair aborts, because gtest's
    // ASSERT macros return from the function and cannot be used in a constructor.
    explicit LinkPair(bool telnet) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        EXPECT_TRUE(link_open_fd(sv[0], telnet));
        peer = sv[1];
    }
    ~LinkPair() {
        link_deinit();
        if (peer >= 0) ::close(peer);
    }
    // The write blocks until the kernel has taken all the bytes, and nobody reads the link
    // meanwhile, so the bytes must fit in the socket buffer. A failed ASSERT leaves this function
    // but not the test that called it.
    void send(const std::string& bytes) const {
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything the link has taken in so far, through link_rx_ready.
    static std::string received() {
        // This takes what is there and does not wait. On a socketpair, bytes are readable as soon
        // as send returns; tests over TCP or a pseudo-terminal must call it or its loop again
        // until the bytes have come.
        std::string got;
        while (link_rx_ready()) got.push_back(static_cast<char>(link_read_byte()));
        return got;
    }
    // Output is batched in the link, so the flush must come first or the poll would find nothing.
    // The loop ends when poll reports nothing within 0 ms, or when read returns 0 because the
    // link's end is closed.
    std::string peer_reads() const {
        link_flush();
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            ssize_t n = ::read(peer, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

// Builds a string from byte values, zeros included; a plain literal handed to std::string would
// end at its first NUL.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The link and its settings are shared by the whole process. Unsetting the three variables
        // keeps the environment the tests were started in from choosing the link, the telnet mode
        // or the character set.
        test_reset(false);
        ::unsetenv("DODODE_LINK");
        ::unsetenv("DODODE_TELNET");
        ::unsetenv("DODODE_CHARSET");
        link_set_send_timeout_ms(4000);
    }
    void TearDown() override {
        link_deinit();
        ::unsetenv("DODODE_LINK");
        ::unsetenv("DODODE_TELNET");
        ::unsetenv("DODODE_CHARSET");
        // One test lowers the timeout to 200 ms. It is put back here too, so that suites running
        // later in the same process do not inherit it.
        link_set_send_timeout_ms(4000);
    }
};

// A pseudo-terminal pair, both ends close-on-exec; false when there is none.
bool open_pseudo_terminal(int& master, int& slave) {
    // The slave can be opened only after grantpt and unlockpt, hence the order. O_NOCTTY keeps the
    // pair from becoming the test's controlling terminal, whose hang-up could send SIGHUP to the
    // test itself.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return slave >= 0;
}

// A listening Unix-domain socket at path, for a link setting unix:path.
int listen_unix(const std::string& path) {
    // The bind creates the socket file and fails when path exists already, so callers need a path
    // not yet in use. A path longer than sun_path is cut by snprintf and would bind under another
    // name, so a caller with a long path has to check its length first.
    int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s", path.c_str());
    if (::bind(ls, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0 || ::listen(ls, 1) != 0) {
        ::close(ls);
        return -1;
    }
    return ls;
}

// A listening TCP socket on a loopback port the system picks; setting
// receives the link setting that reaches it.
int listen_loopback_tcp(std::string& setting) {
    // The port stays 0 from the zeroed address, which tells the kernel to pick a free one. The
    // number is known only after the bind, so getsockname has to follow it before the setting can
    // be written.
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in ta{};
    ta.sin_family = AF_INET;
    ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof ta;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&ta), sizeof ta) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&ta), &len) != 0 || ::listen(ls, 1) != 0) {
        ::close(ls);
        return -1;
    }
    setting = "tcp:127.0.0.1:" + std::to_string(ntohs(ta.sin_port));
    return ls;
}

}  // namespace

// ---- input filter ----

struct FilterCase {
    const char* name;
    bool telnet;
    std::vector<std::string> reads;  // each arrives in its own read
    std::string expected;
};

TEST_F(LinkTest, InputFilterTable) {
    // Telnet's command bytes: 251 to 254 are followed by one option byte, 250 opens a
    // subnegotiation that runs up to 255 240, and 255 255 stands for one data byte FFh. The
    // underscore in do_ avoids the C++ keyword.
    const int iac = 255, will = 251, wont = 252, do_ = 253, dont = 254, sb = 250, se = 240;
    const FilterCase cases[] = {
        {"plain text", true, {"abc"}, "abc"},
        {"a peer that negotiates nothing", true, {"hello\r"}, "hello\r"},
        {"WILL ECHO taken out", true, {"a" + bytes({iac, will, 1}) + "b"}, "ab"},
        {"WONT, DO, DONT taken out", true, {bytes({iac, wont, 3, iac, do_, 24, iac, dont, 31}) + "x"}, "x"},
        {"two-byte commands taken out", true, {bytes({iac, 241, iac, 249, iac, 246}) + "y"}, "y"},
        {"IAC IAC is one FFh", true, {"a" + bytes({iac, iac}) + "b"}, "a\xff" "b"},
        {"subnegotiation taken out", true,
         {bytes({iac, sb, 24, 0}) + "xterm" + bytes({iac, se}) + "z"}, "z"},
        {"IAC IAC inside a subnegotiation", true,
         {bytes({iac, sb, 31, 0, iac, iac, 0, 24, iac, se}) + "q"}, "q"},
        {"CR NUL is one CR", true, {bytes({13, 0}) + "a"}, "\ra"},
        {"CR LF is one CR", true, {"1\r\n2"}, "1\r2"},
        {"CR CR stays two", true, {"\r\r"}, "\r\r"},
        {"LF alone stays", true, {"a\nb"}, "a\nb"},
        {"command split across reads", true, {bytes({iac}), bytes({will}), bytes({1}) + "x"}, "x"},
        {"IAC IAC split across reads", true, {bytes({iac}), bytes({iac})}, "\xff"},
        {"subnegotiation split across reads", true,
         {bytes({iac, sb, 24}), "vt100" + bytes({iac}), bytes({se}) + "k"}, "k"},
        {"CR LF split across reads", true, {"\r", "\n", "m"}, "\rm"},
        {"telnet off: commands pass", false, {bytes({iac, will, 1})}, bytes({iac, will, 1})},
        {"telnet off: CR LF is still one CR", false, {"\r", "\nz"}, "\rz"},
        {"telnet off: CR NUL is still one CR", false, {bytes({13, 0, 13, 0})}, "\r\r"},
        {"bytes 80h..FEh pass", true, {"\x80\xb3\xfe"}, "\x80\xb3\xfe"},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new link for each case, so that a filter left in the middle of a command by one case
        // cannot swallow the first bytes of the next.
        LinkPair pair(c.telnet);
        std::string got;
        // Draining after each send is what makes a piece arrive in a read of its own; sent
        // together, the pieces would merge in the socket. The filter must therefore remember its
        // place between reads: for "\r", "\n", "m" it has to know at the second read that the last
        // byte was CR, and the sum is "\rm".
        for (const std::string& r : c.reads) {
            pair.send(r);
            got += LinkPair::received();
        }
        EXPECT_EQ(got, c.expected);
    }
}

// However long, a subnegotiation is dropped up to its IAC SE: its tail
// never becomes keys (here keys that would choose a place of the casino).
TEST_F(LinkTest, LongSubnegotiationIsDroppedWhole) {
    for (std::size_t length : {1025u, 3000u, 10000u}) {
        SCOPED_TRACE(length);
        LinkPair pair(true);
        std::string tail;
        // The data is "2\r2\r...", a menu choice and Enter over and over, so a leaked part would
        // act as real commands in the door.
        for (std::size_t i = 0; i < length; ++i) tail += "2\r"[i % 2];
        // The first half goes out without an end mark, for instance 512 of 1025 bytes, so the
        // filter has to stay inside the subnegotiation when the input runs dry. Whatever leaks
        // here stays in got and spoils the comparison with "ok".
        pair.send(bytes({255, 250, 24}) + tail.substr(0, length / 2));
        std::string got = LinkPair::received();
        // The first 255 255 is an escaped FFh inside the data and must not end anything; the 255
        // 240 after it is the real end. A filter that paired the middle two bytes instead would
        // miss the end and swallow "ok".
        pair.send(tail.substr(length / 2) + bytes({255, 255, 255, 240}) + "ok");
        // Each look takes at most a ring's worth from the kernel.
        for (int look = 0; look < 10 && got.size() < 2; ++look) got += LinkPair::received();
        EXPECT_EQ(got, "ok");
    }
}

TEST_F(LinkTest, InputBeyondTheRingWaitsInTheKernel) {
    LinkPair pair(false);
    std::string big;
    // The alphabet repeats every 26 bytes, so a lost, doubled or swapped piece shows up in the
    // comparison unless its length happens to be a multiple of 26.
    for (int i = 0; i < 10000; ++i) big.push_back(static_cast<char>('a' + i % 26));
    pair.send(big);
    // One call is enough for 10000 bytes, because each byte read makes room and link_rx_ready
    // fetches more from the kernel until that is empty too.
    EXPECT_EQ(LinkPair::received(), big);
}

// ---- output ----

TEST_F(LinkTest, OutgoingFFIsDoubledOnlyWithTelnet) {
    {
        LinkPair pair(true);
        link_send_byte('a');
        link_send_byte(0xFF);
        link_send_byte('b');
        // The literal is split before b because b is a hex digit and would otherwise be read as
        // part of the \xff escape.
        EXPECT_EQ(pair.peer_reads(), "a\xff\xff" "b");
    }
    {
        LinkPair pair(false);
        link_send_byte(0xFF);
        EXPECT_EQ(pair.peer_reads(), "\xff");
    }
}

TEST_F(LinkTest, Utf8OptionTranslatesGlyphsOnly) {
    ::setenv("DODODE_CHARSET", "utf8", 1);
    // The character set is in the environment before the link opens.
    LinkPair pair(false);
    EXPECT_TRUE(link_sends_utf8());
    // A box corner, an ANSI colour, a spinner arrow, a heart and the bar of
    // 16h as text, the house, then a line end.
    std::string sent = "\xda\x1b[1;33mA\x1e\x03\x34\x16\x01\x8f\x7f\n\r";
    for (char c : sent) link_send_byte(static_cast<std::uint8_t>(c));
    // Traced: DAh becomes E2 94 8C, the colour sequence passes unchanged, 1Eh becomes E2 96 B2,
    // 03h becomes E2 99 A5, the digit 4 stays, 16h, 01h and 8Fh become E2 96 AC, E2 98 BA and C3
    // 85, and 7Fh becomes E2 8C 82. ESC, LF and CR must stay as they are, or colours and line ends
    // would break.
    EXPECT_EQ(pair.peer_reads(),
              "\xe2\x94\x8c\x1b[1;33mA\xe2\x96\xb2\xe2\x99\xa5\x34\xe2\x96\xac\xe2\x98\xba\xc3\x85\xe2\x8c\x82\n\r");
    // The colour commands of the emulations leave as they are: an AVATAR
    // attribute above 7Fh, a WWIV heart code, an LVI attribute.
    for (char c : std::string("\x16\x01\x8f\x03\x34\x1d\x1e")) link_send_raw_byte(static_cast<std::uint8_t>(c));
    // The same 16h 01h 8Fh and 03h 34h that were translated above arrive untouched through
    // link_send_raw_byte. Code that sends a terminal command must use that call, since
    // link_send_byte would turn its bytes into glyphs.
    EXPECT_EQ(pair.peer_reads(), "\x16\x01\x8f\x03\x34\x1d\x1e");
}

TEST_F(LinkTest, AScreenLeavesInOneWrite) {
    test_reset(true);
    std::string screen;
    Text line(std::string(76, '#'));
    // The counters keep running, so the test compares two readings instead of looking at absolute
    // values.
    LinkStats before = link_stats();
    for (int i = 0; i < 13; ++i) {
        door_write_line(line);
        screen += line.str() + "\n\r";
    }
    ASSERT_GE(screen.size(), 1000u);
    EXPECT_EQ(test_caller_received(), screen);
    LinkStats after = link_stats();
    // The screen is 13 lines of 76 characters plus LF CR, 13 * 78 = 1014 bytes. A write per line
    // would count 13 calls; up to two are accepted.
    EXPECT_LE(after.write_calls - before.write_calls, 2u);
    EXPECT_EQ(after.bytes_written - before.bytes_written, screen.size());
}

TEST_F(LinkTest, OutputLargerThanTheBufferArrivesWholeAndInOrder) {
    LinkPair pair(false);
    std::string sent;
    for (int i = 0; i < 40000; ++i) sent.push_back(static_cast<char>('0' + i % 10));
    std::string got;
    for (char c : sent) {
        fossil_send_byte(0, static_cast<std::uint8_t>(c));
        // The peer reads after every byte until it holds 20000, and since peer_reads flushes, that
        // half travels in tiny writes. From then on the condition is false and the other 20000
        // bytes pile up in the link and the socket, which exercises the overflow of the link's own
        // buffer. They have to fit there, because nobody else reads while this thread sends.
        if (got.size() + 20000 < sent.size()) got += pair.peer_reads();
    }
    got += pair.peer_reads();
    EXPECT_EQ(got, sent);
}

TEST_F(LinkTest, APeerThatStopsReadingIsGivenUp) {
    LinkPair pair(false);
    int small = 4096;
    ::setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The link waits this long for room before it gives the peer up; with the usual 4000 ms the
    // test would take that much longer.
    link_set_send_timeout_ms(200);
    // Far more than the socket buffers hold; the peer never reads.
    for (int i = 0; i < 2000000; ++i) {
        // The loop normally ends early, through the carrier check; 2000000 is only the bound that
        // keeps it finite if the link never gives up.
        link_send_byte('x');
        if (!link_carrier()) break;
    }
    link_flush();
    // The peer's socket is still open here. Giving up on a send counts as a lost carrier by
    // itself, so the door ends the visit as it does for a hang-up.
    EXPECT_FALSE(link_carrier());
    EXPECT_GT(link_stats().bytes_dropped, 0u);
    // Once given up, output is dropped at once.
    link_send_byte('y');
    link_flush();
}

// A request to end the program stops the wait for room at once: hosts
// send SIGKILL a few seconds after SIGTERM, and a caller who reads slowly
// would otherwise hold every flush for up to the send timeout.
TEST_F(LinkTest, ATerminationRequestEndsTheWaitToSend) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The socket is filled directly, before the link takes it over, until the kernel refuses more.
    // The flush below then finds no room and has to wait.
    std::string block(4096, 'f');
    while (::send(sv[0], block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
    ASSERT_TRUE(link_open_fd(sv[0], false));
    // These bytes are few enough to stay in the link's own buffer, which gives the flush something
    // to send.
    for (int i = 0; i < 100; ++i) link_send_byte('x');
    // The flag is set after the bytes are queued, so it is the wait inside link_flush that meets
    // it.
    process_terminate_seen = 1;
    auto start = std::chrono::steady_clock::now();
    link_flush();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The flag is global and door_read_key ends the process when it is set, so it is cleared
    // before anything else runs.
    process_terminate_seen = 0;
    // The bound is 1000 ms, a quarter of the send timeout: wide enough for a busy machine, yet far
    // from what a full wait would take.
    EXPECT_LT(took.count(), 4000 / 4) << "the flush waited " << took.count() << " ms of its 4000 ms";
    EXPECT_FALSE(link_carrier()) << "the caller was not given up";
    link_deinit();
    ::close(sv[1]);
}

// ---- carrier ----

TEST_F(LinkTest, CarrierGoesWithThePeer) {
    test_reset(true);
    EXPECT_TRUE(link_carrier());
    EXPECT_TRUE(fossil_carrier(0));
    test_caller_hang_up();
    EXPECT_FALSE(link_carrier());
    // The door asks through fossil_carrier and the link through link_carrier; the two have to
    // agree, before the hang-up and after it.
    EXPECT_FALSE(fossil_carrier(0));
}

TEST_F(LinkTest, BytesSentBeforeTheHangUpAreStillRead) {
    LinkPair pair(false);
    pair.send("k");
    ::close(pair.peer);
    pair.peer = -1;
    // A hang-up does not discard what the caller had already sent: the key is still delivered, and
    // once it has been read the carrier is gone.
    ASSERT_TRUE(link_rx_ready());
    EXPECT_EQ(link_read_byte(), 'k');
    EXPECT_FALSE(link_carrier());
    // Sending to a closed peer raises no signal and drops the bytes.
    link_send_byte('z');
    link_flush();
    EXPECT_FALSE(link_carrier());
}

TEST_F(LinkTest, NoLinkMeansNoCarrierAndNoWait) {
    link_deinit();
    EXPECT_FALSE(link_carrier());
    EXPECT_FALSE(link_rx_ready());
    // Without a link the read returns 0 instead of blocking, and the flush and drain below must
    // return as well. Code that runs before a link is opened or after it is closed can rely on
    // that.
    EXPECT_EQ(link_read_byte(), 0);
    EXPECT_EQ(link_input_fd(), -1);
    link_send_byte('a');
    link_flush();
    link_drain();
}

// ---- terminal modes ----

TEST_F(LinkTest, TerminalLinkIsRawWhileOpenAndRestoredAfter) {
    int master = -1, slave = -1;
    ASSERT_TRUE(open_pseudo_terminal(master, slave));
    // The scrambled settings a BBS was seen to hand over.
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    t.c_iflag |= ISTRIP | ICRNL;
    t.c_lflag |= ECHO | ICANON;
    t.c_oflag |= OPOST | ONLCR;
    // Once line mode is off, these values would make a read wait for 18 bytes, or for a pause of
    // 2.1 seconds after the first one (VTIME counts tenths). A single key would seem stuck.
    t.c_cc[VMIN] = 18;
    t.c_cc[VTIME] = 21;
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
    // A second descriptor for the same terminal: link_deinit closes slave, and the restored
    // settings have to be read after that.
    int keep = ::dup(slave);

    ASSERT_TRUE(link_open_fd(slave, false));
    termios raw{};
    ASSERT_EQ(::tcgetattr(keep, &raw), 0);
    // With ISIG off, a control byte such as 03h reaches the door as a key instead of raising a
    // signal.
    EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON | ISIG));
    EXPECT_FALSE(raw.c_iflag & (ISTRIP | ICRNL | INLCR));
    EXPECT_FALSE(raw.c_oflag & OPOST);
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // With a minimum of 1 and no timer, a read returns as soon as one byte is there.
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);

    // Enter arrives as CR, 8-bit bytes arrive whole, nothing is echoed.
    ASSERT_EQ(::write(master, "a\r\xb3", 3), 3);
    std::string got;
    // Bytes may take a moment to cross the pseudo-terminal, so the test looks again for up to 100
    // * 5 ms.
    for (int i = 0; i < 100 && got.size() < 3; ++i) {
        while (link_rx_ready()) got.push_back(static_cast<char>(link_read_byte()));
        if (got.size() < 3) ::poll(nullptr, 0, 5);
    }
    EXPECT_EQ(got, "a\r\xb3");
    link_send_byte('\n');
    link_flush();
    char echo[16];
    ::poll(nullptr, 0, 20);
    ssize_t n = ::read(master, echo, sizeof echo);
    // This one read checks two things. With output processing on, LF would come back as CR LF, and
    // with echo on, the three bytes written earlier would stand in front of it.
    EXPECT_EQ(std::string(echo, n > 0 ? static_cast<std::size_t>(n) : 0), "\n");

    link_deinit();
    termios back{};
    ASSERT_EQ(::tcgetattr(keep, &back), 0);
    EXPECT_TRUE(back.c_lflag & ECHO);
    EXPECT_TRUE(back.c_iflag & ISTRIP);
    EXPECT_EQ(back.c_cc[VMIN], 18);
    ::close(keep);
    ::close(master);
}

TEST_F(LinkTest, ClosedPseudoTerminalIsALostCarrier) {
    int master = -1, slave = -1;
    ASSERT_TRUE(open_pseudo_terminal(master, slave));
    ASSERT_TRUE(link_open_fd(slave, false));
    EXPECT_TRUE(link_carrier());
    ::close(master);
    // Closing the master hangs up the slave, which the link has to notice without a read or write
    // by the caller of link_carrier.
    EXPECT_FALSE(link_carrier());
}

// ---- settings ----

TEST_F(LinkTest, DescriptorSettingChoosesTelnetForSockets) {
    struct Row {
        const char* telnet_setting;  // nullptr: unset
        bool expect_telnet;
    };
    const Row rows[] = {{nullptr, true}, {"off", false}, {"on", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.telnet_setting ? r.telnet_setting : "unset");
        int sv[2];
        // No SOCK_CLOEXEC here, unlike in the other tests: the check of FD_CLOEXEC below must show
        // that the link sets the flag itself.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::string setting = "fd:" + std::to_string(sv[0]);
        ::setenv("DODODE_LINK", setting.c_str(), 1);
        if (r.telnet_setting)
            ::setenv("DODODE_TELNET", r.telnet_setting, 1);
        else
            ::unsetenv("DODODE_TELNET");
        // This call opens the link from the environment, so both variables have to be set before
        // it, and the link_deinit at the end of the round lets the next row open a new one.
        ASSERT_TRUE(fossil_present());
        Text info = fossil_driver_info(0);
        EXPECT_NE(info.view().find("socket fd " + std::to_string(sv[0])), std::string_view::npos) << info.str();
        EXPECT_EQ(info.view().find("telnet") != std::string_view::npos, r.expect_telnet) << info.str();
        EXPECT_NE(::fcntl(sv[0], F_GETFD) & FD_CLOEXEC, 0);
        // IAC WILL ECHO then a key: stripped only with telnet.
        ASSERT_EQ(::write(sv[1], "\xff\xfb\x01k", 4), 4);
        std::string got = LinkPair::received();
        EXPECT_EQ(got, r.expect_telnet ? std::string("k") : std::string("\xff\xfb\x01k"));
        link_deinit();
        ::close(sv[1]);
        // fcntl fails with -1 on a closed descriptor. The check comes before anything opens a new
        // one, which could be given the same number.
        EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1) << "the inherited descriptor is closed";
    }
}

TEST_F(LinkTest, SettingsThatCannotBeOpenedMeanNoDriver) {
    // A tcp: host is a number or localhost, its port a number from 1 to
    // 65535: nothing is looked up by name.
    const char* bad[] = {"fd:", "fd:12x", "fd:999", "tcp:nohostport", "tcp:127.0.0.1:1", "tcp:bbs.example:23",
                         "tcp:127.0.0.1:telnet", "tcp:127.0.0.1:0", "tcp:127.0.0.1:65536", "tcp:::1:23",
                         "tcp:[127.0.0.1]:23", "tcp:127.1:23",
                         "unix:/nonexistent/dodode.sock", "/nonexistent/ttyS9", "carrier-pigeon"};
    for (const char* setting : bad) {
        SCOPED_TRACE(setting);
        link_deinit();
        ::setenv("DODODE_LINK", setting, 1);
        EXPECT_FALSE(fossil_present());
        EXPECT_EQ(fossil_driver_info(0), Text("Unable to detect FOSSIL driver"));
    }
}

TEST_F(LinkTest, ConnectsToAUnixSocketAndATcpPort) {
    // Unix-domain socket in a temporary directory.
    std::string path = test_temp_dir() + "bbs.sock";
    int ls = listen_unix(path);
    ASSERT_GE(ls, 0);
    ::setenv("DODODE_LINK", ("unix:" + path).c_str(), 1);
    ASSERT_TRUE(fossil_present());
    // The connection was completed by the kernel through the listen queue, so the test can open
    // the link first and accept afterwards in the same thread.
    int peer = ::accept(ls, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_NE(fossil_driver_info(0).view().find(", telnet input"), std::string_view::npos);
    link_send_byte('u');
    link_flush();
    char c = 0;
    EXPECT_EQ(::read(peer, &c, 1), 1);
    EXPECT_EQ(c, 'u');
    link_deinit();
    ::close(peer);
    ::close(ls);

    // TCP on a loopback port the system picks.
    std::string where;
    int ts = listen_loopback_tcp(where);
    ASSERT_GE(ts, 0);
    ::setenv("DODODE_LINK", where.c_str(), 1);
    ASSERT_TRUE(fossil_present());
    peer = ::accept(ts, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::write(peer, "t\r\n", 3), 3);
    std::string got;
    for (int i = 0; i < 100 && got.size() < 2; ++i) {
        got += LinkPair::received();
        if (got.size() < 2) ::poll(nullptr, 0, 5);
    }
    // The LF after the CR is dropped on this path too, so three bytes sent make two keys.
    EXPECT_EQ(got, "t\r");
    ::close(peer);
    EXPECT_FALSE(link_carrier());
    link_deinit();
    ::close(ts);
}

// localhost is what most launch lines give: it is tried as 127.0.0.1 (and
// then ::1) without any lookup.
TEST_F(LinkTest, LocalhostIsTheLoopbackAddress) {
    std::string where;
    int ts = listen_loopback_tcp(where);
    ASSERT_GE(ts, 0);
    std::string port = where.substr(where.rfind(':') + 1);
    ::setenv("DODODE_LINK", ("tcp:localhost:" + port).c_str(), 1);
    ASSERT_TRUE(fossil_present());
    int peer = ::accept(ts, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    if (peer >= 0) ::close(peer);
    link_deinit();
    ::close(ts);
}

// A host's relay that the door connects to (WWIV's sock_unix and sock_port)
// passes the caller's negotiation through: by default its commands are
// taken out of the input, and FFh leaves undoubled unless telnet is on.
TEST_F(LinkTest, RelaysTakeTelnetOutOfTheInputByDefault) {
    struct Row {
        const char* telnet_setting;  // nullptr: unset
        // The two directions are separate: filtered is about commands in the caller's input,
        // doubled about an outgoing FFh. With the setting unset they differ, which is the case
        // this table exists for.
        bool filtered, doubled;
        const char* driver_text;
    };
    const Row rows[] = {
        {nullptr, true, false, ", telnet input"}, {"on", true, true, ", telnet"}, {"off", false, false, ""}};
    // Ten bytes: a window size report of 80 columns by 25 rows, then the key. The k comes last, so
    // once it has been read the whole report has been seen, filtered or not.
    const std::string naws_then_key = bytes({255, 250, 31, 0, 80, 0, 25, 255, 240}) + "k";
    for (bool tcp : {false, true}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(tcp ? "tcp " : "unix ") + (r.telnet_setting ? r.telnet_setting : "unset"));
            std::string setting;
            int ls = -1;
            if (tcp) {
                ls = listen_loopback_tcp(setting);
            } else {
                std::string path = test_temp_dir() + "relay.sock";
                ls = listen_unix(path);
                setting = "unix:" + path;
            }
            ASSERT_GE(ls, 0);
            ::setenv("DODODE_LINK", setting.c_str(), 1);
            if (r.telnet_setting)
                ::setenv("DODODE_TELNET", r.telnet_setting, 1);
            else
                ::unsetenv("DODODE_TELNET");
            ASSERT_TRUE(fossil_present());
            int peer = ::accept(ls, nullptr, nullptr);
            ASSERT_GE(peer, 0);
            std::string text = fossil_driver_info(0).str();
            EXPECT_EQ(text.find("telnet") != std::string::npos, *r.driver_text != '\0') << text;
            if (*r.driver_text) {
                // Comparing the end of the text tells ", telnet" from ", telnet input", which a
                // plain search for the word would not.
                EXPECT_EQ(text.substr(text.size() - std::strlen(r.driver_text)), r.driver_text);
            }

            ASSERT_EQ(::write(peer, naws_then_key.data(), naws_then_key.size()),
                      static_cast<ssize_t>(naws_then_key.size()));
            std::string got;
            for (int i = 0; i < 200 && got.find('k') == std::string::npos; ++i) {
                got += LinkPair::received();
                if (got.find('k') == std::string::npos) ::poll(nullptr, 0, 5);
            }
            EXPECT_EQ(got, r.filtered ? std::string("k") : naws_then_key);

            link_send_byte(0xFF);
            link_flush();
            // There is room for two bytes even when one is expected, so an FFh doubled by mistake
            // can show up as a count of 2.
            char out[2] = {};
            ssize_t n = 0;
            for (int i = 0; i < 200 && n < (r.doubled ? 2 : 1); ++i) {
                ssize_t m = ::recv(peer, out + n, sizeof out - static_cast<std::size_t>(n), MSG_DONTWAIT);
                if (m > 0) n += m; else ::poll(nullptr, 0, 5);
            }
            EXPECT_EQ(n, r.doubled ? 2 : 1);
            link_deinit();
            ::close(peer);
            ::close(ls);
        }
    }
}

// ---- driver report ----

TEST_F(LinkTest, DriverInfoRules) {
    struct Row {
        const char* name;
        bool answered;
        int revision;
        std::string identification;
        std::string expected;
    };
    const std::string long_id(90, 'L');
    const Row rows[] = {
        {"no driver", false, 5, "x", "Unable to detect FOSSIL driver"},
        {"revision 4", true, 4, "Old driver", "FOSSIL is not Revision 5 compatible"},
        {"revision 5", true, 5, "DODODE link rev 5, socket fd 5", "DODODE link rev 5, socket fd 5"},
        {"cut to 78", true, 5, long_id, std::string(78, 'L')},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The first row claims revision 5 and still reports no driver: a missing answer outranks
        // the revision. The last row is cut from 90 characters to 78.
        EXPECT_EQ(fossil_info_text(r.answered, r.revision, Text(r.identification)).str(), r.expected);
    }
}

TEST_F(LinkTest, DriverTextNamesTheLink) {
    test_reset(true);
    Text info = fossil_driver_info(0);
    EXPECT_EQ(info.view().substr(0, 18), "DODODE link rev 5,");
    EXPECT_NE(info.view().find("socket fd"), std::string_view::npos);
    EXPECT_LE(info.size(), 78u);
}

// A relay's socket deep in a directory tree: the text still names the link's
// kind, the socket's own name and every mode, in 78 characters.
TEST_F(LinkTest, DriverTextOfALongRelayPathKeepsItsModes) {
    std::string dir = test_temp_dir();
    // Each round adds 7 characters, so a shorter start ends between 90 and 96, and with "bbs.sock"
    // the path has 98 to 104. That is far too long for a 78-character report but still fits a
    // socket address.
    while (dir.size() < 90) {
        dir += "deeper/";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    }
    std::string path = dir + "bbs.sock";
    // Strictly less, because the terminating NUL needs a place as well.
    ASSERT_LT(path.size(), sizeof(sockaddr_un::sun_path));
    int ls = listen_unix(path);
    ASSERT_GE(ls, 0);
    ::setenv("DODODE_LINK", ("unix:" + path).c_str(), 1);
    ASSERT_TRUE(fossil_present());
    std::string info = fossil_driver_info(0).str();
    EXPECT_LE(info.size(), 78u);
    // rfind with position 0 tests for a prefix. The front takes 27 characters and the required end
    // 23, so at most 28 remain for the directories: the cut has to fall in the middle of the path
    // and spare the name and the modes.
    EXPECT_EQ(info.rfind("DODODE link rev 5, unix ...", 0), 0u) << info;
    const std::string end = "/bbs.sock, telnet input";
    ASSERT_GE(info.size(), end.size());
    EXPECT_EQ(info.substr(info.size() - end.size()), end) << info;
    link_deinit();
    ::close(ls);
}

// ---- the real binary ----

#include "e2e_support.h"

namespace {

constexpr int caller_record = 3;  // record 3 of test_player_file: 3000 on hand, 1500 in the bank

DoorRun start_caller(const std::string& dir, std::vector<std::pair<std::string, std::string>> env = {}) {
    // The drop file counts records from 0, so record 3 is written as 2.
    e2e_write_drop_file(dir, "1", caller_record - 1, "Link Lee");
    DoorOptions o;
    o.args = {dir, "1"};
    o.caller_socket = true;
    o.env = std::move(env);
    return door_start(o);
}

// Reads a 32-bit number stored low byte first, in records of 236 bytes. Record 3 starts at 2 * 236
// = 472, so offset 109 is byte 581. Bytes 30h 11h 00h 00h give 1130h = 4400. The cast to uint8_t
// keeps bytes above 7Fh from being sign-extended into the higher ones. The index is not checked,
// so file must reach past the field.
std::int32_t gold_at(const std::string& file, int offset) {
    std::uint32_t u = 0;
    for (int k = 3; k >= 0; --k)
        u = (u << 8) | static_cast<std::uint8_t>(file[(caller_record - 1) * 236 + offset + k]);
    return static_cast<std::int32_t>(u);
}

std::size_t occurrences(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(LinkEndToEnd, TelnetNegotiationNeverShowsUpAsKeys) {
    std::string dir = e2e_game_dir(4);
    DoorRun run = start_caller(dir, {{"DODODE_TELNET", "on"}});
    using namespace std::string_literals;
    // The s suffix is needed because the window size holds NUL bytes, where a plain literal would
    // end.
    const std::string will_naws = "\xff\xfb\x1f"s, naws = "\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0"s;
    door_send(run, will_naws + "\xff\xfd\x01\xff\xfb\x03"s);
    ASSERT_TRUE(door_wait_for(run, "Your Command")) << run.caller_seen;
    // Credits, with Enter as CR NUL and negotiation between the keys.
    door_send(run, "2" + naws + "\r\0"s);
    ASSERT_TRUE(door_wait_for(run, "Press Any Key to Continue"));
    // Forget the earlier screens, so that the count below covers just what the next key brings.
    run.caller_seen.clear();
    door_send(run, "\xff\xf1\xff\xfe\x18x"s);
    ASSERT_TRUE(door_wait_for(run, "Your Command"));
    // The only key pressed was x: a single main area, with no selection shown.
    EXPECT_EQ(occurrences(run.caller_seen, "Your Command"), 1u) << run.caller_seen;
    door_send(run, "q\r");
    EXPECT_EQ(door_wait_exit(run), 0);
}

TEST(LinkEndToEnd, EnterAsCrLfLeavesNothingForTheNextAmount) {
    std::string dir = e2e_game_dir(4);
    DoorRun run = start_caller(dir);
    ASSERT_TRUE(door_wait_for(run, "Your Command"));
    // Deposit all (the default 1), then withdraw 100, every Enter a CR LF.
    door_send(run, "6\r\n");
    ASSERT_TRUE(door_wait_for(run, "eturn to"));
    door_send(run, "D");
    ASSERT_TRUE(door_wait_for(run, "Deposit how much"));
    door_send(run, "\r\n");
    ASSERT_TRUE(door_wait_for(run, "3000 Gold Pieces deposited into the bank.")) << run.caller_seen;
    door_send(run, "W");
    ASSERT_TRUE(door_wait_for(run, "Withdraw how much"));
    // The Backspace removes the default that stands in the amount field; without it the digits
    // would be added behind the default.
    door_send(run, "\b100\r\n");
    ASSERT_TRUE(door_wait_for(run, "100 Gold Pieces withdrawn from bank.")) << run.caller_seen;
    door_send(run, "R\r\n");
    ASSERT_TRUE(door_wait_for(run, "Your Command"));
    door_send(run, "5\r\n");
    EXPECT_EQ(door_wait_exit(run), 0);
    // The file is read after the process has ended, when the door has no more to write.
    std::string file = test_read_file(dir + "PLAYER.DAT");
    EXPECT_EQ(gold_at(file, 109), 100);
    // The deposit moves all 3000 to the bank, 1500 + 3000 = 4500, and the withdrawal takes 100
    // back, leaving 4400 there and 100 on hand. A leaked LF would have spoilt an amount and
    // changed these sums.
    EXPECT_EQ(gold_at(file, 113), 1500 + 3000 - 100);
}

TEST(LinkEndToEnd, HangUpAtAKeyPromptOrALinePromptEndsWithZero) {
    struct Row {
        const char* name;
        const char* keys;
        const char* prompt;
    };
    const Row rows[] = {
        {"key prompt", "2\r", "Press Any Key to Continue"},
        {"line prompt", "6\rD", "Deposit how much"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string dir = e2e_game_dir(4);
        std::string before = test_read_file(dir + "PLAYER.DAT");
        DoorRun run = start_caller(dir);
        ASSERT_TRUE(door_wait_for(run, "Your Command"));
        door_send(run, r.keys);
        ASSERT_TRUE(door_wait_for(run, r.prompt));
        door_hang_up(run);
        EXPECT_EQ(door_wait_exit(run, 10000), 0);
        // Hanging up at a prompt, before an amount is entered, must leave the player file the same
        // byte for byte.
        EXPECT_EQ(test_read_file(dir + "PLAYER.DAT"), before);
    }
}

TEST(LinkEndToEnd, ACallerWhoStopsReadingCannotHoldTheDoor) {
    std::string dir = e2e_game_dir(4);
    DoorRun run = start_caller(dir);
    ASSERT_TRUE(door_wait_for(run, "Your Command"));
    // Screen after screen that nobody reads, until the socket is full.
    std::string keys;
    // Each round opens the credits with 2 and Enter and leaves them with x. That is just 1200
    // bytes of keys, but it makes the door draw hundreds of screens.
    for (int i = 0; i < 400; ++i) keys += "2\rx";
    door_send(run, keys);
    // On a busy machine the screens take a while to pile up.
    int queued = 0;
    // FIONREAD reports the unread bytes without taking them, so the socket keeps filling while the
    // test watches, for at most 200 rounds of 100 ms.
    for (int waited = 0; waited < 20000 && queued <= 50000; waited += 100) {
        ::poll(nullptr, 0, 100);
        ::ioctl(run.caller_fd, FIONREAD, &queued);
    }
    EXPECT_GT(queued, 50000) << "the door's output did not fill the socket";
    ::close(run.caller_fd);  // hang up without reading what is queued
    run.caller_fd = -1;
    EXPECT_EQ(door_wait_exit(run, 10000), 0);
}

TEST(LinkEndToEnd, CallerOnACookedPseudoTerminal) {
    // As BBS packages start stdio doors: the caller's pty in its default
    // settings (echo, CR to LF), with the Enter that chose the door waiting.
    std::string dir = e2e_game_dir(4);
    e2e_write_drop_file(dir, "1", caller_record - 1, "Pty Pat");
    DoorOptions o;
    o.args = {dir, "1"};
    o.local_pty = true;
    DoorRun run = door_start(o);
    door_send_early(run, "\r\n", true);
    ASSERT_TRUE(door_wait_for(run, "Your Command", 5000, true)) << run.local_seen;
    ::poll(nullptr, 0, 300);
    // The text never comes and the result is ignored on purpose: the call is there to collect
    // output that has arrived into local_seen before the count.
    door_wait_for(run, "never shown", 1, true);
    EXPECT_EQ(occurrences(run.local_seen, "Your Command"), 1u) << "a waiting Enter acted as a key";

    // Enter arrives as CR: the bank opens.
    door_send_local(run, "6\r");
    ASSERT_TRUE(door_wait_for(run, "eturn to", 5000, true)) << run.local_seen;
    door_send_local(run, "D");
    ASSERT_TRUE(door_wait_for(run, "Deposit how much", 5000, true));
    run.local_seen.clear();
    door_send_local(run, "Z");
    ASSERT_TRUE(door_wait_for(run, "Z", 5000, true));
    ::poll(nullptr, 0, 100);
    door_wait_for(run, "never shown", 1, true);
    // The door echoes a typed key itself. If the terminal's own echo were still on, a second Z
    // would appear, which is why the test waits a little longer after the first one.
    EXPECT_EQ(occurrences(run.local_seen, "Z"), 1u) << "echoed twice: " << run.local_seen;

    // The pty hangs up.
    ::close(run.pty_fd);
    run.pty_fd = -1;
    EXPECT_EQ(door_wait_exit(run, 10000), 0);
}

TEST(LinkEndToEnd, SignalsEndTheVisitInOrder) {
    // SIGHUP is a lost carrier even while the socket stays open (a BBS that
    // only signals); SIGTERM ends the visit the same way. Both with code 0.
    for (int sig : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sig);
        std::string dir = e2e_game_dir(4);
        // A new game directory and process for each signal, since the signal ends the door.
        DoorRun run = start_caller(dir);
        ASSERT_TRUE(door_wait_for(run, "Your Command"));
        ::kill(run.pid, sig);
        EXPECT_EQ(door_wait_exit(run, 10000), 0);
        // The closing text is asked for after SIGTERM alone; for SIGHUP, which stands for a caller
        // who has gone, the exit code is what counts.
        if (sig == SIGTERM) {
            EXPECT_NE(run.caller_seen.find(" CARRIER NOT DETECTED  "), std::string::npos);
        }
    }
}

TEST(LinkEndToEnd, AnIdleCallerIsSentAwayWithALine) {
    std::string dir = e2e_game_dir(4);
    DoorRun run = start_caller(dir, {{"DODODE_IDLE", "1"}});
    ASSERT_TRUE(door_wait_for(run, "Your Command"));
    // The caller sends nothing after the menu, so it is the idle limit that ends the door, well
    // within the 10 seconds allowed. Being sent away is a normal end with code 0.
    EXPECT_EQ(door_wait_exit(run, 10000), 0);
    EXPECT_NE(run.caller_seen.find("idle too long"), std::string::npos) << run.caller_seen;
}

// The sleep that watches the link: keys leave it asleep and stay for the
// reader; a hang-up, before or during it, ends it with the caller gone.
TEST_F(LinkTest, ASleepWatchingTheLinkEndsOnlyForTheHangUp) {
    {
        LinkPair pair(false);
        pair.send("k");
        EXPECT_TRUE(link_sleep_watching(30));
        EXPECT_FALSE(link_caller_gone());
        EXPECT_EQ(LinkPair::received(), "k");
    }
    {
        LinkPair pair(false);
        ::close(pair.peer);
        pair.peer = -1;
        EXPECT_FALSE(link_sleep_watching(60000));  // a minute, were the hang-up not seen
        EXPECT_TRUE(link_caller_gone());
        EXPECT_FALSE(link_carrier());
        EXPECT_EQ(link_input_fd(), -1);
    }
}

// A send that finds the caller gone marks it at once: no carrier, no
// input descriptor for a wait to watch, output dropped from then on.
TEST_F(LinkTest, AFailedSendIsTheCallerGone) {
    LinkPair pair(false);
    ::shutdown(pair.peer, SHUT_RD);  // the peer takes no more: the next send fails with EPIPE
    link_send_byte('x');
    link_flush();
    EXPECT_TRUE(link_caller_gone());
    EXPECT_FALSE(link_carrier());
    EXPECT_EQ(link_input_fd(), -1);
    EXPECT_FALSE(link_sleep_watching(60000));
}

// The start's drain: everything that came goes in one read, and the LF of
// an Enter whose CR was dropped is still dropped when it comes late.
TEST_F(LinkTest, DiscardDropsAllThatCameAndTheRestOfAnEnter) {
    LinkPair pair(false);
    pair.send(std::string(6000, 'z') + "\r");
    link_discard_input();
    EXPECT_EQ(LinkPair::received(), "");
    pair.send("\nk");
    EXPECT_EQ(LinkPair::received(), "k");
}
