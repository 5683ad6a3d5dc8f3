// Writing objects and reading them back: sizes across every chunk and node
// boundary, growth piece by piece, overwrites, in both modes, compared with a
// plain byte array.
#include <algorithm>

#include "fragment_api.h"
#include "platform/flash_model.h"
#include "store_fixture.h"

namespace flash = platform::flash;

namespace {

// Writes objects to a model flash and checks that they read back the same as a byte array kept in
// RAM. The parameterised tests cover whole writes, piecewise growth and overwrites over both
// layouts and modes; the single tests look into nodes, fragment states and callback events. An
// immediate write is valid on return but may stop after a new root, while a deferred one needs
// Commit before its fragments count as valid. So the fragment checks come after Commit, and
// content is often compared on both sides of it.
enum class Layout { Plain, Split };

struct Medium {
    Layout layout;
    uint32_t unitSize, unitCount;
};

const Medium kSmall{Layout::Plain, 0x10000, 24};
const Medium kSmallSplit{Layout::Split, 0x10000, 24};

class StoreWriteTest : public StoreTest {
protected:
    void Open(const Medium& m) {
        OpenStore(m.unitSize, m.unitCount, m.layout == Layout::Split ? 4 : 0);
    }

    // Writes `size` bytes from offset 0 into a new object, checks it and
    // leaves it committed.
    StoreObject Build(DWORD size, BYTE plain, BYTE mode, uint32_t seed = 1) {
        StoreObject o;
        o.plain = plain;
        Bytes data = Pattern(seed, size);
        EXPECT_EQ(Write(&o, data.data(), 0, size, mode), STATUS_SUCCESS);
        // Without this a deferred object's fragments would stay allocated, and a test could not
        // start from a committed state.
        if (mode == STORE_MODE_DEFERRED) Commit(&o);
        return o;
    }
};

// Sizes by chunk size C and entries per node E.
enum SizeKind {
    // The values index the name table in SizeName, so both must keep the same order.
    One,
    ChunkLess1,
    OneChunk,
    ChunkPlus1,
    TwoChunksAnd7,
    NodeLess1,
    FullNode,
    FullNodePlus1,
    NodeAndChunk,
    FullTwoLevels,
    FullTwoLevelsPlus1
};

// With c = 512 and e = 32, FullNode is 16384 bytes, NodeAndChunk 16896 and FullTwoLevels 524288.
// One byte more than a full level is the smallest size that needs another level.
DWORD SizeOf(SizeKind k, DWORD c, DWORD e) {
    switch (k) {
        case One: return 1;
        case ChunkLess1: return c - 1;
        case OneChunk: return c;
        case ChunkPlus1: return c + 1;
        case TwoChunksAnd7: return 2 * c + 7;
        case NodeLess1: return e * c - 1;
        case FullNode: return e * c;
        case FullNodePlus1: return e * c + 1;
        case NodeAndChunk: return e * c + c;
        case FullTwoLevels: return e * e * c;
        case FullTwoLevelsPlus1: return e * e * c + 1;
    }
    return 0;
}

struct SizeCase {
    Layout layout;
    BYTE plain;
    BYTE mode;
    SizeKind size;
};

class WholeWrite : public StoreWriteTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(WholeWrite, ReadsBackAsWritten) {
    const SizeCase& c = GetParam();
    Open(Medium{c.layout, 0x10000, 96});
    DWORD size = SizeOf(c.size, Chunk(c.plain), E());
    StoreObject o = Build(size, c.plain, c.mode);
    ASSERT_EQ(o.size, size);
    ExpectContent(o);
    ExpectClean({&o});
    EXPECT_TRUE(SameAddress(meta_.Root(0), o.root));
    if (c.mode == STORE_MODE_IMMEDIATE) ExpectShapeInForce(o);

    // A range in the middle, crossing a chunk boundary.
    if (size > Chunk(c.plain) + 10) {
        Bytes part(20);
        DWORD length = 20;
        // With C = 1024 this reads bytes 1014 to 1033, ten from each side of the boundary. The
        // read ends at C + 10, which the size check above keeps inside the object; one chunk plus
        // one byte is therefore skipped.
        DWORD at = Chunk(c.plain) - 10;
        ASSERT_EQ(ReadObject(ctx(), part.data(), &o.root, &length, at, size, c.plain),
                  STATUS_SUCCESS);
        EXPECT_EQ(length, 20u);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), o.shadow.begin() + at));
    }
}

