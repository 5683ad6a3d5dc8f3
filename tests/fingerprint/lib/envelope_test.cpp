// Exported templates: the CRC-32, the chunk container, the envelope, and
// wrapping and unwrapping a template record. Stored templates come back
// from the application's store, so every length field is forged here with
// valid check values, in buffers exactly as long as the store entry, so that
// a read beyond the entry shows under AddressSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "chunk_container.h"
#include "crc32.h"
#include "fq_memory.h"
#include "platform/faults.h"
#include "creation_faults.h"
#include "support/fault_loop.h"
#include "support/leftovers.h"
#include "template_envelope.h"
#include "template_export.h"

using namespace ridgemx;
using platform::faults::Point;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the most significant byte first, the order of a record's length and version: 404 is 0x194
// and goes in as 00 00 01 94. The vector must already hold at + 4 bytes, since nothing here grows
// it or checks the range.
void PutBe32(Bytes& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) v[at + i] = uint8_t(x >> (24 - 8 * i));
}
void PutLe16(Bytes& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}
// Least significant byte first, the order of the envelope's and the container's fields. A template
// record inside them stays big-endian, so mixing up the two helpers forges a different number: 100
// written here would be read from a record as 0x64000000.
void PutLe32(Bytes& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) v[at + i] = uint8_t(x >> (8 * i));
}
// Each byte is widened to uint32_t before its shift. Without the cast it would be promoted to int,
// and a top byte of 0x80 or more would be shifted into the sign bit.
uint32_t Le32(const Bytes& v, size_t at) {
    return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}
uint16_t Le16(const Bytes& v, size_t at) { return uint16_t(v[at] | v[at + 1] << 8); }

// A template record as far as the envelope cares: its big-endian length and
// version 404, then bytes of a pattern.
Bytes Record(uint32_t length, uint32_t seed) {
    // The length must be at least 8: the two header fields are written without a range check, and
    // the pattern starts behind them. The same seed gives the same bytes on each run, because the
    // output sequence of mt19937 is fixed by the C++ standard.
    Bytes r(length);
    std::mt19937 rng(seed);
    for (uint32_t i = 8; i < length; i++) r[i] = uint8_t(rng());
    PutBe32(r, 0, length);
    PutBe32(r, 4, 404);
    return r;
}

// The 100-byte record of the checked-in fixture.
Bytes FixtureRecord() {
    Bytes r(100);
    PutBe32(r, 0, 100);
    PutBe32(r, 4, 404);
    // The pattern must stay in step with the hex fixture, which holds these bytes inside the
    // expected export. The cast keeps the low 8 bits: byte 8 is 8 * 37 + 11 = 307, stored as 0x33.
    for (uint32_t i = 8; i < 100; i++) r[i] = uint8_t(i * 37 + 11);
    return r;
}

