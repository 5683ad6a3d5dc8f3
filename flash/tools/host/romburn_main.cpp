// Romburn BOARDSTATE "COMMAND LINE"
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/program.h"
#include "platform/streams.h"
#include "romburn_program.h"

namespace {

constexpr char kUsage[] =
    "usage: Romburn BOARDSTATE \"COMMAND LINE\"\n"
    "Runs the image update tool on the flash of the board state folder BOARDSTATE, with the tool's own\n"
    "command line in one argument (Romburn BOARDSTATE \"/?\" lists its options).\n";

bool Blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && platform::program::IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1 && platform::program::IsOption(argv[1])) {
        std::fprintf(stderr, "Romburn: unknown option %s (Romburn --help shows the usage)\n", argv[1]);
        return 2;
    }
    if (argc < 2) return platform::program::NoArguments(kUsage);
    if (argc > 3) {
        std::fprintf(stderr, "Romburn: the tool's command line is one argument: quote it (\"%s ...\")\n", argv[2]);
        return 2;
    }
    // Without a command line there is nothing to do: the usage says what to give.
    if (argc < 3 || Blank(argv[2])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::string problem = platform::program::BoardStateProblem(argv[1]);
    if (!problem.empty()) {
        std::fprintf(stderr, "Romburn: %s\n", problem.c_str());
        return 1;
    }
    platform::Reset();
    if (!platform::program::BringUp("Romburn", argv[1])) return 1;
    // From a shell every file name is a device path: nothing outside the
    // board state is written.
    platform::streams::Confine(true);
    const int code = RunRomburnProgram(argv[1], argv[2]);
    std::fflush(stdout);
    return code & 0xFF;
}
