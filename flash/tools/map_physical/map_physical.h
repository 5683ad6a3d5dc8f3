// Mapping of physical memory into the process through the kernel's physical
// page copy; shared by the image update tool and the remote display server.
#pragma once

#include <windows.h>

// Maps `size` bytes at the 40-bit physical address (high bits 0-7 on top of
// low): uncached unless the low byte of `cacheable` is set. Returns the
// virtual address of the first byte, or 0.
PVOID MapPhysical(DWORD physicalLow, DWORD physicalHigh, DWORD size, DWORD cacheable);
// Releases the reservation that holds `address`; `size` is not used.
BOOL UnmapPhysical(PVOID address, DWORD size);
