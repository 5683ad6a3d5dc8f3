// An exported template of any bytes, as long as the input, as it comes back
// from a store entry: through the unwrap and every chunk of its container.
// Each input runs twice: as it is, and resealed with valid check values, so
// that forged lengths get past the check values to the readers behind them.
// Each reader of the record adds its step to Walk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "chunk_container.h"
#include "crc32.h"
#include "fq_status.h"
#include "template_envelope.h"
#include "template_export.h"

using namespace ridgemx;

namespace {

void Walk(const uint8_t* data, uint32_t length) {
    // The probe, then the record copied into a buffer of the probed length.
    uint16_t kind = 0;
    uint32_t recordLength = 0;
    if (FCExportToImportTemplate(data, length, nullptr, 0, &kind, &recordLength) == FQ_OK) {
        std::vector<uint8_t> record(recordLength + 1);
        if (FCExportToImportTemplate(data, length, record.data(), recordLength, &kind, &recordLength) != FQ_OK)
            __builtin_trap();
        if (recordLength != 0 &&
            FCExportToImportTemplate(data, length, record.data(), recordLength - 1, &kind, &recordLength) !=
                FQ_ERR_BUFFER_SMALL)
            __builtin_trap();
    }

    // Every chunk lies inside the container's used length.
    ChunkContainer* c = nullptr;
    if (UnwrapTemplate(data, length, &c) == FQ_OK) {
        const uint8_t* end = ChunkContainerData(c) + ChunkContainerUsed(c);
        uint32_t n = 0;
        for (const uint8_t* d = GetChunk(c, nullptr, &kind, &n); d != nullptr; d = GetChunk(c, d, &kind, &n))
            if (d + n > end) __builtin_trap();
        FreeChunkContainer(c);
    } else if (c != nullptr) {
        __builtin_trap();
    }
}

// Both check values computed over the bytes as they are, the payload's
// over as much of the claimed padded length as the input holds.
void Reseal(std::vector<uint8_t>& t) {
    uint32_t table[256];
    Crc32BuildTable(table);
    std::memset(t.data() + 24, 0, 8);
    uint32_t padded;
    std::memcpy(&padded, t.data() + 20, 4);
    uint32_t reg;
    Crc32Init(&reg);
    const uint32_t header = Crc32UpdateBytes(table, &reg, t.data(), kEnvelopeHeaderBytes);
    const uint32_t room = uint32_t(t.size()) - kEnvelopeHeaderBytes;
    const uint32_t payload = Crc32UpdateBytes(table, &reg, t.data() + kEnvelopeHeaderBytes, padded < room ? padded : room);
    std::memcpy(t.data() + 24, &header, 4);
    std::memcpy(t.data() + 28, &payload, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFF) return 0;  // a store entry's length field is 16 bits
    Walk(data, uint32_t(size));
    if (size >= kEnvelopeHeaderBytes) {
        std::vector<uint8_t> resealed(data, data + size);
        Reseal(resealed);
        Walk(resealed.data(), uint32_t(size));
    }
    return 0;
}
