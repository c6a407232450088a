// The program's entry and start-up.
#pragma once

#include "text/text.h"

#include "gamefiles/host_files.h"

int dodode_main(int argc, char** argv);

// Reads the drop file at path and takes the visit's caller from it: the
// record, the name, the terminal emulation, the port and the speed, and
// local mode when it names no port. What the file was is returned.
DropFile take_drop_file(const Text& path);
// Reads DODODE.CFG into casino_config; when there is none, says so and
// makes one with the default record, and halts when it cannot.
void load_casino_config();
