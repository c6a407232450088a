// The door's settings from its environment, each read by one function.
#include "os/settings.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <charconv>
#include <cstdlib>


namespace {

// An unset variable and an empty one both come back as "", so no reader below can tell them apart.
// The text is a copy, so later changes to the environment do not reach it.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A whole decimal number from 0 to max, digits only.
bool parse_count(std::string_view text, std::int64_t max, std::int64_t& value) {
    // The length limit counts leading zeros too. Nineteen digits can still exceed INT64_MAX
    // (9223372036854775807), and from_chars reports that through ec.
    if (text.empty() || text.size() > 19) return false;
    // from_chars alone would take a leading minus sign, so "-5" has to be turned away here.
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // A number above max has already been stored in value when false is returned, so callers use
    // value only after true.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value <= max;
}

// on or off, in the spellings scripts use for them.
bool parse_switch(std::string_view s, bool& on) {
    for (std::string_view yes : {"on", "ON", "1", "yes", "true"})
        if (s == yes) {
            on = true;
            return true;
        }
    for (std::string_view no : {"off", "OFF", "0", "no", "false"})
        if (s == no) {
            on = false;
            return true;
        }
    return false;
}

// inet_pton returns 1 only for a well-formed numeric address, and out.family is set even when it
// fails. The port is left for parse_tcp to fill in.
bool numeric_address(const std::string& host, int family, TcpAddress& out) {
    out.family = family;
    return ::inet_pton(family, host.c_str(), out.address) == 1;
}

// HOST:PORT with HOST 1.2.3.4, [::1] or localhost and PORT 1 to 65535.
bool parse_tcp(std::string_view where, LinkSpec& link) {
    // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:23"
    // splits into "[::1]" and "23". Without brackets, "::1:23" leaves the host "::1", which the
    // IPv4 branch refuses.
    std::size_t colon = where.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == where.size()) return false;
    std::int64_t port = 0;
    if (!parse_count(where.substr(colon + 1), 65535, port) || port == 0) return false;
    std::string host(where.substr(0, colon));
    int count = 0;
    if (host == "localhost") {
        count = numeric_address("127.0.0.1", AF_INET, link.tcp[0]) && numeric_address("::1", AF_INET6, link.tcp[1]) ? 2 : 0;
    } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        count = numeric_address(host.substr(1, host.size() - 2), AF_INET6, link.tcp[0]) ? 1 : 0;
    } else {
        count = numeric_address(host, AF_INET, link.tcp[0]) ? 1 : 0;
    }
    for (int i = 0; i < count; ++i) link.tcp[i].port = static_cast<unsigned short>(port);
    link.tcp_count = count;
    return count > 0;
}

// The link is reset first, so nothing from an earlier parse lingers. After false it may be partly
// filled, for instance with an address family, and setting_link clears that.
bool parse_link(std::string_view s, LinkSpec& link) {
    link = LinkSpec{};
    if (s.empty() || s == "stdio") return true;
    if (s.substr(0, 3) == "fd:") {
        std::int64_t fd = 0;
        // The limit of 999999999 fits an int, so the cast below loses nothing.
        if (!parse_count(s.substr(3), 999999999, fd)) return false;
        link.form = LinkForm::descriptor;
        link.fd = static_cast<int>(fd);
        return true;
    }
    if (s.substr(0, 4) == "tcp:") {
        std::string_view where = s.substr(4);
        if (!parse_tcp(where, link)) return false;
        link.form = LinkForm::tcp;
        link.where = where;
        return true;
    }
    if (s.substr(0, 5) == "unix:") {
        std::string_view path = s.substr(5);
        // A path as long as sun_path is refused as well, which leaves room for the terminating
        // zero byte.
        if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) return false;
        link.form = LinkForm::unix_socket;
        link.where = path;
        return true;
    }
    // Indexing is in range here: an empty string returned at the top.
    if (s[0] == '/') {
        link.form = LinkForm::device;
        link.where = s;
        return true;
    }
    return false;
}

bool parse_charset(std::string_view s, bool& utf8) {
    for (std::string_view u : {"utf8", "UTF8", "utf-8", "UTF-8"})
        if (s == u) {
            utf8 = true;
            return true;
        }
    for (std::string_view c : {"cp437", "CP437"})
        if (s == c) {
            utf8 = false;
            return true;
        }
    return false;
}