// Keeps just the hex digits of the file, so line breaks and spaces between bytes do not matter,
// but a letter from a to f in a remark would be taken as data. A file that cannot be opened gives
// an empty result, which the caller's size check must catch.
Bytes ReadHexFixture(const std::string& name) {
    std::ifstream in(std::string(FPLIB_FIXTURES) + "/" + name);
    Bytes out;
    std::string hex;
    char ch;
    while (in.get(ch))
        if (std::isxdigit(static_cast<unsigned char>(ch))) hex += ch;
    // Two digits make one byte. The bound i + 1 drops a lone digit at the end instead of reading a
    // pair past the string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The record exported in a buffer that has room.
Bytes Exported(const Bytes& record) {
    // The export works in place: the record lies at the front and is replaced by the whole
    // template. 80 spare bytes are enough for any record, as the growth is 20 bytes of container
    // headers, at most 15 of padding and 32 of envelope header, 67 in all.
    Bytes buffer(record.size() + 80, 0);
    std::memcpy(buffer.data(), record.data(), record.size());
    uint32_t length = 0;
    // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function that
    // returns void. After a failed export that leaves the length at 0, the caller gets an empty
    // vector.
    EXPECT_EQ(ExportTemplate(buffer.data(), TEMPLATE_KIND_SLIDE, uint32_t(buffer.size()), &length), FQ_OK);
    buffer.resize(length);
    return buffer;
}

// The register is a by-value parameter, so the caller's value does not change and the result is
// the only output. Passing an earlier result as reg continues that checksum over a further range,
// which is how a payload's check value is tied to its header's.
uint32_t Crc(const uint8_t* p, uint32_t n, uint32_t reg = 0xFFFFFFFFu) {
    uint32_t table[256];
    Crc32BuildTable(table);
    return Crc32UpdateBytes(table, &reg, p, n);
}

// A container's bytes: tag, count, used, capacity, then the chunks given
// as (kind, declared length, data).
struct ChunkSpec {
    // The declared length is kept apart from the data, so that a test can claim more bytes than it
    // supplies. The builder writes the claim as given and appends the data as it is.
    uint16_t kind;
    uint32_t length;
    Bytes data;
};
// Only the chunk count is derived from the arguments; used and capacity are written as claimed,
// true or not. An honest container needs 12 bytes of header plus 8 per chunk plus the data: one
// chunk of 100 bytes gives 12 + 8 + 100 = 120.
Bytes Container(uint16_t tag, uint32_t used, uint32_t capacity, const std::vector<ChunkSpec>& chunks) {
    Bytes v(12, 0);
    PutLe16(v, 0, tag);
    PutLe16(v, 2, uint16_t(chunks.size()));
    for (const ChunkSpec& c : chunks) {
        const size_t at = v.size();
        v.resize(at + 8);
        PutLe16(v, at, c.kind);
        PutLe32(v, at + 4, c.length);
        v.insert(v.end(), c.data.begin(), c.data.end());
    }
    PutLe32(v, 4, used);
    PutLe32(v, 8, capacity);
    return v;
}

// An exported template forged around `payload`: the header claims P and
// the padded length given, both check values are valid for the bytes that
// lie inside the entry, and the entry is `entry` bytes long (the buffer
// exactly so).
Bytes Forge(const Bytes& payload, uint32_t p, uint32_t padded, size_t entry) {
    // Starts from zeros because the two check fields at 24 and 28 must still be 0 when the
    // header's check value is taken. The version is at 0, the total length at 4, P at 16 and the
    // padded length at 20.
    Bytes all(32, 0);
    PutLe16(all, 0, 1041);
    PutLe32(all, 4, padded + 32);
    PutLe16(all, 8, 0x6D6D);
    PutLe32(all, 12, 0x36458816);
    PutLe32(all, 16, p);
    PutLe32(all, 20, padded);
    all.resize(32 + payload.size());
    std::copy(payload.begin(), payload.end(), all.begin() + 32);
    // Room for the payload, the entry and the claimed padding, whichever is longest, so that the
    // checksum has real bytes to run over even if the entry is cut later. A padded length of 1 MiB
    // or more is left out of the maximum, so a huge claim does not cause a huge allocation.
    const size_t room = std::max<size_t>({all.size(), entry, size_t(32) + (padded < (1u << 20) ? padded : 0)});
    all.resize(room, 0);
    // The order matters: the header is summed before either check value is stored, and the
    // payload's sum then starts from that result. Storing one of them first would change h and
    // make both values wrong.
    const uint32_t h = Crc(all.data(), 32);
    // Limits the summed range to the bytes that exist behind the header, since the claimed padded
    // length may be larger than the buffer.
    const uint32_t covered = uint32_t(std::min<size_t>(padded, room - 32));
    PutLe32(all, 24, h);
    PutLe32(all, 28, Crc(all.data() + 32, covered, h));
    // The cut comes last, so that the check values still fit the uncut bytes and a refusal has to
    // come from the lengths. With a padded length of 128 and an entry of 159, 160 bytes are summed
    // and the last one is then removed.
    all.resize(entry);
    return all;
}

// The honest envelope around a payload that may itself be forged: a payload of 120 bytes is padded
// to 128 and gives an entry of 160. A refusal is then due to the container and not to the
// envelope.
Bytes Forge(const Bytes& payload) {
    const uint32_t p = uint32_t(payload.size());
    return Forge(payload, p, PaddedLength(p), PaddedLength(p) + 32);
}

// ---- CRC-32 ------------------------------------------------------------

TEST(Crc32, MatchesTheMpeg2CheckValueAndCarriesOn) {
    uint32_t table[256];
    Crc32BuildTable(table);
    // Entry 1 equals the polynomial, which shows that the table is built for the most significant
    // bit first; a reflected table would hold another value here.
    EXPECT_EQ(table[0], 0u);
    EXPECT_EQ(table[1], 0x04C11DB7u);
    EXPECT_EQ(table[255], 0xB1F740B4u);
    uint32_t reg = 0;
    Crc32Init(&reg);
    EXPECT_EQ(reg, 0xFFFFFFFFu);
    const char* check = "123456789";
    // The returned value and the register agree, so there is no final inversion. This is what
    // allows a result to be fed back in as the next starting value.
    EXPECT_EQ(Crc32UpdateBytes(table, &reg, check, 9), 0x0376E6E7u);
    EXPECT_EQ(reg, 0x0376E6E7u);
    // Two ranges carried on equal one.
    Crc32Init(&reg);
    Crc32UpdateBytes(table, &reg, check, 4);
    EXPECT_EQ(Crc32UpdateBytes(table, &reg, check + 4, 5), 0x0376E6E7u);
}

TEST(Crc32, OverACursorKeepsItsPositionAndStaysInside) {
    uint32_t table[256];
    Crc32BuildTable(table);
    // The array has 12 bytes with its terminator, but the cursor is told of 11. The nine digits
    // start at offset 2 and end exactly at the cursor's limit, so starting at 3 asks for one byte
    // too many.
    uint8_t text[] = "xx123456789";
    ByteCursor* c = CreateByteCursor(text, 11);
    ASSERT_NE(c, nullptr);
    // Position 5 is neither the start nor the end of the range summed below, so a checksum that
    // moved the cursor and did not put it back would show.
    CursorSeek(c, 5);
    uint32_t reg;
    Crc32Init(&reg);
    EXPECT_EQ(Crc32Update(table, &reg, c, 2, 9), 0x0376E6E7u);
    EXPECT_EQ(CursorOffset(c), 5u);
    Crc32Init(&reg);
    // The register still holds its starting value, so a range that does not fit is refused as a
    // whole and not summed up to the limit.
    EXPECT_EQ(Crc32Update(table, &reg, c, 3, 9), 0xFFFFFFFFu) << "a range past the buffer";
    FreeByteCursor(c);
}

// ---- Envelope ----------------------------------------------------------

TEST(Envelope, PaddedLengthRoundsUpTo16) {
    const uint32_t cases[][2] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {120, 128}, {128, 128}};
    for (const auto& c : cases) EXPECT_EQ(PaddedLength(c[0]), c[1]) << c[0];
}

