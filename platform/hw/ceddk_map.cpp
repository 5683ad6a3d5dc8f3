// CEDDK by physical address: bus translation, the kernel's static mappings,
// MmMapIoSpace windows onto the physical bus, and physically contiguous
// memory that the DMA model reaches by its bus address.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "board.h"
#include "ceddk.h"
#include "platform/board_models.h"
#include "platform/capture_models.h"
#include "platform/faults.h"
#include "windows.h"

namespace platform::hw {
namespace {

// System RAM that AllocPhysMem hands out.
constexpr uint32_t kPhysMemFirst = 0xA2000000u;
// The first address past the pool, which makes it 32 MB.
constexpr uint32_t kPhysMemEnd = 0xA4000000u;
constexpr uint32_t kPage = 4096;

// Host memory behind one allocation; the size is rounded up to whole pages.
struct Block {
    uint8_t* host;
    uint32_t size;
};

// Both maps and the next address are guarded by mu. The bus address where a block starts is its
// key, which lets PhysicalMemory search by order.
struct State {
    std::mutex mu;
    std::map<uint32_t, Block> blocks;   // by physical address
    std::map<uintptr_t, void*> ioMaps;  // returned pointer -> reservation
    uint32_t next = kPhysMemFirst;
};

State& S() {
    static State* s = new State;
    return *s;
}

// Static kernel addresses of the blocks the kernel maps at boot.
struct StaticBlock {
    // Physical start, length in bytes and the kernel address of the first byte.
    uint32_t physical, size, kernel;
};
constexpr StaticBlock kStatic[] = {
    {kGpioPhysical, 0x1000, kGpioBase},
    {kClockPhysical, 0x1000, 0xA6D00000u},
    {kDmaPhysical, kDmaSize, 0xA6E00000u},
};

}  // namespace

uint8_t* PhysicalMemory(uint32_t physical, uint32_t length) {
    State& s = S();
    std::lock_guard lock(s.mu);
    // Finds the first block above the address and steps back to the last one starting at or below
    // it.
    auto it = s.blocks.upper_bound(physical);
    if (it == s.blocks.begin()) return nullptr;
    --it;
    uint64_t offset = uint64_t(physical) - it->first;
    // The whole range must fit: with a 0x1000-byte block, 16 bytes at offset 0xFF8 would end at
    // 0x1008 and give null. The returned pointer holds until the block is freed, as the lock does
    // not outlast the call.
    if (offset + length > it->second.size) return nullptr;
    return it->second.host + offset;
}

int LivePhysicalBlocks() {
    std::lock_guard lock(S().mu);
    return int(S().blocks.size());
}

int LiveIoMappings() {
    // Counts windows mapped and not yet unmapped, so a caller can compare it before and after.
    std::lock_guard lock(S().mu);
    return int(S().ioMaps.size());
}

}  // namespace platform::hw

using platform::faults::Point;
using platform::faults::ShouldFail;

