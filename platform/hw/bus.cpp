// The hardware bus: host reservations (VirtualAlloc), windows that map part of
// a reservation onto the register model owning a kernel address range
// (VirtualCopy), and READ_/WRITE_REGISTER_*, which reach the model for an
// address inside a window and plain memory anywhere else.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "board.h"
#include "ceddk.h"
#include "platform/board_models.h"
#include "platform/faults.h"
#include "platform/hw.h"
#include "windows.h"

namespace platform::hw {
namespace {

constexpr uintptr_t kPage = 4096;

struct Attachment {
    uint32_t base;
    uint32_t size;
    RegisterModel* model;
    uint64_t End() const { return uint64_t(base) + size; }
};

// A run of window bytes that reach one model.
struct Segment {
    uintptr_t end;          // host address just past the run
    RegisterModel* model;
    uint32_t modelOffset;   // model offset of the run's first byte
    uint64_t window;        // the VirtualCopy that made it
};

struct Bus {
    std::shared_mutex mu;
    std::vector<Attachment> attachments;    // later attachments shadow earlier ones
    struct Reservation {
        size_t length;     // host bytes, whole pages
        DWORD requested;   // the size VirtualAlloc was asked for
    };
    std::map<uintptr_t, Reservation> reservations;  // by base
    std::map<uintptr_t, Segment> segments;     // host start -> run
    std::map<uint64_t, int> windows;           // window id -> live runs
    uint64_t nextWindow = 1;
    std::atomic<size_t> segmentCount{0};
};

Bus& TheBus() {
    static Bus* bus = new Bus;  // never destroyed: models may be reached at exit
    return *bus;
}

// Newest attachment owning kernel address k, or nullptr. Holds mu.
const Attachment* Owner(Bus& bus, uint64_t k) {
    for (auto it = bus.attachments.rbegin(); it != bus.attachments.rend(); ++it)
        if (k >= it->base && k < it->End()) return &*it;
    return nullptr;
}

// Drops every run for which `drop` holds. Holds mu exclusively.
template <typename Pred>
void DropSegments(Bus& bus, Pred drop) {
    for (auto it = bus.segments.begin(); it != bus.segments.end();) {
        if (drop(it->first, it->second)) {
            auto w = bus.windows.find(it->second.window);
            if (w != bus.windows.end() && --w->second == 0) bus.windows.erase(w);
            it = bus.segments.erase(it);
        } else {
            ++it;
        }
    }
    bus.segmentCount.store(bus.segments.size(), std::memory_order_release);
}

// Reservation holding [p, p + size), or end().
std::map<uintptr_t, Bus::Reservation>::iterator ReservationOf(Bus& bus, uintptr_t p, uint64_t size) {
    auto it = bus.reservations.upper_bound(p);
    if (it == bus.reservations.begin()) return bus.reservations.end();
    --it;
    if (p + size > it->first + it->second.length) return bus.reservations.end();
    return it;
}

template <typename T>
T ReadReg(volatile T* reg) {
    Bus& bus = TheBus();
    if (bus.segmentCount.load(std::memory_order_acquire) != 0) {
        auto p = reinterpret_cast<uintptr_t>(reg);
        std::shared_lock lock(bus.mu);
        auto it = bus.segments.upper_bound(p);
        if (it != bus.segments.begin()) {
            --it;
            if (p < it->second.end)
                return static_cast<T>(it->second.model->Read(
                    it->second.modelOffset + uint32_t(p - it->first), int(sizeof(T))));
        }
    }
    return *reg;
}

template <typename T>
void WriteReg(volatile T* reg, T value) {
    Bus& bus = TheBus();
    if (bus.segmentCount.load(std::memory_order_acquire) != 0) {
        auto p = reinterpret_cast<uintptr_t>(reg);
        std::shared_lock lock(bus.mu);
        auto it = bus.segments.upper_bound(p);
        if (it != bus.segments.begin()) {
            --it;
            if (p < it->second.end) {
                it->second.model->Write(it->second.modelOffset + uint32_t(p - it->first),
                                        uint32_t(value), int(sizeof(T)));
                return;
            }
        }
    }
    *reg = value;
}

}  // namespace

void Attach(uint32_t kernelBase, uint32_t size, RegisterModel* model) {
    if (model == nullptr || size == 0) return;
    Bus& bus = TheBus();
    std::unique_lock lock(bus.mu);
    bus.attachments.push_back({kernelBase, size, model});
}

void Detach(RegisterModel* model) {
    Bus& bus = TheBus();
    std::unique_lock lock(bus.mu);
    std::erase_if(bus.attachments, [&](const Attachment& a) { return a.model == model; });
    DropSegments(bus, [&](uintptr_t, const Segment& s) { return s.model == model; });
}

int MappedWindows() {
    Bus& bus = TheBus();
    std::shared_lock lock(bus.mu);
    return int(bus.windows.size());
}

int Reservations() {
    Bus& bus = TheBus();
    std::shared_lock lock(bus.mu);
    return int(bus.reservations.size());
}

// Detaches every model but the board's own; keeps windows onto those.
void DetachForeignModels(const std::vector<RegisterModel*>& keep) {
    Bus& bus = TheBus();
    std::unique_lock lock(bus.mu);
    auto foreign = [&](RegisterModel* m) {
        return std::find(keep.begin(), keep.end(), m) == keep.end();
    };
    std::erase_if(bus.attachments, [&](const Attachment& a) { return foreign(a.model); });
    DropSegments(bus, [&](uintptr_t, const Segment& s) { return foreign(s.model); });
}

uint32_t ReservedBytes(const void* address) {
    Bus& bus = TheBus();
    std::shared_lock lock(bus.mu);
    auto it = ReservationOf(bus, reinterpret_cast<uintptr_t>(address), 1);
    return it == bus.reservations.end() ? 0 : it->second.requested;
}

bool IsAttached(RegisterModel* model, uint32_t kernelBase) {
    Bus& bus = TheBus();
    std::shared_lock lock(bus.mu);
    for (const Attachment& a : bus.attachments)
        if (a.model == model && a.base == kernelBase) return true;
    return false;
}

}  // namespace platform::hw