TEST(Envelope, TheExportOfA100ByteRecordEqualsTheFixture) {
    const Bytes fixture = ReadHexFixture("exported_record_100.hex");
    ASSERT_EQ(fixture.size(), 160u);
    // Filled with a value other than 0, so that padding the export failed to clear would differ
    // from the fixture. The sizes are 100 + 20 = 120 for the container, 128 when padded, and 160
    // with the 32-byte header.
    Bytes buffer(160, 0xEE);
    const Bytes record = FixtureRecord();
    std::memcpy(buffer.data(), record.data(), record.size());
    uint32_t length = 0;
    ASSERT_EQ(ExportTemplate(buffer.data(), TEMPLATE_KIND_SLIDE, 160, &length), FQ_OK);
    EXPECT_EQ(length, 160u);
    EXPECT_EQ(buffer, fixture);
    EXPECT_EQ(Le16(buffer, 0), 1041);
    EXPECT_EQ(Le32(buffer, 4), 160u);
    EXPECT_EQ(Le32(buffer, 16), 120u);
    EXPECT_EQ(Le32(buffer, 20), 128u);
    EXPECT_EQ(Le32(buffer, 24), 0xFCC0F2B2u);
    EXPECT_EQ(Le32(buffer, 28), 0x17AE2D97u);
    // The container: tag, one chunk, used and capacity 120; the chunk.
    EXPECT_EQ(Le16(buffer, 32), 300);
    EXPECT_EQ(Le16(buffer, 34), 1);
    EXPECT_EQ(Le32(buffer, 36), 120u);
    EXPECT_EQ(Le32(buffer, 40), 120u);
    EXPECT_EQ(Le16(buffer, 44), TEMPLATE_KIND_SLIDE);
    EXPECT_EQ(Le32(buffer, 48), 100u);
    ByteCursor c = {buffer.data(), buffer.data(), 160};
    EXPECT_EQ(ValidateEnvelopeHeader(&c), 1041);
    EXPECT_EQ(EnvelopePayloadLength(buffer.data(), 160), 120u);
}

TEST(Envelope, AnExportThatDoesNotFitItsBufferIsRefused) {
    const Bytes record = FixtureRecord();
    // The sizes sit on the edges: 160 is the exact need, 159 is one short, 100 holds the record
    // but not its wrapping, 99 is less than the record's own length field claims, and 7 cannot
    // hold the record's 8 bytes of length and version.
    struct Case {
        uint32_t bufferSize;
        FqStatus status;
    } cases[] = {{160, FQ_OK}, {159, FQ_ERR_BUFFER_SMALL}, {100, FQ_ERR_BUFFER_SMALL},
                 {99, FQ_ERR_PARAM} /* the record runs past its buffer */, {7, FQ_ERR_PARAM}};
    for (const Case& c : cases) {
        Bytes buffer(c.bufferSize);
        std::memcpy(buffer.data(), record.data(), std::min<size_t>(c.bufferSize, record.size()));
        // 77 is a value no case can return, so the check below proves that a refused export sets
        // the length to 0 and does not merely leave it alone.
        uint32_t length = 77;
        EXPECT_EQ(ExportTemplate(buffer.data(), TEMPLATE_KIND_SLIDE, c.bufferSize, &length), c.status) << c.bufferSize;
        EXPECT_EQ(length, c.status == FQ_OK ? 160u : 0u);
    }
}

TEST(Envelope, WriterChecksItsOutputSizeAlways) {
    const Bytes payload(16, 0x5A);
    Bytes out(48, 0);
    uint32_t total = 0;
    // No "size 0 means no limit": 0 is too small like any other.
    EXPECT_EQ(WriteTemplateEnvelope(out.data(), 0, payload.data(), 16, &total, 0), FQ_ERR_BUFFER_SMALL);
    EXPECT_EQ(WriteTemplateEnvelope(out.data(), 47, payload.data(), 16, &total, 0), FQ_ERR_BUFFER_SMALL);
    EXPECT_EQ(WriteTemplateEnvelope(nullptr, 48, payload.data(), 16, &total, 0), FQ_ERR_PARAM);
    EXPECT_EQ(WriteTemplateEnvelope(out.data(), 48, nullptr, 16, &total, 0), FQ_ERR_PARAM);
    // Rounding 0xFFFFFFF8 up to 16 wraps to 0 in 32 bits, which would make the template look 32
    // bytes long and fit. The refusal must also come before any copying, as the payload really has
    // 16 bytes.
    EXPECT_EQ(WriteTemplateEnvelope(out.data(), 0xFFFFFFFFu, payload.data(), 0xFFFFFFF8u, &total, 0),
              FQ_ERR_BUFFER_SMALL) << "a padded length beyond 32 bits";
    ASSERT_EQ(WriteTemplateEnvelope(out.data(), 48, payload.data(), 16, &total, 0), FQ_OK);
    // A payload already a multiple of 16 gets no padding.
    EXPECT_EQ(total, 48u);
    EXPECT_EQ(Le32(out, 20), 16u);
    EXPECT_EQ(Le32(out, 4), 48u);
}

