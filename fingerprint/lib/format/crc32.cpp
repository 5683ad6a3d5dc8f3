/*
 * Computes a CRC one byte at a time from a table and a register owned by the caller, both of which
 * must be set up before the first update.
 */
#include "crc32.h"

namespace ridgemx {

namespace {
constexpr uint32_t kPolynomial = 0x04C11DB7u;
}  // namespace

void Crc32BuildTable(uint32_t (&table)[256]) {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        // Entry 1 starts as 0x01000000, is 0x80000000 after 7 steps, and the eighth step leaves
        // the polynomial itself.
        for (int step = 0; step < 8; step++) c = (c & 0x80000000u) != 0 ? (c << 1) ^ kPolynomial : c << 1;
        table[i] = c;
    }
}

void Crc32Init(uint32_t* reg) { *reg = 0xFFFFFFFFu; }

uint32_t Crc32UpdateBytes(const uint32_t (&table)[256], uint32_t* reg, const void* bytes, uint32_t count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t r = *reg;
    for (uint32_t i = 0; i < count; i++) r = (r << 8) ^ table[((r >> 24) ^ p[i]) & 0xFF];
    *reg = r;
    return r;
}

uint32_t Crc32Update(const uint32_t (&table)[256], uint32_t* reg, ByteCursor* c, uint32_t offset, uint32_t count) {
    // The 64-bit sum keeps a large offset and count from wrapping past the test.
    if (uint64_t(offset) + count > CursorSize(c)) return *reg;
    const uint32_t was = CursorSeek(c, offset);
    Crc32UpdateBytes(table, reg, c->position, count);
    CursorSeek(c, was);
    return *reg;
}

}  // namespace ridgemx
