// The mount-time tree checks on trees that a power cut left half-changed:
// what the scan keeps, what the repair keeps, node copies for links begun,
// every moved child linked, and a second pass that changes nothing.
#include <algorithm>
#include <cstring>

#include "fragment_api.h"
#include "platform/flash_model.h"
#include "store_fixture.h"

namespace flash = platform::flash;

namespace {

class ScanTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        OpenStore(0x10000, 40);
    }

    StoreObject Build(DWORD size, uint32_t seed = 1) {
        StoreObject o;
        Bytes data = Pattern(seed, size);
        EXPECT_EQ(Write(&o, data.data(), 0, size, STORE_MODE_IMMEDIATE), STATUS_SUCCESS);
        return o;
    }

    FsStatus Check(bool repair, StoreObject* o) {
        BYTE depth = Depth(o->size, 1);
        FsStatus status = repair ? RepairObjectTree(ctx(), &ref_, &o->root, depth, 1)
                                 : ScanObjectTree(ctx(), &ref_, &o->root, depth, 1);
        o->committedRoot = o->root;
        return status;
    }

    Bytes Image() { return Peek(0, unitSize_ * 40); }

    // Both checks again: nothing to do, nothing programmed.
    void ExpectSecondPassChangesNothing(StoreObject* o) {
        Bytes before = Image();
        EXPECT_EQ(Check(false, o), STATUS_SUCCESS);
        EXPECT_EQ(Check(true, o), STATUS_SUCCESS);
        EXPECT_TRUE(Image() == before) << "a second pass changed the flash";
    }

    // Discards what the tree does not reach and is still allocated, as the
    // end of the mount-time walk does.
    void SweepAllocated() {
        for (auto& f : StoreFragments(FRAGMENT_ALLOCATED)) {
            FragmentAddress a{f.first, f.second};
            ASSERT_EQ(DiscardFragment(ctx(), &a), STATUS_SUCCESS);
        }
    }

    FragmentAddress Child(const FragmentAddress& node, WORD slot) {
        IndexEntry e;
        EXPECT_EQ(ReadIndexEntry(ctx(), &e, nullptr, nullptr, &node, slot), STATUS_SUCCESS);
        return EntryChild(&e);
    }

    // Clears pairs of the flags of primary slot `slot` of a node.
    void ClearFlags(const FragmentAddress& node, WORD slot, WORD pairs) {
        IndexEntry e;
        ASSERT_EQ(ReadRawEntry(ctx(), &node, PrimaryOffset(slot), &e), STATUS_SUCCESS);
        WORD flags = WORD(e.flags & ~pairs);
        ASSERT_EQ(FragmentWrite(ctx(), &node, WORD(PrimaryOffset(slot) + 6), 2, &flags),
                  STATUS_SUCCESS);
    }

    BYTE State(const FragmentAddress& a) {
        BYTE state = 0;
        EXPECT_EQ(GetFragmentStatus(ctx(), &a, nullptr, &state), STATUS_SUCCESS);
        return state;
    }
};

