/*
 * Wraps a payload in a checked header with zero padding, and verifies and unwraps it again. One
 * CRC register runs through header and payload, so the payload's check value depends on the
 * header's. On reading, ValidateEnvelopeHeader proves the header, CheckEnvelope adds the tests on
 * the lengths, and ReadTemplateEnvelope copies the payload and checks it last. The lengths may be
 * used for copying only after CheckEnvelope has returned FQ_OK.
 */
#include "template_envelope.h"

#include <cstring>

#include "crc32.h"
#include "fq_memory.h"

namespace ridgemx {

namespace {

// Offset of the first of the two check values that end the header. Everything from here to byte 32
// counts as zero when the header check is computed.
constexpr uint32_t kHeaderCheckAt = 24;
constexpr uint32_t kPayloadCheckAt = 28;

// Adding 15 and clearing the low 4 bits rounds up: 17 gives 32, 16 stays 16 and 0 stays 0. In 64
// bits a length near the 32-bit limit does not wrap to a small one.
uint64_t Padded64(uint64_t n) { return (n + 15) & ~uint64_t(15); }

struct EnvelopeFields {
    uint16_t version;
    uint32_t payloadLength;
    uint32_t paddedLength;
    uint32_t headerCheck;
    uint32_t payloadCheck;
};

// Leaves the cursor at 32, so the callers pass a local cursor. Bytes 2 to 15 are skipped.
EnvelopeFields ReadFields(ByteCursor* c) {
    EnvelopeFields f;
    CursorSeek(c, 0);
    f.version = ReadU16Le(c);
    CursorSeek(c, 16);
    f.payloadLength = ReadU32Le(c);
    f.paddedLength = ReadU32Le(c);
    f.headerCheck = ReadU32Le(c);
    f.payloadCheck = ReadU32Le(c);
    return f;
}

bool Accepted(uint16_t version) { return version == kEnvelopeVersion || version == kEnvelopeVersionExport; }

}  // namespace

uint32_t PaddedLength(uint32_t n) { return uint32_t(Padded64(n)); }

FqStatus WriteTemplateEnvelope(uint8_t* output, uint32_t outputSize, const uint8_t* payload, uint32_t payloadLength,
                               uint32_t* totalLength, int exportFlag) {
    if (output == nullptr || payload == nullptr || totalLength == nullptr) return FQ_ERR_PARAM;
    const uint64_t padded = Padded64(payloadLength);
    // Once this holds, the total fits in 32 bits. A payload of 100 bytes pads to 112 and needs 144
    // bytes of output.
    if (padded + kEnvelopeHeaderBytes > outputSize) return FQ_ERR_BUFFER_SMALL;
    const uint32_t total = uint32_t(padded) + kEnvelopeHeaderBytes;

    uint8_t header[kEnvelopeHeaderBytes];
    ByteCursor h = {header, header, kEnvelopeHeaderBytes};
    WriteU16Le(&h, exportFlag != 0 ? kEnvelopeVersionExport : kEnvelopeVersion);
    WriteU16Le(&h, 0);
    WriteU32Le(&h, total);
    WriteU16Le(&h, kEnvelopeMarker);
    WriteU16Le(&h, 0);
    WriteU32Le(&h, kEnvelopeSignature);
    WriteU32Le(&h, payloadLength);
    WriteU32Le(&h, uint32_t(padded));
    // Both check values are still zero while the header is summed, which is the state a reader
    // recreates before comparing.
    WriteU32Le(&h, 0);
    WriteU32Le(&h, 0);

    uint32_t table[256];
    Crc32BuildTable(table);
    uint32_t reg;
    Crc32Init(&reg);
    const uint32_t headerCheck = Crc32Update(table, &reg, &h, 0, kEnvelopeHeaderBytes);

    // The payload goes out through a zeroed copy of the padded length, so
    // that the padding is zero and covered by the check value.
    uint8_t* scratch = nullptr;
    if (padded != 0) {
        scratch = static_cast<uint8_t*>(MemAlloc(uint32_t(padded)));
        if (scratch == nullptr) return FQ_ERR_NO_MEMORY;
        std::memset(scratch, 0, size_t(padded));
        std::memcpy(scratch, payload, payloadLength);
    }
    // The register still holds the header's check value and carries on from it. With an empty
    // payload nothing is read from the null scratch, and both check values are equal.
    const uint32_t payloadCheck = Crc32UpdateBytes(table, &reg, scratch, uint32_t(padded));

    CursorSeek(&h, kHeaderCheckAt);
    WriteU32Le(&h, headerCheck);
    WriteU32Le(&h, payloadCheck);
    // The output is first written here, after the last step that can fail, so an error leaves it
    // unchanged.
    std::memcpy(output, header, kEnvelopeHeaderBytes);
    if (scratch != nullptr) std::memcpy(output + kEnvelopeHeaderBytes, scratch, size_t(padded));
    MemFree(scratch);
    *totalLength = total;
    return FQ_OK;
}

uint16_t ValidateEnvelopeHeader(ByteCursor* c) {
    if (c == nullptr || CursorSize(c) < kEnvelopeHeaderBytes) return 0;
    uint8_t copy[kEnvelopeHeaderBytes];
    std::memcpy(copy, CursorStart(c), kEnvelopeHeaderBytes);
    ByteCursor h = {copy, copy, kEnvelopeHeaderBytes};
    const EnvelopeFields f = ReadFields(&h);
    if (!Accepted(f.version)) return 0;
    // The check values are zeroed in the copy, so the caller's bytes and cursor position stay as
    // they were. The stored values were read into f beforehand.
    std::memset(copy + kHeaderCheckAt, 0, kEnvelopeHeaderBytes - kHeaderCheckAt);
    uint32_t table[256];
    Crc32BuildTable(table);
    uint32_t reg;
    Crc32Init(&reg);
    return Crc32Update(table, &reg, &h, 0, kEnvelopeHeaderBytes) == f.headerCheck ? f.version : 0;
}

uint32_t EnvelopePayloadLength(const uint8_t* exported, uint32_t length) {
    if (exported == nullptr) return 0;
    ByteCursor c = {const_cast<uint8_t*>(exported), const_cast<uint8_t*>(exported), length};
    if (ValidateEnvelopeHeader(&c) == 0) return 0;
    // P is returned as stored, without being compared with the given length; CheckEnvelope makes
    // that comparison.
    return ReadFields(&c).payloadLength;
}

FqStatus CheckEnvelope(const uint8_t* exported, uint32_t length, uint32_t* payloadLength, uint32_t* paddedLength) {
    if (exported == nullptr) return FQ_ERR_PARAM;
    ByteCursor c = {const_cast<uint8_t*>(exported), const_cast<uint8_t*>(exported), length};
    if (ValidateEnvelopeHeader(&c) == 0) return FQ_ERR_VERSION;
    const EnvelopeFields f = ReadFields(&c);
    // The stored lengths are outside input: the padding is the one the
    // payload length implies, and the whole template lies inside its bytes.
    if (f.paddedLength != Padded64(f.payloadLength)) return FQ_ERR_PARAM;
    if (uint64_t(f.paddedLength) + kEnvelopeHeaderBytes > length) return FQ_ERR_PARAM;
    if (payloadLength != nullptr) *payloadLength = f.payloadLength;
    if (paddedLength != nullptr) *paddedLength = f.paddedLength;
    return FQ_OK;
}

FqStatus ReadTemplateEnvelope(uint8_t* output, uint32_t outputSize, const uint8_t* exported, uint32_t length,
                              uint32_t* payloadLength) {
    if (output == nullptr || payloadLength == nullptr || exported == nullptr) return FQ_ERR_PARAM;
    uint32_t p = 0;
    uint32_t padded = 0;
    const FqStatus s = CheckEnvelope(exported, length, &p, &padded);
    if (s != FQ_OK) return s;
    // The padding is copied too, so the output must hold the padded length, not just P.
    if (padded > outputSize) return FQ_ERR_PARAM;
    ByteCursor c = {const_cast<uint8_t*>(exported), const_cast<uint8_t*>(exported), length};
    const EnvelopeFields f = ReadFields(&c);
    std::memcpy(output, exported + kEnvelopeHeaderBytes, padded);
    uint32_t table[256];
    Crc32BuildTable(table);
    // CheckEnvelope has shown that the stored header check equals the computed one, so the payload
    // sum can start from it without summing the header again.
    uint32_t reg = f.headerCheck;
    // The sum runs over the copy, so on FQ_ERR_CRC the output has already been overwritten while
    // the payload length is not set.
    if (Crc32UpdateBytes(table, &reg, output, padded) != f.payloadCheck) return FQ_ERR_CRC;
    *payloadLength = p;
    return FQ_OK;
}

}  // namespace ridgemx