// Two layouts, two object kinds, two modes and nine sizes make 72 combinations, of which the skip
// below removes nine. The two-level sizes are left to the Deep suite.
std::vector<SizeCase> AllSizes() {
    std::vector<SizeCase> cases;
    for (Layout layout : {Layout::Plain, Layout::Split})
        for (BYTE plain : {BYTE(1), BYTE(0)})
            for (BYTE mode : {BYTE(STORE_MODE_IMMEDIATE), BYTE(STORE_MODE_DEFERRED)})
                for (SizeKind k : {One, ChunkLess1, OneChunk, ChunkPlus1, TwoChunksAnd7, NodeLess1,
                                   FullNode, FullNodePlus1, NodeAndChunk}) {
                    // Objects with plain 0 on a plain medium run in immediate mode only.
                    if (layout == Layout::Plain && plain == 0 && mode == STORE_MODE_DEFERRED)
                        continue;
                    cases.push_back({layout, plain, mode, k});
                }
    return cases;
}

std::string SizeName(const ::testing::TestParamInfo<SizeCase>& info) {
    static const char* names[] = {"One",           "ChunkLess1",        "OneChunk",
                                  "ChunkPlus1",    "TwoChunksAnd7",     "NodeLess1",
                                  "FullNode",      "FullNodePlus1",     "NodeAndChunk",
                                  "FullTwoLevels", "FullTwoLevelsPlus1"};
    const SizeCase& c = info.param;
    // The test framework needs unique names made of letters and digits, so each field of the case
    // adds its own word. The mode is used as a flag, which relies on immediate being zero.
    return std::string(c.layout == Layout::Plain ? "PlainMedium" : "SplitMedium") +
           (c.plain ? "PlainObject" : "SplitObject") + (c.mode ? "Deferred" : "Immediate") +
           names[c.size];
}

INSTANTIATE_TEST_SUITE_P(Sizes, WholeWrite, ::testing::ValuesIn(AllSizes()), SizeName);

// The third level: split objects of a split medium (C = 512, E = 32), and
// once up to the deepest tree of a plain medium (L = 3).
INSTANTIATE_TEST_SUITE_P(
    Deep, WholeWrite,
    ::testing::Values(SizeCase{Layout::Split, 0, STORE_MODE_IMMEDIATE, FullTwoLevels},
                      SizeCase{Layout::Split, 0, STORE_MODE_IMMEDIATE, FullTwoLevelsPlus1},
                      SizeCase{Layout::Split, 0, STORE_MODE_DEFERRED, FullTwoLevelsPlus1}),
    SizeName);

TEST_F(StoreWriteTest, DeepestTreeOfAPlainMedium) {
    Open(Medium{Layout::Plain, 0x10000, 100});
    ASSERT_EQ(Geo().maxDepth, 3);
    // With E = 64 and C = 1024 two levels hold 4194304 bytes; the one byte more forces the third.
    DWORD size = E() * E() * Chunk(1) + 1;
    StoreObject o = Build(size, 1, STORE_MODE_IMMEDIATE);
    EXPECT_EQ(Depth(o.size, 1), 3);
    ExpectContent(o);
    ExpectClean({&o});
    ExpectShapeInForce(o);
    // Growing on within the deepest level, and overwriting across its nodes.
    Bytes more = Pattern(9, 3 * Chunk(1));
    ASSERT_EQ(Write(&o, more.data(), o.size, DWORD(more.size()), STORE_MODE_IMMEDIATE),
              STATUS_SUCCESS);
    Bytes patch = Pattern(10, 2 * Chunk(1));
    // The patch starts one chunk before the end of the root's first full subtree and is two chunks
    // long, so it changes chunks under two different entries of the root. The append before it
    // makes sure the range lies inside the object.
    ASSERT_EQ(Write(&o, patch.data(), E() * E() * Chunk(1) - Chunk(1), DWORD(patch.size()),
                    STORE_MODE_IMMEDIATE),
              STATUS_SUCCESS);
    ExpectContent(o);
    ExpectClean({&o});
}

// Growth piece by piece: fills of the last chunk and appends, across the
// chunk, node and level boundaries.
struct GrowthCase {
    Layout layout;
    BYTE plain, mode;
};

