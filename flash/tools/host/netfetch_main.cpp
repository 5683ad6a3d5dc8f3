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

int main(int argc, char** argv) {
    std::string state;
    const int refused = platform::program::ParseBoardStateOnly("Netfetch", kUsage, argc, argv, &state);
    if (refused >= 0) return refused;
    platform::Reset();
    // From a shell every file name is a device path: nothing outside the
    // board state is written.
    platform::streams::Confine(true);
    const int code = RunNetfetchProgram(state);
    std::fflush(stdout);
    return code & 0xFF;
}
