// Zov_Tools on a board state folder.
#include "zovtools_program.h"

#include <cstdio>

#include "platform/hwsvc.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "zovtools.h"

// Installs the board service and ties the sheet's resources to the instance before ZovToolsMain
// runs, as its pages are built from them. A reset is made to end the program for the length of the
// run, and the former setting is then put back.
int RunZovToolsProgram(const std::string&) {
    platform::hwsvc::Install();
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(uintptr_t{0x00A20000});
    platform::ui::SetResources(instance, ZovToolsResources());
    const bool resetEnds = platform::system::ResetEndsProgram();
    platform::system::SetResetEndsProgram(true);
    const int code = platform::system::RunProgram([&] { return ZovToolsMain(instance); });
    platform::system::SetResetEndsProgram(resetEnds);
    if (static_cast<UINT>(code) != platform::system::kBoardResetStatus) return code;
    std::printf("Zov_Tools: the board was reset\n");
    return 0;
}
