// Netfetch [--script FILE] [--ftp-port N] BOARDSTATE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netfetch_program.h"
#include "platform/platform.h"
#include "platform/program.h"
#include "platform/streams.h"
#include "platform/terminal.h"
#include "platform/wininet.h"

namespace {

// Takes the known options out of the arguments, brings up the board state folder and runs the
// download tool on it through the terminal. The options go first, so that ParseBoardStateOnly sees
// only what is left. A wrong option ends with 2 and a failed start with 1.
constexpr char kUsage[] =
    "usage: Netfetch [--script FILE] [--ftp-port N] BOARDSTATE\n"
    "Runs the FTP download tool on the board state folder BOARDSTATE: its downloads land in the\n"
    "folder's \"root\", and an update of the flash runs the image update tool on it. From a terminal\n"
    "its dialog and boxes are shown there: type a choice's number or name, N=TEXT into a field;\n"
    "--script FILE takes the answers from FILE, one a line. --ftp-port N: the FTP servers' port\n"
    "(default 21).\n";

// Takes "--ftp-port N" out of the arguments; 0 when absent, -1 when wrong.
int TakePort(int* argc, char** argv) {
    // Other arguments move down over the removed ones; kept starts at 1 to leave the program name.
    // If the option is repeated, the last port wins.
    int port = 0, kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strcmp(argv[i], "--ftp-port") != 0) {
            argv[kept++] = argv[i];
            continue;
        }
        char* end = nullptr;
        const long n = i + 1 < *argc ? std::strtol(argv[i + 1], &end, 10) : 0;
        // The missing-argument test must come first, since end is then null. "21x" fails because
        // parsing stops at the x, and an empty argument fails as 0.
        if (i + 1 >= *argc || *end != 0 || n < 1 || n > 65535) {
            std::fprintf(stderr, "Netfetch: --ftp-port takes a port number, not %s\n",
                         i + 1 < *argc ? argv[i + 1] : "nothing");
            return -1;
        }
        port = int(n);
        ++i;
    }
    *argc = kept;
    argv[kept] = nullptr;
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    std::string script, error;
    if (!platform::terminal::TakeScriptOption(&argc, argv, &script, &error)) {
        std::fprintf(stderr, "Netfetch: %s\n", error.c_str());
        return 2;
    }
    const int port = TakePort(&argc, argv);
    if (port < 0) return 2;
    std::string state;
    const int refused = platform::program::ParseBoardStateOnly("Netfetch", kUsage, argc, argv, &state);
    if (refused >= 0) return refused;
    platform::Reset();
    if (!platform::program::BringUp("Netfetch", state)) return 1;
    // Port 0 means the option was absent and the default stays.
    if (port > 0) platform::wininet::SetDefaultPort(uint16_t(port));
    // From a shell every file name is a device path: nothing outside the
    // board state is written.
    platform::streams::Confine(true);
    const int code = platform::terminal::Run("Netfetch", script, [&] { return RunNetfetchProgram(state); });
    std::fflush(stdout);
    // Keeps the low 8 bits: 256 would come out as 0.
    return code & 0xFF;
}
