// Kernel calls of the module's OEM layer that have no Windows CE header.
#pragma once

#include "wintypes.h"

// The processor's main identification register (coprocessor 15, register 0),
// which user-mode code cannot read itself. Out: a DWORD.
#define IOCTL_OAL_READ_CPU_ID 0x01013F84u

// Reboots the module; no buffers.
#define IOCTL_HAL_REBOOT 0x0101003Cu
