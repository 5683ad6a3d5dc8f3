// The download tool on a board state folder.
#include "netfetch_program.h"

#include <cstdio>
#include <fstream>

#include "netfetch.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "romburn_program.h"

// Registers the image update tool under its device path, then runs the download tool with resets
// set to end the program. The earlier reset setting is put back afterwards, and a board reset is
// returned as kRomburnResetStatus.
int RunNetfetchProgram(const std::string& boardState) {
    // boardState is captured by copy, so the registered program does not depend on the caller's
    // string.
    platform::system::RegisterProgram(u"\\Windows\\Romburn.exe", [boardState](const std::u16string& line) {
        const int code = RunRomburnProgram(boardState, platform::ToUtf8(line));
        return code == kRomburnResetStatus ? platform::system::kBoardResetStatus : DWORD(code);
    });
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(uintptr_t{0x00A00000});
    platform::ui::SetResources(instance, NetfetchResources());
    const bool resetEnds = platform::system::ResetEndsProgram();
    platform::system::SetResetEndsProgram(true);
    const int code = platform::system::RunProgram([&] { return NetfetchMain(instance, nullptr, nullptr, 5); });
    platform::system::SetResetEndsProgram(resetEnds);
    return DWORD(code) == platform::system::kBoardResetStatus ? kRomburnResetStatus : code;
}
