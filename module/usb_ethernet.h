// The USB-to-Ethernet adapter on the board's USB host port, for the program
// that boots the module.
#pragma once

namespace platform::boot {

// Installs the adapter's miniport when the program has it, plugs the
// adapter's model in on an in-process cable with a host at its far end,
// prints one line with the adapter's address and link and one with a frame
// sent and its answer, and unplugs it again.
void ReportUsbEthernet();

}  // namespace platform::boot
