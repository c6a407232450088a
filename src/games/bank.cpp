// Placeholder until this module is written.
#include "games/bank.h"
void visit_bank() {}