TEST(Envelope, Version1040IsReadLike1041) {
    const Bytes payload = Record(40, 3);
    Bytes out(80, 0);
    uint32_t total = 0;
    // The last argument selects the version written: 1 gives 1040, where the 0 used elsewhere
    // gives 1041. The total is 48 padded bytes plus 32, which fills the output exactly.
    ASSERT_EQ(WriteTemplateEnvelope(out.data(), 80, payload.data(), 40, &total, 1), FQ_OK);
    EXPECT_EQ(Le16(out, 0), 1040);
    ByteCursor c = {out.data(), out.data(), total};
    EXPECT_EQ(ValidateEnvelopeHeader(&c), 1040);
    // The reader needs room for the padded length, 48, and not just for the 40 bytes it reports.
    // The 0xEE filling shows that the last 8 bytes were written as zeros by the reader.
    Bytes back(48, 0xEE);
    uint32_t p = 0;
    ASSERT_EQ(ReadTemplateEnvelope(back.data(), 48, out.data(), total, &p), FQ_OK);
    EXPECT_EQ(p, 40u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + 40, back.end(), [](uint8_t b) { return b == 0; })) << "zero padding";
}

TEST(Envelope, AnotherVersionOrADamagedHeaderIsRefused) {
    Bytes t = Exported(FixtureRecord());
    for (uint16_t version : {uint16_t(1039), uint16_t(1042), uint16_t(0)}) {
        Bytes v = t;
        PutLe16(v, 0, version);
        PutLe32(v, 24, 0);
        PutLe32(v, 24, Crc(v.data(), 32));  // a valid check value for the other version
        ByteCursor c = {v.data(), v.data(), uint32_t(v.size())};
        EXPECT_EQ(ValidateEnvelopeHeader(&c), 0) << version;
    }
    ByteCursor shortCursor = {t.data(), t.data(), 31};
    EXPECT_EQ(ValidateEnvelopeHeader(&shortCursor), 0) << "shorter than its header";
    EXPECT_EQ(EnvelopePayloadLength(t.data(), 31), 0u);
    uint32_t p = 0;
    Bytes out(200);
    EXPECT_EQ(ReadTemplateEnvelope(out.data(), 200, t.data(), 31, &p), FQ_ERR_VERSION);
    // The vector has 200 bytes, but the call declares 127, one less than the padded length of 128.
    // Room for the 120 payload bytes alone is not enough.
    EXPECT_EQ(ReadTemplateEnvelope(out.data(), 127, t.data(), 160, &p), FQ_ERR_PARAM) << "padded beyond the output";
    EXPECT_EQ(ReadTemplateEnvelope(nullptr, 200, t.data(), 160, &p), FQ_ERR_PARAM);
    EXPECT_EQ(ReadTemplateEnvelope(out.data(), 200, t.data(), 160, nullptr), FQ_ERR_PARAM);
}

// Every byte of an exported template changed in turn, three ways: the
// check values catch every change of up to 32 bits, so each one is refused,
// by the header check up to offset 27 and by the payload check after it.
TEST(Envelope, EveryChangedByteIsRefused) {
    // The lengths vary the padding, so that changed padding bytes are covered too: 100 gives 120
    // padded to 128, 108 gives 128 with no padding, and 1000 gives 1020 padded to 1024.
    for (uint32_t recordLength : {100u, 108u, 1000u}) {
        const Bytes t = Exported(Record(recordLength, recordLength));
        for (size_t at = 0; at < t.size(); at++) {
            for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
                Bytes v = t;
                v[at] ^= flip;
                SCOPED_TRACE(testing::Message() << "record " << recordLength << " byte " << at << " ^ " << int(flip));
                Bytes out(t.size());
                uint32_t p = 0;
                EXPECT_EQ(ReadTemplateEnvelope(out.data(), uint32_t(out.size()), v.data(), uint32_t(v.size()), &p),
                          at < 28 ? FQ_ERR_VERSION : FQ_ERR_CRC);
                uint16_t kind = 0;
                uint32_t length = 99;
                Bytes record(recordLength);
                // The import reports one code for both kinds of damage, where the envelope reader
                // above tells a bad header from a bad payload.
                EXPECT_EQ(FCExportToImportTemplate(v.data(), uint32_t(v.size()), record.data(), recordLength, &kind,
                                                   &length),
                          FQ_ERR_PARAM);
                EXPECT_EQ(length, 0u);
                // Starts as a non-null marker, so that the null check below proves the failed call
                // cleared its output.
                ChunkContainer* c = reinterpret_cast<ChunkContainer*>(1);
                EXPECT_EQ(UnwrapTemplate(v.data(), uint32_t(v.size()), &c), FQ_ERR_PARAM);
                EXPECT_EQ(c, nullptr);
            }
        }
    }
}

