/*
 * Moves multi-byte values between a caller's buffer and integers one byte at a time, so neither
 * the host's byte order nor alignment matters. Reads and writes share one position and advance it
 * by their width, while CursorSeek moves it freely.
 */
#include "byte_cursor.h"

#include <cstring>

#include "fq_memory.h"

namespace ridgemx {

ByteCursor* CreateByteCursor(void* buffer, uint32_t size) {
    auto* c = static_cast<ByteCursor*>(MemAlloc(sizeof(ByteCursor)));
    if (c == nullptr) return nullptr;
    c->start = static_cast<uint8_t*>(buffer);
    c->position = c->start;
    c->size = size;
    return c;
}

void* FreeByteCursor(ByteCursor* c) {
    if (c == nullptr) return nullptr;
    void* start = c->start;
    MemFree(c);
    return start;
}

uint32_t CursorSeek(ByteCursor* c, uint32_t offset) {
    // The returned offset lets a caller jump away and seek back later.
    const uint32_t was = CursorOffset(c);
    c->position = c->start + offset;
    return was;
}

uint8_t ReadU8(ByteCursor* c) { return *c->position++; }

void ReadBytes(ByteCursor* c, void* out, uint32_t count) {
    // A zero count may come with a null pointer, which memcpy must not be given.
    if (count != 0) std::memcpy(out, c->position, count);
    c->position += count;
}

uint16_t ReadU16Be(ByteCursor* c) {
    const uint16_t v = uint16_t((c->position[0] << 8) | c->position[1]);
    c->position += 2;
    return v;
}

uint32_t ReadU32Be(ByteCursor* c) {
    // The high half is read in its own statement because the operands of | have no fixed
    // evaluation order. Bytes 12 34 56 78 give 0x12345678 here and 0x78563412 in ReadU32Le.
    const uint32_t hi = ReadU16Be(c);
    return (hi << 16) | ReadU16Be(c);
}

uint16_t ReadU16Le(ByteCursor* c) {
    const uint16_t v = uint16_t(c->position[0] | (c->position[1] << 8));
    c->position += 2;
    return v;
}

uint32_t ReadU32Le(ByteCursor* c) {
    const uint32_t lo = ReadU16Le(c);
    return lo | (uint32_t(ReadU16Le(c)) << 16);
}

void WriteU8(ByteCursor* c, uint8_t v) { *c->position++ = v; }

void WriteBytes(ByteCursor* c, const void* data, uint32_t count) {
    if (count != 0) std::memcpy(c->position, data, count);
    c->position += count;
}

void WriteU16Be(ByteCursor* c, uint16_t v) {
    c->position[0] = uint8_t(v >> 8);
    c->position[1] = uint8_t(v);
    c->position += 2;
}

void WriteU32Be(ByteCursor* c, uint32_t v) {
    WriteU16Be(c, uint16_t(v >> 16));
    WriteU16Be(c, uint16_t(v));
}

void WriteU16Le(ByteCursor* c, uint16_t v) {
    c->position[0] = uint8_t(v);
    c->position[1] = uint8_t(v >> 8);
    c->position += 2;
}

void WriteU32Le(ByteCursor* c, uint32_t v) {
    WriteU16Le(c, uint16_t(v));
    WriteU16Le(c, uint16_t(v >> 16));
}

}  // namespace ridgemx
