// The board library's services that the image update tool binds from
// "hwsvc_app.dll", each with its fallback, and the microsecond delay.
#pragma once

#include <windows.h>

HMODULE BindBoardEntries();
bool BoardRegistryEraseAvailable();
// The entry's result, or -1 when it is not bound.
int BoardRegistryErase();
// 1 when the reset was requested, 0 when ResetAfter_us is not bound.
int ResetAfterDelay(int cold);
int BindBoardTimer();
void DelayMicroseconds(DWORD n);

// Through the bound entries or their fallbacks.
PVOID BoardMapIoSpace(DWORD physicalLow, DWORD physicalHigh, DWORD size, DWORD cacheable);
void BoardUnmapIoSpace(PVOID address, DWORD size);
BOOL BoardKernelIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned);

// Forgets every binding (program start).
void ResetBoardBindings();
