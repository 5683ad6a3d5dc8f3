// Slotpop [--script FILE] BOARDSTATE ["COMMAND LINE"]
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/program.h"
#include "platform/terminal.h"
#include "slotpop_program.h"

namespace {

// Starts Slotpop from a host shell, with its boxes answered at the terminal or from a script.
// Arguments are checked before the platform is reset and the board state brought up, so a usage
// error touches neither. Exit code 2 means a bad script option and 1 a failed bring-up; otherwise
// the program's own code is passed on.
constexpr char kUsage[] =
    "usage: Slotpop [--script FILE] BOARDSTATE [\"COMMAND LINE\"]\n"
    "Asks the CompactFlash socket driver of the board state folder BOARDSTATE to eject its card; the\n"
    "command line is the request number (0 to 32767, 1 when empty). From a terminal its boxes are shown\n"
    "there (type OK); --script FILE takes the answers from FILE, one a line.\n";

}  // namespace

int main(int argc, char** argv) {
    std::string script, error, state, line;
    if (!platform::terminal::TakeScriptOption(&argc, argv, &script, &error)) {
        std::fprintf(stderr, "Slotpop: %s\n", error.c_str());
        return 2;
    }
    const int refused = platform::program::ParseBoardStateAndLine("Slotpop", kUsage, argc, argv, &state, &line);
    // Zero also ends the run here; only a negative value continues.
    if (refused >= 0) return refused;
    platform::Reset();
    if (!platform::program::BringUp("Slotpop", state)) return 1;
    const int code = platform::terminal::Run("Slotpop", script, [&] { return RunSlotpopProgram(state, line); });
    std::fflush(stdout);
    return code & 0xFF;
}
