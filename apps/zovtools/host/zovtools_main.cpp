// Zov_Tools [--script FILE] BOARDSTATE
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/program.h"
#include "platform/terminal.h"
#include "zovtools_program.h"

namespace {

// Starts the system tools' sheet from a host shell on one board state folder. Unlike a program
// with its own command line, it accepts just the folder besides the script option. The state must
// be up before the sheet runs, and a failed bring-up ends with code 1.
constexpr char kUsage[] =
    "usage: Zov_Tools [--script FILE] BOARDSTATE\n"
    "Shows the system tools' sheet on the board state folder BOARDSTATE: Store saves the registry into its\n"
    "\"registry.saved\", Erase removes that file; the board can be reset at once or by the watchdog, and its\n"
    "image and device identification are shown. From a terminal the sheet and its boxes are shown there:\n"
    "type a choice's number or name; --script FILE takes the answers from FILE, one a line.\n";

}  // namespace

int main(int argc, char** argv) {
    std::string script, error, state;
    if (!platform::terminal::TakeScriptOption(&argc, argv, &script, &error)) {
        std::fprintf(stderr, "Zov_Tools: %s\n", error.c_str());
        return 2;
    }
    const int refused = platform::program::ParseBoardStateOnly("Zov_Tools", kUsage, argc, argv, &state);
    // Not negative means the parser has settled the outcome, and its value becomes the exit code.
    if (refused >= 0) return refused;
    platform::Reset();
    if (!platform::program::BringUp("Zov_Tools", state)) return 1;
    const int code = platform::terminal::Run("Zov_Tools", script, [&] { return RunZovToolsProgram(state); });
    std::fflush(stdout);
    // Only the low byte is returned, so a code of 256 would read as 0.
    return code & 0xFF;
}
