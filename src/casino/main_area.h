// The caller's visit: greeting, main area, credits, closing.
#pragma once

#include "text/text.h"

extern const char* const program_version;
extern bool entry_question_enabled;  // the /X switch: entry question and closing box
extern int visit_emulation;          // the drop file's emulation, before the visit forces ANSI

Text casino_title_line();
[[noreturn]] void casino_visit();
void main_area();
void show_credits();
