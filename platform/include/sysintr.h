// Kernel interrupt services: a driver asks the kernel for a system interrupt
// number, binds an event to it and acknowledges each interrupt.
#pragma once

#include "windows.h"

// KernelIoControl: in a u32 naming the source, out the u32 system interrupt.
// Values up to 127 are interrupt request numbers; a larger value, or one with
// SYSINTR_REQUEST_GPIO set, names a GPIO pin in its low 7 bits.
#define IOCTL_HAL_REQUEST_SYSINTR 0x01010098u
#define SYSINTR_REQUEST_GPIO 0x01000000u
// Bits 8 to 11 of a pin request: the edge that fires it (falling otherwise).
#define SYSINTR_REQUEST_EDGE_MASK 0x00000F00u
#define SYSINTR_REQUEST_RISING 0x00000500u
// A DMA channel's interrupt: this value OR the channel number.
#define SYSINTR_REQUEST_DMA 0x03000000u

// Binds `event` to the system interrupt and enables it; FALSE when it cannot
// be bound (already bound, no event, a number never handed out).
BOOL InterruptInitialize(DWORD sysIntr, HANDLE event, LPVOID data, DWORD size);
// Ends the service of one interrupt: the source may signal again.
void InterruptDone(DWORD sysIntr);
// Unbinds the event and disables the interrupt.
void InterruptDisable(DWORD sysIntr);
// Signals the bound event as the interrupt would.
BOOL SetInterruptEvent(DWORD sysIntr);
