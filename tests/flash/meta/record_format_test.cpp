// The on-flash records byte for byte: an object header with its slots, a
// value record, and a directory chunk with an entry.
#include <cstring>

#include "meta_fixture.h"
#include "platform/clock.h"

namespace {

// The low byte goes first, so 0xFFFC lands in the chunk as FC FF whatever the byte order of the
// machine running the test.
void Put16(Bytes* b, size_t at, WORD v) {
    (*b)[at] = BYTE(v);
    (*b)[at + 1] = BYTE(v >> 8);
}
// Same order as Put16: byte i takes bits 8*i to 8*i+7, so 0x4B2441AE is stored as AE 41 24 4B.
void Put32(Bytes* b, size_t at, DWORD v) {
    for (int i = 0; i < 4; i++) (*b)[at + i] = BYTE(v >> (8 * i));
}
void Put64(Bytes* b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) (*b)[at + i] = BYTE(v >> (8 * i));
}
// An id takes four bytes in a record, the unit first and then the fragment.
void PutId(Bytes* b, size_t at, const ObjectId& id) {
    Put16(b, at, id.unit);
    Put16(b, at + 2, id.fragment);
}

class RecordFormat : public MetaTest {
protected:
    void SetUp() override {
        MetaTest::SetUp();
        FormatVolume();
    }
    // Scale factor for offsets that grow with the chunk. A 512-byte chunk gives 1 and a 2048-byte
    // chunk gives 4, which moves the first value-record slot from 176 + 192 = 368 to 176 + 768 =
    // 944.
    size_t B() const { return Cm() / 512u; }
};

TEST_P(RecordFormat, FileHeaderValueRecordAndEntry) {
    ObjectId file = kNoObject;
    ASSERT_EQ(Create(Root(), u"abc", OBJECT_TYPE_FILE, &file, 0x20), STATUS_SUCCESS);
    ObjectId record;
    ASSERT_EQ(ReadSlotEntry(ctx(), &record, &file, SLOT_FILE_RECORD), STATUS_SUCCESS);

    // Erased flash reads as 0xFF, so starting from that value makes the comparison also catch a
    // stray program of a byte the test does not set.
    Bytes header(Cm(), 0xFF);
    Put16(&header, 0, 0xA5A5);
    header[2] = 0;     // file
    header[3] = 0xFF;  // no delete begun
    Put64(&header, 4, kStartFileTime);
    Put32(&header, 12, 0);  // the parent is the root
    Put32(&header, 16, 1);  // first number after the root's
    Put16(&header, 20, 0xFFFC);
    // The length is in bytes: three UTF-16 units of two bytes each.
    Put16(&header, 22, 6);
    Put32(&header, 24, 0x20);
    const char16_t* name = u"abc";
    std::memcpy(header.data() + 48, name, 6);
    // First value-record slot, added without the claim step.
    size_t slot = 176 + 192 * B();
    PutId(&header, slot, record);
    // Two bits per step: the second pair is cleared while the lowest, the claim, stays 11. With
    // both steps done the flags read 0xFFF0.
    Put16(&header, slot + 6, 0xFFF3);
    EXPECT_EQ(ReadChunk(file), header);

    Bytes values(Cm(), 0xFF);
    values[0] = 0xF3;  // time entry 0 in force
    Put64(&values, 64 * B(), kStartFileTime);      // access
    Put64(&values, 64 * B() + 8, kStartFileTime);  // write
    EXPECT_EQ(ReadChunk(record), values);

    ObjectId data;
    DWORD size = 0;
    DirectoryData(Root(), &data, &size);
    ASSERT_EQ(size, Cm());
    Bytes chunk(Cm(), 0xFF);
    PutId(&chunk, 0, file);
    Put16(&chunk, 4, 0xFFFF);
    Put16(&chunk, 6, 0xFFF0);
    // The expected value is a literal and not computed here, so a change in how this field is
    // derived fails the test.
    Put32(&chunk, 8, 0x4B2441AEu);
    EXPECT_EQ(ReadData(data, 0, Cm(), size, 0), chunk);
}

