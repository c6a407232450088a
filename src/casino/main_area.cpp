// Placeholder until this module is written.
#include "casino/main_area.h"
#include "platform/process.h"
const char* const program_version = "1.7.14r1";
bool entry_question_enabled = false;
Text casino_title_line() { return Text(); }
void casino_visit() { process_halt(0); }
void main_area() {}
void show_credits() {}
