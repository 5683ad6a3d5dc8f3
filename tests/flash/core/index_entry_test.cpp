// Index entries: their bytes, reading along chains of superseded copies,
// the last entry of a node, measuring and reading objects, in-place updates.
#include <cstring>

#include "fragment_api.h"
#include "platform/flash_model.h"
#include "store_fixture.h"

namespace flash = platform::flash;

namespace {

// Flag words as the steps leave them.
constexpr WORD kWritten = 0xFFF0;         // claimed, written
constexpr WORD kWrittenNoClaim = 0xFFF3;  // written by a node copy
// Each step clears one two-bit pair of the flag word, counted from the low end: claimed, written,
// deleted, link started, superseded. Since steps only clear bits, a word can be programmed again
// in place, as when 0xFFF0 becomes 0xFFC0 on deletion.
constexpr WORD kClaimed = 0xFFFC;
constexpr WORD kDeleted = 0xFFC0;
constexpr WORD kLinkStarted = 0xFF30;
constexpr WORD kSuperseded = 0xFC30;
constexpr WORD kSupersededDeleted = 0xFC00;

TEST(IndexEntryFormat, BytesAreLittleEndianInFieldOrder) {
    IndexEntry e{0x1234, 0x5678, 0x0003, 0xFC30};
    // The structure is compared as raw memory, so this also fails if padding or another field
    // order creeps in. Entries on the flash are 8 bytes long in just this form.
    const uint8_t expected[8] = {0x34, 0x12, 0x78, 0x56, 0x03, 0x00, 0x30, 0xFC};
    EXPECT_EQ(memcmp(&e, expected, 8), 0);
    IndexEntry cleared;
    // A cleared entry must equal erased flash, because programming 1 bits leaves a slot unchanged.
    IndexEntryClear(&cleared);
    const uint8_t erased[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(&cleared, erased, 8), 0);
}

TEST(IndexEntryFormat, PairsAreJudgedByTheirHighBit) {
    // The written pair is bits 2 and 3. In 0xFFF4 it reads 01, high bit cleared, which counts as
    // done; in 0xFFF8 below it reads 10 and does not.
    IndexEntry e{1, 2, 0xFFFF, 0xFFF4};  // written pair torn with its high bit cleared
    EXPECT_TRUE(IndexEntryWritten(&e));
    e.flags = 0xFFF8;  // torn with only the low bit cleared
    EXPECT_FALSE(IndexEntryWritten(&e));
    IndexEntry torn{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE};  // a claim torn with its low bit cleared
    EXPECT_FALSE(IndexEntryClaimed(&torn));
    EXPECT_TRUE(IndexEntryFree(&torn));
    // A slot is free just while its other fields are erased as well. A programmed unit number
    // rules it out even though the claim does not count.
    torn.unit = 1;
    EXPECT_FALSE(IndexEntryFree(&torn));
    e.flags = kSupersededDeleted;
    EXPECT_TRUE(IndexEntrySuperseded(&e));
    EXPECT_TRUE(IndexEntryDeleted(&e));
    EXPECT_FALSE(IndexEntryLive(&e));
}

class IndexEntryTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        OpenStore(0x8000, 32);  // room for the units the entries name
        node_ = Allocate();
    }

    // Turns an overflow slot number into a byte offset in the node. Next fields hold the slot
    // number, while the raw helpers want the offset.
    WORD Ov(WORD j) const { return WORD(Geo().overflowOffset + 8 * j); }

    FragmentAddress node_;
};

// A node built by hand, and what slot 2 of it reads as.
struct ChainCase {
    const char* name;
    struct Planted {
        int overflowSlot;  // -1: primary slot 2
        WORD unit, fragment, next, flags;
    } planted[4];
    // Rows with fewer than four copies leave zeroed elements behind, and a zeroed element would be
    // a real entry for overflow slot 0, so the number of valid ones is given.
    int count;
    FsStatus status;
    WORD unit;          // current copy's child
    WORD previousUnit;  // 0xFFFF: none
    int copySlot;       // -1: primary slot 2
};

