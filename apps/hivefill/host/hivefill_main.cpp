// Hivefill [--script FILE] BOARDSTATE ["COMMAND LINE"]
#include <cstdio>
#include <string>

#include "hivefill_program.h"
#include "platform/platform.h"
#include "platform/program.h"
#include "platform/terminal.h"

namespace {

// Starts Hivefill from a host shell: takes out the script option, parses the remaining arguments,
// brings up the board state and runs the program under the terminal. Bring-up has to succeed
// before the run, because the import and the flush work on that state's registry.
constexpr char kUsage[] =
    "usage: Hivefill [--script FILE] BOARDSTATE [\"COMMAND LINE\"]\n"
    "Imports an INI file into the registry of the board state folder BOARDSTATE: /f:FILE (a device path,\n"
    "\\registry.ini when not given), /s silent (no dialog), /b saves the registry into the folder's\n"
    "\"registry.saved\". From a terminal its dialogs and boxes are shown there: type a choice's number or\n"
    "name, N=TEXT into a field; --script FILE takes the answers from FILE, one a line.\n";

}  // namespace

int main(int argc, char** argv) {
    std::string script, error, state, line;
    if (!platform::terminal::TakeScriptOption(&argc, argv, &script, &error)) {
        std::fprintf(stderr, "Hivefill: %s\n", error.c_str());
        return 2;
    }
    const int refused = platform::program::ParseBoardStateAndLine("Hivefill", kUsage, argc, argv, &state, &line);
    // A negative result means carry on; zero or more is the exit code to leave with.
    if (refused >= 0) return refused;
    platform::Reset();
    if (!platform::program::BringUp("Hivefill", state)) return 1;
    const int code = platform::terminal::Run("Hivefill", script, [&] { return RunHivefillProgram(state, line); });
    std::fflush(stdout);
    // Keeps the low eight bits, so -1 becomes 255.
    return code & 0xFF;
}
