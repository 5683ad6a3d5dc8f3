// Slotpop BOARDSTATE "COMMAND LINE"
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "slotpop_program.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: Slotpop BOARDSTATE \"COMMAND LINE\"\n"
                    "  asks the CompactFlash socket driver to eject its card; the command line is the request\n"
                    "  number (0 to 32767, 1 when empty)\n");
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: Slotpop BOARDSTATE \"COMMAND LINE\"\n");
        return 1;
    }
    platform::Reset();
    const int code = RunSlotpopProgram(argv[1], argv[2]);
    std::fflush(stdout);
    return code & 0xFF;
}