// An allocation cut with one bit of its pair cleared (0xFE) is allocated
// from the open on, on flash too: every later reader (the sweep's
// enumeration, the discard's own check) sees one state, and the discard
// leaves a byte that the next open does not touch.
TEST_F(ScanTest, ATornAllocationIsCompletedByTheOpen) {
    FragmentAddress f{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    ASSERT_EQ(AllocateStoreFragment(ctx(), &f, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
    const WORD physical = ctx_->units.table[f.unit].physicalUnit.load();
    const uint32_t at = physical * 0x10000u + ctx_->layout.statusOffset + f.fragment;
    ASSERT_EQ(Peek(at, 1)[0], 0xFC);
    Poke(at, {0xFE});
    Reboot();
    EXPECT_EQ(Peek(at, 1)[0], 0xFC) << "completed on flash";
    FragmentAddress next{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    const FragmentAddress start{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    ASSERT_EQ(EnumerateFragments(ctx(), &start, &next, 0xFF, 0x3C), STATUS_SUCCESS);
    EXPECT_TRUE(SameFragment(&next, &f));
    ASSERT_EQ(DiscardFragment(ctx(), &f), STATUS_SUCCESS);
    EXPECT_EQ(Peek(at, 1)[0], 0xC0);
    Reboot();
    EXPECT_EQ(Peek(at, 1)[0], 0xC0);
    EXPECT_EQ(EnumerateFragments(ctx(), &start, &next, 0xFF, 0x3C), STATUS_NOT_FOUND);
}

// A cut that tore the deleted pair of an entry after its chunk went: the
// entry already reads as deleted, and the next cut of the tree completes the
// pair on flash, so that a later scan of the node has nothing to change.
TEST_F(ScanTest, ACutCompletesAnEntryAnEarlierCutTore) {
    const DWORD C = Chunk(1);
    StoreObject o = Build(3 * C);
    ASSERT_EQ(Depth(o.size, 1), 1);
    IndexEntry e;
    ASSERT_EQ(ReadIndexEntry(ctx(), &e, nullptr, nullptr, &o.root, 2), STATUS_SUCCESS);
    FragmentAddress child = EntryChild(&e);
    ASSERT_EQ(DiscardFragment(ctx(), &child), STATUS_SUCCESS);
    const uint32_t at = ArrayAddress(o.root, PrimaryOffset(2)) + INDEX_ENTRY_FLAGS_OFFSET;
    const WORD written = WORD(Peek(at, 1)[0] | (Peek(at + 1, 1)[0] << 8));
    const WORD torn = WORD(written & ~0x0020u);
    Poke(at, {BYTE(torn), BYTE(torn >> 8)});
    FsStatus status = TruncateObject(ctx(), &ref_, &o.root, 2 * C - 10, 3 * C, 1);
    ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED) << status;
    const WORD now = WORD(Peek(at, 1)[0] | (Peek(at + 1, 1)[0] << 8));
    EXPECT_EQ(now, WORD(written & ~INDEX_PAIR_DELETED)) << std::hex << now;
}

TEST_F(ScanTest, RepairEntryPairsCompletesTornPairs) {
    FragmentAddress node = Allocate();
    const struct {
        WORD flags, repaired;
    } cases[] = {{0xFFF8, 0xFFF0}, {0xFFF4, 0xFFF0}, {0xFFFE, 0xFFFC}, {0xFFFF, 0xFFFF},
                 {0xFEF0, 0xFCF0}, {0xFC30, 0xFC30}, {0x7FF3, 0x3FF3}, {0xFFF1, 0xFFF0}};
    Bytes image = NodeImage();
    for (WORD i = 0; i < 8; i++) SetEntry(&image, 8 * i, 3, i, 0xFFFF, cases[i].flags);
    PutNode(node, image);
    for (WORD i = 0; i < 8; i++) {
        IndexEntry e;
        ASSERT_EQ(ReadRawEntry(ctx(), &node, PrimaryOffset(i), &e), STATUS_SUCCESS);
        uint64_t programs = flash::GetCounters().programs;
        ASSERT_EQ(RepairEntryPairs(ctx(), &e, &node, PrimaryOffset(i)), STATUS_SUCCESS);
        EXPECT_EQ(e.flags, cases[i].repaired) << i;
        EXPECT_EQ(flash::GetCounters().programs - programs,
                  cases[i].flags == cases[i].repaired ? 0u : 1u);
        IndexEntry again;
        ASSERT_EQ(ReadRawEntry(ctx(), &node, PrimaryOffset(i), &again), STATUS_SUCCESS);
        EXPECT_EQ(again.flags, cases[i].repaired);
        EXPECT_EQ(again.fragment, i);
    }
    // Claimed, then the written pair torn: reads as written once repaired.
    IndexEntry e;
    EXPECT_EQ(ReadIndexEntry(ctx(), &e, nullptr, nullptr, &node, 0), STATUS_SUCCESS);
}

// An appended entry complete but its chunk still only allocated.
class AppendCut : public ScanTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AppendCut, ScanCommitsItRepairDropsIt) {
    bool repair = GetParam();
    DWORD chunk = Chunk(1);
    StoreObject o = Build(2 * chunk);
    FragmentAddress extra = Allocate();
    Bytes data = Pattern(5, chunk);
    ASSERT_EQ(FragmentWriteHead(ctx(), &extra, WORD(chunk), data.data(), 1), STATUS_SUCCESS);
    ASSERT_EQ(ProgramEntry(ctx(), &o.root, PrimaryOffset(2), &extra, TRUE, 0xFFFF), STATUS_SUCCESS);
    ASSERT_EQ(Check(repair, &o), STATUS_SUCCESS);
    IndexEntry e;
    if (repair) {
        EXPECT_EQ(ReadIndexEntry(ctx(), &e, nullptr, nullptr, &o.root, 2), STATUS_NO_ENTRY);
        EXPECT_EQ(State(extra), FRAGMENT_ALLOCATED) << "left for the sweep";
        SweepAllocated();
    } else {
        EXPECT_EQ(ReadIndexEntry(ctx(), &e, nullptr, nullptr, &o.root, 2), STATUS_SUCCESS);
        EXPECT_EQ(State(extra), FRAGMENT_VALID);
        o.size += chunk;
        o.shadow.insert(o.shadow.end(), data.begin(), data.end());
    }
    ExpectContent(o);
    ExpectClean({&o});
    ExpectSecondPassChangesNothing(&o);
}

// An overwrite cut after its newer copy was written and before its commit:
// both checks keep the old chunk. The chain left behind ends in a deleted
// copy; the next overwrite copies the node and records the copy.
TEST_P(AppendCut, OverwriteCutBeforeItsCommit) {
    bool repair = GetParam();
    DWORD chunk = Chunk(1);
    StoreObject o = Build(3 * chunk);
    FragmentAddress old = Child(o.root, 1);
    FragmentAddress fresh = Allocate();
    Bytes data = Pattern(9, chunk);
    ASSERT_EQ(FragmentWriteHead(ctx(), &fresh, WORD(chunk), data.data(), 1), STATUS_SUCCESS);
    FragmentAddress root = o.root;
    ASSERT_EQ(UpdateIndexEntry(ctx(), &root, &fresh, 1, TRUE, STORE_MODE_IMMEDIATE, 1),
              STATUS_SUCCESS);
    ASSERT_EQ(Check(repair, &o), STATUS_SUCCESS);
    EXPECT_TRUE(SameAddress(Child(o.root, 1), old));
    EXPECT_EQ(State(fresh), FRAGMENT_ALLOCATED);
    SweepAllocated();
    ExpectContent(o);
    ExpectClean({&o});
    ExpectSecondPassChangesNothing(&o);

    FragmentAddress before = o.root;
    Bytes again = Pattern(10, 100);
    ASSERT_EQ(Write(&o, again.data(), chunk + 50, 100, STORE_MODE_IMMEDIATE), STATUS_SUCCESS);
    EXPECT_FALSE(SameAddress(o.root, before)) << "the node with the deleted copy is copied";
    ExpectContent(o, "overwritten again");
    ExpectClean({&o});
}

// The commit of that overwrite cut after the old chunk was discarded: the
// commit run again (under the write's open mark) finishes it.
TEST_F(ScanTest, CommitCutAfterTheDiscardFinishesWhenRunAgain) {
    DWORD chunk = Chunk(1);
    StoreObject o = Build(3 * chunk);
    FragmentAddress old = Child(o.root, 1);
    FragmentAddress fresh = Allocate();
    Bytes data = Pattern(9, chunk);
    ASSERT_EQ(FragmentWriteHead(ctx(), &fresh, WORD(chunk), data.data(), 1), STATUS_SUCCESS);
    FragmentAddress root = o.root;
    ASSERT_EQ(UpdateIndexEntry(ctx(), &root, &fresh, 1, TRUE, STORE_MODE_IMMEDIATE, 1),
              STATUS_SUCCESS);
    ASSERT_EQ(DiscardFragment(ctx(), &old), STATUS_SUCCESS);
    ASSERT_EQ(CommitObjectTree(ctx(), &o.root, 1, 1), STATUS_SUCCESS);
    EXPECT_EQ(State(fresh), FRAGMENT_VALID);
    std::copy(data.begin(), data.end(), o.shadow.begin() + chunk);
    ExpectContent(o);
    ExpectClean({&o});
    ExpectSecondPassChangesNothing(&o);
}

// Two nodes below the root each hold an entry whose link was begun: both
// are copied and both copies linked into the root, which is committed under
// a mark.
TEST_P(AppendCut, EveryMovedChildIsLinked) {
    bool repair = GetParam();
    DWORD chunk = Chunk(1);
    StoreObject o = Build(2 * E() * chunk + 5 * chunk);
    FragmentAddress first = Child(o.root, 0), second = Child(o.root, 1);
    ClearFlags(first, 3, INDEX_PAIR_LINKING);
    ClearFlags(second, 7, INDEX_PAIR_LINKING);
    meta_.events.clear();
    ASSERT_EQ(Check(repair, &o), STATUS_SUCCESS);
    FragmentAddress newFirst = Child(o.root, 0), newSecond = Child(o.root, 1);
    EXPECT_FALSE(SameAddress(newFirst, first));
    EXPECT_FALSE(SameAddress(newSecond, second));
    EXPECT_EQ(State(first), FRAGMENT_OBSOLETE);
    EXPECT_EQ(State(second), FRAGMENT_OBSOLETE);
    IndexEntry e;
    ASSERT_EQ(ReadRawEntry(ctx(), &newFirst, PrimaryOffset(3), &e), STATUS_SUCCESS);
    EXPECT_FALSE(IndexEntryLinking(&e));
    ASSERT_EQ(meta_.Count(TreeEvent::Mark), 2u);
    EXPECT_EQ(meta_.OpenMarks(0), 0);
    ExpectContent(o);
    ExpectClean({&o});
    ExpectSecondPassChangesNothing(&o);
}

// A link begun in the root: the root is copied and the copy recorded.
TEST_P(AppendCut, RootCopyIsRecorded) {
    bool repair = GetParam();
    StoreObject o = Build(5 * Chunk(1));
    FragmentAddress oldRoot = o.root;
    ClearFlags(o.root, 2, INDEX_PAIR_LINKING);
    ASSERT_EQ(Check(repair, &o), STATUS_METADATA_CHANGED);
    EXPECT_FALSE(SameAddress(o.root, oldRoot));
    EXPECT_TRUE(SameAddress(meta_.Root(0), o.root));
    EXPECT_EQ(State(oldRoot), FRAGMENT_OBSOLETE);
    EXPECT_EQ(State(o.root), FRAGMENT_VALID);
    ExpectContent(o);
    ExpectClean({&o});
    ExpectSecondPassChangesNothing(&o);
}

// A transaction undone, by the mount's repair or at run time, leaves the
// slot's chain ending in a deleted copy, which takes no newer copy in place:
// an overwrite of both chunks updates the first in place and then copies the
// node. The copy must still let the commit discard every chunk the
// overwrite replaced, so that each valid fragment stays reached.
TEST_P(AppendCut, OverwriteAfterARolledBackTransactionLeavesNoChunkBehind) {
    bool atMount = GetParam();
    DWORD chunk = Chunk(1);
    StoreObject o = Build(2 * chunk);
    StoreObject committed = o;
    Bytes patch = Pattern(5, 100);
    ASSERT_EQ(Write(&o, patch.data(), chunk + 10, 100, STORE_MODE_DEFERRED), STATUS_SUCCESS);
    if (atMount) {
        Reboot();
        ASSERT_EQ(Check(true, &committed), STATUS_SUCCESS);
        SweepAllocated();
    } else {
        StoreRange range{false, chunk + 10, 100};
        ASSERT_TRUE(SameAddress(o.root, committed.root));
        ASSERT_EQ(RollbackRange(ctx(), &committed.root, &range, 1, 1), STATUS_SUCCESS);
    }
    ExpectContent(committed, "rolled back");
    ExpectClean({&committed});

    FragmentAddress root = committed.root;
    Bytes data = Pattern(6, chunk);
    ASSERT_EQ(Write(&committed, data.data(), 500, chunk, STORE_MODE_IMMEDIATE), STATUS_SUCCESS);
    EXPECT_FALSE(SameAddress(committed.root, root)) << "the node is copied part-way";
    ExpectContent(committed, "overwritten");
    ExpectClean({&committed});
    Bytes more = Pattern(7, 2 * chunk);
    ASSERT_EQ(Write(&committed, more.data(), 0, 2 * chunk, STORE_MODE_IMMEDIATE), STATUS_SUCCESS);
    ExpectContent(committed, "overwritten again");
    ExpectClean({&committed});
    ExpectSecondPassChangesNothing(&committed);
}

// The same after an in-chunk overwrite cut at each of its flash operations,
// in each way the model cuts: after the mount's check the object reads as
// before or after that write, and the next overwrite leaves nothing behind.
TEST_P(AppendCut, OverwriteAfterACutOverwriteLeavesNoChunkBehind) {
    bool repair = GetParam();
    DWORD chunk = Chunk(1);
    StoreObject base = Build(2 * chunk);
    flash::Snapshot built;
    flash::TakeSnapshot(&built);
    const ModelMetadata builtMeta = meta_;
    Bytes patch = Pattern(5, 100);
    flash::ClearCounters();
    {
        StoreObject o = base;
        ASSERT_EQ(Write(&o, patch.data(), chunk + 10, 100, STORE_MODE_IMMEDIATE), STATUS_SUCCESS);
    }
    uint32_t ops = uint32_t(flash::GetCounters().countedOps);
    ASSERT_GT(ops, 3u);
    const flash::CutMode modes[] = {flash::CutMode::Drop, flash::CutMode::Complete,
                                    flash::CutMode::Tear};
    for (flash::CutMode mode : modes) {
        for (uint32_t cut = 1; cut <= ops; cut++) {
            SCOPED_TRACE("cut mode " + std::to_string(int(mode)) + " at op " + std::to_string(cut));
            ASSERT_TRUE(flash::RestoreSnapshot(built));
            Reboot();
            meta_ = builtMeta;
            flash::Knobs knobs = flash::CurrentKnobs();
            knobs.cutMode = mode;
            knobs.cutAt = cut;
            knobs.tearSeed = cut;
            flash::Configure(knobs);
            StoreObject o = base;
            EXPECT_NE(WriteOnce(&o, patch.data(), chunk + 10, 100, STORE_MODE_IMMEDIATE),
                      STATUS_SUCCESS);
            Reboot();
            o = base;
            o.root = meta_.Root(0);
            // Under the write's open mark the mount redoes its commit first.
            if (meta_.OpenMarks(0) > 0) {
                ASSERT_EQ(CommitObjectTree(ctx(), &o.root, 1, 1), STATUS_SUCCESS);
            }
            FsStatus status = Check(repair, &o);
            ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED) << status;
            SweepAllocated();
            Bytes after = base.shadow;
            std::copy(patch.begin(), patch.end(), after.begin() + chunk + 10);
            Bytes content = ReadAll(o);
            ASSERT_TRUE(content == base.shadow || content == after) << "a torn overwrite";
            o.shadow = content;
            ExpectClean({&o});

            Bytes data = Pattern(6, chunk);
            ASSERT_EQ(Write(&o, data.data(), 500, chunk, STORE_MODE_IMMEDIATE), STATUS_SUCCESS);
            ExpectContent(o, "overwritten");
            ExpectClean({&o});
            if (HasFatalFailure() || HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Checks, AppendCut, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Repair" : "Scan");
                         });

// Damaged trees end the check with a status, never a hang.
TEST_F(ScanTest, ACycleOfCopiesIsReportedAsCorrupt) {
    FragmentAddress root = Allocate(), a = Allocate(), b = Allocate();
    ASSERT_EQ(CommitFragment(ctx(), &root), STATUS_SUCCESS);
    Bytes image = NodeImage();
    SetEntry(&image, 0, a.unit, a.fragment, 0, 0xFC30);
    SetEntry(&image, 8, b.unit, b.fragment, 0xFFFF, 0xFFF3);
    SetEntry(&image, Geo().overflowOffset, b.unit, b.fragment, 0, 0xFC30);
    PutNode(root, image);
    StoreObject o;
    o.root = root;
    o.size = 2 * Chunk(1);
    EXPECT_EQ(Check(false, &o), STATUS_TREE_CORRUPT);
    EXPECT_EQ(Check(true, &o), STATUS_TREE_CORRUPT);
    DWORD length = o.size;
    Bytes buffer(length);
    EXPECT_EQ(ReadObject(ctx(), buffer.data(), &root, &length, 0, o.size, 1), STATUS_TREE_CORRUPT);
}

TEST_F(ScanTest, TrimCutsALongerOrDeeperTree) {
    DWORD chunk = Chunk(1);
    StoreObject longer = Build(10 * chunk + 5, 2);
    EXPECT_EQ(TrimObjectTree(ctx(), &ref_, &longer.root, 0, 1, 1, 1), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(TrimObjectTree(ctx(), &ref_, nullptr, 10, 1, 1, 1), STATUS_INVALID_ARGUMENT);
    meta_.events.clear();
    ASSERT_EQ(TrimObjectTree(ctx(), &ref_, &longer.root, 3 * chunk + 7, 1, 0, 1), STATUS_SUCCESS);
    EXPECT_TRUE(meta_.events.empty()) << "no shape steps without the log flag";
    longer.size = 3 * chunk + 7;
    longer.shadow.resize(longer.size);

    StoreObject deeper = Build(E() * chunk + 9 * chunk, 3);
    ASSERT_EQ(TrimObjectTree(ctx(), &ref_, &deeper.root, 2 * chunk + 1, 2, 1, 1),
              STATUS_METADATA_CHANGED);
    EXPECT_TRUE(SameAddress(meta_.Root(0), deeper.root));
    WORD bytes = 0;
    BYTE depth = 0;
    EXPECT_TRUE(meta_.ShapeInForce(0, &bytes, &depth));
    EXPECT_EQ(depth, 1);
    EXPECT_EQ(bytes, 1);
    deeper.size = 2 * chunk + 1;
    deeper.shadow.resize(deeper.size);
    ExpectContent(longer);
    ExpectContent(deeper);
    ExpectClean({&longer, &deeper});
}

}  // namespace
