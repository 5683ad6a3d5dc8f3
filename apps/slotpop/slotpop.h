// Slotpop: asks the CompactFlash socket driver to eject a card, the request
// number (decimal, 0 to 0x7FFF; 1 when the command line is empty) set as the
// data of its event "FORCE_EJECT_SOCK_0", and waits for the driver's
// acknowledgement, bit 15 of the event data, reading it every 100 ms.
#pragma once

#include <windows.h>

// 0 once acknowledged; 1 when there is no event or the request is refused.
int SlotpopMain(LPCWSTR commandLine);
// The request of a command line; false for one that is not a decimal
// number of 0 to 0x7FFF (bit 15 would read as acknowledged at once).
bool ParseSlotpopRequest(LPCWSTR commandLine, DWORD* request);
