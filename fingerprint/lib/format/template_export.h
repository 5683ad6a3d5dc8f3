// Exported templates: a template record wrapped as the one chunk of a
// container inside an envelope, for the application's store, and unwrapped
// again when it comes back. What comes back is outside input: its length is
// the one of its store entry, and nothing outside it is read.
#pragma once

#include <cstdint>

#include "chunk_container.h"
#include "fq_status.h"

namespace ridgemx {

constexpr uint16_t TEMPLATE_KIND_SLIDE = 4279;
// The container's and the chunk's headers around the record.
constexpr uint32_t kExportOverheadBytes = kChunkContainerHeaderBytes + kChunkHeaderBytes;

// The total length of the template record at `record` (the big-endian u32
// at its start) when its version (the big-endian u32 after it) is 401 to
// 405, else 0. Reads 8 bytes.
uint32_t RecordLength(const uint8_t* record);

// Wraps the record at the start of `buffer` (of `bufferSize` bytes) in
// place as one chunk of `kind`.
FqStatus ExportTemplate(uint8_t* buffer, uint16_t kind, uint32_t bufferSize, uint32_t* exportedLength);
// The container of the exported template of `length` bytes (its store
// entry's); FQ_ERR_PARAM for every unwrapping failure, FQ_ERR_NO_MEMORY.
FqStatus UnwrapTemplate(const uint8_t* exported, uint32_t length, ChunkContainer** container);
// The first chunk's kind and length (out length 0 first); with `output`,
// also its data, FQ_ERR_BUFFER_SMALL when it exceeds `outputSize`.
// FQ_ERR_CRC for a container without a chunk.
FqStatus FCExportToImportTemplate(const uint8_t* exported, uint32_t length, uint8_t* output, uint32_t outputSize,
                                  uint16_t* kind, uint32_t* chunkLength);

}  // namespace ridgemx
