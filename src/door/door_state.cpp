// The door runtime's process-wide state.
#include "door/door_state.h"

DoorSession door_session;

void door_session_reset() { door_session = DoorSession(); }