class Growth : public StoreWriteTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(Growth, PieceByPiece) {
    const GrowthCase& c = GetParam();
    Open(Medium{c.layout, 0x10000, 40});
    DWORD chunk = Chunk(c.plain);
    // One full node, three chunks and five bytes take the object from a lone chunk through one
    // level to two.
    DWORD target = E() * chunk + 3 * chunk + 5;
    // With C = 1024 the sizes reached are 1, 1023, 1024, 1025, 2049, 3072, 3075, 5124 and 5636:
    // one byte short of a chunk, exactly full, one over, a fill that ends on a boundary, and
    // pieces that span several chunks.
    std::vector<DWORD> pieces = {1, chunk - 2, 1, 1, chunk, chunk - 1, 3, 2 * chunk + 1, chunk / 2};
    uint32_t x = 7;
    StoreObject o;
    o.plain = c.plain;
    size_t i = 0;
    while (o.size < target) {
        // After the fixed pieces a generator with a fixed start yields lengths from 1 to 3 * C,
        // the same in every run. The comma expression advances x first and then derives the length
        // from it.
        DWORD n = i < pieces.size() ? pieces[i]
                                    : (x = x * 1103515245u + 12345u, 1 + (x >> 8) % (3 * chunk));
        n = std::min(n, target - o.size);
        Bytes data = Pattern(uint32_t(i), n);
        ASSERT_EQ(Write(&o, data.data(), o.size, n, c.mode), STATUS_SUCCESS) << "piece " << i;
        // The whole object is read back after every eighth piece, starting with the first, and
        // once more after the loop.
        if (i % 8 == 0) ExpectContent(o, "after piece " + std::to_string(i));
        i++;
    }
    ExpectContent(o);
    if (c.mode == STORE_MODE_DEFERRED) {
        // Counted before Commit, so the numbers belong to the writes alone: however many pieces
        // and new roots there were, the metadata has only heard that a shape entry was begun.
        EXPECT_EQ(meta_.Count(TreeEvent::Shape), 1u) << "one shape entry for the whole transaction";
        EXPECT_EQ(meta_.Count(TreeEvent::NewRoot), 0u);
        Commit(&o);
    } else {
        ExpectShapeInForce(o);
    }
    ExpectContent(o);
    ExpectClean({&o});
}

INSTANTIATE_TEST_SUITE_P(Layouts, Growth,
                         ::testing::Values(GrowthCase{Layout::Plain, 1, STORE_MODE_IMMEDIATE},
                                           GrowthCase{Layout::Plain, 1, STORE_MODE_DEFERRED},
                                           GrowthCase{Layout::Split, 0, STORE_MODE_IMMEDIATE},
                                           GrowthCase{Layout::Split, 0, STORE_MODE_DEFERRED},
                                           GrowthCase{Layout::Split, 1, STORE_MODE_IMMEDIATE}),
                         [](const ::testing::TestParamInfo<GrowthCase>& info) {
                             const GrowthCase& c = info.param;
                             std::string name = c.layout == Layout::Plain ? "PlainMedium" : "SplitMedium";
                             name += c.plain ? "PlainObject" : "SplitObject";
                             return name + (c.mode == STORE_MODE_DEFERRED ? "Deferred" : "Immediate");
                         });

// Overwrites of an object of depth 2 (E chunks and a half).
struct OverwriteCase {
    const char* name;
    // In chunks (c) and bytes: offset = oc * C + ob, length = lc * C + lb;
    // from the end when fromEnd.
    bool fromEnd;
    // Signed, because offsets from the end are negative: -300 on an object of 66048 bytes starts
    // at 65748.
    int oc, ob, lc, lb;
};

class Overwrite : public StoreWriteTest,
                  public ::testing::WithParamInterface<std::tuple<OverwriteCase, BYTE>> {};

