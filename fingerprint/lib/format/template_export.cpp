/*
 * Turns a template record into an exported template in place, and gets the record back out.
 * ExportTemplate puts the record into a one-chunk container and writes that container into the
 * caller's buffer as an envelope's payload. UnwrapTemplate goes the other way and hands back a
 * container that the caller must free. FCExportToImportTemplate uses it to copy out the first
 * chunk.
 */
#include "template_export.h"

#include <cstring>

#include "fq_memory.h"
#include "template_envelope.h"

namespace ridgemx {

namespace {

constexpr uint32_t kRecordFirstVersion = 401;
constexpr uint32_t kRecordLastVersion = 405;

uint32_t U32Be(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

uint32_t RecordLength(const uint8_t* record) {
    const uint32_t version = U32Be(record + 4);
    return version >= kRecordFirstVersion && version <= kRecordLastVersion ? U32Be(record) : 0;
}

FqStatus ExportTemplate(uint8_t* buffer, uint16_t kind, uint32_t bufferSize, uint32_t* exportedLength) {
    if (exportedLength == nullptr) return FQ_ERR_PARAM;
    *exportedLength = 0;
    // RecordLength reads 8 bytes, so the buffer must have them before the call.
    if (buffer == nullptr || bufferSize < 8) return FQ_ERR_PARAM;
    const uint32_t recordLength = RecordLength(buffer);
    if (recordLength > bufferSize) return FQ_ERR_PARAM;
    ChunkContainer* c = CreateChunkContainer(recordLength, 1);
    if (c == nullptr) return FQ_ERR_NO_MEMORY;
    // The chunk is a copy: the envelope may overwrite the record.
    FqStatus s = AppendChunk(c, recordLength, kind, buffer);
    // The buffer must hold more than the record: 100 bytes become a container of 120, padded to
    // 128, and 160 with the envelope header.
    if (s == FQ_OK) s = WriteTemplateEnvelope(buffer, bufferSize, ChunkContainerData(c), ChunkContainerUsed(c),
                                              exportedLength, 0);
    FreeChunkContainer(c);
    return s;
}

FqStatus UnwrapTemplate(const uint8_t* exported, uint32_t length, ChunkContainer** container) {
    if (container == nullptr) return FQ_ERR_PARAM;
    *container = nullptr;
    if (exported == nullptr) return FQ_ERR_PARAM;
    // Every length is checked before anything is allocated for it.
    uint32_t p = 0;
    if (CheckEnvelope(exported, length, &p, nullptr) != FQ_OK || p < kChunkContainerHeaderBytes) return FQ_ERR_PARAM;
    // The padded length is at most p + 15, so the 20 extra bytes have room for the padding.
    // CheckEnvelope has bounded p by the given length less 32, so this sum does not wrap.
    uint8_t* scratch = static_cast<uint8_t*>(MemAlloc(p + kExportOverheadBytes));
    if (scratch == nullptr) return FQ_ERR_NO_MEMORY;
    uint32_t read = 0;
    FqStatus s = ReadTemplateEnvelope(scratch, p + kExportOverheadBytes, exported, length, &read);
    if (s == FQ_OK) {
        *container = LoadChunkContainer(scratch, read);
        if (*container == nullptr) s = FQ_ERR_PARAM;
    } else {
        s = FQ_ERR_PARAM;
    }
    // The container holds its own copy, so the scratch buffer can go on success as well as on
    // failure.
    MemFree(scratch);
    return s;
}

FqStatus FCExportToImportTemplate(const uint8_t* exported, uint32_t length, uint8_t* output, uint32_t outputSize,
                                  uint16_t* kind, uint32_t* chunkLength) {
    if (chunkLength != nullptr) *chunkLength = 0;
    if (kind == nullptr || chunkLength == nullptr) return FQ_ERR_PARAM;
    ChunkContainer* c = nullptr;
    const FqStatus s = UnwrapTemplate(exported, length, &c);
    if (s != FQ_OK) return s;
    uint16_t k = 0;
    uint32_t n = 0;
    const uint8_t* data = GetChunk(c, nullptr, &k, &n);
    FqStatus result = FQ_OK;
    if (data == nullptr) {
        result = FQ_ERR_CRC;
    } else if (output != nullptr && n > outputSize) {
        // A null output skips the size test and the copy, so a caller can ask for the kind and
        // length first. When the output is too small, the length stays 0.
        result = FQ_ERR_BUFFER_SMALL;
    } else {
        if (output != nullptr) std::memcpy(output, data, n);
        *kind = k;
        *chunkLength = n;
    }
    // The data pointer lies inside the container, so the copy has to be made before this.
    FreeChunkContainer(c);
    return result;
}

}  // namespace ridgemx
