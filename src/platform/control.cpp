// Placeholder until this module is written.
#include "platform/control.h"
void control_start(const Text&, const Text&, const Text&, const Text&) {}
void control_service() {}
int control_poll_fds(int*, int) { return 0; }
void control_stop() {}
