// Netfetch BOARDSTATE
#include <cstdio>
#include <string>

#include "netfetch_program.h"
#include "platform/platform.h"
#include "platform/program.h"
#include "platform/streams.h"

namespace {

constexpr char kUsage[] =
    "usage: Netfetch BOARDSTATE\n"
    "Runs the FTP download tool on the board state folder BOARDSTATE: its downloads land in the\n"
    "folder's \"root\", and an update of the flash runs the image update tool on it.\n";

}  // namespace

// Exits with 2 for a bad argument, 1 for an unusable board state, 0 after showing the usage, and
// otherwise with the tool's own code.
int main(int argc, char** argv) {
    std::string state;
    for (int i = 1; i < argc; i++) {
        // Arguments are judged from left to right, so an unknown option ahead of the help option
        // still ends the run with 2.
        if (platform::program::IsHelp(argv[i])) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (platform::program::IsOption(argv[i])) {
            std::fprintf(stderr, "Netfetch: unknown option %s (Netfetch --help shows the usage)\n", argv[i]);
            return 2;
        }
        // An empty argument leaves the state empty, so a folder name may still follow it.
        if (!state.empty()) {
            std::fprintf(stderr, "Netfetch: one board state only, %s is one too many\n", argv[i]);
            return 2;
        }
        state = argv[i];
    }
    if (state.empty()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::string problem = platform::program::BoardStateProblem(state, false);
    if (!problem.empty()) {
        std::fprintf(stderr, "Netfetch: %s\n", problem.c_str());
        return 1;
    }
    platform::Reset();
    // From a shell every file name is a device path: nothing outside the
    // board state is written.
    platform::streams::Confine(true);
    const int code = RunNetfetchProgram(state);
    std::fflush(stdout);
    // Keeps the low byte, the part a shell sees: -1 comes out as 255.
    return code & 0xFF;
}