// The first write goes over a committed object of depth 2, the second over the result, at half the
// offset and clipped to the object's present size so that it does not grow it. In deferred mode
// the content must be right before the commit as well as after it.
TEST_P(Overwrite, MatchesTheByteArray) {
    const OverwriteCase& c = std::get<0>(GetParam());
    BYTE mode = std::get<1>(GetParam());
    Open(kSmall);
    DWORD chunk = Chunk(1);
    StoreObject o = Build(E() * chunk + chunk / 2, 1, STORE_MODE_IMMEDIATE);
    // Worked out in 64 bits so that a negative offset does not wrap; the assertions then make sure
    // it lies between 0 and the size.
    long long offset = (long long)c.oc * chunk + c.ob;
    if (c.fromEnd) offset += o.size;
    long long length = (long long)c.lc * chunk + c.lb;
    ASSERT_GE(offset, 0);
    ASSERT_LE(offset, (long long)o.size);
    Bytes data = Pattern(77, size_t(length));
    ASSERT_EQ(Write(&o, data.data(), DWORD(offset), DWORD(length), mode), STATUS_SUCCESS);
    ExpectContent(o, "before commit");
    if (mode == STORE_MODE_DEFERRED) Commit(&o);
    ExpectContent(o);
    ExpectClean({&o});
    // A second overwrite over the first.
    ASSERT_EQ(Write(&o, data.data(), DWORD(offset / 2),
                    DWORD(std::min<long long>(length, o.size - offset / 2)), mode),
              STATUS_SUCCESS);
    if (mode == STORE_MODE_DEFERRED) Commit(&o);
    ExpectContent(o, "second overwrite");
    ExpectClean({&o});
    if (mode == STORE_MODE_IMMEDIATE) ExpectShapeInForce(o);
}

// Twelve ranges run in both modes. The object is 66048 bytes long and its first node ends at
// 65536. AcrossTheNodeBoundary covers 63493 to 66564, so it crosses into the second node and also
// extends the object, while Everything has exactly the object's length.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Overwrite,
    ::testing::Combine(
        ::testing::Values(OverwriteCase{"InsideOneChunk", false, 3, 10, 0, 100},
                          OverwriteCase{"WholeChunk", false, 5, 0, 1, 0},
                          OverwriteCase{"AcrossAChunkBoundary", false, 2, 1000, 0, 100},
                          OverwriteCase{"ManyChunks", false, 1, 7, 6, 9},
                          OverwriteCase{"AcrossTheNodeBoundary", false, 62, 5, 3, 0},
                          OverwriteCase{"Everything", false, 0, 0, 64, 512},
                          OverwriteCase{"EndingAtTheEnd", true, 0, -300, 0, 300},
                          OverwriteCase{"FirstByte", false, 0, 0, 0, 1},
                          OverwriteCase{"LastByte", true, 0, -1, 0, 1},
                          OverwriteCase{"PastTheEndInTheLastChunk", true, 0, -10, 0, 100},
                          OverwriteCase{"PastTheEndIntoNewChunks", true, 0, -10, 2, 700},
                          OverwriteCase{"FromTheStartPastTheEnd", false, 0, 0, 67, 0}),
        ::testing::Values(BYTE(STORE_MODE_IMMEDIATE), BYTE(STORE_MODE_DEFERRED))),
    [](const ::testing::TestParamInfo<std::tuple<OverwriteCase, BYTE>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "Deferred" : "Immediate");
    });

// The same chunk rewritten until its nodes run out of overflow slots: first
// the node above the chunk is copied, and after E copies of it the root.
TEST_F(StoreWriteTest, OverflowSlotsRunOut) {
    Open(kSmall);
    DWORD chunk = Chunk(1);
    // Half a node of chunks gives depth 1, so the root itself is the node above the chunk being
    // rewritten.
    StoreObject o = Build(E() * chunk / 2, 1, STORE_MODE_IMMEDIATE);
    FragmentAddress firstRoot = o.root;
    for (DWORD round = 0; round <= E(); round++) {
        Bytes data = Pattern(round, 40);
        ASSERT_EQ(Write(&o, data.data(), 5 * chunk + round, 40, STORE_MODE_IMMEDIATE),
                  STATUS_SUCCESS);
        // The first E rewrites each leave the root in place; the one after them, round 64 with E =
        // 64, finds no slot left and has to copy it.
        EXPECT_EQ(SameAddress(o.root, firstRoot), round < E()) << round;
    }
    ExpectContent(o);
    ExpectClean({&o});

    // With 96 chunks the root has two nodes below it. Chunk 70 is entry 6 of the second node,
    // which is why entry 1 of the root is read before and after.
    StoreObject deep = Build(3 * E() * chunk / 2, 1, STORE_MODE_IMMEDIATE, 2);
    FragmentAddress deepRoot = deep.root;
    IndexEntry before;
    ASSERT_EQ(ReadIndexEntry(ctx(), &before, nullptr, nullptr, &deep.root, 1), STATUS_SUCCESS);
    for (DWORD round = 0; round < 2 * E() + 3; round++) {
        Bytes data = Pattern(round, 40);
        ASSERT_EQ(Write(&deep, data.data(), 70 * chunk + round, 40, STORE_MODE_IMMEDIATE),
                  STATUS_SUCCESS);
    }
    IndexEntry after;
    ASSERT_EQ(ReadIndexEntry(ctx(), &after, nullptr, nullptr, &deep.root, 1), STATUS_SUCCESS);
    EXPECT_FALSE(SameAddress(EntryChild(&before), EntryChild(&after)));
    // The node was replaced, as the changed entry shows, but its few copies do not use up the
    // root's own overflow slots.
    EXPECT_TRUE(SameAddress(deep.root, deepRoot));
    ExpectContent(deep);
    ExpectContent(o);
    ExpectClean({&o, &deep});
}

