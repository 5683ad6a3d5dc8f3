// KernelIoControl dispatch: a platform service (the kernel flash service,
// the board's reboot and interrupt codes) registers the codes it answers.
#pragma once

#include <functional>

#include <windows.h>

namespace platform::kernel {

using IoControlHandler =
    std::function<BOOL(LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned)>;

void RegisterIoControl(DWORD code, IoControlHandler handler);
void UnregisterIoControl(DWORD code);

}  // namespace platform::kernel
