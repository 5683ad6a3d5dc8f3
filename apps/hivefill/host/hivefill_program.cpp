// Hivefill on a board state folder.
#include "hivefill_program.h"

#include <sys/stat.h>

#include <cstdio>

#include "hivefill.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/system.h"
#include "platform/ui.h"

int RunHivefillProgram(const std::string& boardState, const std::string& commandLine) {
    std::string error;
    if (!platform::registry::LoadFolder(boardState, &error)) {
        std::fprintf(stderr, "Hivefill: registry of %s: %s\n", boardState.c_str(), error.c_str());
        return 1;
    }
    const std::string root = boardState + "/root";
    ::mkdir(root.c_str(), 0755);
    platform::storage::SetHostRoot(root);
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(uintptr_t{0x00A10000});
    platform::ui::SetResources(instance, HivefillResources());
    const std::u16string line = platform::FromUtf8(commandLine);
    return platform::system::RunProgram([&] { return HivefillMain(instance, line.c_str()); });
}