TEST_P(RecordFormat, DirectoryHeaderAndItsDataShape) {
    platform::clock::Advance(2500000);  // 2.5 s: times move with the platform clock
    // File times count 100 ns units, so 2.5 s adds 25,000,000.
    const uint64_t t = kStartFileTime + 25000000ull;
    ObjectId dir = kNoObject;
    ASSERT_EQ(Create(Root(), u"Dir", OBJECT_TYPE_DIRECTORY, &dir, 0x10), STATUS_SUCCESS);
    ObjectId record, data;
    ASSERT_EQ(ReadSlotEntry(ctx(), &record, &dir, SLOT_DIRECTORY_RECORD), STATUS_SUCCESS);
    ASSERT_EQ(ReadSlotEntry(ctx(), &data, &dir, SLOT_DIRECTORY_DATA), STATUS_SUCCESS);

    Bytes header(Cm(), 0xFF);
    Put16(&header, 0, 0xA5A5);
    header[2] = 1;
    Put64(&header, 4, t);
    Put32(&header, 12, 0);
    Put32(&header, 16, 1);
    Put16(&header, 20, 0xFFFC);
    Put16(&header, 22, 6);
    Put32(&header, 24, 0x10);
    std::memcpy(header.data() + 48, u"Dir", 6);
    // The data root came through the tree callback, with the claim step.
    PutId(&header, 176, data);
    // Claim pair and written pair are both cleared, unlike the 0xFFF3 of the record slot below.
    Put16(&header, 176 + 6, 0xFFF0);
    size_t slot = 176 + 192 * B();
    PutId(&header, slot, record);
    Put16(&header, slot + 6, 0xFFF3);
    EXPECT_EQ(ReadChunk(dir), header);

    Bytes values(Cm(), 0xFF);
    values[0] = 0xF3;
    Put64(&values, 64 * B(), t);
    Put64(&values, 64 * B() + 8, t);
    // One shape entry done: depth 0, a whole chunk.
    size_t shape = 432 * B();
    values[shape] = 0xC0;
    values[shape + 1] = 0;
    // A 16-bit field, so a 512-byte chunk is stored as 00 02.
    Put16(&values, shape + 2, Cm());
    EXPECT_EQ(ReadChunk(record), values);

    DWORD size = 0;
    ASSERT_EQ(ReadObjectSize(ctx(), &size, &dir), STATUS_SUCCESS);
    EXPECT_EQ(size, Cm());
    EXPECT_EQ(ReadData(data, 0, Cm(), Cm(), 0), Bytes(Cm(), 0xFF));
}

TEST_P(RecordFormat, RootHeaderHasNumberZeroAndRootKind) {
    Bytes root = ReadChunk(Root());
    EXPECT_EQ(root[2], 1);
    // Bytes 12 to 19 hold the parent's number and the object's own number, four bytes each; the
    // root has zero in both.
    Bytes numbers(root.begin() + 12, root.begin() + 20);
    EXPECT_EQ(numbers, Bytes(8, 0));
    EXPECT_EQ(root[22], 0);
    BYTE kind = 0, state = 0;
    ObjectId rootId = Root();
    ASSERT_EQ(GetFragmentStatus(ctx(), &rootId, &kind, &state), STATUS_SUCCESS);
    EXPECT_EQ(kind, 0x00);
    ObjectId file = MakeFile(Root(), u"f");
    ASSERT_EQ(GetFragmentStatus(ctx(), &file, &kind, &state), STATUS_SUCCESS);
    EXPECT_EQ(kind, 0x80);
    EXPECT_EQ(state, 0x30);
}

TEST_P(RecordFormat, LayoutScalesWithTheChunk) {
    const ObjectLayout& l = meta()->layout;
    DWORD b = Cm() / 512u;
    EXPECT_EQ(l.shapeEntries, 432 * b);
    EXPECT_EQ(l.stateValues, 96 * b);
    EXPECT_EQ(l.recordSlots, 176 + 192 * b);
    EXPECT_EQ(l.extraSlots, 176 + 320 * b);
    EXPECT_EQ(l.entriesPerChunk, 32 * b);
    EXPECT_EQ(l.copyOffset, 384 * b);
    // A file header and a directory header fit the chunk; at 512 exactly.
    DWORD file = 176 + 8u * (l.dataSlotCount + l.fileRecordSlotCount + l.extraSlotCount);
    DWORD dir = 176 + 8u * (l.dataSlotCount + l.dirRecordSlotCount);
    // The two kinds divide the same space differently, so their slot totals must agree. At 512
    // bytes that is 42 slots each: 176 + 8 * 42 = 512, with no byte to spare.
    EXPECT_EQ(file, dir);
    EXPECT_LE(file, Cm());
    if (Cm() == 512) {
        EXPECT_EQ(file, 512u);
    }
    EXPECT_EQ(ComputeObjectLayout(ctx(), 256), STATUS_BAD_CHUNK_SIZE);
}

INSTANTIATE_META(RecordFormat);

}  // namespace
