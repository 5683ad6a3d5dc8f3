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
    platform::hw::BoardProfile profile = platform::hw::Pxa27xProfile();
    profile.flashImage = boardState + "/flash.bin";
    platform::hw::ApplyBoardProfile(profile);
    platform::hwsvc::Install();
    std::remove((boardState + "/reset").c_str());

    const std::u16string line = platform::FromUtf8(commandLine);
    const bool resetEnds = platform::system::ResetEndsProgram();
    platform::system::SetResetEndsProgram(true);
    const int code = platform::system::RunProgram([&] { return WinMain(nullptr, nullptr, line.c_str(), 0); });
    platform::system::SetResetEndsProgram(resetEnds);
    CloseFlashControl();  // the process's end lets the file system back in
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
