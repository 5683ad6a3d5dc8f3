// A page of plain memory on the bus, little-endian, any access width.
#include "platform/board_models.h"

namespace platform::hw {

// Builds the value from the lowest byte up. Bytes past kDriverGlobalsSize read as zero, so an
// access across the end is cut short, not refused. Bytes 34 12 give 0x1234 for a two-byte read.
uint32_t MemoryPageModel::Read(uint32_t offset, int width) {
    std::lock_guard lock(mu_);
    uint32_t v = 0;
    for (int i = 0; i < width && offset + i < kDriverGlobalsSize; i++) v |= uint32_t(bytes_[offset + i]) << (8 * i);
    return v;
}

void MemoryPageModel::Write(uint32_t offset, uint32_t value, int width) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < width && offset + i < kDriverGlobalsSize; i++) bytes_[offset + i] = uint8_t(value >> (8 * i));
}

void MemoryPageModel::PowerOn() {
    std::lock_guard lock(mu_);
    for (auto& b : bytes_) b = 0;
}

uint32_t MemoryPageModel::Word(uint32_t offset) { return Read(offset, 4); }
void MemoryPageModel::SetWord(uint32_t offset, uint32_t value) { Write(offset, value, 4); }

// Compares and stores under one hold of mu_, so no Write gets in between; Word followed by SetWord
// would drop the lock halfway.
bool MemoryPageModel::ExchangeWord(uint32_t offset, uint32_t expected, uint32_t value) {
    if (offset + 4 > kDriverGlobalsSize) return false;
    std::lock_guard lock(mu_);
    uint32_t now = 0;
    for (int i = 0; i < 4; i++) now |= uint32_t(bytes_[offset + i]) << (8 * i);
    if (now != expected) return false;
    for (int i = 0; i < 4; i++) bytes_[offset + i] = uint8_t(value >> (8 * i));
    return true;
}

}  // namespace platform::hw
