// Cutting objects to a smaller size: the bytes kept, the fragments left, the
// shape and root recorded, and growing again afterwards.
#include <algorithm>

#include "fragment_api.h"
#include "platform/flash_model.h"
#include "store_fixture.h"

namespace flash = platform::flash;

namespace {

// Checks that shrinking an object leaves a readable prefix, discards the fragments the shorter
// object no longer reaches and records the new shape. A test opens a store, builds an object from
// a seeded pattern, cuts it and compares content, fragments and callback events with what the new
// size calls for. The object carries its root, size and expected bytes along, so a later step
// starts from what the earlier one left. Stale bytes and deleted entries show only when the object
// grows again, so regrowth is checked too.
class TruncateTest : public StoreTest {
protected:
    // Immediate mode leaves nothing waiting for a commit when the cut comes. With plain 0 the data
    // pointer is null, and the expected bytes are then 0xFF.
    StoreObject Build(DWORD size, BYTE plain, uint32_t seed = 1) {
        StoreObject o;
        o.plain = plain;
        Bytes data = Pattern(seed, size);
        EXPECT_EQ(Write(&o, plain ? data.data() : nullptr, 0, size, STORE_MODE_IMMEDIATE),
                  STATUS_SUCCESS);
        return o;
    }
};

// Sizes as whole chunks C, node spans E*C and bytes.
struct Size {
    DWORD nodes, chunks, bytes;
    // With C = 1024 and E = 64, {2, 3, 5} gives 2 * 65536 + 3 * 1024 + 5 = 134149 bytes.
    DWORD Of(DWORD c, DWORD e) const { return nodes * e * c + chunks * c + bytes; }
};

struct CutCase {
    const char* name;
    bool split;  // split medium
    BYTE plain;
    // from must be larger than to, because the test takes the unsigned difference of the two sizes
    // for the regrowth.
    Size from, to;
};

class Cut : public TruncateTest, public ::testing::WithParamInterface<CutCase> {};

// The first bytes stay; everything the object no longer reaches is
// discarded; the shape and, when it changed, the root are recorded; and the
// object grows back to its old size as any object does.
TEST_P(Cut, KeepsThePrefixAndNothingElse) {
    const CutCase& c = GetParam();
    OpenStore(0x10000, 40, c.split ? 4 : 0);
    DWORD oldSize = c.from.Of(Chunk(c.plain), E());
    DWORD newSize = c.to.Of(Chunk(c.plain), E());
    StoreObject o = Build(oldSize, c.plain);
    FragmentAddress oldRoot = o.root;
    FsStatus status = Truncate(&o, newSize);
    ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED) << status;
    bool rootChanged = !SameAddress(o.root, oldRoot);
    // A cut that keeps the depth keeps the root; only a loss of levels replaces it. Going from 5
    // chunks to one is such a loss, because a single chunk is its own root with no node above it.
    EXPECT_EQ(rootChanged, Depth(newSize, c.plain) < Depth(oldSize, c.plain));
    EXPECT_EQ(status == STATUS_METADATA_CHANGED, rootChanged);
    EXPECT_TRUE(SameAddress(meta_.Root(0), o.root));
    ExpectContent(o, "cut");
    ExpectShapeInForce(o);
    ExpectClean({&o});

    // Seed 2 differs from the seed of the first content, so old bytes showing through in the
    // regrown range would fail the comparison.
    Bytes more = Pattern(2, oldSize - newSize);
    ASSERT_EQ(Write(&o, c.plain ? more.data() : nullptr, newSize, oldSize - newSize,
                    STORE_MODE_IMMEDIATE),
              STATUS_SUCCESS);
    ExpectContent(o, "grown again");
    ExpectClean({&o});
}

