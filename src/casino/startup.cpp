// Placeholder until this module is written.
#include "casino/startup.h"
Text game_path;
Text player_file_path;
int dodode_main(int, char**) { return 0; }
Text with_directory_separator(const Text& dir) { return dir; }
