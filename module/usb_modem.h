// The cellular module on the board's USB host port, for the program that
// boots the module.
#pragma once

namespace platform::boot {

// Installs the USB modem port driver when the program has it, plugs the
// module's model in, prints one line with the ports that came up and one
// with an AT exchange on the control port; then the multiplexer over "VDU1:"
// against the module simulator: one line with its virtual COM ports, one
// with an AT exchange on a data channel; and unplugs it again.
void ReportUsbModem();

}  // namespace platform::boot
