// The template record: a slide template as stored bytes, big-endian.
//
//   offset size field
//   0      4    total length
//   4      4    version: 404 finished (401 while the body is written);
//                readers take 401 to 405
//   8      4    body length: the offset of the trailer
//   12     2    quality
//   14     1    config firstHasPatches     15  1  config patchScoring (0, 1)
//   16     1    kind (0 live, 1 stored)    17  1  own segment count S
//   18     1    graph node count           19  1  graph node capacity
//   20     1    graph edge count           21  1  graph edge capacity
//   22     1    segment slot count         23  1  segment slot capacity
//   24     1    pair record count          25  1  pair record capacity
//   26     1    merged flag                27  1  best component size
//   28     2    best component coverage
//   30     2    config firstWidth          32  2  config firstHeight
//   34     1    config scaleFlag
//   35     2    config secondWidth         37  2  config secondHeight
//   39     1    config secondScaleFlag
//   40     2    config sensor columns      42  2  config sensor rows
//   44     4    reserved, 0
//   48          node entries (node count), edge entries (edge count),
//               segment entries (slot count), pair entries (pair count)
//
// Node entry: 0 empty, or 17 and firstEdge, lastEdge as signed bytes (the
// packed form 1 and one byte of two nibbles, 15 = -1, is read too). Edge
// entry: 0 empty, or 17, a byte nodeA << 4 | nodeB, nextA and nextB as
// signed bytes (packed form: 1 and two nibble bytes). Other odd flags are
// refused; even flags are empty entries.
// Segment entry: 0 empty, or 1, form 0, the 17-byte name, u16 M, P, D (the
// lengths of mask, patch data and descriptors), u8 columns C, rows R, u16
// span (root of spanSquared), u16 spanAux, u8 scaleFlag, u8 0; the mask
// (per row u8 first column, u8 run n and the n cells; an empty row 0 0; the
// raw R x C cells when M >= R x C), the patch data (u32 stored size, u16
// side, spread, count E, capacity, then E entries of 66 bytes), the
// descriptors (the mask's corner key points and its cumulative count map).
// Pair entry: 0 empty, or 1, the pose as three u16, the tolerance as three
// signed bytes, the low 16 bits of the score, firstArea, secondArea,
// overlap, and a byte nodeA << 4 | nodeB (15 = -1).
// Trailer at the body length: u16 width, height, the 17-byte name and,
// above version 403, u16 filledCount and swipeCount.
// Index section after the trailer: u32 tag 601, u32 length of what follows,
// u8 chain entry count n, u8 list capacity, n key-point lists.
//
// Stored records are outside input: every reader goes through one bounded
// reader over the chunk, checks each field before it is used, and compares
// the stored configuration with the receiving one instead of taking it.
#pragma once

#include <cstdint>

#include "byte_cursor.h"
#include "feature_maps.h"
#include "fq_status.h"
#include "maps.h"
#include "slide_template.h"

