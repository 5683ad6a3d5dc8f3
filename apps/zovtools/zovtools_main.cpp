// Zov_Tools BOARDSTATE
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/program.h"
#include "zovtools_program.h"

namespace {

// Reduces the command line to one board state folder, runs the tool on it and passes its result on
// as the exit code. Help or no folder ends with 0, a folder that BoardStateProblem objects to with
// 1, and an unknown option or a second folder with 2.
constexpr char kUsage[] =
    "usage: Zov_Tools BOARDSTATE\n"
    "Shows the system tools' sheet on the board state folder BOARDSTATE: Store saves the registry into its\n"
    "\"registry.saved\", Erase removes that file; the board can be reset at once or by the watchdog, and its\n"
    "image and device identification are shown.\n";

}  // namespace

int main(int argc, char** argv) {
    std::string state;
    // Arguments are judged in order and the first one that decides ends the run, so help given
    // before an unknown option still prints the usage.
    for (int i = 1; i < argc; i++) {
        if (platform::program::IsHelp(argv[i])) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (platform::program::IsOption(argv[i])) {
            std::fprintf(stderr, "Zov_Tools: unknown option %s (Zov_Tools --help shows the usage)\n", argv[i]);
            return 2;
        }
        if (!state.empty()) {
            std::fprintf(stderr, "Zov_Tools: one board state only, %s is one too many\n", argv[i]);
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
        std::fprintf(stderr, "Zov_Tools: %s\n", problem.c_str());
        return 1;
    }
    platform::Reset();
    const int code = RunZovToolsProgram(state);
    std::fflush(stdout);
    // Keeps the low 8 bits, the part of an exit status that POSIX hands to the parent; 18 stays
    // 18.
    return code & 0xFF;
}