// ---- Chunk container ---------------------------------------------------

TEST(ChunkContainer, CapacityUpTo755000) {
    // The capacity is the data plus 8 per chunk plus 12, so one chunk with 755000 - 20 bytes
    // reaches the limit exactly and one byte more is refused.
    ChunkContainer* c = CreateChunkContainer(755000 - 20, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(CursorSize(c), 755000u);
    EXPECT_EQ(ChunkContainerUsed(c), 12u);
    EXPECT_EQ(CursorOffset(c), 12u);
    FreeChunkContainer(c);
    EXPECT_EQ(CreateChunkContainer(755000 - 19, 1), nullptr);
    // In 32 bits the sum would be -1 - 8 + 12 = 3, a tiny capacity that passes the limit. The
    // refusal shows that the wrapped sum is not what gets compared.
    EXPECT_EQ(CreateChunkContainer(0xFFFFFFFFu, 0xFFFFFFFFu), nullptr) << "the capacity wraps in 32 bits";
}

TEST(ChunkContainer, ChunksAppendAndWalkBackToBack) {
    // Sized to fit exactly: 12 + 3 * 8 + 8 = 44 bytes. After the three chunks even an empty fourth
    // one is refused, as its header alone needs 8 more.
    ChunkContainer* c = CreateChunkContainer(3 + 5, 3);
    ASSERT_NE(c, nullptr);
    const uint8_t a[] = {1, 2, 3};
    const uint8_t b[] = {4, 5, 6, 7, 8};
    uint16_t kind = 0;
    uint32_t length = 0;
    EXPECT_EQ(GetChunk(c, nullptr, &kind, &length), nullptr) << "an empty container has no chunk";
    ASSERT_EQ(AppendChunk(c, 3, 11, a), FQ_OK);
    // A null pointer is accepted for a chunk of length 0. Such a chunk still takes its 8-byte
    // header and must not end the walk.
    ASSERT_EQ(AppendChunk(c, 0, 12, nullptr), FQ_OK);
    ASSERT_EQ(AppendChunk(c, 5, 13, b), FQ_OK);
    EXPECT_EQ(AppendChunk(c, 0, 14, nullptr), FQ_ERR_PARAM) << "full";
    EXPECT_EQ(ChunkContainerUsed(c), 44u);
    EXPECT_EQ(CursorOffset(c), 44u);
    // The first two bytes are the tag, 300. Chunks are not aligned: the first one's data ends at
    // 12 + 8 + 3 = 23, and the next header starts right there.
    const Bytes expected = {0x2C, 0x01, 3, 0, 44, 0, 0, 0, 44, 0, 0, 0, 11, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3,
                            12, 0, 0, 0, 0, 0, 0, 0, 13, 0, 0, 0, 5, 0, 0, 0, 4, 5, 6, 7, 8};
    EXPECT_EQ(Bytes(ChunkContainerData(c), ChunkContainerData(c) + 44), expected);
    const uint8_t* d = GetChunk(c, nullptr, &kind, &length);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(kind, 11);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(d[2], 3);
    // The walk is driven by the previous chunk's data pointer: its stored length leads to the next
    // header, and a null pointer starts at the first chunk. The caller therefore has to pass back
    // exactly what the last call returned.
    d = GetChunk(c, d, &kind, &length);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(kind, 12);
    EXPECT_EQ(length, 0u);
    d = GetChunk(c, d, &kind, &length);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(kind, 13);
    EXPECT_EQ(d[4], 8);
    EXPECT_EQ(GetChunk(c, d, &kind, &length), nullptr);
    EXPECT_EQ(AppendChunk(nullptr, 0, 1, nullptr), FQ_ERR_PARAM);

    // Loaded again from its bytes: the same chunks.
    ChunkContainer* l = LoadChunkContainer(ChunkContainerData(c), 44);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(Bytes(ChunkContainerData(l), ChunkContainerData(l) + 44), expected);
    EXPECT_EQ(CursorOffset(l), 44u);
    FreeChunkContainer(l);
    FreeChunkContainer(c);
}

// Container bytes of outside origin, each in a buffer exactly as long as
// the length given to the loader.
TEST(ChunkContainer, ForgedLengthsAreRefused) {
    const Bytes data(100, 0x33);
    struct Case {
        const char* what;
        Bytes bytes;
        bool loads;
        uint32_t capacity;  // when it loads
        bool hasChunk;
    } cases[] = {
        {"sound", Container(300, 120, 120, {{4279, 100, data}}), true, 120, true},
        {"room to spare", Container(300, 120, 500, {{4279, 100, data}}), true, 500, true},
        {"used beyond the bytes", Container(300, 121, 121, {{4279, 100, data}}), false, 0, false},
        {"used below the header", Container(300, 8, 120, {{4279, 100, data}}), false, 0, false},
        {"capacity below used", Container(300, 120, 20, {{4279, 100, data}}), false, 0, false},
        {"capacity beyond 755000", Container(300, 120, 755001, {{4279, 100, data}}), false, 0, false},
        {"another tag: capacity is used", Container(7, 120, 20, {{4279, 100, data}}), true, 120, true},
        {"another tag, used beyond the bytes", Container(7, 200, 200, {{4279, 100, data}}), false, 0, false},
        {"a chunk past used", Container(300, 120, 120, {{4279, 101, data}}), true, 120, false},
        {"a chunk length that wraps", Container(300, 120, 120, {{4279, 0xFFFFFFF0u, data}}), true, 120, false},
        {"a chunk header past used", Container(300, 16, 16, {{4279, 0, {}}}), true, 16, false},
    };
    // Loading judges only the container's own fields, while chunk lengths are judged when a chunk
    // is fetched; this is why some cases load but have no chunk. A claim of 101 ends at 12 + 8 +
    // 101 = 121, past 120. A claim of 0xFFFFFFF0 added to 20 wraps to 4, which a plain comparison
    // of the sum would accept.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The builder wrote a full chunk header, 20 bytes in all. Cutting to 16 leaves 4 of its 8
        // bytes, matching the used length of 16. The loop variable is not const because of this
        // step.
        if (std::string(c.what) == "a chunk header past used") c.bytes.resize(16);
        ChunkContainer* l = LoadChunkContainer(c.bytes.data(), uint32_t(c.bytes.size()));
        EXPECT_EQ(l != nullptr, c.loads);
        if (l == nullptr) continue;
        EXPECT_EQ(CursorSize(l), c.capacity);
        uint16_t kind = 0;
        uint32_t length = 0;
        const uint8_t* d = GetChunk(l, nullptr, &kind, &length);
        EXPECT_EQ(d != nullptr, c.hasChunk);
        if (d != nullptr) {
            EXPECT_EQ(Bytes(d, d + length), data);
        }
        FreeChunkContainer(l);
    }
    EXPECT_EQ(LoadChunkContainer(cases[0].bytes.data(), 11), nullptr) << "shorter than a header";
    EXPECT_EQ(LoadChunkContainer(nullptr, 120), nullptr);
}