namespace ridgemx {

constexpr uint32_t kRecordVersionOpen = 401;
constexpr uint32_t kRecordVersion = 404;
constexpr uint32_t kRecordVersionFirst = 401;
constexpr uint32_t kRecordVersionLast = 405;
constexpr uint32_t kRecordHeaderBytes = 48;
constexpr uint32_t kRecordMinimumTotal = 77;    // 76 or less is refused
constexpr uint32_t kRecordMinimumBuffer = 116;  // what a writer needs at least
constexpr uint32_t kIndexSectionTag = 601;
constexpr int16_t kMaxMaskSide = 48;
constexpr int16_t kMaxStoredKeyPoints = 4;
constexpr int kMaxRecordNodes = 15;  // a nibble of 15 means no node

// The header fields of a record (offsets 0 to 47).
struct TemplateRecord {
    uint32_t total;
    uint32_t version;
    uint32_t bodyLength;
    uint16_t quality;
    uint8_t firstHasPatches;
    uint8_t patchScoring;
    uint8_t kind;
    uint8_t segmentCount;
    uint8_t nodeCount, nodeCapacity;
    uint8_t edgeCount, edgeCapacity;
    uint8_t slotCount, slotCapacity;
    uint8_t pairCount, pairCapacity;
    uint8_t merged;
    uint8_t bestComponentSize;
    uint16_t bestComponentArea;
    uint16_t firstWidth, firstHeight;
    uint8_t scaleFlag;
    uint16_t secondWidth, secondHeight;
    uint8_t secondScaleFlag;
    uint16_t geometry[2];
};

// Writes through a ByteCursor; every write checks its room first, and a
// write that does not fit leaves the buffer and marks the writer full.
struct RecordWriter {
    ByteCursor* cursor;
    bool full;
};

bool PutU8(RecordWriter* w, uint8_t v);
bool PutU16(RecordWriter* w, uint16_t v);
bool PutU32(RecordWriter* w, uint32_t v);
bool PutBytes(RecordWriter* w, const void* data, uint32_t count);
// Overwrites 2 or 4 bytes at an offset already written.
void PatchU16(RecordWriter* w, uint32_t offset, uint16_t v);
void PatchU32(RecordWriter* w, uint32_t offset, uint32_t v);

// Reads bytes [0, size) of outside input; a read past the end reads 0 and
// marks the reader failed, so a parser checks `failed` before using what it
// read.
struct RecordReader {
    const uint8_t* data;
    uint32_t size;
    uint32_t position;
    bool failed;
};

RecordReader MakeRecordReader(const void* data, uint32_t size);
uint8_t TakeU8(RecordReader* r);
uint16_t TakeU16(RecordReader* r);
uint32_t TakeU32(RecordReader* r);
bool TakeBytes(RecordReader* r, void* out, uint32_t count);
bool SkipBytes(RecordReader* r, uint32_t count);
bool SeekReader(RecordReader* r, uint32_t offset);
inline uint32_t ReaderLeft(const RecordReader* r) { return r->position <= r->size ? r->size - r->position : 0; }

// The header at the reader's start; false when it is not all there.
bool ReadRecordHeader(RecordReader* r, TemplateRecord* header);

// A finished record of version 404 with descriptors and the index section.
// FQ_ERR_FORMAT for a null argument, FQ_ERR_NO_MEMORY when the cursor or the
// index features cannot be made, FQ_ERR_BUFFER_SMALL when the record does
// not fit (a buffer of 4 bytes or more then starts with a total of 0),
// FQ_ERR_CRC when the body cannot be written otherwise.
FqStatus WriteSlideTemplate(const SlideTemplate* t, uint16_t quality, void* output, uint32_t size);
// Reads a record of `length` bytes (the chunk) into an empty template built
// with the configuration the record was written with. FQ_ERR_FORMAT for a
// null argument, FQ_ERR_CRC for a total of 76 or less, FQ_ERR_RECORD for a
// record that fails a check, FQ_ERR_NO_MEMORY. On failure the template is
// left empty again.
FqStatus ReadSlideTemplate(const void* record, uint32_t length, SlideTemplate* t, uint16_t* quality);
// The total length when at least 8 bytes are given and the version is 401
// to 405, else 0.
uint32_t RecordLength(const void* record, uint32_t length);

FqStatus WriteRecordBody(RecordWriter* w, const SlideTemplate* t, uint16_t quality);
// The reader spans the whole record; *bodyEnd is the offset after the pairs.
FqStatus ReadRecordBody(RecordReader* r, SlideTemplate* t, uint16_t* quality, uint32_t* bodyEnd);
FqStatus WriteSegment(RecordWriter* w, const SlideTemplate* t, int16_t slot);
FqStatus ReadSegments(RecordReader* r, const TemplateRecord* header, SlideTemplate* t);
FqStatus WriteMaskRuns(RecordWriter* w, const ByteMap* mask);
// Reads M bytes of mask into a map of its size (zeroed by the caller).
FqStatus ReadMaskRuns(RecordReader* r, uint16_t maskBytes, ByteMap* mask);

// Key-point lists and byte maps as stored in records.
FqStatus WriteKeyPointList(RecordWriter* w, const KeyPointList* list);
// *list is created here: 0, FQ_ERR_NO_MEMORY when it cannot be made, or
// FQ_ERR_RECORD for a count above the capacity, a capacity above 4, or a
// list that is not all there.
FqStatus ReadKeyPointList(RecordReader* r, KeyPointList* list);
FqStatus WriteByteMap(RecordWriter* w, const ByteMap* map);
// offsets[0 .. capacity-1]: the dx of the pair record joining segment i and
// i + 1, else 0; *count the filled segments.
void ConsecutiveOffsets(const SlideTemplate* t, int16_t* count, int16_t* offsets, int16_t capacity);
// The key-point lists of a record's index section replace those of the
// entries. 0 (also when the record has no index section), FQ_ERR_RECORD for
// a version other than 402 to 405 or a section that fails a check,
// FQ_ERR_NO_MEMORY. On failure the entries keep their lists.
FqStatus ReadStoredKeyPoints(const void* record, uint32_t length, IndexEntryList* entries);

}  // namespace ridgemx
