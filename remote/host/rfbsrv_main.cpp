// rfbsrv on the host: boots the platform from a board state folder and runs
// the server's entry point with the rest of the command line. It says on
// stdout where it listens and when a viewer comes and goes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/program.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/winsock.h"
#include "desktop.h"
#include "rfbsrv.h"

namespace {

// Turns the command line into a running server process. main reads the options, checks the state
// folder and the port, brings the platform up, and then stays in RfbMain until the server ends. A
// detached thread runs Watch, which shares no variables with main: it learns of viewers by polling
// the registry value "ConnectedTo". Reset, BringUp and RedirectPort come before the watcher and
// the server start, as both rely on them.
constexpr uint16_t kServerPort = 5900;

constexpr char kUsage[] =
    "usage: rfbsrv [--port N] BOARDSTATE [COMMAND LINE]\n"
    "Runs the remote display server on the board state folder BOARDSTATE until Ctrl-C; viewers\n"
    "connect to port 5900 (with --port N: port N of 127.0.0.1, 0 for any free one). The command\n"
    "line is the server's own (a start-up number, /noicon).\n";

std::u16string ConnectedTo() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, rfbsrv::kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
    WCHAR text[64] = {};
    // Offers 126 of the 128 bytes, so the last WCHAR stays zero and the text ends even when the
    // stored value has no terminator.
    DWORD size = sizeof text - sizeof(WCHAR);
    DWORD type = 0;
    const bool ok = RegQueryValueExW(key, u"ConnectedTo", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
                        ERROR_SUCCESS && type == REG_SZ;
    RegCloseKey(key);
    return ok ? std::u16string(text) : std::u16string();
}

// Tells where the server listens, then each viewer's coming and going as the
// server records it ("ConnectedTo": "Client a.b.c.d" while one is there).
void Watch(bool loopback) {
    const uint16_t port = platform::winsock::WaitForListening(kServerPort, 10000);
    if (port == 0) {
        std::fprintf(stderr, "rfbsrv: the server could not listen on its port\n");
        // _Exit need not flush stdio, so pending output is written first. It ends the whole
        // process from this thread while main is still inside RunProgram.
        std::fflush(stdout);
        std::_Exit(1);
    }
    std::printf("rfbsrv: listening on %s:%u (Ctrl-C stops it)\n", loopback ? "127.0.0.1" : "0.0.0.0",
                unsigned(port));
    std::u16string viewer;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::u16string now = ConnectedTo();
        // Only a difference between two polls counts: a viewer that comes and goes within one 20
        // ms sleep is not reported, and a direct change from one viewer to another prints both
        // lines.
        if (now == viewer) continue;
        if (!viewer.empty()) std::printf("rfbsrv: viewer left\n");
        if (!now.empty()) {
            std::string from = platform::ToUtf8(now);
            if (from.rfind("Client ", 0) == 0) from.erase(0, 7);
            std::printf("rfbsrv: viewer connected from %s\n", from.c_str());
        }
        viewer = now;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool loopback = false;
    uint16_t port = kServerPort;
    int i = 1;
    // Stops at the first word that is not an option, so options must precede the folder; what
    // follows the folder goes to the server unread.
    for (; i < argc && platform::program::IsOption(argv[i]); ++i) {
        if (platform::program::IsHelp(argv[i])) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(argv[++i], &end, 10);
            // strtoul accepts blanks and signs, so the first character must be a digit; "-1" and
            // an empty word fail there, "80x" fails on *end, and 70000 is refused before the
            // narrowing cast.
            if (argv[i][0] < '0' || argv[i][0] > '9' || *end != 0 || n > 65535) {
                std::fprintf(stderr, "rfbsrv: --port takes a port number, not %s\n", argv[i]);
                return 2;
            }
            loopback = true;
            port = uint16_t(n);
            continue;
        }
        std::fprintf(stderr, "rfbsrv: unknown option %s (rfbsrv --help shows the usage)\n", argv[i]);
        return 2;
    }
    if (i == argc) return platform::program::NoArguments(kUsage);
    const std::string state = argv[i++];
    std::string commandLine;
    for (; i < argc; ++i) {
        if (!commandLine.empty()) commandLine += ' ';
        commandLine += argv[i];
    }
    std::string problem = platform::program::BoardStateProblem(state);
    if (!problem.empty()) {
        std::fprintf(stderr, "rfbsrv: %s\n", problem.c_str());
        return 1;
    }
    // The port goes in by address: the message and the redirection below use whatever value this
    // call leaves in it.
    problem = platform::program::ListenProblem(loopback, &port);
    if (!problem.empty()) {
        std::fprintf(stderr, "rfbsrv: port %u is taken: %s\n", unsigned(port), problem.c_str());
        return 1;
    }
    platform::Reset();
    if (!platform::program::BringUp("rfbsrv", state)) return 1;
    if (loopback) platform::winsock::RedirectPort(kServerPort, port);
    // Watch loops for good, so it is never joined; it has to start here because RunProgram blocks
    // until the server returns.
    std::thread(Watch, loopback).detach();
    if (!rfbsrv::desktop::Start()) std::fprintf(stderr, "rfbsrv: the desktop could not be drawn\n");
    const std::u16string wide = platform::FromUtf8(commandLine);
    const int result = platform::system::RunProgram([&] { return rfbsrv::RfbMain(nullptr, wide.c_str()); });
    rfbsrv::desktop::Stop();
    return result;
}
