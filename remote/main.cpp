// rfbsrv on the host: boots the platform from a board state folder and runs
// the server's entry point with the rest of the command line.
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "rfbsrv.h"

int main(int argc, char** argv) {
    std::string state = argc > 1 ? argv[1] : "boardstate";
    std::string commandLine;
    for (int i = 2; i < argc; ++i) {
        if (!commandLine.empty()) commandLine += ' ';
        commandLine += argv[i];
    }
    platform::Reset();
    std::string registryFile = state + "/registry.reg";
    std::string error;
    if (!platform::registry::LoadFile(registryFile, &error)) {
        std::fprintf(stderr, "rfbsrv: registry %s: %s\n", registryFile.c_str(), error.c_str());
        return 1;
    }
    const std::u16string wide = platform::FromUtf8(commandLine);
    return platform::system::RunProgram([&] { return rfbsrv::RfbMain(nullptr, wide.c_str()); });
}
