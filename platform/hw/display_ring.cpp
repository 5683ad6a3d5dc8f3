// The display driver's dirty-rectangle ring, plain memory on the bus.
#include "platform/display_ring.h"

#include <mutex>

#include "platform/hw.h"

namespace platform::display {
namespace {

// Backs the ring with a byte array that two sides share: the bus goes through Read and Write,
// which count each access, while the functions below go through Get and Put, which count nothing.
// InstallRing clears the array, writes its header and attaches it to the bus; PushRect then adds
// rectangles as a driver would. One mutex guards the bytes and the counters, and Note, Get and Put
// expect their caller to hold it already.
class RingModel : public hw::RegisterModel {
public:
    uint32_t Read(uint32_t offset, int width) override {
        std::lock_guard<std::mutex> lock(mu);
        Note(offset, width);
        if (offset >= kRingEntriesAt) ++entryReads;
        uint32_t v = 0;
        // Bytes are joined low byte first, and those past kRingSize read as zero.
        for (int i = 0; i < width && offset + i < kRingSize; ++i) v |= uint32_t{bytes[offset + i]} << (8 * i);
        return v;
    }
    void Write(uint32_t offset, uint32_t value, int width) override {
        std::lock_guard<std::mutex> lock(mu);
        Note(offset, width);
        for (int i = 0; i < width && offset + i < kRingSize; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
    }
    void Note(uint32_t offset, int width) {
        ++accesses;
        // A high-water mark, one past the last byte touched: a 4-byte access at offset 8 gives 12.
        // It uses the requested width, even where the access runs past the ring.
        if (offset + uint32_t(width) > farthest) farthest = offset + uint32_t(width);
    }
    uint32_t Get(uint32_t offset) {
        uint32_t v = 0;
        for (int i = 0; i < 4 && offset + i < kRingSize; ++i) v |= uint32_t{bytes[offset + i]} << (8 * i);
        return v;
    }
    void Put(uint32_t offset, uint32_t value) {
        for (int i = 0; i < 4 && offset + i < kRingSize; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
    }

    std::mutex mu;
    uint8_t bytes[kRingSize] = {};
    uint64_t accesses = 0, entryReads = 0;
    uint32_t farthest = 0;
    bool attached = false;
};

RingModel& Ring() {
    static RingModel* ring = new RingModel;  // the bus may reach it at exit
    return *ring;
}

}  // namespace

void InstallRing(uint32_t kernelAddress, uint32_t capacity) {
    // Detaches an earlier ring first, so the model is not attached twice. It takes the mutex
    // itself and so must run before the lock below.
    RemoveRing();
    RingModel& r = Ring();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        for (auto& b : r.bytes) b = 0;
        r.Put(kRingMagicAt, kRingMagic);
        r.Put(kRingCapacityAt, capacity);
        r.Put(kRingControlAt, 0xFFFFFFFFu);
        r.accesses = r.entryReads = 0;
        r.farthest = 0;
        r.attached = true;
    }
    // Attached last and outside the lock, so the bus finds a finished header.
    hw::Attach(kernelAddress, kRingSize, &r);
}

void RemoveRing() {
    RingModel& r = Ring();
    bool attached;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        // The flag is taken and cleared in one locked step, so a second call detaches nothing.
        attached = r.attached;
        r.attached = false;
    }
    if (attached) hw::Detach(&r);
}

uint32_t Word(uint32_t offset) {
    std::lock_guard<std::mutex> lock(Ring().mu);
    return Ring().Get(offset);
}

void SetWord(uint32_t offset, uint32_t value) {
    std::lock_guard<std::mutex> lock(Ring().mu);
    Ring().Put(offset, value);
}

void PushRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    RingModel& r = Ring();
    std::lock_guard<std::mutex> lock(r.mu);
    uint32_t capacity = r.Get(kRingCapacityAt);
    // Guards the modulo below against zero.
    if (capacity == 0) return;
    // The index names the last slot filled, so it moves on before the store. With capacity 4 and
    // index 0 the first rectangle goes to slot 1, and the fourth wraps to slot 0.
    uint32_t at = (r.Get(kRingWriteAt) + 1) % capacity;
    uint32_t entry = kRingEntriesAt + 16 * at;
    r.Put(entry, uint32_t(left));
    r.Put(entry + 4, uint32_t(top));
    r.Put(entry + 8, uint32_t(right));
    r.Put(entry + 12, uint32_t(bottom));
    // The index is stored after the four coordinates, so it never points at a half-written entry.
    r.Put(kRingWriteAt, at);
}

uint64_t Accesses() {
    std::lock_guard<std::mutex> lock(Ring().mu);
    return Ring().accesses;
}

uint32_t FarthestByte() {
    std::lock_guard<std::mutex> lock(Ring().mu);
    return Ring().farthest;
}

uint64_t EntryReads() {
    std::lock_guard<std::mutex> lock(Ring().mu);
    return Ring().entryReads;
}

void Reset() { RemoveRing(); }

}  // namespace platform::display
