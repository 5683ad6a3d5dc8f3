// The display driver's ring of dirty rectangles: 0x2000 bytes of memory at a
// kernel address, which the test fills as the driver would (rectangles,
// indices, capacity, magic, control word). Every access by the system is
// counted, with the highest byte reached.
#pragma once

#include <cstdint>

namespace platform::display {

constexpr uint32_t kRingSize = 0x2000;
constexpr uint32_t kRingMagic = 0x31415900u;
constexpr uint32_t kRingAddressPxa3xx = 0xA5282000u;
constexpr uint32_t kRingAddress = 0xAC082000u;
// Word offsets.
constexpr uint32_t kRingMagicAt = 0x00, kRingWriteAt = 0x04, kRingReadAt = 0x08, kRingCapacityAt = 0x18,
                   kRingControlAt = 0x1C, kRingEntriesAt = 0x24;

// Puts the ring at `kernelAddress`, zeroed but for the magic, `capacity` and
// a control word of 0xFFFFFFFF (so that a write of 0 shows).
void InstallRing(uint32_t kernelAddress, uint32_t capacity);
void RemoveRing();

uint32_t Word(uint32_t offset);
void SetWord(uint32_t offset, uint32_t value);
// The driver's side: the entry after the write index, then the index moves.
void PushRect(int32_t left, int32_t top, int32_t right, int32_t bottom);

// Accesses through the bus since the ring was installed, and the end (one
// past the last byte) of the farthest one.
uint64_t Accesses();
uint32_t FarthestByte();
// Reads of entry bytes (offset 0x24 and beyond).
uint64_t EntryReads();

void Reset();

}  // namespace platform::display
