// The PC-card Ethernet adapter, for the program that boots the module.
#pragma once

namespace platform::boot {

// When the program has LANBOX: installs it, inserts a network card whose
// chip sits on an Ethernet wire with an answering far end, and prints one
// line each for the detection, the MAC address, the link and one frame
// each way; then takes the card out again.
void ReportPcCardNic();

}  // namespace platform::boot