TEST(ChunkContainer, NoChunkEndsPastUsedAfterTheFirst) {
    // The second chunk claims more than is left.
    Bytes bytes = Container(300, 40, 40, {{1, 4, {1, 2, 3, 4}}, {2, 13, {5, 6, 7, 8, 9, 10, 11, 12}}});
    // The first chunk ends at 12 + 8 + 4 = 24 and the second header at 32, which leaves 8 bytes
    // before used. The second chunk claims 13, so the bound has to be checked again at each step
    // of the walk.
    ChunkContainer* l = LoadChunkContainer(bytes.data(), uint32_t(bytes.size()));
    ASSERT_NE(l, nullptr);
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* d = GetChunk(l, nullptr, &kind, &length);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(GetChunk(l, d, &kind, &length), nullptr);
    EXPECT_EQ(GetChunk(l, ChunkContainerData(l) + 41, &kind, &length), nullptr) << "not a chunk of this container";
    FreeChunkContainer(l);
}

// ---- Exported templates --------------------------------------------------

TEST(ExportedTemplate, RoundTripsRecordsOfEverySize) {
    // Includes both sides of a padding step: 108 + 20 = 128 needs no padding, while 109 + 20 = 129
    // is padded to 144. A record of 8 bytes is nothing but its length and version.
    for (uint32_t n : {8u, 12u, 99u, 100u, 108u, 109u, 1000u, 4096u, 30000u}) {
        SCOPED_TRACE(n);
        const Bytes record = Record(n, n * 7);
        const Bytes t = Exported(record);
        const uint32_t p = n + 20;
        EXPECT_EQ(t.size(), PaddedLength(p) + 32);
        EXPECT_EQ(EnvelopePayloadLength(t.data(), uint32_t(t.size())), p);
        uint16_t kind = 0;
        uint32_t length = 0;
        // The probe reports without copying.
        ASSERT_EQ(FCExportToImportTemplate(t.data(), uint32_t(t.size()), nullptr, 0, &kind, &length), FQ_OK);
        EXPECT_EQ(kind, TEMPLATE_KIND_SLIDE);
        EXPECT_EQ(length, n);
        Bytes back(n);
        ASSERT_EQ(FCExportToImportTemplate(t.data(), uint32_t(t.size()), back.data(), n, &kind, &length), FQ_OK);
        EXPECT_EQ(back, record);
        EXPECT_EQ(RecordLength(back.data(), uint32_t(back.size())), n);
        // A longer entry (bytes after the template) is read the same.
        Bytes longer = t;
        // The template's extent comes from its header and not from the entry's size, so trailing
        // bytes are neither summed nor rejected. The opposite case, an entry shorter than its
        // header claims, is refused.
        longer.resize(t.size() + 5, 0xAB);
        EXPECT_EQ(FCExportToImportTemplate(longer.data(), uint32_t(longer.size()), back.data(), n, &kind, &length),
                  FQ_OK);
    }
}

