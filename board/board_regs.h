// Inside the board library: register access within a window and the state
// that more than one of its files touches.
#pragma once

#include <ceddk.h>

#include "board_io.h"

namespace BOARD_COPY::detail {

inline volatile ULONG* RegAt(PVOID window, DWORD offset) {
    return reinterpret_cast<volatile ULONG*>(static_cast<BYTE*>(window) + offset);
}
inline ULONG ReadReg(PVOID window, DWORD offset) { return READ_REGISTER_ULONG(RegAt(window, offset)); }
inline void WriteReg(PVOID window, DWORD offset, ULONG value) {
    WRITE_REGISTER_ULONG(RegAt(window, offset), value);
}

// Releases a window that VirtualAllocCopy returned (its reservation starts at
// the window's page).
void ReleaseWindow(PVOID window);

// The OS-timer window (board_timer.cpp); i2c_Close releases it.
extern PVOID ostWindow;

}  // namespace BOARD_COPY::detail