// On the split medium, with C = 512 and E = 32, two levels hold 524288 bytes, so {33, 0, 1} with
// its 540673 bytes needs a third. {2, 0, 1} is 32769 bytes, more than the 16384 under one node,
// and so stays at depth two.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Cut,
    ::testing::Values(CutCase{"InsideTheLastChunk", false, 1, {0, 3, 700}, {0, 3, 100}},
                      CutCase{"ToAChunkBoundary", false, 1, {0, 3, 700}, {0, 3, 0}},
                      CutCase{"WholeChunksSameShape", false, 1, {0, 9, 0}, {0, 4, 0}},
                      CutCase{"ToOneChunk", false, 1, {0, 5, 10}, {0, 0, 600}},
                      CutCase{"ToExactlyOneChunk", false, 1, {0, 5, 10}, {0, 1, 0}},
                      CutCase{"DepthTwoToDepthOne", false, 1, {2, 3, 5}, {0, 30, 9}},
                      CutCase{"DepthTwoToAFullNode", false, 1, {1, 1, 0}, {1, 0, 0}},
                      CutCase{"DepthTwoToOneChunk", false, 1, {1, 3, 5}, {0, 0, 77}},
                      CutCase{"DepthTwoKeepsDepth", false, 1, {2, 10, 5}, {1, 2, 3}},
                      CutCase{"SplitDepthThreeToDepthOne", true, 0, {33, 0, 1}, {0, 7, 100}},
                      CutCase{"SplitDepthThreeToOneChunk", true, 0, {33, 0, 1}, {0, 0, 300}},
                      CutCase{"SplitDepthThreeToDepthTwo", true, 0, {33, 0, 1}, {2, 0, 1}},
                      CutCase{"PlainObjectOnASplitMedium", true, 1, {1, 4, 0}, {0, 1, 1}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST_F(TruncateTest, InsideTheLastChunkChangesOnlyTheShape) {
    OpenStore(0x10000, 24);
    StoreObject o = Build(3 * Chunk(1) + 700, 1);
    meta_.events.clear();
    uint64_t programs = flash::GetCounters().programs;
    ASSERT_EQ(Truncate(&o, 3 * Chunk(1) + 5), STATUS_SUCCESS);
    EXPECT_EQ(flash::GetCounters().programs, programs) << "no fragment is rewritten";
    // Begin, record and done: there is no event for a new root because the root stays.
    ASSERT_EQ(meta_.events.size(), 3u);
    EXPECT_EQ(meta_.events[0].step, TREE_STEP_BEGIN);
    EXPECT_EQ(meta_.events[1].step, TREE_STEP_RECORD);
    // The shape holds the bytes in the last chunk, not the object's size: 3077 = 3 * 1024 + 5
    // gives 5.
    EXPECT_EQ(meta_.events[1].lastChunkBytes, 5);
    EXPECT_EQ(meta_.events[1].depth, 1);
    EXPECT_EQ(meta_.events[2].step, TREE_STEP_DONE);
    ExpectContent(o);
}

TEST_F(TruncateTest, DepthTwoToLessThanAChunkGivesANewChunk) {
    OpenStore(0x10000, 24);
    StoreObject o = Build(E() * Chunk(1) + 3 * Chunk(1), 1);
    ASSERT_EQ(Depth(o.size, 1), 2);
    // Kept to show that the chunk left after the cut is a new fragment and not an old chunk made
    // root.
    auto before = StoreFragments(FRAGMENT_VALID);
    FragmentAddress oldRoot = o.root;
    ASSERT_EQ(Truncate(&o, 100), STATUS_METADATA_CHANGED);
    EXPECT_FALSE(SameAddress(o.root, oldRoot));
    EXPECT_FALSE(before.count({o.root.unit, o.root.fragment})) << "a new chunk";
    EXPECT_EQ(StoreFragments(FRAGMENT_VALID).size(), 1u) << "every old node and chunk discarded";
    ExpectContent(o);
    ExpectShapeInForce(o);
}

TEST_F(TruncateTest, RefusesBadSizesAndDoesNothingForTheSameSize) {
    OpenStore(0x10000, 24);
    StoreObject o = Build(5000, 1);
    uint64_t programs = flash::GetCounters().programs;
    meta_.events.clear();
    // The new size comes before the old one. Equal sizes succeed without any work; each call after
    // this one spoils a single argument of a cut from 5000 bytes.
    EXPECT_EQ(TruncateObject(ctx(), &ref_, &o.root, 5000, 5000, 1), STATUS_SUCCESS);
    EXPECT_EQ(TruncateObject(ctx(), &ref_, &o.root, 0, 5000, 1), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(TruncateObject(ctx(), &ref_, &o.root, 5001, 5000, 1), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(TruncateObject(ctx(), &ref_, nullptr, 10, 5000, 1), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(TruncateObject(ctx(), nullptr, &o.root, 10, 5000, 1), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(TruncateObject(nullptr, &ref_, &o.root, 10, 5000, 1), STATUS_INVALID_ARGUMENT);
    FragmentAddress none = kNone;
    EXPECT_EQ(TruncateObject(ctx(), &ref_, &none, 10, 5000, 1), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(flash::GetCounters().programs, programs);
    EXPECT_TRUE(meta_.events.empty());
    ExpectContent(o);
}

// The bytes of the last chunk beyond a cut stay on the flash; no way of
// growing the object again lets them be read.
TEST_F(TruncateTest, GrowingAfterACutInMidChunkNeverShowsTheOldBytes) {
    OpenStore(0x10000, 24);
    DWORD chunk = Chunk(1);
    struct Grow {
        const char* how;
        DWORD offsetFromCut;  // a write at cut - this
        DWORD length;
        bool data;
    } grows[] = {{"fill with data", 0, 10, true},
                 {"fill without data", 0, 300, false},
                 {"past the chunk without data", 0, chunk, false},
                 {"overwrite across the end", 50, 120, true},
                 {"overwrite across the end without data", 50, chunk, false}};
    for (const Grow& g : grows) {
        SCOPED_TRACE(g.how);
        // Seed 7 for the old content and 8 for the new make a surviving byte visible. The cut at
        // 2148 leaves old bytes 100 to 899 in the third chunk.
        StoreObject o = Build(2 * chunk + 900, 1, 7);
        ASSERT_EQ(Truncate(&o, 2 * chunk + 100), STATUS_SUCCESS);
        Bytes data = Pattern(8, g.length);
        // With 50 and a length of 120 the write covers 2098 to 2217: 50 bytes the cut kept and 70
        // beyond it.
        DWORD at = o.size - g.offsetFromCut;
        ASSERT_EQ(Write(&o, g.data ? data.data() : nullptr, at, g.length, STORE_MODE_IMMEDIATE),
                  STATUS_SUCCESS);
        // The shadow holds 0xFF for bytes written without data.
        ExpectContent(o);
        // And once more to the old size and beyond, without data.
        DWORD end = 3 * chunk + 10;
        // Two of the cases already end past 3082, at 3172 and 3122, where the unsigned subtraction
        // would wrap. The first case ends at 2158 and grows by 924 here.
        if (o.size < end) {
            ASSERT_EQ(Write(&o, nullptr, o.size, end - o.size, STORE_MODE_IMMEDIATE),
                      STATUS_SUCCESS);
        }
        ExpectContent(o, "grown past the old size");
    }
}

// Appending after a cut meets the deleted entries the cut left in the nodes
// on the rightmost path; they are copied, in both modes.
TEST_F(TruncateTest, AppendAfterACutCopiesTheNodesWithDeletedEntries) {
    OpenStore(0x10000, 40);
    DWORD chunk = Chunk(1);
    for (BYTE mode : {BYTE(STORE_MODE_IMMEDIATE), BYTE(STORE_MODE_DEFERRED)}) {
        SCOPED_TRACE(int(mode));
        StoreObject o = Build(E() * chunk + 20 * chunk, 1, mode + 3);
        // The second node drops from 20 chunks to 6, which leaves entries 6 to 19 deleted.
        // Appending 4 chunks then needs entries 6 to 9 again.
        ASSERT_EQ(Truncate(&o, E() * chunk + 5 * chunk + 1), STATUS_SUCCESS);
        Bytes data = Pattern(9, 4 * chunk);
        ASSERT_EQ(Write(&o, data.data(), o.size, DWORD(data.size()), mode), STATUS_SUCCESS);
        if (mode == STORE_MODE_DEFERRED) Commit(&o);
        ExpectContent(o);
        ExpectClean({&o});
        // Deleting takes the depth that belongs to the present size. It empties the store before
        // the next mode runs.
        ASSERT_EQ(DeleteObject(ctx(), &o.root, Depth(o.size, 1)), STATUS_SUCCESS);
        ExpectClean({});
    }
}

}  // namespace
