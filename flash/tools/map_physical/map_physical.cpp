// Physical mappings: a no-access reservation onto which the kernel copies the
// physical pages.
#include "map_physical.h"

PVOID MapPhysical(DWORD physicalLow, DWORD physicalHigh, DWORD size, DWORD cacheable) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const DWORD page = info.dwPageSize != 0 ? info.dwPageSize : 4096;
    const DWORD offset = physicalLow % page;
    const DWORD length = size + offset;
    if (size == 0 || length < size) return nullptr;
    PVOID base = VirtualAlloc(nullptr, length, MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr) return nullptr;
    // The kernel takes the page address shifted right by 8, so the high
    // part's low byte becomes bits 32-39.
    const DWORD pageAddress = ((physicalLow - offset) >> 8) | ((physicalHigh & 0xFF) << 24);
    DWORD protect = PAGE_READWRITE | PAGE_PHYSICAL;
    if ((cacheable & 0xFF) == 0) protect |= PAGE_NOCACHE;
    if (!VirtualCopy(base, reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(pageAddress)), length, protect)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    return static_cast<BYTE*>(base) + offset;
}

BOOL UnmapPhysical(PVOID address, DWORD size) {
    (void)size;
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const ULONG_PTR page = info.dwPageSize != 0 ? info.dwPageSize : 4096;
    const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(address) & ~(page - 1);
    return VirtualFree(reinterpret_cast<PVOID>(base), 0, MEM_RELEASE);
}
