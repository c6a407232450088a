// The program's entry and start-up.
#pragma once

#include "door/text.h"

extern Text game_path;
extern Text player_file_path;

int dodode_main(int argc, char** argv);
// Appends the separator unless the directory already ends in / or \.
Text with_directory_separator(const Text& dir);
