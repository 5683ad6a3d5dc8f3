// LANBOX: the NDIS 4.0 miniport for the banked-register Ethernet controller,
// on a PC card or wired to the module's bus ("LANBOX.DLL"). Its exports: the
// NDIS driver entry, the install entry that writes its registry keys, and
// the detection entry the PC-card services call for an unknown card.
#pragma once

#include <cardserv.h>
#include <windows.h>

namespace lanbox {

// At the module's unload the register windows the driver mapped go too.
BOOL DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved);

// The NDIS driver entry: the board's settings "RegBase", "MAC0"-"MAC2" from
// the registry path given, then the miniport's registration.
LONG DriverEntry(PVOID driverObject, PVOID registryPath);

// Writes the detection key and the adapter's keys; returns `driverKey`
// holding "Drivers\\PCMCIA\\LANBOX", or 0 (nothing left written). A buffer
// of `driverKeyChars` characters too small for the path is refused before
// anything is written.
LPWSTR Install_Driver(LPWSTR reserved, LPWSTR driverKey, DWORD driverKeyChars);

// For a network card (type 6) whose configuration offers 32 ports at 0x300,
// 0x320, 0x340 or 0x360 and answers the probe: "LANBOX" in `name` (at least
// 7 characters), which is the result; else 0.
LPWSTR DetectLANBOX(CARD_SOCKET_HANDLE socket, UCHAR deviceType, LPWSTR name, DWORD nameChars);

}  // namespace lanbox
