// LANBOX's adapters, for the program that boots the module.
#pragma once

namespace platform::boot {

// When the program has LANBOX: installs it, inserts a network card whose
// chip sits on an Ethernet wire with an answering far end, and prints one
// line each for the detection, the MAC address, the link and one frame
// each way; then takes the card out again.
void ReportPcCardNic();
// When the program has LANBOX: brings the adapter up on the bus-wired chip
// (at its default register address, its line on pin 26) on a wire with an
// answering far end and prints one line: address, MAC address, link, one
// frame each way; then halts it again.
void ReportBusNic();

}  // namespace platform::boot
