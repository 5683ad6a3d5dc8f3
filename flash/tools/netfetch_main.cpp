// Netfetch BOARDSTATE
#include <cstdio>

#include "netfetch_program.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: Netfetch BOARDSTATE\n");
        return 1;
    }
    platform::Reset();
    const int code = RunNetfetchProgram(argv[1]);
    std::fflush(stdout);
    return code & 0xFF;
}
