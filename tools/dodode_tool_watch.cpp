// Placeholder until this module is written.
#include "dodode_tool_watch.h"

#include <cstdio>

int tool_watch(int, char**) {
    std::fprintf(stderr, "dodode-tool: watch is not available yet\n");
    return 1;
}
int tool_nodes(int, char**) {
    std::fprintf(stderr, "dodode-tool: nodes is not available yet\n");
    return 1;
}
