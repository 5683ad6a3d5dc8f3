// A cursor over a caller's byte buffer: reads and writes at its position in
// either byte order. It does not check positions against the size: every
// writer checks the room it needs first, and readers of outside input read
// through a bounded reader of their own.
#pragma once

#include <cstdint>

namespace ridgemx {

struct ByteCursor {
    uint8_t* position;
    uint8_t* start;
    uint32_t size;
};

// Positioned at the start; null when the cursor cannot be allocated.
ByteCursor* CreateByteCursor(void* buffer, uint32_t size);
// Frees the cursor, not the buffer; returns the buffer's start.
void* FreeByteCursor(ByteCursor* c);

inline uint8_t* CursorStart(const ByteCursor* c) { return c->start; }
inline uint32_t CursorSize(const ByteCursor* c) { return c->size; }
inline uint32_t CursorOffset(const ByteCursor* c) { return uint32_t(c->position - c->start); }
// Moves to an absolute offset; returns the previous one.
uint32_t CursorSeek(ByteCursor* c, uint32_t offset);

uint8_t ReadU8(ByteCursor* c);
void ReadBytes(ByteCursor* c, void* out, uint32_t count);
uint16_t ReadU16Be(ByteCursor* c);
uint32_t ReadU32Be(ByteCursor* c);
uint16_t ReadU16Le(ByteCursor* c);
uint32_t ReadU32Le(ByteCursor* c);

void WriteU8(ByteCursor* c, uint8_t v);
void WriteBytes(ByteCursor* c, const void* data, uint32_t count);
void WriteU16Be(ByteCursor* c, uint16_t v);
void WriteU32Be(ByteCursor* c, uint32_t v);
void WriteU16Le(ByteCursor* c, uint16_t v);
void WriteU32Le(ByteCursor* c, uint32_t v);

}  // namespace ridgemx
