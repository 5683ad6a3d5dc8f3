/*
 * Builds, loads and walks a list of length-prefixed chunks held in one heap buffer. The used
 * length and capacity live in the header at the buffer's start, so AppendChunk and GetChunk read
 * them back from there on each call. A container comes from CreateChunkContainer and is filled by
 * AppendChunk, or LoadChunkContainer copies one from given bytes. GetChunk then steps through it,
 * using the previous chunk's data pointer as its place in the list.
 */
#include "chunk_container.h"

#include <cstring>

#include "fq_memory.h"

namespace ridgemx {

namespace {

struct ContainerHeader {
    uint16_t tag;
    uint16_t count;
    uint32_t used;
    uint32_t capacity;
};

ContainerHeader ReadHeader(ByteCursor* c) {
    // The position is put back afterwards, so reading the header does not disturb where the
    // container's cursor stands.
    const uint32_t was = CursorSeek(c, 0);
    ContainerHeader h;
    h.tag = ReadU16Le(c);
    h.count = ReadU16Le(c);
    h.used = ReadU32Le(c);
    h.capacity = ReadU32Le(c);
    CursorSeek(c, was);
    return h;
}

void WriteHeader(ByteCursor* c, uint16_t count, uint32_t used, uint32_t capacity) {
    CursorSeek(c, 0);
    WriteU16Le(c, kChunkContainerTag);
    WriteU16Le(c, count);
    WriteU32Le(c, used);
    WriteU32Le(c, capacity);
}

// A cursor over a new buffer of `capacity` bytes; null when either
// allocation fails.
ChunkContainer* NewContainer(uint32_t capacity) {
    void* buffer = MemAlloc(capacity);
    if (buffer == nullptr) return nullptr;
    ChunkContainer* c = CreateByteCursor(buffer, capacity);
    if (c == nullptr) MemFree(buffer);
    return c;
}

}  // namespace

ChunkContainer* CreateChunkContainer(uint32_t payloadBytes, uint32_t chunks) {
    // Summed in 64 bits so that large arguments fail the limit test instead of wrapping. A payload
    // of 100 bytes in 1 chunk gives 100 + 8 + 12 = 120.
    const uint64_t capacity =
        uint64_t(payloadBytes) + uint64_t(kChunkHeaderBytes) * chunks + kChunkContainerHeaderBytes;
    if (capacity > kChunkContainerMaxCapacity) return nullptr;
    ChunkContainer* c = NewContainer(uint32_t(capacity));
    if (c == nullptr) return nullptr;
    WriteHeader(c, 0, kChunkContainerHeaderBytes, uint32_t(capacity));
    return c;
}

FqStatus AppendChunk(ChunkContainer* c, uint32_t length, uint16_t kind, const void* data) {
    if (c == nullptr || (data == nullptr && length != 0)) return FQ_ERR_PARAM;
    const ContainerHeader h = ReadHeader(c);
    if (uint64_t(h.used) + length + kChunkHeaderBytes > h.capacity) return FQ_ERR_PARAM;
    CursorSeek(c, h.used);
    WriteU16Le(c, kind);
    WriteU16Le(c, 0);
    WriteU32Le(c, length);
    WriteBytes(c, data, length);
    const uint32_t used = h.used + kChunkHeaderBytes + length;
    // The header is rewritten after the data, so the used length takes in the chunk once it is
    // complete.
    WriteHeader(c, uint16_t(h.count + 1), used, h.capacity);
    // WriteHeader leaves the position at 12, so it has to be moved to the new used length.
    CursorSeek(c, used);
    return FQ_OK;
}

ChunkContainer* LoadChunkContainer(const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr || length < kChunkContainerHeaderBytes) return nullptr;
    ByteCursor in = {const_cast<uint8_t*>(bytes), const_cast<uint8_t*>(bytes), length};
    const ContainerHeader h = ReadHeader(&in);
    if (h.used < kChunkContainerHeaderBytes || h.used > length) return nullptr;
    uint32_t capacity = h.used;
    if (h.tag == kChunkContainerTag) {
        if (h.capacity < h.used || h.capacity > kChunkContainerMaxCapacity) return nullptr;
        capacity = h.capacity;
    }
    ChunkContainer* c = NewContainer(capacity);
    if (c == nullptr) return nullptr;
    WriteBytes(c, bytes, h.used);
    return c;
}

uint8_t* GetChunk(ChunkContainer* c, const uint8_t* previous, uint16_t* kind, uint32_t* length) {
    if (c == nullptr) return nullptr;
    const uint32_t used = ReadHeader(c).used;
    uint64_t at = kChunkContainerHeaderBytes;
    if (previous != nullptr) {
        // Only a chunk of this container leads to the next one.
        if (previous < CursorStart(c) + kChunkContainerHeaderBytes + kChunkHeaderBytes ||
            previous > CursorStart(c) + used)
            return nullptr;
        const uint32_t dataAt = uint32_t(previous - CursorStart(c));
        // The u32 data length is the 4 bytes just before the data. With 5 bytes of data at offset
        // 20, the next chunk header is at 25.
        const uint32_t was = CursorSeek(c, dataAt - 4);
        at = uint64_t(dataAt) + ReadU32Le(c);
        CursorSeek(c, was);
    }
    if (at + kChunkHeaderBytes > used) return nullptr;
    const uint32_t was = CursorSeek(c, uint32_t(at));
    const uint16_t k = ReadU16Le(c);
    ReadU16Le(c);
    const uint32_t n = ReadU32Le(c);
    CursorSeek(c, was);
    // A header that fits is not enough, its data must end within the used length too. The outputs
    // are set only after this test.
    if (at + kChunkHeaderBytes + n > used) return nullptr;
    if (kind != nullptr) *kind = k;
    if (length != nullptr) *length = n;
    return CursorStart(c) + at + kChunkHeaderBytes;
}

uint32_t ChunkContainerUsed(const ChunkContainer* c) {
    // Decoded straight from the bytes at offset 4, which leaves the cursor's position alone.
    const uint8_t* p = CursorStart(c) + 4;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint8_t* ChunkContainerData(const ChunkContainer* c) { return CursorStart(c); }

void FreeChunkContainer(ChunkContainer* c) {
    if (c == nullptr) return;
    MemFree(FreeByteCursor(c));
}

}  // namespace ridgemx
