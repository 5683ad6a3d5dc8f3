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

int RunNetfetchProgram(const std::string& boardState) {
    const std::string registry = boardState + "/registry.reg";
    if (std::ifstream(registry).good()) {
        std::string error;
        if (!platform::registry::LoadFile(registry, &error)) {
            std::fprintf(stderr, "Netfetch: registry %s: %s\n", registry.c_str(), error.c_str());
            return 1;
        }
    }
    if (!platform::storage::UseBoardState(boardState)) {
        std::fprintf(stderr, "Netfetch: cannot make the root folder in %s\n", boardState.c_str());
        return 1;
    }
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
