// Slotpop on a board state folder.
#include "slotpop_program.h"

#include <cstdio>

#include "platform/pccard.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "slotpop.h"

// Installs the eject event before SlotpopMain runs, since that opens it by name, then prints the
// recorded requests and only afterwards resets the card emulation that holds them.
int RunSlotpopProgram(const std::string&, const std::string& commandLine) {
    platform::pccard::InstallEjectEvent(100);
    const std::u16string line = platform::FromUtf8(commandLine);
    const int code = platform::system::RunProgram([&] { return SlotpopMain(line.c_str()); });
    for (uint32_t r : platform::pccard::EjectRequests()) std::printf("Slotpop: socket 0 eject request %u\n", r);
    platform::pccard::Reset();
    return code;
}
