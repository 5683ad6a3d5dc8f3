// Register windows: copies of the kernel's uncached peripheral mapping into
// the calling process, and the cached GPIO window.
#include "board_regs.h"

namespace BOARD_COPY {
namespace {

constexpr DWORD kPage = 0x1000;
constexpr DWORD kGpioAddress = 0xA7000000;
constexpr unsigned kGpioSize = 4096;

PVOID gpioWindow = nullptr;

}  // namespace

PVOID VirtualAllocCopy(unsigned size, const char* label, DWORD kernelAddress) {
    (void)label;  // names the block only
    DWORD offset = kernelAddress & (kPage - 1);
    DWORD length = size + (offset != 0 ? kPage : 0);
    PVOID base = VirtualAlloc(nullptr, length, MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr) return nullptr;
    if (!VirtualCopy(base, reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(kernelAddress - offset)),
                     length, PAGE_READWRITE | PAGE_NOCACHE)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    return static_cast<BYTE*>(base) + offset;
}

namespace detail {

void ReleaseWindow(PVOID window) {
    if (window == nullptr) return;
    auto base = reinterpret_cast<ULONG_PTR>(window) & ~static_cast<ULONG_PTR>(kPage - 1);
    VirtualFree(reinterpret_cast<PVOID>(base), 0, MEM_RELEASE);
}

}  // namespace detail

PVOID MapGpioRegs() {
    if (gpioWindow == nullptr) gpioWindow = VirtualAllocCopy(kGpioSize, "GPIO Registers", kGpioAddress);
    return gpioWindow;
}

BOOL UnmapBoardRegs() {
    detail::ReleaseWindow(gpioWindow);
    gpioWindow = nullptr;
    return TRUE;
}

}  // namespace BOARD_COPY
