// Placeholder until this module is written.
#include "door/local_ansi.h"
#include "platform/console.h"
AnsiState ansi_state;
void ansi_init() { ansi_state = AnsiState(); }
void ansi_feed(std::uint8_t c) { console_write_char(c); }
void ansi_show(std::uint8_t c) { console_write_char(c); }