TEST(ExportedTemplate, RecordLengthNeedsAKnownVersion) {
    // 400 and 406 lie just outside the accepted range of 401 to 405. For them the length reads as
    // 0, although the length field itself is sound.
    for (uint32_t version : {400u, 401u, 405u, 406u}) {
        Bytes r = Record(50, 1);
        PutBe32(r, 4, version);
        EXPECT_EQ(RecordLength(r.data(), uint32_t(r.size())), version >= 401 && version <= 405 ? 50u : 0u) << version;
    }
}

TEST(ExportedTemplate, AnOutputTooSmallForTheRecordIsRefused) {
    const Bytes t = Exported(FixtureRecord());
    uint16_t kind = 0;
    uint32_t length = 5;
    // One byte less than the record, filled with a marker: the check below shows that a refused
    // import copies nothing, not even the part that would fit.
    Bytes out(99, 0xEE);
    EXPECT_EQ(FCExportToImportTemplate(t.data(), 160, out.data(), 99, &kind, &length), FQ_ERR_BUFFER_SMALL);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(FCExportToImportTemplate(t.data(), 160, out.data(), 99, nullptr, &length), FQ_ERR_PARAM);
    EXPECT_EQ(FCExportToImportTemplate(t.data(), 160, out.data(), 99, &kind, nullptr), FQ_ERR_PARAM);
    EXPECT_EQ(FCExportToImportTemplate(nullptr, 160, out.data(), 99, &kind, &length), FQ_ERR_PARAM);
}

// Exported templates with valid check values and forged lengths. Those
// refused by their envelope's lengths are refused before anything is
// allocated: with every allocation failing they still say FQ_ERR_PARAM.
TEST(ExportedTemplate, ForgedLengthsAreRefusedInsideTheEntry) {
    const Bytes record = FixtureRecord();
    const Bytes sound = Container(300, 120, 120, {{4279, 100, record}});
    const Bytes t = Exported(record);
    struct Case {
        const char* what;
        Bytes entry;
        FqStatus status;
        // Set where the envelope's lengths alone give the case away. Faults in the container show
        // only after the unwrapping has begun to allocate, so those cases carry false.
        bool beforeAllocation;
    } cases[] = {
        {"sound", Forge(sound), FQ_OK, false},
        {"the entry one byte short", Bytes(t.begin(), t.end() - 1), FQ_ERR_PARAM, true},
        {"the entry cut inside the header", Bytes(t.begin(), t.begin() + 31), FQ_ERR_PARAM, true},
        {"padded above PaddedLength(P)", Forge(sound, 120, 144, 176), FQ_ERR_PARAM, true},
        {"padded below P", Forge(sound, 120, 112, 160), FQ_ERR_PARAM, true},
        {"padded beyond the entry", Forge(sound, 120, 128, 159), FQ_ERR_PARAM, true},
        {"P below a container header", Forge(Bytes(sound.begin(), sound.begin() + 8), 8, 16, 48), FQ_ERR_PARAM, true},
        {"P whose padding wraps to 0", Forge(sound, 0xFFFFFFF8u, 0, 160), FQ_ERR_PARAM, true},
        {"P whose padding wraps to 16", Forge(sound, 0xFFFFFFF8u, 16, 160), FQ_ERR_PARAM, true},
        {"used beyond P", Forge(Container(300, 200, 200, {{4279, 100, record}})), FQ_ERR_PARAM, false},
        {"used below the header", Forge(Container(300, 4, 120, {{4279, 100, record}})), FQ_ERR_PARAM, false},
        {"capacity below used", Forge(Container(300, 120, 16, {{4279, 100, record}})), FQ_ERR_PARAM, false},
        {"capacity beyond 755000", Forge(Container(300, 120, 0x7FFFFFFF, {{4279, 100, record}})), FQ_ERR_PARAM,
         false},
        {"another tag", Forge(Container(1, 120, 16, {{4279, 100, record}})), FQ_OK, false},
        {"the chunk past used", Forge(Container(300, 120, 120, {{4279, 4000, record}})), FQ_ERR_CRC, false},
        {"no chunk", Forge(Container(300, 12, 12, {})), FQ_ERR_CRC, false},
    };
    // In the two wrapping cases P is 0xFFFFFFF8: adding 15 gives 7 in 32 bits, which rounds down
    // to 0, so a padded length of 0 would agree with a wrapped calculation. The case with 144 has
    // enough bytes and valid sums, but 120 must be padded to 128 and to nothing else.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t kind = 0;
        uint32_t length = 0;
        Bytes out(100, 0);
        const support::Leftovers before = support::Leftovers::Now();
        EXPECT_EQ(FCExportToImportTemplate(c.entry.data(), uint32_t(c.entry.size()), out.data(), 100, &kind, &length),
                  c.status);
        EXPECT_EQ(length, c.status == FQ_OK ? 100u : 0u);
        if (c.status == FQ_OK) {
            EXPECT_EQ(out, record);
        }
        ChunkContainer* container = nullptr;
        // Unwrapping stops at the container and does not look at its chunks. The cases where the
        // import finds no usable chunk, and reports FQ_ERR_CRC, therefore still unwrap
        // successfully.
        EXPECT_EQ(UnwrapTemplate(c.entry.data(), uint32_t(c.entry.size()), &container),
                  c.status == FQ_ERR_CRC ? FQ_OK : c.status);
        FreeChunkContainer(container);
        EXPECT_EQ(support::Leftovers::Now(), before);
        if (c.beforeAllocation) {
            // The status alone could not prove the order of the checks, so the hit count is read
            // as well: 0 means no allocation was even attempted. The point must be disarmed before
            // the next case, which needs allocations to work again.
            platform::faults::Arm(Point::Alloc, 0, -1);
            EXPECT_EQ(UnwrapTemplate(c.entry.data(), uint32_t(c.entry.size()), &container), FQ_ERR_PARAM);
            EXPECT_EQ(platform::faults::Hits(Point::Alloc), 0u) << "allocated before the lengths were checked";
            platform::faults::Disarm(Point::Alloc);
        }
    }
}