BOOL HalTranslateBusAddress(INTERFACE_TYPE type, ULONG bus, PHYSICAL_ADDRESS busAddress, PULONG addressSpace,
                            PPHYSICAL_ADDRESS translated) {
    // Callers see an injected failure just as they see a bad argument.
    if (type != Internal || bus != 0 || addressSpace == nullptr || translated == nullptr ||
        ShouldFail(Point::TranslateBus)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The processor's internal bus: bus addresses are physical memory space.
    *addressSpace = 0;
    *translated = busAddress;
    return TRUE;
}

BOOL TransBusAddrToStatic(INTERFACE_TYPE type, ULONG bus, PHYSICAL_ADDRESS busAddress, ULONG length,
                          PULONG addressSpace, PPVOID mapped) {
    if (type != Internal || bus != 0 || addressSpace == nullptr || mapped == nullptr ||
        busAddress.HighPart != 0 || ShouldFail(Point::TranslateBus)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const auto& b : platform::hw::kStatic) {
        // Wraps to a huge value when the address lies below the block, so the next line compares
        // the addresses too. For the clock block, an address 0x10 past its start maps to
        // 0xA6D00010.
        uint64_t offset = uint64_t(busAddress.LowPart) - b.physical;
        if (busAddress.LowPart >= b.physical && offset + length <= b.size) {
            *addressSpace = 0;
            *mapped = reinterpret_cast<PVOID>(uintptr_t(b.kernel + offset));
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, ULONG bytes, BOOLEAN) {
    if (bytes == 0 || physical.HighPart != 0 || ShouldFail(Point::MapIoSpace)) return nullptr;
    const uint32_t pa = physical.LowPart;
    const uint32_t inPage = pa % platform::hw::kPage;
    // Covers the lead-in from the page start. Eight bytes at page offset 0xFFC span 0x1004, which
    // rounds up to two pages.
    const uint64_t span = uint64_t(inPage) + bytes;
    // Mappings above 256 MB are refused, which also keeps the rounded size within a DWORD.
    if (span > 0x10000000ull) return nullptr;
    const DWORD size = DWORD((span + platform::hw::kPage - 1) / platform::hw::kPage * platform::hw::kPage);
    void* base = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr) return nullptr;
    // With PAGE_PHYSICAL the source is the physical address shifted right by 8, and it has to
    // start on a page, hence the subtraction.
    if (!VirtualCopy(base, reinterpret_cast<LPVOID>(uintptr_t((pa - inPage) >> 8)), size,
                     PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL)) {
        // The reservation is still ours when the copy fails and would otherwise leak.
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    // Puts the offset within the page back, so the pointer stands for the exact address asked for.
    // It may differ from the reservation's base, which is why both are recorded.
    auto* p = static_cast<uint8_t*>(base) + inPage;
    std::lock_guard lock(platform::hw::S().mu);
    platform::hw::S().ioMaps[reinterpret_cast<uintptr_t>(p)] = base;
    return p;
}

void MmUnmapIoSpace(PVOID base, ULONG) {
    void* reservation = nullptr;
    {
        auto& s = platform::hw::S();
        std::lock_guard lock(s.mu);
        auto it = s.ioMaps.find(reinterpret_cast<uintptr_t>(base));
        // A pointer that was not handed out, or was already unmapped, is ignored.
        if (it == s.ioMaps.end()) return;
        reservation = it->second;
        s.ioMaps.erase(it);
    }
    // Needs the reservation's own base, not the caller's pointer, and runs after the lock is
    // released.
    VirtualFree(reservation, 0, MEM_RELEASE);
}

LPVOID AllocPhysMem(DWORD size, DWORD, DWORD, DWORD, PULONG physical) {
    using namespace platform::hw;
    // Bounding the size by the pool also keeps the rounding below from overflowing.
    if (size == 0 || physical == nullptr || size > kPhysMemEnd - kPhysMemFirst || ShouldFail(Point::AllocPhysMem)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Whole pages: 5000 bytes take 8192.
    const uint32_t rounded = (size + kPage - 1) / kPage * kPage;
    State& s = S();
    std::lock_guard lock(s.mu);
    // A page's gap between blocks: a run past one's end reaches no other.
    if (uint64_t(s.next) + rounded > kPhysMemEnd) s.next = kPhysMemFirst;
    // After wrapping to the start, the next address may run into a block still in use. The request
    // then fails; no other gap is tried.
    for (const auto& [pa, b] : s.blocks)
        if (s.next < pa + b.size + kPage && pa < s.next + rounded + kPage) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    // The size must be a multiple of the alignment here, which the rounding ensures.
    auto* host = static_cast<uint8_t*>(std::aligned_alloc(kPage, rounded));
    if (host == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memset(host, 0, rounded);
    const uint32_t pa = s.next;
    s.blocks[pa] = {host, rounded};
    // Leaves one unused page, so an 8192-byte block at 0xA2000000 puts the next at 0xA2003000.
    s.next = pa + rounded + kPage;
    *physical = pa;
    return host;
}

BOOL FreePhysMem(LPVOID address) {
    using namespace platform::hw;
    State& s = S();
    std::lock_guard lock(s.mu);
    // Blocks are keyed by physical address, so the host pointer takes a walk. It must be the start
    // of a block; null or an address inside one fails.
    for (auto it = s.blocks.begin(); it != s.blocks.end(); ++it)
        if (it->second.host == address) {
            std::free(it->second.host);
            // Erased under the same lock as the free, so PhysicalMemory cannot find a block whose
            // memory is gone.
            s.blocks.erase(it);
            return TRUE;
        }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
