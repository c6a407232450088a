// Placeholder until this module is written.
#include "platform/link.h"
// Acts as a link that never opens: no input, no carrier, and bytes sent are dropped.
bool link_open_from_env() { return false; }
bool link_open_fd(int, bool) { return false; }
bool link_is_open() { return false; }
bool link_is_stdio() { return false; }
bool link_rx_ready() { return false; }
std::uint8_t link_read_byte() { return 0; }
// With -1, platform_wait_input polls no link and skips its carrier checks.
int link_input_fd() { return -1; }
bool link_carrier() { return false; }
void link_send_byte(std::uint8_t) {}
void link_flush() {}
void link_drain() {}
void link_deinit() {}
Text link_driver_text() { return Text(); }
LinkStats link_stats() { return {0, 0}; }
