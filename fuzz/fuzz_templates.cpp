// An exported template of any bytes, as long as the input, as it comes back
// from a store entry: through the unwrap and every chunk of its container,
// then the record inside it through the readers a verification runs on it:
// the record and its key points read, its index score and its score against
// one live template of the synthetic finger (built once, verify_walk.h).
// Each input runs twice: as it is, and resealed with valid check values, so
// that forged lengths get past the check values to the readers behind them.
// Each reader of the record adds its step to Walk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chunk_container.h"
#include "crc32.h"
#include "fq_status.h"
#include "template_envelope.h"
#include "template_export.h"
#include "template_record.h"
#include "verify_walk.h"

using namespace ridgemx;

namespace {

verify_walk::LiveTemplate* g_live = nullptr;

// The record as a verification takes it: read, its key points, its index
// score, its score against the live template.
void ReadRecord(const uint8_t* record, uint32_t length) {
    uint16_t index = 0xEEEE;
    const FqStatus indexed = ComputeIndexScore(g_live->Entry(), record, length, &index, g_live->Scratch());
    if (indexed == FQ_OK ? index > uint16_t(kIndexNoMatch) : index != 0xEEEE) __builtin_trap();

    SlideTemplate stored;
    const FqStatus s = g_live->Read(record, length, &stored);
    if (s == FQ_OK) {
        IndexEntryList entries{nullptr, 0, 0};
        if (BuildChainFeatureMaps(&stored, &entries, 0, 2, 1) == FQ_OK) {
            const FqStatus k = ReadStoredKeyPoints(record, length, &entries);
            if (k != FQ_OK && k != FQ_ERR_RECORD) __builtin_trap();
        }
        FreeIndexEntryList(&entries);
        // A scored chain may fall below 0 with its penalties (the flow never
        // takes such a score as its best); a failed score is 0.
        const DWORD scored = g_live->Sensor().InSession([&] {
            int32_t score = -1;
            const FqStatus m = ScoreStoredTemplate(g_live->Live(), &stored, &score);
            return DWORD(m != FQ_OK && score != 0);
        });
        if (scored != 0) __builtin_trap();
    } else if (FilledSegmentCount(&stored) != 0) {
        __builtin_trap();
    }
    FreeSlideTemplate(&stored);
}

void Walk(const uint8_t* data, uint32_t length) {
    // The probe, then the record copied into a buffer of the probed length.
    uint16_t kind = 0;
    uint32_t recordLength = 0;
    if (FCExportToImportTemplate(data, length, nullptr, 0, &kind, &recordLength) == FQ_OK) {
        std::vector<uint8_t> record(recordLength + 1);
        if (FCExportToImportTemplate(data, length, record.data(), recordLength, &kind, &recordLength) != FQ_OK)
            __builtin_trap();
        uint32_t shortLength = 0;
        if (recordLength != 0 &&
            FCExportToImportTemplate(data, length, record.data(), recordLength - 1, &kind, &shortLength) !=
                FQ_ERR_BUFFER_SMALL)
            __builtin_trap();
        // In a block of its own length, as a verification unwraps it: any
        // read past the record is seen.
        if (recordLength <= TemplateBufferSize()) {
            std::vector<uint8_t> exact(record.begin(), record.begin() + recordLength);
            ReadRecord(exact.data(), recordLength);
        }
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_live = new verify_walk::LiveTemplate;
    if (!g_live->Ready()) __builtin_trap();
    // The sensor driver's threads go before the platform's statics do, or
    // the exit waits on them.
    std::atexit([] { delete g_live; });
    return 0;
}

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
