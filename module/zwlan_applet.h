// The WLAN applet over the board's WLAN module, for the program that boots
// the module.
#pragma once

namespace platform::boot {

// Starts the WLAN module's devices with the board's stations, loads
// "ZWLAN.cpl" in the control panel, opens its sheet, switches the module on
// from the Advanced page and prints one line: the applet's name, its pages,
// the switch's answer, the stations and counters its pages show at their
// next poll (or why it stopped); then closes and unloads it.
void ReportZwlan();

}  // namespace platform::boot
