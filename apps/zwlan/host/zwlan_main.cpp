// ZWLAN [--script FILE] BOARDSTATE
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/program.h"
#include "platform/terminal.h"
#include "zwlan_program.h"

namespace {

// Runs the applet from the command line: takes the options, brings up the board state folder and
// hands RunZwlanProgram to the terminal together with the script's name. Arguments that are
// refused, or a board that does not come up, end the run before the applet starts.
constexpr char kUsage[] =
    "usage: ZWLAN [--script FILE] BOARDSTATE\n"
    "Opens the WLAN applet from the control panel on the board state folder BOARDSTATE, over the board's WLAN\n"
    "module: the Status page lists the stations it sees, Advanced switches it on and off and shows its\n"
    "statistics, PCTI runs its production test and writes \"customer.bin\" and \"manufacturer.bin\" into the\n"
    "board state's root folder. From a terminal the sheet and its boxes are shown there: type a choice's\n"
    "number or name; --script FILE takes the answers from FILE, one a line.\n";

}  // namespace

int main(int argc, char** argv) {
    std::string script, error, state;
    // Comes first and gets argc by address, so that ParseBoardStateOnly works on the arguments
    // left over.
    if (!platform::terminal::TakeScriptOption(&argc, argv, &script, &error)) {
        std::fprintf(stderr, "ZWLAN: %s\n", error.c_str());
        return 2;
    }
    const int refused = platform::program::ParseBoardStateOnly("ZWLAN", kUsage, argc, argv, &state);
    // Zero or more is an exit code to end with; a negative result means the folder was accepted.
    if (refused >= 0) return refused;
    platform::Reset();
    if (!platform::program::BringUp("ZWLAN", state)) return 1;
    const int code = platform::terminal::Run("ZWLAN", script, [&] { return RunZwlanProgram(state); });
    // The adapter's check-for-hang thread ends before the program's statics go.
    platform::Reset();
    std::fflush(stdout);
    return code & 0xFF;
}
