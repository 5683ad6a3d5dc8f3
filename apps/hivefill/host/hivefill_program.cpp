// Hivefill on a board state folder.
#include "hivefill_program.h"

#include <sys/stat.h>

#include <cstdio>

#include "hivefill.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/system.h"
#include "platform/ui.h"

// Registers the dialog templates under an instance handle, then runs HivefillMain with that same
// handle and the command line as UTF-16; registration comes first because the dialogs are looked
// up through the handle.
int RunHivefillProgram(const std::string&, const std::string& commandLine) {
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(uintptr_t{0x00A10000});
    platform::ui::SetResources(instance, HivefillResources());
    const std::u16string line = platform::FromUtf8(commandLine);
    return platform::system::RunProgram([&] { return HivefillMain(instance, line.c_str()); });
}
