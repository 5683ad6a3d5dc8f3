// The chunk container of exported templates (little-endian): tag 300, the
// number of chunks, the used length and the capacity (both with the 12-byte
// header), then chunks back to back, each a u16 kind, a u16 zero, a u32
// data length and the data. In memory a container is a cursor over its own
// buffer, positioned at the used length.
#pragma once

#include <cstdint>

#include "byte_cursor.h"
#include "fq_status.h"

namespace ridgemx {

typedef ByteCursor ChunkContainer;

constexpr uint16_t kChunkContainerTag = 300;
constexpr uint32_t kChunkContainerHeaderBytes = 12;
constexpr uint32_t kChunkHeaderBytes = 8;
constexpr uint32_t kChunkContainerMaxCapacity = 755000;

// Capacity: payload + 8 per chunk + 12; null when that exceeds 755000 or
// the allocation fails.
ChunkContainer* CreateChunkContainer(uint32_t payloadBytes, uint32_t chunks);
// FQ_ERR_PARAM when the chunk does not fit the capacity.
FqStatus AppendChunk(ChunkContainer* c, uint32_t length, uint16_t kind, const void* data);
// A container over a private copy of the `length` bytes given (outside
// input): null unless 12 <= used <= length and, with tag 300,
// used <= capacity <= 755000; with another tag the capacity is the used
// length. Null also when an allocation fails.
ChunkContainer* LoadChunkContainer(const uint8_t* bytes, uint32_t length);
// The data of the chunk after `previous` (a chunk's data from this
// container; null for the first), with its kind and length; null when no
// further chunk ends within the used length.
uint8_t* GetChunk(ChunkContainer* c, const uint8_t* previous, uint16_t* kind, uint32_t* length);
uint32_t ChunkContainerUsed(const ChunkContainer* c);
uint8_t* ChunkContainerData(const ChunkContainer* c);
// Frees the buffer and the cursor; null is accepted.
void FreeChunkContainer(ChunkContainer* c);

}  // namespace ridgemx
