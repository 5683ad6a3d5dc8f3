// Hivefill BOARDSTATE "COMMAND LINE"
#include <cstdio>
#include <cstring>

#include "hivefill_program.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: Hivefill BOARDSTATE \"COMMAND LINE\"\n"
                    "  imports an INI file into the board state's registry: /f:FILE /s (silent) /b (flush)\n");
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: Hivefill BOARDSTATE \"COMMAND LINE\"\n");
        return 1;
    }
    platform::Reset();
    const int code = RunHivefillProgram(argv[1], argv[2]);
    std::fflush(stdout);
    return code & 0xFF;
}
