// Zov_Tools BOARDSTATE
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/program.h"
#include "zovtools_program.h"

namespace {

constexpr char kUsage[] =
    "usage: Zov_Tools BOARDSTATE\n"
    "Shows the system tools' sheet on the board state folder BOARDSTATE: Store saves the registry into its\n"
    "\"registry.saved\", Erase removes that file; the board can be reset at once or by the watchdog, and its\n"
    "image and device identification are shown.\n";

}  // namespace

int main(int argc, char** argv) {
    std::string state;
    const int refused = platform::program::ParseBoardStateOnly("Zov_Tools", kUsage, argc, argv, &state);
    if (refused >= 0) return refused;
    platform::Reset();
    const int code = RunZovToolsProgram(state);
    std::fflush(stdout);
    return code & 0xFF;
}
