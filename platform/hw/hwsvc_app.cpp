// The "hwsvc_app.dll" stand-in.
#include "platform/hwsvc.h"

#include <hwsvc_app.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/board_profile.h"
#include "platform/clock.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "windows.h"

namespace platform::hwsvc {
namespace {

// Provides the functions exported under the module's name and lets a test script their results and
// inspect their calls. Install clears the shared State and registers the chosen entries; callers
// then reach them through the module, while the setters and getters at the end work on the same
// State. Its mutex guards each access but is released before board restarts, registry work and
// delays. Since Install forgets everything, results have to be set after it.
struct State {
    std::mutex mu;
    std::vector<ResetRequest> resets;
    int eraseResult = 0;
    int erases = 0;
    int writeResult = 0;
    int writes = 0;
    int imageResult = 0;
    std::vector<uint8_t> raw, record;
    std::vector<uint32_t> imageModes;
    std::vector<uint8_t> recordGiven;
    int deviceResult = 0;
    std::vector<uint8_t> deviceText;
    int timers = 0;
    uint64_t delayed = 0;
    std::vector<Mapping> mappings;
    int mapCalls = 0;
    int badUnmaps = 0;
    std::vector<AllocCopy> allocCopies;
};

State& S() {
    // Allocated once and never deleted, so it remains usable during exit.
    static State* s = new State;
    return *s;
}

void ResetAfterUs(DWORD microseconds, DWORD cold) {
    {
        std::lock_guard<std::mutex> lock(S().mu);
        // The delay is recorded, not waited for; the restart follows at once.
        S().resets.push_back({microseconds, cold});
    }
    // Runs after the lock is released, so code reached by the restart can call the entries here
    // without blocking on the mutex.
    hw::RestartBoard();
    system::BoardWasReset();
}

PVOID MapIoSpace(DWORD low, DWORD high, DWORD size, DWORD cacheable) {
    {
        std::lock_guard<std::mutex> lock(S().mu);
        // Counts failed and zero-size requests as well.
        ++S().mapCalls;
    }
    if (size == 0) return nullptr;
    // Mapping works in whole pages, so the offset within the page is set aside, added to the
    // length and added back to the result. For low 0x12345678 and size 0x10, offset is 0x678 and
    // length 0x688.
    DWORD offset = low & 0xFFF;
    DWORD length = size + offset;
    // The sum wrapped around 32 bits.
    if (length < size) return nullptr;
    PVOID base = VirtualAlloc(nullptr, length, MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr) return nullptr;
    // PAGE_PHYSICAL takes the physical address divided by 256, which leaves room for address bits
    // 32 to 39 in the top byte. Low 0x12345678 with high 0 gives 0x123450.
    DWORD page = ((low & ~0xFFFu) >> 8) | ((high & 0xFF) << 24);
    // Only the low byte of cacheable counts: 0x100 still maps uncached.
    DWORD protect = PAGE_READWRITE | PAGE_PHYSICAL | ((cacheable & 0xFF) ? 0 : PAGE_NOCACHE);
    if (!VirtualCopy(base, reinterpret_cast<LPVOID>(ULONG_PTR(page)), length, protect)) {
        // A failed copy must give the reservation back, as no mapping is recorded for it.
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    PVOID va = static_cast<BYTE*>(base) + offset;
    std::lock_guard<std::mutex> lock(S().mu);
    // Keeps the size asked for, not the page-adjusted length, because UnmapIoSpace compares
    // against it.
    S().mappings.push_back({low, size, va});
    return va;
}

void UnmapIoSpace(PVOID address, DWORD size) {
    std::unique_lock<std::mutex> lock(S().mu);
    for (auto it = S().mappings.begin(); it != S().mappings.end(); ++it) {
        // Both address and size must match a live mapping. Otherwise nothing is freed and the call
        // is counted as a bad unmap.
        if (it->address == address && it->size == size) {
            S().mappings.erase(it);
            lock.unlock();
            // MEM_RELEASE needs the address that VirtualAlloc returned, so the page offset added
            // by MapIoSpace is stripped again.
            auto base = reinterpret_cast<ULONG_PTR>(address) & ~ULONG_PTR{0xFFF};
            VirtualFree(reinterpret_cast<LPVOID>(base), 0, MEM_RELEASE);
            return;
        }
    }
    ++S().badUnmaps;
}

PVOID VirtualAllocCopyEntry(unsigned size, const char* label, PVOID kernelAddress) {
    // Size zero skips the reservation and ends as a null result, which is still logged.
    PVOID base = size == 0 ? nullptr : VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    if (base != nullptr && !VirtualCopy(base, kernelAddress, size, PAGE_READWRITE | PAGE_NOCACHE)) {
        VirtualFree(base, 0, MEM_RELEASE);
        base = nullptr;
    }
    // Reached on success and failure alike, so failed calls appear in the log with a null base.
    std::lock_guard<std::mutex> lock(S().mu);
    S().allocCopies.push_back({size, label != nullptr ? label : "",
                               uint32_t(reinterpret_cast<ULONG_PTR>(kernelAddress)), base});
    return base;
}

BOOL IoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
    return KernelIoControl(code, in, inSize, out, outSize, returned);
}

int EraseRegistry() {
    int result;
    {
        std::lock_guard<std::mutex> lock(S().mu);
        ++S().erases;
        result = S().eraseResult;
    }
    // A positive scripted result is returned with the saved registry untouched. Zero or below does
    // the real drop, and a failure there turns the result into 1.
    if (result <= 0 && !registry::DropSaved()) return 1;
    return result;
}

int WriteRegistry() {
    int result;
    {
        std::lock_guard<std::mutex> lock(S().mu);
        ++S().writes;
        result = S().writeResult;
    }
    // Same rule as EraseRegistry: a positive scripted result skips the save, and a failed save
    // returns 1.
    if (result <= 0 && !registry::SaveAllRoots()) return 1;
    return result;
}

void SoftReset(DWORD clean) {
    {
        std::lock_guard<std::mutex> lock(S().mu);
        // Shares the list with ResetAfterUs, with a delay of 0.
        S().resets.push_back({0, clean});
    }
    hw::RestartBoard();
    system::BoardWasReset();
}

int GetImageId(DWORD mode, void* buffer) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().imageModes.push_back(mode);
    if (mode == 1 && buffer != nullptr) {
        const auto* in = static_cast<const uint8_t*>(buffer);
        // Copies the caller's record before anything is written to it, whatever the result will
        // be, so a mode 1 buffer must hold 36 readable bytes.
        S().recordGiven.assign(in, in + 36);
    }
    const int result = S().imageResult;
    // These three results leave the buffer alone.
    if (result == 0 || result == -1 || result == -2 || buffer == nullptr) return result;
    auto* out = static_cast<uint8_t*>(buffer);
    if (mode == 0) {
        // A short raw id is padded with zeros to 16 bytes.
        for (size_t i = 0; i < 16; i++) out[i] = i < S().raw.size() ? S().raw[i] : 0;
    } else {
        // The record's first four bytes must hold its size, 36, low byte first; otherwise the call
        // returns 0 and writes nothing.
        if (out[0] != 36 || out[1] != 0 || out[2] != 0 || out[3] != 0) return 0;
        // Starts at 4 to keep the caller's size field. Indexes match, so the scripted record also
        // carries four leading bytes, which are skipped.
        for (size_t i = 4; i < 36; i++) out[i] = i < S().record.size() ? S().record[i] : 0;
    }
    return result;
}

int GetDeviceId(char* buffer) {
    std::lock_guard<std::mutex> lock(S().mu);
    // Copies at most 64 bytes and adds no terminator, so the scripted text has to include one if
    // it is wanted. A result of 0 leaves the buffer alone.
    if (S().deviceResult != 0 && buffer != nullptr)
        for (size_t i = 0; i < S().deviceText.size() && i < 64; i++) buffer[i] = char(S().deviceText[i]);
    return S().deviceResult;
}

int GsmIgnition() {
    std::fprintf(stderr, "hwsvc_app: GsmIgnition called\n");
    // Ends the process, so an unexpected call cannot pass unnoticed.
    std::abort();
}

DWORD AllocTimer() {
    std::lock_guard<std::mutex> lock(S().mu);
    // Numbers run from 1, and start over after Forget.
    return DWORD(++S().timers);
}

void Udelay(DWORD microseconds) {
    {
        std::lock_guard<std::mutex> lock(S().mu);
        S().delayed += microseconds;
    }
    if (clock::IsVirtual()) {
        // Nothing else need move a virtual clock, so waiting on it could spin forever; the delay
        // is added to it instead.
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
    s.eraseResult = 0;
    s.erases = 0;
    s.writeResult = 0;
    s.writes = 0;
    s.imageResult = 0;
    s.raw.clear();
    s.record.clear();
    s.imageModes.clear();
    s.recordGiven.clear();
    s.deviceResult = 0;
    s.deviceText.clear();
    s.timers = 0;
    s.delayed = 0;
    s.mappings.clear();
    s.mapCalls = 0;
    s.badUnmaps = 0;
    s.allocCopies.clear();
}

}  // namespace

void Install(unsigned entries) {
    // Clears counts and scripted results of an earlier installation.
    Forget();
    std::vector<modules::Export> exports;
    // Each bit of entries adds one export; a clear bit leaves that name out, so a test can present
    // a module that lacks it.
    if (entries & kResetAfterUs) exports.push_back({"ResetAfter_us", modules::Proc(ResetAfterUs)});
    if (entries & kMapIoSpace) exports.push_back({"OEM_MmMapIoSpace", modules::Proc(MapIoSpace)});
    if (entries & kUnmapIoSpace) exports.push_back({"OEM_MmUnmapIoSpace", modules::Proc(UnmapIoSpace)});
    if (entries & kKernelIoControl) exports.push_back({"KernelIoControl", modules::Proc(IoControl)});
    if (entries & kErasePersistantRegistry)
        exports.push_back({"ErasePersistantRegistry", modules::Proc(EraseRegistry)});
    if (entries & kAllocOSTimer) exports.push_back({"AllocOSTimer", modules::Proc(AllocTimer)});
    if (entries & kUdelay) exports.push_back({"udelay", modules::Proc(Udelay)});
    if (entries & kVirtualAllocCopy) exports.push_back({"VirtualAllocCopy", modules::Proc(VirtualAllocCopyEntry)});
    if (entries & kWriteRegistry) exports.push_back({"WriteRegistry", modules::Proc(WriteRegistry)});
    if (entries & kSoftReset) exports.push_back({"SoftReset", modules::Proc(SoftReset)});
    if (entries & kGetImageId) exports.push_back({"GetImageId", modules::Proc(GetImageId)});
    if (entries & kGetDeviceID) exports.push_back({"GetDeviceID", modules::Proc(GetDeviceId)});
    if (entries & kGsmIgnition) exports.push_back({"GsmIgnition", modules::Proc(GsmIgnition)});
    modules::Register(u"hwsvc_app.dll", std::move(exports));
}

void Remove() {
    // Unregistered before the state is cleared.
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

void SetRegistryWriteResult(int result) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().writeResult = result;
}

int RegistryWrites() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().writes;
}

void SetImageId(int result, const std::vector<uint8_t>& raw, const std::vector<uint8_t>& record) {
    std::lock_guard<std::mutex> lock(S().mu);
    // The result decides whether GetImageId hands out these bytes: 0, -1 and -2 hold them back.
    S().imageResult = result;
    S().raw = raw;
    S().record = record;
}

std::vector<uint32_t> ImageIdModes() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().imageModes;
}

std::vector<uint8_t> ImageIdRecordGiven() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().recordGiven;
}

void SetDeviceId(int result, const std::vector<uint8_t>& text) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().deviceResult = result;
    S().deviceText = text;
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
    // Returns a copy taken under the lock, so later maps and unmaps do not alter it.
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