class ChainTable : public IndexEntryTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainTable, ReadsTheNewestCompleteCopy) {
    const ChainCase& c = GetParam();
    Bytes image = NodeImage();
    for (int i = 0; i < c.count; i++) {
        const auto& p = c.planted[i];
        // Primary slot 2 lies at 2 * 8 = 16. The same offset is expected back when the primary
        // copy is still the current one.
        size_t offset = p.overflowSlot < 0 ? 16 : Ov(WORD(p.overflowSlot));
        SetEntry(&image, offset, p.unit, p.fragment, p.next, p.flags);
    }
    PutNode(node_, image);

    IndexEntry e, previous;
    WORD offset = 0;
    ASSERT_EQ(ReadIndexEntry(ctx(), &e, &previous, &offset, &node_, 2), c.status);
    if (c.status != STATUS_SUCCESS) {
        if (c.status == STATUS_NO_ENTRY) {
            // A slot without an entry must not leave an old child address in the result.
            EXPECT_EQ(e.unit, 0xFFFF);
        }
        return;
    }
    EXPECT_EQ(e.unit, c.unit);
    // The previous copy is the last one before the current that was not deleted. In the row with a
    // deleted copy on the way, the chain runs 1, 2, 3 and the previous is 1, not 2.
    EXPECT_EQ(previous.unit, c.previousUnit);
    EXPECT_EQ(offset, c.copySlot < 0 ? 16 : Ov(WORD(c.copySlot)));
}

// The last entry from one bulk read of the node: the same answer as reading
// slots 0, 1, ... one by one, with the chain of slot 2 as planted.
TEST_P(ChainTable, FindLastEntryAgreesWithTheWalkOfEverySlot) {
    const ChainCase& c = GetParam();
    Bytes image = NodeImage();
    SetEntry(&image, 0, 50, 0, 0xFFFF, kWritten);
    SetEntry(&image, 8, 51, 0, 0xFFFF, kWrittenNoClaim);
    for (int i = 0; i < c.count; i++) {
        const auto& p = c.planted[i];
        size_t offset = p.overflowSlot < 0 ? 16 : Ov(WORD(p.overflowSlot));
        SetEntry(&image, offset, p.unit, p.fragment, p.next, p.flags);
    }
    // Lies behind the slot under test. If slot 2 reads as empty, this entry must not be found and
    // the last one is slot 1; otherwise the answer is slot 3.
    SetEntry(&image, 24, 53, 0, 0xFFFF, kWritten);
    PutNode(node_, image);

    FsStatus walked = STATUS_NODE_EMPTY;
    IndexEntry last{};
    WORD lastIndex = 0;
    for (WORD i = 0; i < E(); i++) {
        IndexEntry e;
        FsStatus status = ReadIndexEntry(ctx(), &e, nullptr, nullptr, &node_, i);
        if (status == STATUS_NO_ENTRY) break;
        // A damaged chain becomes the expected result, while a missing entry just ends the walk
        // and keeps the success of the slots before it.
        walked = status;
        if (status != STATUS_SUCCESS) break;
        last = e;
        lastIndex = i;
    }

    IndexEntry e;
    WORD index = 0;
    ASSERT_EQ(FindLastEntry(ctx(), &e, &index, &node_), walked);
    if (walked != STATUS_SUCCESS) return;
    EXPECT_EQ(index, lastIndex);
    // Comparing the whole entry, not just its child, shows that both ways settled on the same copy
    // of it.
    EXPECT_EQ(memcmp(&e, &last, sizeof(e)), 0);
}

// The erased value of a 16-bit field: no next copy in a planted entry, no previous copy in an
// expected result.
constexpr WORD N = 0xFFFF;

