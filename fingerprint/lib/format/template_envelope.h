// The envelope of an exported template (little-endian, 32 bytes): version,
// total length, two constants, the payload length P, the padded length (P
// rounded up to 16), and two CRC-32 check values, of the header (with both
// check values zero) and, carried on from it, of the padded payload that
// follows the header.
#pragma once

#include <cstdint>

#include "byte_cursor.h"
#include "fq_status.h"

namespace ridgemx {

constexpr uint32_t kEnvelopeHeaderBytes = 32;
constexpr uint16_t kEnvelopeVersion = 1041;
constexpr uint16_t kEnvelopeVersionExport = 1040;  // also accepted on reading
constexpr uint16_t kEnvelopeMarker = 0x6D6D;
constexpr uint32_t kEnvelopeSignature = 0x36458816u;

// n rounded up to a multiple of 16.
uint32_t PaddedLength(uint32_t n);

// Writes the envelope and the padded payload into `output` of
// `outputSize` bytes (FQ_ERR_BUFFER_SMALL when the template does not fit).
// The export flag selects version 1040; the library passes 0 (1041).
FqStatus WriteTemplateEnvelope(uint8_t* output, uint32_t outputSize, const uint8_t* payload, uint32_t payloadLength,
                               uint32_t* totalLength, int exportFlag);
// The version (1040 or 1041) of the exported template under the cursor
// (its whole buffer) when its header check value matches, else 0.
uint16_t ValidateEnvelopeHeader(ByteCursor* c);
// P of an exported template of `length` bytes when its header is valid,
// else 0.
uint32_t EnvelopePayloadLength(const uint8_t* exported, uint32_t length);
// FQ_OK when the exported template of `length` bytes has a valid header
// whose lengths hold together: padded = PaddedLength(P) and padded + 32
// within `length`. FQ_ERR_VERSION for a bad header, FQ_ERR_PARAM for bad
// lengths.
FqStatus CheckEnvelope(const uint8_t* exported, uint32_t length, uint32_t* payloadLength, uint32_t* paddedLength);
// Copies the padded payload of the exported template of `length` bytes
// into `output` and checks it: FQ_ERR_VERSION (bad header), FQ_ERR_PARAM
// (lengths, or an output smaller than the padded length), FQ_ERR_CRC.
FqStatus ReadTemplateEnvelope(uint8_t* output, uint32_t outputSize, const uint8_t* exported, uint32_t length,
                              uint32_t* payloadLength);

}  // namespace ridgemx
