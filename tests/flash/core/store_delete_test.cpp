// Deleting whole objects, finding the chunk that holds an offset, and the
// fragment count a write may need, checked against what writes take.
#include <algorithm>

#include "fragment_api.h"
#include "platform/flash_model.h"
#include "store_fixture.h"

namespace flash = platform::flash;

namespace {

// Builds objects through the StoreTest fixture and hands their raw root addresses to the calls
// under test. The tests that delete then let ExpectClean compare the fragments still valid on the
// medium with those reachable from the surviving objects, so a leaked fragment and one discarded
// by mistake both show up.
class DeleteTest : public StoreTest {
protected:
    // Writes the seeded pattern from offset 0 in immediate mode, so the object is committed when
    // this returns and no Commit is needed. It uses EXPECT because a function that returns a value
    // cannot use ASSERT; a failed write is reported and the test goes on with the object as far as
    // it got.
    StoreObject Build(DWORD size, BYTE plain = 1, uint32_t seed = 1) {
        StoreObject o;
        o.plain = plain;
        Bytes data = Pattern(seed, size);
        EXPECT_EQ(Write(&o, data.data(), 0, size, STORE_MODE_IMMEDIATE), STATUS_SUCCESS);
        return o;
    }
};

// The sizes step through the tree shapes: one chunk alone, six chunks under one node (5 * chunk +
// 3), a node filled exactly, and one byte more, which forces a second level. The object in keep
// stays throughout, to show that a delete leaves its neighbours alone.
TEST_F(DeleteTest, EveryFragmentOfTheObjectIsDiscarded) {
    OpenStore(0x10000, 40);
    DWORD chunk = Chunk(1);
    StoreObject keep = Build(3 * chunk, 1, 9);
    for (DWORD size : {DWORD(1), chunk, 5 * chunk + 3, E() * chunk, E() * chunk + 1,
                       3 * E() * chunk + 7}) {
        SCOPED_TRACE(size);
        StoreObject o = Build(size);
        DWORD dirty = 0;
        ASSERT_EQ(FragmentCountDirty(ctx(), &dirty), STATUS_SUCCESS);
        // Must be counted before the delete, while the tree can still be walked. For 5 * chunk + 3
        // it is 7: six chunks and the root above them.
        size_t reached = Reachable(o.root, o.size, 1).size();
        ASSERT_EQ(DeleteObject(ctx(), &o.root, Depth(size, 1)), STATUS_SUCCESS);
        ExpectClean({&keep});
        DWORD dirtyAfter = 0;
        ASSERT_EQ(FragmentCountDirty(ctx(), &dirtyAfter), STATUS_SUCCESS);
        // An upper bound only: the delete may not make more fragments dirty than the tree held.
        EXPECT_LE(dirtyAfter, dirty + reached);
    }
    ExpectContent(keep);
}

// The depth comes from the caller, so it is checked against the geometry before the tree is
// followed. An object without a root is a valid thing to delete and succeeds with nothing to do;
// the last check shows that the refused calls left the object readable.
TEST_F(DeleteTest, RefusesADepthBeyondTheDeepestTree) {
    OpenStore(0x10000, 24);
    StoreObject o = Build(3000);
    EXPECT_EQ(DeleteObject(ctx(), &o.root, BYTE(Geo().maxDepth + 1)), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(DeleteObject(ctx(), nullptr, 1), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(DeleteObject(nullptr, &o.root, 1), STATUS_INVALID_ARGUMENT);
    FragmentAddress none = kNone;
    EXPECT_EQ(DeleteObject(ctx(), &none, 0), STATUS_SUCCESS);
    ExpectContent(o);
}

// A delete that failed part-way (a flash write refused) is called again and
// finishes: what the first call already discarded is passed over.
TEST_F(DeleteTest, ARetriedDeleteFinishes) {
    OpenStore(0x10000, 40);
    DWORD chunk = Chunk(1);
    StoreObject keep = Build(2 * chunk, 1, 5);
    StoreObject base = Build(E() * chunk + 10 * chunk + 5, 1, 6);
    flash::Snapshot snapshot;
    flash::TakeSnapshot(&snapshot);
    int failed = 0;
    // Moves the refused program call forward by 7 each round, until a delete gets through without
    // meeting it. Each round starts from the same medium and a fresh mount, so the rounds do not
    // build on each other.
    for (uint32_t at = 1;; at += 7) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(flash::RestoreSnapshot(snapshot));
        Reboot();
        flash::Knobs knobs = flash::CurrentKnobs();
        knobs.callFault = flash::CallFault::ReturnFalse;
        knobs.callFaultAt = at;
        knobs.callFaultOp = KFLASH_OP_PROGRAM;
        // Set only after the reboot, so that the mount's own programs run without the fault.
        flash::Configure(knobs);
        // A copy, because the delete gets a pointer to the root and the next round needs the
        // address as it was built.
        StoreObject o = base;
        FsStatus first = DeleteObject(ctx(), &o.root, Depth(o.size, 1));
        // Cleared before the result is looked at, so neither the retry nor the next round's mount
        // is refused.
        knobs.callFault = flash::CallFault::None;
        flash::Configure(knobs);
        if (first == STATUS_SUCCESS) break;
        failed++;
        ASSERT_EQ(DeleteObject(ctx(), &o.root, Depth(o.size, 1)), STATUS_SUCCESS);
        ExpectClean({&keep});
        ExpectContent(keep);
    }
    // The loop stops at the first success, so more than 3 means that the rounds at 1, 8, 15 and 22
    // all failed and the retry was tried at several depths of progress.
    EXPECT_GT(failed, 3);
}

// During the mount the delete meets fragments that an interrupted step left
// obsolete, and entries that name them.
TEST_F(DeleteTest, PassesOverFragmentsAlreadyObsolete) {
    OpenStore(0x10000, 40);
    DWORD chunk = Chunk(1);
    // Two levels: entry 0 of the root names a full node, entry 1 a node with three chunks.
    StoreObject o = Build(E() * chunk + 3 * chunk);
    IndexEntry second;
    ASSERT_EQ(ReadIndexEntry(ctx(), &second, nullptr, nullptr, &o.root, 1), STATUS_SUCCESS);
    FragmentAddress node = EntryChild(&second), chunk0 = o.root;
    // Walks from the root to the chunk at offset 0 and replaces the address in chunk0 with the one
    // it finds.
    ASSERT_EQ(FindLeafNode(ctx(), &chunk0, 0, 2, 1), STATUS_SUCCESS);
    // As an earlier delete leaves them: children discarded before their
    // node, entries not yet deleted.
    for (WORD i = 0; i < 3; i++) {
        IndexEntry e;
        ASSERT_EQ(ReadIndexEntry(ctx(), &e, nullptr, nullptr, &node, i), STATUS_SUCCESS);
        FragmentAddress child = EntryChild(&e);
        ASSERT_EQ(DiscardFragment(ctx(), &child), STATUS_SUCCESS);
    }
    ASSERT_EQ(DiscardFragment(ctx(), &node), STATUS_SUCCESS);
    // This chunk lies under the first node, which stays valid. The delete so meets both cases: an
    // obsolete node with obsolete children, and a valid node with one obsolete child among valid
    // ones.
    ASSERT_EQ(DiscardFragment(ctx(), &chunk0), STATUS_SUCCESS);
    ASSERT_EQ(DeleteObject(ctx(), &o.root, 2), STATUS_SUCCESS);
    ExpectClean({});
}

// Compares the lookup with a walk done by hand. The root slot is offset / (E() * chunk), the slot
// in the node (offset / chunk) % E(), and the byte in the fragment offset % chunk. For size - 1,
// which is E() * chunk + 5 * chunk + 9, that gives slot 1, slot 5 and byte 9.
TEST_F(DeleteTest, FindLeafNodeFollowsTheOffset) {
    OpenStore(0x10000, 40, 4);
    for (BYTE plain : {BYTE(1), BYTE(0)}) {
        SCOPED_TRACE(int(plain));
        DWORD chunk = Chunk(plain);
        DWORD size = E() * chunk + 5 * chunk + 10;
        StoreObject o = Build(size, plain, plain + 2);
        BYTE depth = Depth(size, plain);
        ASSERT_EQ(depth, 2);
        for (DWORD offset : {DWORD(0), chunk - 1, chunk, 37 * chunk + 5, E() * chunk, size - 1}) {
            SCOPED_TRACE(offset);
            FragmentAddress leaf = o.root;
            ASSERT_EQ(FindLeafNode(ctx(), &leaf, offset, depth, plain), STATUS_SUCCESS);
            BYTE byte = 0;
            ASSERT_EQ(FragmentRead(ctx(), &leaf, WORD(offset % chunk), 1, &byte, plain),
                      STATUS_SUCCESS);
            EXPECT_EQ(byte, o.shadow[offset]);
            // The same path entry by entry.
            IndexEntry top, e;
            ASSERT_EQ(ReadIndexEntry(ctx(), &top, nullptr, nullptr, &o.root,
                                     WORD(offset / (E() * chunk))),
                      STATUS_SUCCESS);
            FragmentAddress node = EntryChild(&top);
            ASSERT_EQ(ReadIndexEntry(ctx(), &e, nullptr, nullptr, &node,
                                     WORD((offset / chunk) % E())),
                      STATUS_SUCCESS);
            EXPECT_TRUE(SameAddress(EntryChild(&e), leaf));
        }
        // Used for three failing lookups in a row, which works only because a failed lookup leaves
        // the address alone; the last check confirms it.
        FragmentAddress past = o.root;
        // Within the reach of two levels, but the second node has only slots 0 to 5 in use and
        // this offset needs slot 7.
        EXPECT_EQ(FindLeafNode(ctx(), &past, E() * chunk + 7 * chunk, depth, plain),
                  STATUS_NO_ENTRY);
        // The first offset that two levels cannot address, so it is refused as an argument and not
        // reported as a missing entry.
        EXPECT_EQ(FindLeafNode(ctx(), &past, E() * E() * chunk, depth, plain),
                  STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(FindLeafNode(ctx(), &past, 0, BYTE(Geo().maxDepth + 1), plain),
                  STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(SameAddress(past, o.root)) << "unchanged on failure";
    }
}

// A size has exactly one shape: the bytes in its last chunk and the depth. A full last chunk
// counts as chunk bytes, not 0, and so does the empty object's; c + 1 gives 1 byte at depth 1. The
// cases that must not match get one of the two wrong.
TEST_F(DeleteTest, TreeShapeMatchesOnlyTheShapeOfTheSize) {
    OpenStore(0x10000, 24);
    DWORD c = Chunk(1);
    struct {
        DWORD size;
        WORD bytes;
        BYTE depth;
        BYTE matches;
    } cases[] = {{0, WORD(c), 0, 1},      {c, WORD(c), 0, 1},           {c + 1, 1, 1, 1},
                 {c + 1, 1, 0, 0},        {c + 1, WORD(c), 1, 0},       {E() * c, WORD(c), 1, 1},
                 {E() * c + 1, 1, 2, 1},  {E() * c + 1, 1, 1, 0},       {500, 500, 0, 1}};
    for (const auto& k : cases)
        EXPECT_EQ(TreeShapeMatches(ctx(), k.size, k.bytes, k.depth, 1), k.matches) << k.size;
    // The same shape matches in the first case above, so the 0 here comes from the missing context
    // alone.
    EXPECT_EQ(TreeShapeMatches(nullptr, 0, WORD(c), 0, 1), 0);
}

// The count is never below what the write takes from the free fragments,
// in either mode, also after a cut left deleted entries on the path.
struct CountCase {
    const char* name;
    // Given in units of the geometry and added up: {0, 3, 100} is three full chunks and 100 bytes.
    DWORD sizeNodes, sizeChunks, sizeBytes;  // the object before
    DWORD cutTo;                             // cut first to this many bytes (0: no cut)
    // Counted from the size after the cut; 0 makes the write a pure append.
    int offsetFromEnd;                       // the write starts this far before the end
    DWORD length;
};

class Count : public DeleteTest,
              public ::testing::WithParamInterface<std::tuple<CountCase, BYTE>> {};

TEST_P(Count, CoversWhatTheWriteTakes) {
    const CountCase& c = std::get<0>(GetParam());
    BYTE mode = std::get<1>(GetParam());
    OpenStore(0x10000, 60);
    DWORD chunk = Chunk(1);
    StoreObject o = Build(c.sizeNodes * E() * chunk + c.sizeChunks * chunk + c.sizeBytes);
    if (c.cutTo != 0) {
        FsStatus cut = Truncate(&o, c.cutTo);
        // Both results mean that the cut took effect, and the fixture has then already adopted the
        // new size.
        ASSERT_TRUE(cut == STATUS_SUCCESS || cut == STATUS_METADATA_CHANGED) << cut;
    }
    // A deferred transaction that already rewrote part of the object.
    if (mode == STORE_MODE_DEFERRED && o.size > 2 * chunk) {
        Bytes early = Pattern(4, chunk);
        ASSERT_EQ(Write(&o, early.data(), o.size / 2, chunk / 2, mode), STATUS_SUCCESS);
    }
    // Taken after the cut and the early write, so it follows the object's present size.
    DWORD offset = o.size - DWORD(c.offsetFromEnd);
    DWORD count = 0;
    // Has to be asked before the write, since the estimate depends on the tree as the write will
    // find it.
    ASSERT_EQ(CountFragmentsForWrite(ctx(), &count, o.size, c.length, offset, 1), STATUS_SUCCESS);
    DWORD freeBefore = RawFreeCount();
    Bytes data = Pattern(5, c.length);
    ASSERT_EQ(Write(&o, data.data(), offset, c.length, mode), STATUS_SUCCESS);
    DWORD taken = freeBefore - RawFreeCount();
    EXPECT_GE(count, taken);
    // Without this, a write that took nothing would satisfy the bound above for no reason.
    EXPECT_GT(taken, 0u);
    // Until the commit a deferred write may leave fragments merely allocated, which ExpectClean
    // would report.
    if (mode == STORE_MODE_DEFERRED) Commit(&o);
    ExpectContent(o);
    ExpectClean({&o});
}

// Nine cases in two modes make 18 tests. AppendIntoANewLevel starts from exactly one full node, so
// its first new chunk needs another level.
INSTANTIATE_TEST_SUITE_P(
    Writes, Count,
    ::testing::Combine(
        ::testing::Values(CountCase{"FirstChunk", 0, 0, 0, 0, 0, 700},
                          CountCase{"SmallOverwrite", 0, 5, 0, 0, 4000, 10},
                          CountCase{"OverwriteAcrossNodes", 1, 10, 0, 0, 14 * 1024 + 5, 6 * 1024},
                          CountCase{"FillTheLastChunk", 0, 3, 100, 0, 0, 500},
                          CountCase{"AppendIntoANewLevel", 1, 0, 0, 0, 0, 1024},
                          CountCase{"AppendManyAcrossALevel", 0, 60, 10, 0, 0, 9 * 1024},
                          CountCase{"AppendAfterACut", 1, 20, 0, 70 * 1024 + 1, 0, 5 * 1024},
                          CountCase{"OverwriteAndExtendAfterACut", 1, 20, 0, 66 * 1024 + 7, 900,
                                    4 * 1024},
                          CountCase{"ExtendFromTheStart", 0, 2, 3, 0, 2 * 1024 + 3, 9 * 1024}),
        ::testing::Values(BYTE(STORE_MODE_IMMEDIATE), BYTE(STORE_MODE_DEFERRED))),
    [](const ::testing::TestParamInfo<std::tuple<CountCase, BYTE>>& info) {
        // The mode has to be part of the name, since each case occurs twice and test names must be
        // unique.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "Deferred" : "Immediate");
    });

TEST_F(DeleteTest, CountArgumentsAndSmallCases) {
    OpenStore(0x10000, 24);
    DWORD c = Chunk(1);
    // A value the calls would not produce here, so the 0 expected below must have been written by
    // the call.
    DWORD count = 99;
    EXPECT_EQ(CountFragmentsForWrite(ctx(), nullptr, 10, 1, 0, 1), STATUS_INVALID_ARGUMENT);
    // One past the end is refused; an offset equal to the size is an append and allowed, as the
    // last case uses it.
    EXPECT_EQ(CountFragmentsForWrite(ctx(), &count, 10, 1, 11, 1), STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(CountFragmentsForWrite(ctx(), &count, 10 * c, 0, 5, 1), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    // An overwrite rewrites its chunk and may copy the node above it.
    ASSERT_EQ(CountFragmentsForWrite(ctx(), &count, 10 * c, 10, 100, 1), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    // One chunk more than a full node: the chunk, a node for it, a new root.
    ASSERT_EQ(CountFragmentsForWrite(ctx(), &count, E() * c, c, E() * c, 1), STATUS_SUCCESS);
    EXPECT_GE(count, 3u);
}

}  // namespace