// A row lists the planted copies, their number, and then the status, child, previous child and
// slot expected. In the row that crosses windows, slot 2 leads to overflow slots 0, 1 and 30, so
// child 4 is current, 3 is previous and the copy is in slot 30. A next of 64 is the first number
// past the 64 overflow slots.
INSTANTIATE_TEST_SUITE_P(
    Chains, ChainTable,
    ::testing::Values(
        ChainCase{"Free", {}, 0, STATUS_NO_ENTRY, 0, 0, 0},
        ChainCase{"Claimed", {{-1, 1, 1, N, kClaimed}}, 1, STATUS_NO_ENTRY, 0, 0, 0},
        ChainCase{"Written", {{-1, 1, 1, N, kWritten}}, 1, STATUS_SUCCESS, 1, N, -1},
        ChainCase{"Deleted", {{-1, 1, 1, N, kDeleted}}, 1, STATUS_NO_ENTRY, 0, 0, 0},
        // The newer copy counts only once its written pair is cleared.
        ChainCase{"CopyNotWritten",
                  {{-1, 1, 1, 3, kSuperseded}, {3, 2, 2, N, kClaimed}},
                  2,
                  STATUS_SUCCESS,
                  1,
                  N,
                  -1},
        ChainCase{"CopyWritten",
                  {{-1, 1, 1, 3, kSuperseded}, {3, 2, 2, N, kWritten}},
                  2,
                  STATUS_SUCCESS,
                  2,
                  1,
                  3},
        ChainCase{"LinkStartedOnly", {{-1, 1, 1, N, kLinkStarted}}, 1, STATUS_SUCCESS, 1, N, -1},
        // A deleted copy on the way is passed over.
        ChainCase{
            "OverADeletedCopy",
            {{-1, 1, 1, 0, kSuperseded}, {0, 2, 2, 5, kSupersededDeleted}, {5, 3, 3, N, kWritten}},
            3,
            STATUS_SUCCESS,
            3,
            1,
            5},
        ChainCase{"TwoCopies",
                  {{-1, 1, 1, 0, kSuperseded}, {0, 2, 2, 1, kSuperseded}, {1, 3, 3, N, kWritten}},
                  3,
                  STATUS_SUCCESS,
                  3,
                  2,
                  1},
        ChainCase{"DeletedEndCopy",
                  {{-1, 1, 1, 0, kSuperseded}, {0, 2, 2, N, kDeleted}},
                  2,
                  STATUS_SUCCESS,
                  1,
                  N,
                  -1},
        // Torn superseded pair with only its low bit cleared: not superseded.
        ChainCase{"TornSupersededLow",
                  {{-1, 1, 1, 0, 0xFE30}, {0, 2, 2, N, kWritten}},
                  2,
                  STATUS_SUCCESS,
                  1,
                  N,
                  -1},
        ChainCase{"TornSupersededHigh",
                  {{-1, 1, 1, 0, 0xFD30}, {0, 2, 2, N, kWritten}},
                  2,
                  STATUS_SUCCESS,
                  2,
                  1,
                  0},
        // Copies are read a growing window at a time: a chain that falls, or
        // that jumps past the windows read so far, reads as one read by one.
        ChainCase{"CopiesInFallingSlots",
                  {{-1, 1, 1, 9, kSuperseded}, {9, 2, 2, 4, kSuperseded}, {4, 3, 3, 1, kSuperseded},
                   {1, 4, 4, N, kWritten}},
                  4,
                  STATUS_SUCCESS,
                  4,
                  3,
                  1},
        ChainCase{"CopiesAcrossWindows",
                  {{-1, 1, 1, 0, kSuperseded}, {0, 2, 2, 1, kSuperseded}, {1, 3, 3, 30, kSuperseded},
                   {30, 4, 4, N, kWritten}},
                  4,
                  STATUS_SUCCESS,
                  4,
                  3,
                  30},
        // Damaged chains end with a status.
        ChainCase{
            "Cycle",
            {{-1, 1, 1, 0, kSuperseded}, {0, 2, 2, 1, kSuperseded}, {1, 3, 3, 0, kSuperseded}},
            3,
            STATUS_TREE_CORRUPT,
            0,
            0,
            0},
        ChainCase{"SelfLoop",
                  {{-1, 1, 1, 4, kSuperseded}, {4, 2, 2, 4, kSuperseded}},
                  2,
                  STATUS_TREE_CORRUPT,
                  0,
                  0,
                  0},
        ChainCase{
            "NextBeyondOverflow", {{-1, 1, 1, 64, kSuperseded}}, 1, STATUS_TREE_CORRUPT, 0, 0, 0},
        ChainCase{"SupersededWithoutNext",
                  {{-1, 1, 1, N, kSuperseded}},
                  1,
                  STATUS_TREE_CORRUPT,
                  0,
                  0,
                  0}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

TEST_F(IndexEntryTest, EveryOverflowSlotInOneChainIsStillReadable) {
    Bytes image = NodeImage();
    // The longest chain without a repeat: the primary slot and then each overflow slot once. The
    // guard that ends a cycle must not cut it short. With 64 slots the children run from 200 to
    // 263, and the last is the one in force.
    SetEntry(&image, 16, 100, 0, 0, kSuperseded);
    for (WORD j = 0; j < E(); j++) {
        bool more = DWORD(j) + 1 < E();
        SetEntry(&image, Ov(j), WORD(200 + j), 0, more ? WORD(j + 1) : N,
                 more ? kSuperseded : kWritten);
    }
    PutNode(node_, image);
    IndexEntry e;
    ASSERT_EQ(ReadIndexEntry(ctx(), &e, nullptr, nullptr, &node_, 2), STATUS_SUCCESS);
    EXPECT_EQ(e.unit, WORD(200 + E() - 1));
}

TEST_F(IndexEntryTest, SlotBeyondThePrimaryArea) {
    IndexEntry e, previous;
    // A leftover value, to show that the previous entry is reset even when the slot number is
    // refused.
    previous.unit = 7;
    EXPECT_EQ(ReadIndexEntry(ctx(), &e, &previous, nullptr, &node_, WORD(E())),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(previous.unit, 0xFFFF);
    EXPECT_EQ(UpdateIndexEntry(ctx(), &node_, &node_, WORD(E()), TRUE, 0, 1), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(DeleteIndexEntry(ctx(), &node_, WORD(E())), STATUS_INVALID_ARGUMENT);
}

TEST_F(IndexEntryTest, FindLastEntry) {
    IndexEntry e;
    WORD index = 0;
    EXPECT_EQ(FindLastEntry(ctx(), &e, &index, &node_), STATUS_NODE_EMPTY);

    Bytes image = NodeImage();
    SetEntry(&image, 0, 10, 0, N, kWritten);
    SetEntry(&image, 8, 11, 0, N, kWrittenNoClaim);
    // Superseded by the copy in overflow slot 0. The search must report the child of that copy,
    // 13, but the number of the primary slot, 2.
    SetEntry(&image, 16, 12, 0, 0, kSuperseded);
    SetEntry(&image, Ov(0), 13, 0, N, kWritten);
    SetEntry(&image, 24, 14, 0, N, kClaimed);  // a slot being added: not yet there
    SetEntry(&image, 32, 15, 0, N, kWritten);  // never reached past the gap
    PutNode(node_, image);
    ASSERT_EQ(FindLastEntry(ctx(), &e, &index, &node_), STATUS_SUCCESS);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(e.unit, 13);

    image = NodeImage();
    // With each primary slot in use there is no gap to stop at, so the search has to end at the
    // edge of the primary area and not run on into the overflow slots.
    for (WORD i = 0; i < E(); i++) SetEntry(&image, 8 * i, WORD(100 + i), 0, N, kWritten);
    FragmentAddress full = Allocate();
    PutNode(full, image);
    ASSERT_EQ(FindLastEntry(ctx(), &e, &index, &full), STATUS_SUCCESS);
    EXPECT_EQ(index, E() - 1);
}

// The primary slots are read a run at a time, each run as long as all
// before it: few bytes for a node of few entries, few reads for a full one.
TEST_F(IndexEntryTest, FindLastEntryReadsThePrimarySlotsInGrowingRuns) {
    struct Case {
        WORD entries;  // written from slot 0
        // The first run is 4 slots of 8 bytes, and the total then doubles: 32, 64, 128, 256 and
        // 512 bytes. Two entries leave a gap in the first run, so one read is enough. Four entries
        // fill it and call for a second read, and nine need 16 slots, which takes three reads and
        // 128 bytes.
        uint64_t reads, bytes;
    } cases[] = {{0, 1, 32}, {2, 1, 32}, {4, 2, 64}, {9, 3, 128}, {WORD(E() - 1), 5, 512}, {WORD(E()), 5, 512}};
    ASSERT_EQ(E(), 64u);
    for (const Case& c : cases) {
        FragmentAddress node = Allocate();
        Bytes image = NodeImage();
        for (WORD i = 0; i < c.entries; i++) SetEntry(&image, 8 * i, WORD(100 + i), 0, 0xFFFF, kWritten);
        PutNode(node, image);
        // Cleared after the node is on the flash, so that what it took to put it there does not
        // count.
        flash::ClearCounters();
        IndexEntry e;
        WORD index = 0;
        EXPECT_EQ(FindLastEntry(ctx(), &e, &index, &node), c.entries ? STATUS_SUCCESS : STATUS_NODE_EMPTY);
        EXPECT_EQ(flash::GetCounters().reads, c.reads) << c.entries;
        EXPECT_EQ(flash::GetCounters().bytesRead, c.bytes) << c.entries;
        if (c.entries != 0) {
            EXPECT_EQ(index, c.entries - 1);
        }
    }
}

// A node larger than the walk's own buffer (4 KiB fragments): the last
// entry and a chain into the far end of the overflow slots.
TEST_F(StoreTest, FindLastEntryOfALargeNode) {
    OpenStore(0x20000, 6, 0, 4096);
    // Makes sure that the geometry really gives the large node this test is about; with a smaller
    // one it would pass without proving anything.
    ASSERT_GT(Geo().splitChunk, 2048u);
    FragmentAddress node = Allocate();
    Bytes image = NodeImage();
    const WORD e = WORD(E());
    for (WORD i = 0; i + 1 < e; i++) SetEntry(&image, 8 * i, WORD(100 + i), 0, 0xFFFF, kWritten);
    // Replaces the last filled slot in the image, before anything is programmed. Its newer copy
    // sits in the very last overflow slot, the farthest a chain can reach, and primary slot e - 1
    // stays erased as the gap.
    SetEntry(&image, 8 * (e - 2), 1, 1, WORD(e - 1), kSuperseded);
    SetEntry(&image, Geo().overflowOffset + 8 * (e - 1), 7, 7, 0xFFFF, kWritten);
    PutNode(node, image);
    IndexEntry last;
    WORD index = 0;
    ASSERT_EQ(FindLastEntry(ctx(), &last, &index, &node), STATUS_SUCCESS);
    EXPECT_EQ(index, e - 2);
    EXPECT_EQ(last.unit, 7u);
}

TEST_F(IndexEntryTest, ProgrammingAnEntryKeepsItsClaim) {
    FragmentAddress child{3, 9};
    flash::ClearLog();
    // With the claim asked for, the flag word ends as 0xFFF0; without it, in the next call, as
    // 0xFFF3. The claim pair must stay untouched there, as it cannot be set again.
    ASSERT_EQ(ProgramEntry(ctx(), &node_, 8, &child, TRUE, 0xFFFF), STATUS_SUCCESS);
    EXPECT_EQ(RawEntry(node_, 8), (Bytes{0x03, 0x00, 0x09, 0x00, 0xFF, 0xFF, 0xF0, 0xFF}));
    ASSERT_EQ(ProgramEntry(ctx(), &node_, 16, &child, FALSE, 0xFFFF), STATUS_SUCCESS);
    EXPECT_EQ(RawEntry(node_, 16), (Bytes{0x03, 0x00, 0x09, 0x00, 0xFF, 0xFF, 0xF3, 0xFF}));
    std::vector<uint32_t> programs;
    for (const flash::LogEntry& e : flash::Log())
        if (e.op == KFLASH_OP_PROGRAM) programs.push_back(e.address - ArrayAddress(node_, 0));
    // The claimed entry takes three programs and the other one two, so the claim is a step of its
    // own. Each program starts at the first byte of its entry.
    EXPECT_EQ(programs, (std::vector<uint32_t>{8, 8, 8, 16, 16}));
}

TEST_F(IndexEntryTest, DeletingKeepsEveryClearedBit) {
    Bytes image = NodeImage();
    SetEntry(&image, 8, 5, 6, N, kWritten);
    SetEntry(&image, 16, 5, 7, 0, kSuperseded);
    PutNode(node_, image);
    ASSERT_EQ(DeleteIndexEntry(ctx(), &node_, 1), STATUS_SUCCESS);
    // Slot 2 names overflow slot 0, which is still erased, so the primary copy is the one in force
    // and takes the mark: 0xFC30 becomes 0xFC00, and the next field keeps its value.
    ASSERT_EQ(DeleteIndexEntry(ctx(), &node_, 2), STATUS_SUCCESS);
    EXPECT_EQ(RawEntry(node_, 8), (Bytes{0x05, 0x00, 0x06, 0x00, 0xFF, 0xFF, 0xC0, 0xFF}));
    EXPECT_EQ(RawEntry(node_, 16), (Bytes{0x05, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0xFC}));
    IndexEntry e;
    EXPECT_EQ(ReadIndexEntry(ctx(), &e, nullptr, nullptr, &node_, 1), STATUS_NO_ENTRY);
}

// A chunk holding `bytes`, committed.
class ObjectReadTest : public IndexEntryTest {
protected:
    FragmentAddress MakeChunk(const Bytes& bytes, BYTE plain = 1) {
        FragmentAddress a = Allocate();
        // An EXPECT, because the fatal ASSERT macros return without a value and cannot be used in
        // a function that returns one.
        EXPECT_EQ(FragmentWriteHead(ctx(), &a, WORD(bytes.size()), bytes.data(), plain),
                  STATUS_SUCCESS);
        return a;
    }
};

TEST_F(ObjectReadTest, MeasureFromTheRightmostPath) {
    Bytes image = NodeImage();
    for (WORD i = 0; i < 3; i++) {
        FragmentAddress c = MakeChunk(Pattern(i, 16));
        SetEntry(&image, 8 * i, c.unit, c.fragment, N, kWritten);
    }
    PutNode(node_, image);
    DWORD size = 0;
    // The size follows from the last entry alone: it is in slot 2, so two full chunks come before
    // it and the given 10 bytes lie in the last. How much the chunks really hold, 16 bytes here,
    // plays no part.
    ASSERT_EQ(MeasureObject(ctx(), &size, node_, 1, 10, 1), STATUS_SUCCESS);
    EXPECT_EQ(size, 2 * Chunk(1) + 10);
    // At depth 0 the address is taken as the chunk itself, so no entries are looked at and the
    // size is just the given 10 bytes.
    ASSERT_EQ(MeasureObject(ctx(), &size, node_, 0, 10, 1), STATUS_SUCCESS);
    EXPECT_EQ(size, 10u);

    // The last chunk cannot hold more than one full chunk, and the depth cannot pass the limit of
    // the geometry; either would give a size that no object has.
    EXPECT_EQ(MeasureObject(ctx(), &size, node_, 1, WORD(Chunk(1) + 1), 1),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(MeasureObject(ctx(), &size, node_, BYTE(Geo().maxDepth + 1), 10, 1),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(MeasureObject(ctx(), nullptr, node_, 1, 10, 1), STATUS_INVALID_ARGUMENT);
    FragmentAddress empty = Allocate();
    EXPECT_EQ(MeasureObject(ctx(), &size, empty, 1, 10, 1), STATUS_NODE_EMPTY);
}

TEST_F(ObjectReadTest, ReadStopsWhereTheTreeEnds) {
    DWORD c = Chunk(1);
    Bytes first = Pattern(1, c);
    FragmentAddress chunk = MakeChunk(first);
    Bytes image = NodeImage();
    SetEntry(&image, 0, chunk.unit, chunk.fragment, N, kWritten);
    SetEntry(&image, 8, 0, 0, N, kClaimed);  // the second entry is not yet written
    PutNode(node_, image);

    Bytes buffer(2 * c, 0);
    // Goes in as the number of bytes wanted and comes back as the number read. A tree that ends
    // early is not an error for a read, so a caller has to check the length as well as the status.
    DWORD length = 2 * c;
    ASSERT_EQ(ReadObject(ctx(), buffer.data(), &node_, &length, 0, 2 * c, 1), STATUS_SUCCESS);
    EXPECT_EQ(length, c);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));

    // A range that starts inside the missing chunk reads nothing.
    length = 10;
    ASSERT_EQ(ReadObject(ctx(), buffer.data(), &node_, &length, c + 5, 2 * c, 1), STATUS_SUCCESS);
    EXPECT_EQ(length, 0u);
}

TEST_F(ObjectReadTest, DamagedChainEndsARead) {
    FragmentAddress chunk = MakeChunk(Pattern(2, 64));
    Bytes image = NodeImage();
    SetEntry(&image, 0, chunk.unit, chunk.fragment, 0, kSuperseded);
    // The copy gives its own slot as the next one. Reading and measuring both have to follow this
    // chain, and both must end with a status instead of going round for ever.
    SetEntry(&image, Ov(0), chunk.unit, chunk.fragment, 0, kSuperseded);  // names itself
    PutNode(node_, image);
    Bytes buffer(2048);
    DWORD length = 100;
    EXPECT_EQ(ReadObject(ctx(), buffer.data(), &node_, &length, 0, 2048, 1), STATUS_TREE_CORRUPT);
    DWORD size = 0;
    EXPECT_EQ(MeasureObject(ctx(), &size, node_, 1, 10, 1), STATUS_TREE_CORRUPT);
}

struct RangeCase {
    DWORD offset, length, size;
    FsStatus status;
};

class ReadRangeChecks : public ObjectReadTest, public ::testing::WithParamInterface<RangeCase> {};

// Reading and updating are held to the same limits, so each row is tried with both.
TEST_P(ReadRangeChecks, RefusesRangesOutsideTheObject) {
    const RangeCase& c = GetParam();
    FragmentAddress chunk = MakeChunk(Pattern(3, 100));
    Bytes buffer(256);
    DWORD length = c.length;
    EXPECT_EQ(ReadObject(ctx(), buffer.data(), &chunk, &length, c.offset, c.size, 1), c.status);
    // Zeros can be programmed over whatever the chunk holds, because they just clear bits; the
    // accepted rows thus keep within the strict check.
    Bytes data(256, 0x00);
    EXPECT_EQ(UpdateObjectBytes(ctx(), data.data(), &chunk, c.length, c.offset, c.size), c.status);
}

// A range may end exactly at the size, and an empty one may start there, but not one byte later.
// In the second wrapping row 50 + 0xFFFFFFF0 comes to 34 in 32 bits, which is below 100, so the
// sum alone cannot be trusted to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ReadRangeChecks,
    ::testing::Values(RangeCase{0, 100, 100, STATUS_SUCCESS}, RangeCase{99, 1, 100, STATUS_SUCCESS},
                      RangeCase{100, 0, 100, STATUS_SUCCESS},
                      RangeCase{0, 101, 100, STATUS_INVALID_ARGUMENT},
                      RangeCase{101, 0, 100, STATUS_INVALID_ARGUMENT},
                      // offset + length wraps to a small number
                      RangeCase{0xFFFFFF00u, 0x200, 100, STATUS_INVALID_ARGUMENT},
                      RangeCase{50, 0xFFFFFFF0u, 100, STATUS_INVALID_ARGUMENT},
                      // a size no tree of this geometry can have
                      RangeCase{0, 10, (1u << 28) + 1, STATUS_INVALID_ARGUMENT}),
    [](const ::testing::TestParamInfo<RangeCase>& info) {
        const RangeCase& c = info.param;
        // GoogleTest wants names that are unique and made of letters, digits and underscores, so
        // the three numbers are joined by words.
        return "At" + std::to_string(c.offset) + "Length" + std::to_string(c.length) + "Of" +
               std::to_string(c.size);
    });

TEST_F(ObjectReadTest, ReadArguments) {
    FragmentAddress chunk = MakeChunk(Pattern(3, 100));
    Bytes buffer(16);
    DWORD length = 4;
    EXPECT_EQ(ReadObject(ctx(), nullptr, &chunk, &length, 0, 100, 1), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ReadObject(ctx(), buffer.data(), &chunk, nullptr, 0, 100, 1),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ReadObject(nullptr, buffer.data(), &chunk, &length, 0, 100, 1),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(UpdateObjectBytes(ctx(), nullptr, &chunk, 4, 0, 100), STATUS_INVALID_ARGUMENT);
    // An object without a chunk has nothing to read.
    length = 0;
    // With size 0 the address that stands for no fragment is accepted, since there is nothing to
    // fetch through it.
    EXPECT_EQ(ReadObject(ctx(), buffer.data(), &kNone, &length, 0, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(length, 0u);
}

TEST_F(ObjectReadTest, UpdateProgramsInPlace) {
    // A split object of two chunks, written erased as directory data is.
    DWORD c = Chunk(0);
    FragmentAddress a = Allocate(), b = Allocate();
    Bytes image = NodeImage();
    SetEntry(&image, 0, a.unit, a.fragment, N, kWritten);
    SetEntry(&image, 8, b.unit, b.fragment, N, kWritten);
    PutNode(node_, image);
    DWORD size = c + 40;
    Bytes record = {0x7E, 0x3C, 0x18, 0x00};
    DWORD at = c - 2;  // across the chunk boundary
    // Two bytes go to the end of the first chunk and two to the start of the second, so the update
    // has to look up both entries.
    ASSERT_EQ(UpdateObjectBytes(ctx(), record.data(), &node_, 4, at, size), STATUS_SUCCESS);
    Bytes back(4);
    DWORD length = 4;
    ASSERT_EQ(ReadObject(ctx(), back.data(), &node_, &length, at, size, 0), STATUS_SUCCESS);
    EXPECT_EQ(back, record);
    // Clearing more bits of the same bytes.
    Bytes more = {0x00, 0x0C, 0x08, 0x00};
    ASSERT_EQ(UpdateObjectBytes(ctx(), more.data(), &node_, 4, at, size), STATUS_SUCCESS);
    ASSERT_EQ(ReadObject(ctx(), back.data(), &node_, &length, at, size, 0), STATUS_SUCCESS);
    EXPECT_EQ(back, more);
}

TEST_F(ObjectReadTest, UpdateThatCannotReachEveryByteFails) {
    DWORD c = Chunk(0);
    FragmentAddress a = Allocate();
    Bytes image = NodeImage();
    SetEntry(&image, 0, a.unit, a.fragment, N, kWritten);
    PutNode(node_, image);  // the second chunk's entry is missing
    Bytes record(8, 0x00);
    // Four of the eight bytes would fall into the missing chunk. A read of such a range comes back
    // short with success, but an update must fail, or the caller would take lost bytes for stored
    // ones.
    EXPECT_EQ(UpdateObjectBytes(ctx(), record.data(), &node_, 8, c - 4, 2 * c),
              STATUS_TREE_CORRUPT);
    EXPECT_EQ(UpdateObjectBytes(ctx(), record.data(), &node_, 8, c + 4, 2 * c),
              STATUS_TREE_CORRUPT);
    // Ends exactly at the edge of the chunk that exists, so the missing entry does not matter. The
    // bytes are zeros, so programming them here is allowed whether or not the first call reached
    // them.
    EXPECT_EQ(UpdateObjectBytes(ctx(), record.data(), &node_, 4, c - 4, 2 * c), STATUS_SUCCESS);
}

TEST_F(IndexEntryTest, CopyStopsAtTheFirstEntryNotLive) {
    Bytes image = NodeImage();
    SetEntry(&image, 0, 20, 1, N, kWritten);
    SetEntry(&image, 8, 21, 1, 2, kSuperseded);
    SetEntry(&image, Ov(2), 22, 1, N, kWritten);
    // The first slot that is not live ends the copy, so the good entry in slot 3 behind it is left
    // out as well.
    SetEntry(&image, 16, 23, 1, N, kDeleted);
    SetEntry(&image, 24, 24, 1, N, kWritten);
    PutNode(node_, image);
    FragmentAddress copy;
    ASSERT_EQ(CopyIndexNode(ctx(), &copy, &node_, COPY_NO_SLOT, COPY_NO_SLOT), STATUS_SUCCESS);
    EXPECT_EQ(RawEntry(copy, 0), (Bytes{20, 0, 1, 0, 0xFF, 0xFF, 0xF3, 0xFF}));
    // The chain of slot 1 shrinks to its newest child, 22, stored in the primary slot with no
    // next. The overflow slots of the new node start out erased and can take later copies.
    EXPECT_EQ(RawEntry(copy, 8), (Bytes{22, 0, 1, 0, 0xFF, 0xFF, 0xF3, 0xFF}));
    EXPECT_EQ(RawEntry(copy, 16), Bytes(8, 0xFF));
    EXPECT_EQ(RawEntry(copy, Ov(0)), Bytes(8, 0xFF));
    BYTE state = 0;
    ASSERT_EQ(GetFragmentStatus(ctx(), &copy, nullptr, &state), STATUS_SUCCESS);
    // The copy is handed over allocated, not yet valid, so committing it is left to the caller.
    EXPECT_EQ(state, FRAGMENT_ALLOCATED);
}

}  // namespace
