// dodode: the casino door.
#include "casino/startup.h"

int main(int argc, char** argv) { return dodode_main(argc, argv); }
