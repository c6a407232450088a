// The door's settings: everything it reads from its environment, in one
// table, with one reader for each. The door and the sysop tool's check use
// the same readers, so a value the door cannot read is named by both, and
// the documentation test holds the manuals to the same table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One setting: its name, what a readable value looks like, and what the
// door does with one it cannot read (nullptr: it refuses to start, and says
// so itself).
struct DoorSetting {
    const char* name;
    const char* expected;
    const char* otherwise;
    bool (*readable)(std::string_view text);
};

extern const DoorSetting door_settings[];
extern const std::size_t door_setting_count;

// Where the caller is, as DODODE_LINK names it.
enum class LinkForm { stdio, descriptor, tcp, unix_socket, device };
// A tcp: address: numeric (IPv4, or IPv6 in brackets) or localhost, which
// is tried as 127.0.0.1 and then ::1. No name is looked up: the door is a
// static program, where a resolver would load the system's shared
// name-service modules at run time, and every BBS's launch line gives the
// address as numbers or localhost.
struct TcpAddress {
    int family = 0;                     // AF_INET or AF_INET6
    unsigned char address[16] = {};     // network order: 4 or 16 bytes
    unsigned short port = 0;            // 1 to 65535, host order
};
struct LinkSpec {
    LinkForm form = LinkForm::stdio;
    int fd = -1;         // descriptor
    std::string where;   // tcp HOST:PORT, unix path, device path
    TcpAddress tcp[2];   // tcp: the addresses to try, in order
    int tcp_count = 0;
};
constexpr int default_idle_seconds = 600;

// The readers. An unset or empty setting gives the default; so does one
// that cannot be read (the link: false, and start-up refuses).
bool setting_link(LinkSpec& link);
std::string setting_link_text();     // as given, "stdio" when unset
// DODODE_TELNET: on, off, or fallback when unset (or unreadable).
bool setting_telnet(bool fallback);
bool setting_charset_utf8();
int setting_idle_seconds();          // 0: no limit
// DODODE_LOG: the file named, "" for the game directory's DODODE.LOG; off: no log at all.
bool setting_log_off();
std::string setting_log_path();
// The size at which DODODE.LOG rolls over when DODODE_LOG_MAX is unset.
constexpr std::int64_t log_file_default_max = 4 * 1024 * 1024;
std::int64_t setting_log_max_bytes();  // 0: never rolls over
// DODODE_LOCAL=off: nobody sees the door's own terminal.
bool setting_local_screen();
// DODODE_RELAY=off: nothing relays between the caller and the door (the
// launcher read the login itself), so no late Enter can reach it.
bool setting_host_relay();

// One line for each setting in the environment that its reader cannot
// read: "NAME=VALUE is not ...; the door ...".
std::vector<std::string> settings_unreadable();
// The same line for one setting, or "" when it is unset or readable.
std::string setting_problem(const DoorSetting& setting);
