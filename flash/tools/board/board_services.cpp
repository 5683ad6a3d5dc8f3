// Binding of hwsvc_app's entries with their fallbacks.
#include "board_services.h"

#include <hwsvc_app.h>

#include "map_physical.h"

namespace {

// Looks up the entries of hwsvc_app.dll by name at run time and forwards calls through static
// pointers. The mapping and I/O control wrappers bind on first use, then reach the entry or its
// fallback; reset and registry erase act only on what an earlier bind found. The delay keeps its
// own module handle and binding, and ResetBoardBindings returns both sets to the unbound state.
HMODULE g_module = nullptr;
PFN_ResetAfter_us g_reset = nullptr;
PFN_OEM_MmMapIoSpace g_map = nullptr;
PFN_OEM_MmUnmapIoSpace g_unmap = nullptr;
PFN_KernelIoControl g_ioControl = nullptr;
PFN_ErasePersistantRegistry g_eraseRegistry = nullptr;

// Set once binding was tried, even when udelay was not found, so a failed load is not repeated on
// every delay.
bool g_timerBound = false;
HMODULE g_timerModule = nullptr;
PFN_AllocOSTimer g_allocTimer = nullptr;
PFN_udelay g_udelay = nullptr;

void UnmapFallback(PVOID address, DWORD size) { UnmapPhysical(address, size); }

template <typename F>
F Bind(HMODULE module, LPCWSTR name) {
    // A null module gives null, so a failed load looks the same to callers as a missing entry.
    return module == nullptr ? nullptr : reinterpret_cast<F>(GetProcAddressW(module, name));
}

}  // namespace

HMODULE BindBoardEntries() {
    if (g_module == nullptr) g_module = LoadLibraryW(u"hwsvc_app.dll");
    g_reset = Bind<PFN_ResetAfter_us>(g_module, u"ResetAfter_us");
    g_map = Bind<PFN_OEM_MmMapIoSpace>(g_module, u"OEM_MmMapIoSpace");
    g_unmap = Bind<PFN_OEM_MmUnmapIoSpace>(g_module, u"OEM_MmUnmapIoSpace");
    g_ioControl = Bind<PFN_KernelIoControl>(g_module, u"KernelIoControl");
    g_eraseRegistry = Bind<PFN_ErasePersistantRegistry>(g_module, u"ErasePersistantRegistry");
    // Map and unmap come as a pair: a window is released by the one that made it.
    if (g_map == nullptr || g_unmap == nullptr) {
        // This also drops an entry that was found when its partner was not.
        g_map = MapPhysical;
        g_unmap = UnmapFallback;
    }
    if (g_ioControl == nullptr) g_ioControl = KernelIoControl;
    return g_module;
}

bool BoardRegistryEraseAvailable() { return g_eraseRegistry != nullptr; }

int BoardRegistryErase() { return g_eraseRegistry != nullptr ? g_eraseRegistry() : -1; }

int ResetAfterDelay(int cold) {
    if (g_reset == nullptr) return 0;
    g_reset(1000, DWORD(cold));
    // Sleep counts milliseconds, so the caller sees 1 only if it is still running 1.1 seconds
    // after the request.
    Sleep(1100);
    return 1;
}

int BindBoardTimer() {
    if (g_timerModule == nullptr) g_timerModule = LoadLibraryW(u"HWSVC_APP.DLL");
    g_allocTimer = Bind<PFN_AllocOSTimer>(g_timerModule, u"AllocOSTimer");
    g_udelay = Bind<PFN_udelay>(g_timerModule, u"udelay");
    if (g_allocTimer != nullptr) g_allocTimer();
    g_timerBound = true;
    return 0;
}

void DelayMicroseconds(DWORD n) {
    if (!g_timerBound) BindBoardTimer();
    if (g_udelay != nullptr) {
        g_udelay(n);
        return;
    }
    // Without udelay the wait is 40 passes per unit, so n = 1000 gives 40000 passes, and its
    // length depends on processor speed. The 64-bit product cannot overflow, and volatile keeps
    // the loop from being optimised away.
    volatile uint64_t count = uint64_t(40) * n;
    while (count != 0) count = count - 1;
}

PVOID BoardMapIoSpace(DWORD physicalLow, DWORD physicalHigh, DWORD size, DWORD cacheable) {
    if (g_map == nullptr) BindBoardEntries();
    return g_map(physicalLow, physicalHigh, size, cacheable);
}

void BoardUnmapIoSpace(PVOID address, DWORD size) {
    if (g_unmap == nullptr) BindBoardEntries();
    g_unmap(address, size);
}

BOOL BoardKernelIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
    if (g_ioControl == nullptr) BindBoardEntries();
    return g_ioControl(code, in, inSize, out, outSize, returned);
}

void ResetBoardBindings() {
    if (g_module != nullptr) FreeLibrary(g_module);
    g_module = nullptr;
    g_reset = nullptr;
    g_map = nullptr;
    g_unmap = nullptr;
    g_ioControl = nullptr;
    g_eraseRegistry = nullptr;
    // The timer's LoadLibraryW took its own reference to the DLL, so it needs its own FreeLibrary.
    if (g_timerModule != nullptr) FreeLibrary(g_timerModule);
    g_timerModule = nullptr;
    g_timerBound = false;
    g_allocTimer = nullptr;
    g_udelay = nullptr;
}
