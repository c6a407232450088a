// The serial-driver calls, on the caller's link (link/link).
//
// The driver the door talks to is the link layer; it always answers as a
// revision 5 driver. Output is collected by the link, which makes room for
// every byte it is given, so there is no "transmitter busy" to wait on.
#include "door/fossil.h"

#include "link/link.h"

namespace {
constexpr int driver_revision = 5;
constexpr std::size_t identification_limit = 78;
}  // namespace

bool fossil_present() { return link_is_open() || link_open_from_env(); }

Text fossil_info_text(bool answered, int revision, const Text& identification) {
    if (!answered) return Text("Unable to detect FOSSIL driver");
    if (revision != driver_revision) return Text("FOSSIL is not Revision 5 compatible");
    return identification.substr(0, identification_limit);
}

Text fossil_driver_info(int) { return fossil_info_text(fossil_present(), driver_revision, link_driver_text()); }

bool fossil_rx_ready(int) { return link_rx_ready(); }
bool fossil_carrier(int) { return link_carrier(); }
std::uint8_t fossil_read_byte(int) { return link_read_byte(); }
void fossil_send_byte(int, std::uint8_t b) { link_send_byte(b); }
void fossil_deinit(int) { link_deinit(); }