// In one deferred transaction a node is copied, and its copy copied again.
// The commit leaves exactly the fragments the tree reaches: the committed
// chunk the first rewrite replaced and every version in between are gone.
TEST_F(StoreWriteTest, DeferredRewritesOfOneChunkThenCommit) {
    Open(kSmall);
    DWORD chunk = Chunk(1);
    StoreObject o = Build(3 * E() * chunk / 2, 1, STORE_MODE_IMMEDIATE);
    // All 131 rewrites belong to one transaction, since Commit comes only after the loop. Moving
    // the offset by one each round and changing the seed makes a lost or misplaced rewrite
    // visible.
    for (DWORD round = 0; round < 2 * E() + 3; round++) {
        Bytes data = Pattern(round, 40);
        ASSERT_EQ(Write(&o, data.data(), 70 * chunk + round, 40, STORE_MODE_DEFERRED),
                  STATUS_SUCCESS);
    }
    ExpectContent(o, "before commit");
    Commit(&o);
    ExpectContent(o);
    ExpectClean({&o});
}

TEST_F(StoreWriteTest, SecondChunkMakesARootOverBoth) {
    Open(kSmall);
    DWORD chunk = Chunk(1);
    // An object of exactly one chunk has that chunk as its root, so first is the address of the
    // data itself.
    StoreObject o = Build(chunk, 1, STORE_MODE_IMMEDIATE);
    FragmentAddress first = o.root;
    Bytes data = Pattern(3, 10);
    meta_.events.clear();
    // WriteOnce shows the status of the single call; the new root is reported as changed metadata,
    // not as plain success.
    ASSERT_EQ(WriteOnce(&o, data.data(), chunk, 10, STORE_MODE_IMMEDIATE), STATUS_METADATA_CHANGED);
    IndexEntry e0, e1;
    ASSERT_EQ(ReadIndexEntry(ctx(), &e0, nullptr, nullptr, &o.root, 0), STATUS_SUCCESS);
    ASSERT_EQ(ReadIndexEntry(ctx(), &e1, nullptr, nullptr, &o.root, 1), STATUS_SUCCESS);
    EXPECT_TRUE(SameAddress(EntryChild(&e0), first)) << "the first chunk is not copied";
    BYTE state = 0;
    // The old root must stay valid although it is no longer the root, because the new node points
    // to it.
    ASSERT_EQ(GetFragmentStatus(ctx(), &first, nullptr, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, FRAGMENT_VALID);
    // Shape begun, new root, shape recorded, done.
    ASSERT_EQ(meta_.events.size(), 4u);
    EXPECT_EQ(meta_.events[0].kind, TreeEvent::Shape);
    EXPECT_EQ(meta_.events[1].kind, TreeEvent::NewRoot);
    // The record gives the 10 bytes in the last chunk, not the object's 1034.
    EXPECT_EQ(meta_.events[2].lastChunkBytes, 10);
    EXPECT_EQ(meta_.events[2].depth, 1);
    EXPECT_EQ(meta_.events[3].step, TREE_STEP_DONE);
    ExpectContent(o);
    ExpectClean({&o});
}

TEST_F(StoreWriteTest, FullTreeGrowsALevel) {
    Open(kSmall);
    DWORD chunk = Chunk(1);
    StoreObject o = Build(E() * chunk, 1, STORE_MODE_IMMEDIATE);
    FragmentAddress oldRoot = o.root;
    // 64 chunks and their root make 65 valid fragments here, and 68 after the write.
    size_t validBefore = StoreFragments(FRAGMENT_VALID).size();
    Bytes data = Pattern(4, chunk);
    ASSERT_EQ(WriteOnce(&o, data.data(), o.size, chunk, STORE_MODE_IMMEDIATE),
              STATUS_METADATA_CHANGED);
    // One chunk and two nodes: a node for it and a new root.
    EXPECT_EQ(StoreFragments(FRAGMENT_VALID).size(), validBefore + 3);
    IndexEntry e0;
    ASSERT_EQ(ReadIndexEntry(ctx(), &e0, nullptr, nullptr, &o.root, 0), STATUS_SUCCESS);
    // The full tree is hung below the new root as it is, so none of its nodes or chunks has to be
    // rewritten.
    EXPECT_TRUE(SameAddress(EntryChild(&e0), oldRoot));
    EXPECT_TRUE(SameAddress(meta_.Root(0), o.root));
    ExpectContent(o);
    ExpectClean({&o});
}

TEST_F(StoreWriteTest, ImmediateWriteStopsAfterEachNewRoot) {
    Open(kSmall);
    DWORD chunk = Chunk(1);
    StoreObject o;
    Bytes data = Pattern(5, 4 * chunk);
    DWORD written = 0;
    ASSERT_EQ(WriteOnce(&o, data.data(), 0, 4 * chunk, STORE_MODE_IMMEDIATE, &written),
              STATUS_METADATA_CHANGED);
    // The first chunk becomes the root and the call stops there. The second call needs a node over
    // two chunks, which is again a new root, so it stops after one chunk too. The caller continues
    // from the count written.
    EXPECT_EQ(written, chunk);
    ASSERT_EQ(WriteOnce(&o, data.data() + chunk, chunk, 3 * chunk, STORE_MODE_IMMEDIATE, &written),
              STATUS_METADATA_CHANGED);
    EXPECT_EQ(written, chunk);
    meta_.events.clear();
    // Whole chunks at the same depth change no metadata at all.
    ASSERT_EQ(WriteOnce(&o, data.data() + 2 * chunk, 2 * chunk, 2 * chunk, STORE_MODE_IMMEDIATE,
                        &written),
              STATUS_SUCCESS);
    // The last chunk was full before and is full again, and the depth is still 1, so there is no
    // new shape to record and no reason to stop early.
    EXPECT_EQ(written, 2 * chunk);
    EXPECT_TRUE(meta_.events.empty());
    ExpectContent(o);
}

TEST_F(StoreWriteTest, LengthZeroWritesNothing) {
    Open(kSmall);
    StoreObject o = Build(100, 1, STORE_MODE_IMMEDIATE);
    meta_.events.clear();
    uint64_t programs = flash::GetCounters().programs;
    // Preset to a value other than zero, so that the check shows the call itself sets the count.
    DWORD written = 7;
    ASSERT_EQ(WriteOnce(&o, nullptr, 50, 0, STORE_MODE_IMMEDIATE, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(meta_.events.empty());
    EXPECT_EQ(flash::GetCounters().programs, programs);
}

TEST_F(StoreWriteTest, DeferredBeginsOneShapeEntryAndNoneWhenPreset) {
    Open(kSmall);
    DWORD chunk = Chunk(1);
    StoreObject o;
    Bytes data = Pattern(6, 4 * chunk);
    // With C = 1024 the three writes take the size to 2053, then 3067, then 3087: an append over
    // several chunks, a fill, and an overwrite that runs past the end into a fourth chunk.
    ASSERT_EQ(Write(&o, data.data(), 0, 2 * chunk + 5, STORE_MODE_DEFERRED), STATUS_SUCCESS);
    ASSERT_EQ(Write(&o, data.data(), o.size, chunk - 10, STORE_MODE_DEFERRED), STATUS_SUCCESS);
    ASSERT_EQ(Write(&o, data.data(), 10, o.size + 20 - 10, STORE_MODE_DEFERRED), STATUS_SUCCESS);
    ASSERT_EQ(meta_.events.size(), 1u);
    EXPECT_EQ(meta_.events[0].kind, TreeEvent::Shape);
    EXPECT_EQ(meta_.events[0].step, TREE_STEP_BEGIN);
    // The flag travels with the object into the next write, which then does not begin a second
    // entry.
    EXPECT_EQ(o.shapeBegun, 1);
    Commit(&o);
    ExpectContent(o);

    // A name extension: no header behind it, so no callback at all.
    meta_.events.clear();
    StoreObject name;
    // A flag already set tells the write that an entry was begun, so it does not call back to
    // begin one.
    name.shapeBegun = 1;
    ASSERT_EQ(Write(&name, data.data(), 0, 300, STORE_MODE_DEFERRED), STATUS_SUCCESS);
    EXPECT_TRUE(meta_.events.empty());
    Commit(&name);
    ExpectContent(name);
    ExpectClean({&o, &name});
}

// New fragments of a deferred write stay allocated until the commit; the
// root the metadata names reads as before.
TEST_F(StoreWriteTest, DeferredWriteBecomesValidAtCommit) {
    Open(kSmall);
    // 500 bytes fit in one chunk, so overwriting any of them replaces the root itself.
    StoreObject o = Build(500, 1, STORE_MODE_IMMEDIATE);
    Bytes before = o.shadow;
    auto validBefore = StoreFragments(FRAGMENT_VALID);
    Bytes data = Pattern(8, 200);
    ASSERT_EQ(Write(&o, data.data(), 100, 200, STORE_MODE_DEFERRED), STATUS_SUCCESS);
    EXPECT_FALSE(SameAddress(o.root, meta_.Root(0)));
    EXPECT_EQ(o.rootCommitted, 1) << "the write replaced a valid root";
    EXPECT_EQ(StoreFragments(FRAGMENT_VALID), validBefore);
    EXPECT_EQ(StoreFragments(FRAGMENT_ALLOCATED).size(), 1u);

    // A second view of the object, with the recorded root and the old bytes, shows that the
    // uncommitted write did not disturb what the metadata names.
    StoreObject recorded = o;
    recorded.root = meta_.Root(0);
    recorded.shadow = before;
    ExpectContent(recorded, "the recorded root");
    ExpectContent(o, "the caller's root");
    Commit(&o);
    ExpectContent(o);
    ExpectClean({&o});
}

// Undoing a deferred write brings back the old content and drops its fragments.
TEST_F(StoreWriteTest, RollbackUndoesADeferredWrite) {
    Open(kSmall);
    DWORD chunk = Chunk(1);
    const struct {
        // The first case changes chunks under one node of a tree of depth 2. The second rewrites
        // the whole first node and leaves the last byte alone. The third is a single chunk, so the
        // write replaces the root.
        DWORD size, offset, length;
    } cases[] = {{3 * E() * chunk / 2, 10 * chunk + 5, 3 * chunk},
                 {E() * chunk + 1, 0, E() * chunk},
                 {600, 10, 100}};
    std::vector<StoreObject> kept;
    kept.reserve(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        StoreObject o = Build(c.size, 1, STORE_MODE_IMMEDIATE, c.size);
        StoreObject old = o;
        Bytes data = Pattern(9, c.length);
        ASSERT_EQ(Write(&o, data.data(), c.offset, c.length, STORE_MODE_DEFERRED), STATUS_SUCCESS);
        ExpectContent(o, "written");
        // No case writes past its end, so the old size gives the right depth for both roots.
        BYTE depth = Depth(c.size, 1);
        StoreRange range{false, c.offset, c.length};
        ASSERT_EQ(RollbackRange(ctx(), &o.root, &range, depth, 1), STATUS_SUCCESS);
        // The rollback leaves the root fragment to the caller. If the write had replaced it, the
        // new one is discarded here, and the range is then rolled back from the old root as well.
        if (!SameAddress(o.root, old.root)) {
            ASSERT_EQ(DiscardFragment(ctx(), &o.root), STATUS_SUCCESS);
            ASSERT_EQ(RollbackRange(ctx(), &old.root, &range, depth, 1), STATUS_SUCCESS);
        }
        ExpectContent(old, "rolled back");
        // Earlier objects stay in the store, so the fragment check must be given all of them. The
        // pointers are gathered afresh each round, after kept has grown.
        kept.push_back(old);
        std::vector<const StoreObject*> all;
        for (const StoreObject& k : kept) all.push_back(&k);
        ExpectClean(all);
    }
}

}  // namespace
