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
    std::vector<Attachment> physical;        // physical address space, same rule
    uint64_t physicalCopies = 0;
};

// Answers for physical bytes no model owns: all ones, writes dropped.
class OpenBus : public RegisterModel {
public:
    uint32_t Read(uint32_t, int) override {
        reads.fetch_add(1, std::memory_order_relaxed);
        return 0xFFFFFFFFu;
    }
    void Write(uint32_t, uint32_t, int) override {}
    std::atomic<uint64_t> reads{0};
};

OpenBus& TheOpenBus() {
    static OpenBus* open = new OpenBus;
    return *open;
}

Bus& TheBus() {
    static Bus* bus = new Bus;  // never destroyed: models may be reached at exit
    return *bus;
}

// Newest attachment owning address k, or nullptr. Holds mu.
const Attachment* Owner(const std::vector<Attachment>& list, uint64_t k) {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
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

// Runs `f` on the model and model offset of a mapped register, under the
// bus lock; false when no model owns the address (plain memory).
template <typename F>
bool WithModel(volatile void* reg, F f) {
    Bus& bus = TheBus();
    if (bus.segmentCount.load(std::memory_order_acquire) == 0) return false;
    auto p = reinterpret_cast<uintptr_t>(reg);
    std::shared_lock lock(bus.mu);
    auto it = bus.segments.upper_bound(p);
    if (it == bus.segments.begin()) return false;
    --it;
    if (p >= it->second.end) return false;
    f(*it->second.model, it->second.modelOffset + uint32_t(p - it->first));
    return true;
}

template <typename T>
T ReadReg(volatile T* reg) {
    T value{};
    const bool mapped =
        WithModel(reg, [&](RegisterModel& m, uint32_t offset) { value = static_cast<T>(m.Read(offset, sizeof(T))); });
    return mapped ? value : *reg;
}

template <typename T>
void WriteReg(volatile T* reg, T value) {
    const bool mapped =
        WithModel(reg, [&](RegisterModel& m, uint32_t offset) { m.Write(offset, uint32_t(value), sizeof(T)); });
    if (!mapped) *reg = value;
}

void ReadWords(volatile USHORT* reg, PUSHORT buffer, ULONG count) {
    if (!WithModel(reg, [&](RegisterModel& m, uint32_t offset) { m.ReadWords(offset, buffer, count); }))
        for (ULONG i = 0; i < count; i++) buffer[i] = *reg;
}

}  // namespace

void Attach(uint32_t kernelBase, uint32_t size, RegisterModel* model) {
    if (model == nullptr || size == 0) return;
    Bus& bus = TheBus();
    std::unique_lock lock(bus.mu);
    bus.attachments.push_back({kernelBase, size, model});
}

void AttachPhysical(uint32_t physicalBase, uint32_t size, RegisterModel* model) {
    if (model == nullptr || size == 0) return;
    Bus& bus = TheBus();
    std::unique_lock lock(bus.mu);
    bus.physical.push_back({physicalBase, size, model});
}

void DetachPhysical(RegisterModel* model) {
    Bus& bus = TheBus();
    std::unique_lock lock(bus.mu);
    std::erase_if(bus.physical, [&](const Attachment& a) { return a.model == model; });
    DropSegments(bus, [&](uintptr_t, const Segment& s) { return s.model == model; });
}

void RaisePhysical(RegisterModel* model) {
    Bus& bus = TheBus();
    std::unique_lock lock(bus.mu);
    std::stable_partition(bus.physical.begin(), bus.physical.end(),
                          [&](const Attachment& a) { return a.model != model; });
}

uint64_t OpenBusReads() { return TheOpenBus().reads.load(std::memory_order_relaxed); }
void ClearOpenBusReads() { TheOpenBus().reads.store(0, std::memory_order_relaxed); }

uint64_t PhysicalCopies() {
    Bus& bus = TheBus();
    std::shared_lock lock(bus.mu);
    return bus.physicalCopies;
}

void Detach(RegisterModel* model) {
    Bus& bus = TheBus();
    std::unique_lock lock(bus.mu);
    std::erase_if(bus.attachments, [&](const Attachment& a) { return a.model == model; });
    std::erase_if(bus.physical, [&](const Attachment& a) { return a.model == model; });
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
    std::erase_if(bus.physical, [&](const Attachment& a) { return foreign(a.model); });
    DropSegments(bus, [&](uintptr_t, const Segment& s) {
        return s.model != &TheOpenBus() && foreign(s.model);
    });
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
    const bool physical = (protect & PAGE_PHYSICAL) != 0;
    // Physical: the address comes shifted right by 8 (40 bits); the bus keeps
    // the low 32 bits.
    uint64_t k = physical ? (uint64_t(reinterpret_cast<uintptr_t>(kernelAddress)) << 8) & 0xFFFFFFFFull
                          : uint64_t(reinterpret_cast<uintptr_t>(kernelAddress));
    auto d = reinterpret_cast<uintptr_t>(dest);
    uint64_t kEnd = k + size;
    Bus& bus = TheBus();
    std::unique_lock lock(bus.mu);
    if (size == 0 || (!physical && kEnd > 0x100000000ull) ||
        (physical && (reinterpret_cast<uintptr_t>(kernelAddress) >> 32) != 0) ||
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
    if (physical && platform::faults::ShouldFailRange(platform::faults::Point::PhysicalMap, uint32_t(k), size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::vector<platform::hw::Attachment>& owners = physical ? bus.physical : bus.attachments;
    platform::hw::Attachment open{0, 0, &platform::hw::TheOpenBus()};
    std::vector<Run> runs;
    for (uint64_t at = k; at < kEnd;) {
        // `at` runs on past 4 GB for a physical copy; the bus address wraps.
        const uint64_t wrap = at & ~0xFFFFFFFFull;
        const uint64_t pa = at - wrap;
        const platform::hw::Attachment* a = platform::hw::Owner(owners, pa);
        uint64_t end = std::min<uint64_t>(kEnd, wrap + 0x100000000ull);
        if (a == nullptr && !physical) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (a != nullptr) {
            end = std::min<uint64_t>(end, wrap + a->End());
            // A newer attachment starting inside the run shadows the rest of it.
            for (const auto* n = a + 1; n < owners.data() + owners.size(); ++n)
                if (n->base > pa && wrap + n->base < end) end = wrap + n->base;
        } else {
            // Open bus up to the next owned byte.
            for (const auto& n : owners)
                if (n.base > pa && wrap + n.base < end) end = wrap + n.base;
            a = &open;
        }
        runs.push_back({at, end, a});
        at = end;
    }
    uint64_t window = bus.nextWindow++;
    for (const Run& r : runs) {
        uintptr_t host = d + uintptr_t(r.k - k);
        uint64_t pa = r.k & 0xFFFFFFFFull;
        bus.segments[host] = {host + uintptr_t(r.kEnd - r.k), r.a->model,
                              r.a->model == &platform::hw::TheOpenBus() ? 0u : uint32_t(pa - r.a->base),
                              window};
    }
    if (physical) ++bus.physicalCopies;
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

void READ_REGISTER_BUFFER_USHORT(volatile USHORT* reg, PUSHORT buffer, ULONG count) {
    platform::hw::ReadWords(reg, buffer, count);
}
ULONG READ_REGISTER_ULONG(volatile ULONG* reg) { return platform::hw::ReadReg(reg); }
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) { platform::hw::WriteReg(reg, value); }
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) { platform::hw::WriteReg(reg, value); }
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) { platform::hw::WriteReg(reg, value); }
