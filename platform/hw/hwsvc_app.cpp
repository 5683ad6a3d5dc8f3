// The "hwsvc_app.dll" stand-in.
#include "platform/hwsvc.h"

#include <hwsvc_app.h>

#include <mutex>

#include "platform/board_profile.h"
#include "platform/clock.h"
#include "platform/modules.h"
#include "platform/system.h"
#include "windows.h"

namespace platform::hwsvc {
namespace {

struct State {
    std::mutex mu;
    std::vector<ResetRequest> resets;
    int eraseResult = 1;
    int erases = 0;
    int timers = 0;
    uint64_t delayed = 0;
    std::vector<Mapping> mappings;
    int mapCalls = 0;
    int badUnmaps = 0;
    std::vector<AllocCopy> allocCopies;
};

State& S() {
    static State* s = new State;
    return *s;
}

void ResetAfterUs(DWORD microseconds, DWORD cold) {
    {
        std::lock_guard<std::mutex> lock(S().mu);
        S().resets.push_back({microseconds, cold});
    }
    hw::RestartBoard();
    system::BoardWasReset();
}

PVOID MapIoSpace(DWORD low, DWORD high, DWORD size, DWORD cacheable) {
    {
        std::lock_guard<std::mutex> lock(S().mu);
        ++S().mapCalls;
    }
    if (size == 0) return nullptr;
    DWORD offset = low & 0xFFF;
    DWORD length = size + offset;
    if (length < size) return nullptr;
    PVOID base = VirtualAlloc(nullptr, length, MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr) return nullptr;
    DWORD page = ((low & ~0xFFFu) >> 8) | ((high & 0xFF) << 24);
    DWORD protect = PAGE_READWRITE | PAGE_PHYSICAL | ((cacheable & 0xFF) ? 0 : PAGE_NOCACHE);
    if (!VirtualCopy(base, reinterpret_cast<LPVOID>(ULONG_PTR(page)), length, protect)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    PVOID va = static_cast<BYTE*>(base) + offset;
    std::lock_guard<std::mutex> lock(S().mu);
    S().mappings.push_back({low, size, va});
    return va;
}

void UnmapIoSpace(PVOID address, DWORD size) {
    std::unique_lock<std::mutex> lock(S().mu);
    for (auto it = S().mappings.begin(); it != S().mappings.end(); ++it) {
        if (it->address == address && it->size == size) {
            S().mappings.erase(it);
            lock.unlock();
            auto base = reinterpret_cast<ULONG_PTR>(address) & ~ULONG_PTR{0xFFF};
            VirtualFree(reinterpret_cast<LPVOID>(base), 0, MEM_RELEASE);
            return;
        }
    }
    ++S().badUnmaps;
}

PVOID VirtualAllocCopyEntry(unsigned size, const char* label, PVOID kernelAddress) {
    PVOID base = size == 0 ? nullptr : VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    if (base != nullptr && !VirtualCopy(base, kernelAddress, size, PAGE_READWRITE | PAGE_NOCACHE)) {
        VirtualFree(base, 0, MEM_RELEASE);
        base = nullptr;
    }
    std::lock_guard<std::mutex> lock(S().mu);
    S().allocCopies.push_back({size, label != nullptr ? label : "",
                               uint32_t(reinterpret_cast<ULONG_PTR>(kernelAddress)), base});
    return base;
}

BOOL IoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
    return KernelIoControl(code, in, inSize, out, outSize, returned);
}

int EraseRegistry() {
    std::lock_guard<std::mutex> lock(S().mu);
    ++S().erases;
    return S().eraseResult;
}

DWORD AllocTimer() {
    std::lock_guard<std::mutex> lock(S().mu);
    return DWORD(++S().timers);
}

void Udelay(DWORD microseconds) {
    {
        std::lock_guard<std::mutex> lock(S().mu);
        S().delayed += microseconds;
    }
    if (clock::IsVirtual()) {
        clock::Advance(microseconds);
        return;
    }
    uint64_t until = clock::NowMicroseconds() + microseconds;
    while (clock::NowMicroseconds() < until) {
    }
}

void Forget() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.resets.clear();
    s.eraseResult = 1;
    s.erases = 0;
    s.timers = 0;
    s.delayed = 0;
    s.mappings.clear();
    s.mapCalls = 0;
    s.badUnmaps = 0;
    s.allocCopies.clear();
}

}  // namespace

void Install(unsigned entries) {
    Forget();
    std::vector<modules::Export> exports;
    if (entries & kResetAfterUs) exports.push_back({"ResetAfter_us", modules::Proc(ResetAfterUs)});
    if (entries & kMapIoSpace) exports.push_back({"OEM_MmMapIoSpace", modules::Proc(MapIoSpace)});
    if (entries & kUnmapIoSpace) exports.push_back({"OEM_MmUnmapIoSpace", modules::Proc(UnmapIoSpace)});
    if (entries & kKernelIoControl) exports.push_back({"KernelIoControl", modules::Proc(IoControl)});
    if (entries & kErasePersistantRegistry)
        exports.push_back({"ErasePersistantRegistry", modules::Proc(EraseRegistry)});
    if (entries & kAllocOSTimer) exports.push_back({"AllocOSTimer", modules::Proc(AllocTimer)});
    if (entries & kUdelay) exports.push_back({"udelay", modules::Proc(Udelay)});
    if (entries & kVirtualAllocCopy) exports.push_back({"VirtualAllocCopy", modules::Proc(VirtualAllocCopyEntry)});
    modules::Register(u"hwsvc_app.dll", std::move(exports));
}

void Remove() {
    modules::Unregister(u"hwsvc_app.dll");
    Forget();
}

std::vector<ResetRequest> Resets() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().resets;
}

void SetRegistryEraseResult(int result) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().eraseResult = result;
}

int RegistryErases() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().erases;
}

int TimerAllocations() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().timers;
}

uint64_t DelayedMicroseconds() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().delayed;
}

std::vector<Mapping> LiveMappings() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().mappings;
}

int MapCalls() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().mapCalls;
}

std::vector<AllocCopy> AllocCopies() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().allocCopies;
}

int BadUnmaps() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().badUnmaps;
}

}  // namespace platform::hwsvc