// ---- Resource faults -------------------------------------------------------

using fplib_test::Creation;
using fplib_test::RunAll;

TEST(ExportedTemplate, EveryAllocationRefusedInTurn) {
    const Bytes record = Record(300, 9);
    // A record of 300 gives a container of 320, already a multiple of 16, and a template of 352,
    // which fits the 400-byte buffers below. The container starts at offset 32, where the
    // LoadChunkContainer entry picks it up.
    const Bytes exported = Exported(record);
    Bytes buffer;
    FqStatus s = FQ_OK;
    uint32_t length = 0;
    uint16_t kind = 0;
    ChunkContainer* c = nullptr;
    Bytes out(300);
    RunAll({
        {"ExportTemplate",
         [&] {
             // The buffer is filled anew in each run, because the export overwrites the record in
             // place and a second run would otherwise start from a template or a half-finished
             // one.
             buffer = record;
             buffer.resize(400, 0);
             return (s = ExportTemplate(buffer.data(), TEMPLATE_KIND_SLIDE, 400, &length)) == FQ_OK;
         },
         [&](const support::FaultRun& r) {
             if (r.met) {
                 EXPECT_EQ(s, FQ_ERR_NO_MEMORY);
                 EXPECT_EQ(length, 0u);
             } else {
                 EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), exported);
             }
         }},
        {"FCExportToImportTemplate",
         [&] {
             return (s = FCExportToImportTemplate(exported.data(), uint32_t(exported.size()), out.data(), 300, &kind,
                                                  &length)) == FQ_OK;
         },
         [&](const support::FaultRun& r) {
             if (r.met) {
                 // Either code is accepted for a refused allocation, unlike in the export above,
                 // where it must be FQ_ERR_NO_MEMORY. The length has to be 0 in both cases.
                 EXPECT_TRUE(s == FQ_ERR_NO_MEMORY || s == FQ_ERR_PARAM) << s;
                 EXPECT_EQ(length, 0u);
             } else {
                 EXPECT_EQ(out, record);
             }
         }},
        {"WriteTemplateEnvelope",
         [&] {
             buffer.assign(400, 0);
             return (s = WriteTemplateEnvelope(buffer.data(), 400, record.data(), 300, &length, 0)) == FQ_OK;
         },
         [&](const support::FaultRun& r) { EXPECT_EQ(s, r.met ? FQ_ERR_NO_MEMORY : FQ_OK); }},
        {"CreateChunkContainer", [&] { return (c = CreateChunkContainer(100, 1)) != nullptr; },
         [&](const support::FaultRun&) {
             // The check frees what the body made, so a container from a successful run does not
             // remain as a leftover. On a refused run c is null here, and the call is made all the
             // same.
             FreeChunkContainer(c);
             c = nullptr;
         }},
        {"LoadChunkContainer",
         [&] { return (c = LoadChunkContainer(exported.data() + 32, 320)) != nullptr; },
         [&](const support::FaultRun&) {
             FreeChunkContainer(c);
             c = nullptr;
         }},
    });
}

// The fuzzing seeds are exported templates and stores of them that the
// library still reads as such.
TEST(ExportedTemplate, TheFuzzSeedsAreSound) {
    for (const char* name : {"record-100", "record-108", "record-1000", "record-4000"}) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(FPLIB_FUZZ_SEEDS) + "/seeds_templates/" + name, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. A missing seed file gives an empty vector, which the assertion
        // below turns into a failure for that name.
        const Bytes t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(t.empty());
        uint16_t kind = 0;
        uint32_t length = 0;
        EXPECT_EQ(FCExportToImportTemplate(t.data(), uint32_t(t.size()), nullptr, 0, &kind, &length), FQ_OK);
        EXPECT_EQ(kind, TEMPLATE_KIND_SLIDE);
    }
}

}  // namespace