using platform::hw::Bus;
using platform::hw::TheBus;

LPVOID VirtualAlloc(LPVOID address, DWORD size, DWORD type, DWORD protect) {
    (void)protect;
    Bus& bus = TheBus();
    if (address != nullptr) {
        // Committing inside a reservation: the host memory is already there.
        std::shared_lock lock(bus.mu);
        auto p = reinterpret_cast<uintptr_t>(address);
        if ((type & MEM_COMMIT) && platform::hw::ReservationOf(bus, p, size) != bus.reservations.end())
            return reinterpret_cast<LPVOID>(p & ~(platform::hw::kPage - 1));
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (size == 0 || (type & (MEM_RESERVE | MEM_COMMIT)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t length = (size_t(size) + platform::hw::kPage - 1) & ~(platform::hw::kPage - 1);
    // Reserved host memory is readable and writable: what no window covers
    // behaves as plain memory.
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::unique_lock lock(bus.mu);
    bus.reservations[reinterpret_cast<uintptr_t>(base)] = {length, size};
    return base;
}

BOOL VirtualCopy(LPVOID dest, LPVOID kernelAddress, DWORD size, DWORD protect) {
    (void)protect;
    if (platform::faults::ShouldFail(platform::faults::Point::VirtualCopy)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    platform::hw::EnsureBoard();
    auto k = reinterpret_cast<uintptr_t>(kernelAddress);
    auto d = reinterpret_cast<uintptr_t>(dest);
    uint64_t kEnd = uint64_t(k) + size;
    Bus& bus = TheBus();
    std::unique_lock lock(bus.mu);
    if (size == 0 || (protect & PAGE_PHYSICAL) || kEnd > 0x100000000ull ||
        platform::hw::ReservationOf(bus, d, size) == bus.reservations.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Part of the reservation already mapped: refused.
    auto next = bus.segments.lower_bound(d);
    if (next != bus.segments.end() && next->first < d + size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (next != bus.segments.begin() && std::prev(next)->second.end > d) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Split the range into runs, each owned by one model; every byte must
    // have an owner.
    struct Run {
        uint64_t k, kEnd;
        const platform::hw::Attachment* a;
    };
    std::vector<Run> runs;
    for (uint64_t at = k; at < kEnd;) {
        const platform::hw::Attachment* a = platform::hw::Owner(bus, at);
        if (a == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        uint64_t end = std::min(a->End(), kEnd);
        // A newer attachment starting inside the run shadows the rest of it.
        for (const auto* n = a + 1; n < bus.attachments.data() + bus.attachments.size(); ++n)
            if (n->base > at && n->base < end) end = n->base;
        runs.push_back({at, end, a});
        at = end;
    }
    uint64_t window = bus.nextWindow++;
    for (const Run& r : runs) {
        uintptr_t host = d + uintptr_t(r.k - k);
        bus.segments[host] = {host + uintptr_t(r.kEnd - r.k), r.a->model,
                              uint32_t(r.k - r.a->base), window};
    }
    bus.windows[window] = int(runs.size());
    bus.segmentCount.store(bus.segments.size(), std::memory_order_release);
    return TRUE;
}

BOOL VirtualFree(LPVOID address, DWORD size, DWORD freeType) {
    Bus& bus = TheBus();
    auto p = reinterpret_cast<uintptr_t>(address);
    std::unique_lock lock(bus.mu);
    if (freeType & MEM_RELEASE) {
        auto it = bus.reservations.find(p);
        if (it == bus.reservations.end() || size != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        uintptr_t end = it->first + it->second.length;
        platform::hw::DropSegments(
            bus, [&](uintptr_t start, const platform::hw::Segment&) { return start >= p && start < end; });
        munmap(address, it->second.length);
        bus.reservations.erase(it);
        return TRUE;
    }
    if (freeType & MEM_DECOMMIT) {
        if (platform::hw::ReservationOf(bus, p, size) != bus.reservations.end()) return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) { return platform::hw::ReadReg(reg); }
USHORT READ_REGISTER_USHORT(volatile USHORT* reg) { return platform::hw::ReadReg(reg); }
ULONG READ_REGISTER_ULONG(volatile ULONG* reg) { return platform::hw::ReadReg(reg); }
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) { platform::hw::WriteReg(reg, value); }
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) { platform::hw::WriteReg(reg, value); }
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) { platform::hw::WriteReg(reg, value); }
