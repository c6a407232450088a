// The program's entry and start-up.
#pragma once

#include "text/text.h"

int dodode_main(int argc, char** argv);
