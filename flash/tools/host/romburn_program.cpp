// The image update tool on a board state folder.
#include "romburn_program.h"

#include <cstdio>
#include <fstream>

#include "platform/board_profile.h"
#include "platform/hwsvc.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/system.h"
#include "partition_ops.h"
#include "romburn.h"

int RunRomburnProgram(const std::string& boardState, const std::string& commandLine) {
    const std::string registry = boardState + "/registry.reg";
    if (std::ifstream(registry).good()) {
        std::string error;
        if (!platform::registry::LoadFile(registry, &error)) {
            std::fprintf(stderr, "Romburn: registry %s: %s\n", registry.c_str(), error.c_str());
            return 1;
        }
    }
    // The tool's device paths lead into the board state's root folder (or a
    // mounted volume).
    const std::string previousRoot = platform::storage::HostRoot();
    if (!platform::storage::UseBoardState(boardState)) {
        std::fprintf(stderr, "Romburn: cannot make the root folder in %s\n", boardState.c_str());
        return 1;
    }
    platform::hw::BoardProfile profile = platform::hw::Pxa27xProfile();
    profile.flashImage = boardState + "/flash.bin";
    platform::hw::ApplyBoardProfile(profile);
    platform::hwsvc::Install();
    std::remove((boardState + "/reset").c_str());

    const std::u16string line(commandLine.begin(), commandLine.end());
    const bool resetEnds = platform::system::ResetEndsProgram();
    platform::system::SetResetEndsProgram(true);
    const int code = platform::system::RunProgram([&] { return WinMain(nullptr, nullptr, line.c_str(), 0); });
    platform::system::SetResetEndsProgram(resetEnds);
    CloseFlashControl();  // the process's end lets the file system back in
    platform::storage::SetHostRoot(previousRoot);
    if (static_cast<UINT>(code) != platform::system::kBoardResetStatus) return code;

    // The board library's reset says warm or cold; the kernel's reboot is
    // cold when the scratch-pad register was cleared first.
    bool cold = false;
    const auto resets = platform::hwsvc::Resets();
    if (!resets.empty()) {
        cold = resets.back().cold != 0;
    } else {
        const auto pspr = platform::hw::PsprWrites();
        cold = !pspr.empty() && pspr.back() == 0;
    }
    std::ofstream(boardState + "/reset") << (cold ? "cold\n" : "warm\n");
    return kRomburnResetStatus;
}
