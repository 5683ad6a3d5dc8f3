// Romburn BOARDSTATE "COMMAND LINE"
#include <cstdio>

#include "platform/platform.h"
#include "romburn_program.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: Romburn BOARDSTATE \"COMMAND LINE\"\n");
        return 1;
    }
    platform::Reset();
    const int code = RunRomburnProgram(argv[1], argv[2]);
    std::fflush(stdout);
    // Only the low eight bits survive, so a code of 256 leaves as 0 and -1 as 255.
    return code & 0xFF;
}