// These adapters give the parsers the signature the table needs and drop the parsed value. Since
// the setting_ functions call the same parsers, the check and the actual reading agree.
bool readable_link(std::string_view s) {
    LinkSpec link;
    return parse_link(s, link);
}
bool readable_switch(std::string_view s) {
    bool on = false;
    return parse_switch(s, on);
}
bool readable_charset(std::string_view s) {
    bool utf8 = false;
    return parse_charset(s, utf8);
}
// The limit must stay equal to the one in setting_idle_seconds, which narrows the number to int.
bool readable_seconds(std::string_view s) {
    std::int64_t v = 0;
    return parse_count(s, 2147483647, v);
}
bool readable_bytes(std::string_view s) {
    std::int64_t v = 0;
    return parse_count(s, INT64_MAX, v);
}
bool readable_any(std::string_view) { return true; }

}  // namespace

// The texts repeat defaults kept elsewhere: 600 is default_idle_seconds and 4194304 is
// log_file_default_max, so each pair has to change together.
const DoorSetting door_settings[] = {
    {"DODODE_LINK", "one of stdio, fd:N, tcp:HOST:PORT (HOST numeric or localhost), unix:PATH or a device path", nullptr, readable_link},
    {"DODODE_TELNET", "on or off", "the door decides by the link", readable_switch},
    {"DODODE_CHARSET", "utf8 or cp437", "the door sends code page 437", readable_charset},
    {"DODODE_IDLE", "a whole number of seconds, 0 or more", "the door ends a visit after 600 s without a key",
     readable_seconds},
    {"DODODE_LOG", "a file name, or off", "", readable_any},
    {"DODODE_LOG_MAX", "a whole number of bytes, 0 or more", "the log rolls over at 4194304 bytes", readable_bytes},
    {"DODODE_LOCAL", "on or off", "the door shows its local screen on a terminal of its own", readable_switch},
    {"DODODE_RELAY", "on or off", "the door drops what its caller sends in its first quarter second", readable_switch},
    {"COMSPEC", "a program", "", readable_any},
    {"SHELL", "a program", "", readable_any},
};
// Computed here because the header declares the array without its bound.
const std::size_t door_setting_count = std::size(door_settings);

// After false the link looks just like a valid stdio one, so only the return value shows that the
// setting was unreadable.
bool setting_link(LinkSpec& link) {
    if (parse_link(env_text("DODODE_LINK"), link)) return true;
    link = LinkSpec{};
    return false;
}

std::string setting_link_text() {
    std::string s = env_text("DODODE_LINK");
    return s.empty() ? "stdio" : s;
}

bool setting_telnet(bool fallback) {
    bool on = false;
    return parse_switch(env_text("DODODE_TELNET"), on) ? on : fallback;
}

bool setting_charset_utf8() {
    bool utf8 = false;
    return parse_charset(env_text("DODODE_CHARSET"), utf8) && utf8;
}

int setting_idle_seconds() {
    std::int64_t v = 0;
    return parse_count(env_text("DODODE_IDLE"), 2147483647, v) ? static_cast<int>(v) : default_idle_seconds;
}

// "off" in any case: a sysop who writes OFF means no log, not a file of that name.
bool setting_log_off() {
    std::string s = env_text("DODODE_LOG");
    // Setting bit 0x20 lowers an ASCII capital: 'O' (0x4F) becomes 'o' (0x6F). The size test comes
    // first and keeps the indexes in range.
    return s.size() == 3 && (s[0] | 0x20) == 'o' && (s[1] | 0x20) == 'f' && (s[2] | 0x20) == 'f';
}

// Both "off" and an unset variable give "", so a caller needs setting_log_off to tell no log from
// the default file.
std::string setting_log_path() { return setting_log_off() ? std::string() : env_text("DODODE_LOG"); }

std::int64_t setting_log_max_bytes() {
    std::int64_t v = 0;
    return parse_count(env_text("DODODE_LOG_MAX"), INT64_MAX, v) ? v : log_file_default_max;
}

bool setting_local_screen() {
    bool on = true;
    return parse_switch(env_text("DODODE_LOCAL"), on) ? on : true;
}

bool setting_host_relay() {
    bool on = true;
    return parse_switch(env_text("DODODE_RELAY"), on) ? on : true;
}

// For DODODE_TELNET=maybe the line reads "DODODE_TELNET=maybe is not on or off; the door decides
// by the link".
std::string setting_problem(const DoorSetting& setting) {
    std::string value = env_text(setting.name);
    if (value.empty() || setting.readable(value)) return std::string();
    std::string line = std::string(setting.name) + "=" + value + " is not " + setting.expected;
    if (setting.otherwise == nullptr)
        line += "; the door refuses to start";
    else if (*setting.otherwise)
        line += std::string("; ") + setting.otherwise;
    return line;
}

std::vector<std::string> settings_unreadable() {
    std::vector<std::string> lines;
    for (const DoorSetting& s : door_settings) {
        std::string line = setting_problem(s);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}
