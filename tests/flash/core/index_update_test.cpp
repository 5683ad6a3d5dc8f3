// Changing an index entry: in place, by a newer copy in the overflow area,
// or by a copy of the node; the programming order and what a power cut at
// each step leaves.
#include <cstring>

#include "fragment_api.h"
#include "platform/flash_model.h"
#include "store_fixture.h"

namespace flash = platform::flash;

namespace {

// The next value of an entry that no newer copy follows. Erased flash reads the same, so the field
// can still be programmed later with an overflow slot number.
constexpr WORD N = 0xFFFF;

// Gives each test an open store with one allocated node that has had nothing written to it. Tests
// either update that node directly or first lay down a prepared image, then compare the raw bytes
// on the flash with what ReadIndexEntry resolves, since an update can be right in one and wrong in
// the other.
class IndexUpdateTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        OpenStore(0x8000, 32);  // room for the units the entries name
        node_ = Allocate();
    }

    // Builds the eight bytes in the order unit, fragment, next, flags, two bytes each. Within an
    // entry, next is therefore at offset 4 and flags at offset 6, which the program log test
    // relies on.
    static Bytes EntryBytes(WORD unit, WORD fragment, WORD next, WORD flags) {
        IndexEntry e{unit, fragment, next, flags};
        Bytes b(8);
        memcpy(b.data(), &e, 8);
        return b;
    }
    // Byte offset of overflow slot j from the start of the node's array, the same base as 8 * slot
    // for primary slots. The next field holds j itself, not this offset.
    WORD Ov(WORD j) const { return WORD(Geo().overflowOffset + 8 * j); }
    // Follows the chain from a primary slot and gives the unit of the version in force. The
    // fragment is not returned, so children that share a unit must be told apart by reading the
    // entry itself.
    WORD Current(const FragmentAddress& node, WORD slot) {
        IndexEntry e;
        EXPECT_EQ(ReadIndexEntry(ctx(), &e, nullptr, nullptr, &node, slot), STATUS_SUCCESS);
        return e.unit;
    }
    // A node whose slots 0..count-1 name units 10, 11, ...
    void Fill(const FragmentAddress& node, WORD count) {
        Bytes image = NodeImage();
        for (WORD i = 0; i < count; i++) SetEntry(&image, 8 * i, WORD(10 + i), 0, N, 0xFFF0);
        PutNode(node, image);
    }

    FragmentAddress node_;
};

// Slots 0 and 1 are still erased, so each entry goes straight into its primary slot and the node
// address stays the same. The two calls differ in slot and in the TRUE/FALSE argument, which shows
// in the low two flag bits: 0xFFF0 against 0xFFF3.
TEST_F(IndexUpdateTest, FreeSlotIsWrittenInPlace) {
    FragmentAddress child{4, 5};
    FragmentAddress node = node_;
    ASSERT_EQ(UpdateIndexEntry(ctx(), &node, &child, 0, TRUE, STORE_MODE_IMMEDIATE, 1),
              STATUS_SUCCESS);
    ASSERT_EQ(UpdateIndexEntry(ctx(), &node, &child, 1, FALSE, STORE_MODE_IMMEDIATE, 1),
              STATUS_SUCCESS);
    EXPECT_TRUE(SameAddress(node, node_));
    EXPECT_EQ(RawEntry(node_, 0), EntryBytes(4, 5, N, 0xFFF0));
    EXPECT_EQ(RawEntry(node_, 8), EntryBytes(4, 5, N, 0xFFF3));
}

TEST_F(IndexUpdateTest, LiveEntryGetsANewerCopyInProgrammingOrder) {
    Fill(node_, 3);
    FragmentAddress child{6, 7};
    FragmentAddress node = node_;
    // Cleared after Fill, so that the log holds the programs of the update alone.
    flash::ClearLog();
    ASSERT_EQ(UpdateIndexEntry(ctx(), &node, &child, 2, TRUE, STORE_MODE_IMMEDIATE, 1),
              STATUS_SUCCESS);
    EXPECT_TRUE(SameAddress(node, node_));
    // Link started, next, superseded; then claim, contents, written.
    std::vector<std::pair<uint32_t, uint32_t>> programs;
    // Addresses are made relative to the node's array so they compare directly with slot offsets,
    // wherever the node was allocated.
    for (const flash::LogEntry& e : flash::Log())
        if (e.op == KFLASH_OP_PROGRAM)
            programs.push_back({e.address - ArrayAddress(node_, 0), e.length});
    // Slot 2 starts at byte 16, so its flags are at 22 and its next field at 20. The flags go from
    // 0xFFF0 to 0xFF30, next becomes 0, then the flags become 0xFC30. The old entry is thus fully
    // linked before the new copy is valid, and a reader must fall back to the old one until the
    // last program is done.
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{22, 2},    {20, 2},    {22, 2},
                                                           {Ov(0), 8}, {Ov(0), 8}, {Ov(0), 8}};
    EXPECT_EQ(programs, expected);
    EXPECT_EQ(RawEntry(node_, 16), EntryBytes(12, 0, 0, 0xFC30));
    EXPECT_EQ(RawEntry(node_, Ov(0)), EntryBytes(6, 7, N, 0xFFF0));
    EXPECT_EQ(Current(node_, 2), 6);

    // The next update links from the copy now in force.
    FragmentAddress later{6, 8};
    ASSERT_EQ(UpdateIndexEntry(ctx(), &node, &later, 2, TRUE, STORE_MODE_IMMEDIATE, 1),
              STATUS_SUCCESS);
    // The chain is now primary slot 2, overflow 0, overflow 1. Only its last member is relinked;
    // the primary entry already has its link and is not programmed again.
    EXPECT_EQ(RawEntry(node_, Ov(0)), EntryBytes(6, 7, 1, 0xFC30));
    EXPECT_EQ(RawEntry(node_, Ov(1)), EntryBytes(6, 8, N, 0xFFF0));
    IndexEntry e, previous;
    ASSERT_EQ(ReadIndexEntry(ctx(), &e, &previous, nullptr, &node_, 2), STATUS_SUCCESS);
    EXPECT_EQ(e.fragment, 8);
    // The previous version is the chain member just before the current one, not the primary entry:
    // fragment 7, not unit 12.
    EXPECT_EQ(previous.fragment, 7);
}

// The free-slot search reads the overflow slots a run at a time and stops at
// the first free one; a chain whose end lies past the slots it read is
// followed on the flash, and the new copy linked from that end.
TEST_F(IndexUpdateTest, ChainEndPastTheSlotsTheFreeSlotSearchRead) {
    Bytes image = NodeImage();
    for (WORD i = 0; i < 3; i++) SetEntry(&image, 8 * i, WORD(10 + i), 0, N, 0xFFF0);
    SetEntry(&image, 16, 12, 0, 40, 0xFC30);      // slot 2, superseded by slot 40
    SetEntry(&image, Ov(40), 20, 1, N, 0xFFF0);   // the chain's clean end
    // Slots 1 to 39 are occupied, which leaves slot 0 as the first free one, while the chain ends
    // at 40. No chain leads to these entries, so unit 21 can never come out as current.
    for (WORD j = 1; j < 40; j++) SetEntry(&image, Ov(j), 21, j, N, 0xFFC0);  // used, deleted
    PutNode(node_, image);
    ASSERT_EQ(Current(node_, 2), 20);

    FragmentAddress child{6, 7};
    FragmentAddress node = node_;
    ASSERT_EQ(UpdateIndexEntry(ctx(), &node, &child, 2, TRUE, STORE_MODE_IMMEDIATE, 1), STATUS_SUCCESS);
    EXPECT_TRUE(SameAddress(node, node_));
    // The link runs from slot 40 back to slot 0: chain order comes from the next fields and not
    // from the position of the slots.
    EXPECT_EQ(RawEntry(node_, Ov(40)), EntryBytes(20, 1, 0, 0xFC30));
    EXPECT_EQ(RawEntry(node_, Ov(0)), EntryBytes(6, 7, N, 0xFFF0));
    IndexEntry e, previous;
    ASSERT_EQ(ReadIndexEntry(ctx(), &e, &previous, nullptr, &node_, 2), STATUS_SUCCESS);
    EXPECT_EQ(e.unit, 6);
    EXPECT_EQ(previous.unit, 20);
}

TEST_F(IndexUpdateTest, FullOverflowCopiesTheNode) {
    Fill(node_, 4);
    FragmentAddress node = node_;
    // Each update uses up one overflow slot, so E() of them fill the area without moving the node.
    // They go round slots 0 to 2 and leave slot 3 with its primary entry alone. The children are
    // all different: j = 20 gives unit 6, fragment 4.
    for (WORD j = 0; j < E(); j++) {
        FragmentAddress child{WORD(5 + j / 16), WORD(j % 16)};
        ASSERT_EQ(UpdateIndexEntry(ctx(), &node, &child, WORD(j % 3), TRUE, STORE_MODE_IMMEDIATE, 1),
                  STATUS_SUCCESS);
    }
    // Fragment 99 lies outside the 0 to 15 used by the loop, so this entry cannot be mistaken for
    // an earlier one.
    FragmentAddress child{6, 99};
    ASSERT_EQ(UpdateIndexEntry(ctx(), &node, &child, 3, TRUE, STORE_MODE_IMMEDIATE, 1),
              STATUS_NODE_RELOCATED);
    ASSERT_FALSE(SameAddress(node, node_));
    // Only current versions, in primary slots; the update in overflow slot 0.
    for (WORD i = 0; i < 3; i++) {
        IndexEntry e;
        ASSERT_EQ(ReadIndexEntry(ctx(), &e, nullptr, nullptr, &node_, i), STATUS_SUCCESS);
        // The expected child is read from the old node, which must still resolve after the copy.
        // Copied entries carry 0xFFF3 even where the source had 0xFFF0.
        EXPECT_EQ(RawEntry(node, 8 * i), EntryBytes(e.unit, e.fragment, N, 0xFFF3));
    }
    // Slot 3 is copied first and then superseded in the new node like any live entry: 0xFFF3 with
    // the link bits cleared gives 0xFC33, and next names overflow slot 0.
    EXPECT_EQ(RawEntry(node, 24), EntryBytes(13, 0, 0, 0xFC33));
    EXPECT_EQ(RawEntry(node, Ov(0)), EntryBytes(6, 99, N, 0xFFF0));
    EXPECT_EQ(RawEntry(node, Ov(1)), Bytes(8, 0xFF));
    EXPECT_EQ(RawEntry(node, 32), Bytes(8, 0xFF));
    EXPECT_EQ(Current(node_, 3), 13);  // the old node is left as it was
}

// One state of primary slot 1 as an interrupted or earlier operation may leave it. When
// primaryNext is N there is no copy, and copyFlags is not used.
struct UncleanCase {
    const char* name;
    WORD primaryFlags, primaryNext;
    WORD copyFlags;    // of overflow slot 0, when primaryNext is 0
    bool intoPrimary;  // the copy takes the new entry in its primary slot
};

class UncleanEntries : public IndexUpdateTest, public ::testing::WithParamInterface<UncleanCase> {};

// Whatever a cut left in the entry, the update goes to a copy of the node.
TEST_P(UncleanEntries, CopyTheNode) {
    const UncleanCase& c = GetParam();
    Bytes image = NodeImage();
    // A clean neighbour, to show that copying the node for slot 1 carries the other entries along.
    SetEntry(&image, 0, 10, 0, N, 0xFFF0);
    SetEntry(&image, 8, 11, 0, c.primaryNext, c.primaryFlags);
    if (c.primaryNext == 0) SetEntry(&image, Ov(0), 12, 0, N, c.copyFlags);
    PutNode(node_, image);
    FragmentAddress node = node_, child{7, 7};
    ASSERT_EQ(UpdateIndexEntry(ctx(), &node, &child, 1, TRUE, STORE_MODE_IMMEDIATE, 1),
              STATUS_NODE_RELOCATED);
    EXPECT_EQ(Current(node, 0), 10);
    EXPECT_EQ(Current(node, 1), 7);
    // If the old slot has no version worth keeping, the copy leaves its primary slot free and the
    // new entry goes there. Otherwise the new entry goes to overflow slot 0 of the copy.
    if (c.intoPrimary) {
        EXPECT_EQ(RawEntry(node, 8), EntryBytes(7, 7, N, 0xFFF0));
    } else {
        EXPECT_EQ(RawEntry(node, Ov(0)), EntryBytes(7, 7, N, 0xFFF0));
    }
}

// The flags follow from clearing bits of 0xFFF0. Starting a link clears bits 6 and 7 to give
// 0xFF30, and 0xFF70 is that step with bit 7 alone done. Superseding also clears bits 8 and 9,
// giving 0xFC30. Deleting clears bits 4 and 5, giving 0xFFC0.
INSTANTIATE_TEST_SUITE_P(
    Entries, UncleanEntries,
    ::testing::Values(UncleanCase{"LinkStarted", 0xFF30, N, 0, false},
                      UncleanCase{"LinkTornHigh", 0xFF70, N, 0, false},
                      UncleanCase{"NextWrittenNotSuperseded", 0xFF30, 0, 0xFFFF, false},
                      UncleanCase{"NewerCopyNotWritten", 0xFC30, 0, 0xFFFC, false},
                      UncleanCase{"NewerCopyDeleted", 0xFC30, 0, 0xFFC0, false},
                      UncleanCase{"Deleted", 0xFFC0, N, 0, true},
                      UncleanCase{"ClaimedOnly", 0xFFFC, N, 0, true}),
    [](const ::testing::TestParamInfo<UncleanCase>& info) { return std::string(info.param.name); });

// The chain starts as a committed version followed by one that was never committed. In deferred
// mode the update retires the uncommitted fragment, so that a later commit has just the committed
// one to discard.
TEST_F(IndexUpdateTest, DeferredModeDropsAnUncommittedVersion) {
    FragmentAddress committed = Allocate(), pending = Allocate(), newest = Allocate();
    ASSERT_EQ(CommitFragment(ctx(), &committed), STATUS_SUCCESS);
    Bytes image = NodeImage();
    SetEntry(&image, 0, committed.unit, committed.fragment, 0, 0xFC30);
    SetEntry(&image, Ov(0), pending.unit, pending.fragment, N, 0xFFF0);
    PutNode(node_, image);
    FragmentAddress node = node_;
    ASSERT_EQ(UpdateIndexEntry(ctx(), &node, &newest, 0, TRUE, STORE_MODE_DEFERRED, 1),
              STATUS_SUCCESS);
    BYTE state = 0;
    ASSERT_EQ(GetFragmentStatus(ctx(), &pending, nullptr, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, FRAGMENT_OBSOLETE);
    // Both superseded and deleted: 0xFC30 with bits 4 and 5 cleared is 0xFC00. The link to slot 1
    // must survive the deletion, because the newest entry is reached through it.
    EXPECT_EQ(RawEntry(node_, Ov(0)), EntryBytes(pending.unit, pending.fragment, 1, 0xFC00));
    IndexEntry e, previous;
    ASSERT_EQ(ReadIndexEntry(ctx(), &e, &previous, nullptr, &node_, 0), STATUS_SUCCESS);
    EXPECT_TRUE(SameAddress(EntryChild(&e), newest));
    EXPECT_TRUE(SameAddress(EntryChild(&previous), committed));  // what the commit discards
}

// Same chain shape as the deferred test, but the uncommitted middle version keeps its fragment,
// and its entry is superseded without the deletion bits: 0xFC30, not 0xFC00.
TEST_F(IndexUpdateTest, ImmediateModeKeepsEveryVersion) {
    FragmentAddress first = Allocate(), second = Allocate(), third = Allocate();
    Bytes image = NodeImage();
    SetEntry(&image, 0, first.unit, first.fragment, 0, 0xFC30);
    SetEntry(&image, Ov(0), second.unit, second.fragment, N, 0xFFF0);
    PutNode(node_, image);
    FragmentAddress node = node_;
    ASSERT_EQ(UpdateIndexEntry(ctx(), &node, &third, 0, TRUE, STORE_MODE_IMMEDIATE, 1),
              STATUS_SUCCESS);
    BYTE state = 0;
    ASSERT_EQ(GetFragmentStatus(ctx(), &second, nullptr, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, FRAGMENT_ALLOCATED);
    EXPECT_EQ(RawEntry(node_, Ov(0)), EntryBytes(second.unit, second.fragment, 1, 0xFC30));
}

// A power cut at every step of an update, with each way the model can cut:
// the old child stays in force until the new copy is written, and the next
// update after the reboot copes with whatever was left.
TEST_F(IndexUpdateTest, PowerCutAtEveryStep) {
    Fill(node_, 3);
    ASSERT_EQ(CommitFragment(ctx(), &node_), STATUS_SUCCESS);
    // The old child is what Fill puts in slot 2. The new and retry children share unit 6, so only
    // the fragment tells whether the retry took effect.
    FragmentAddress oldChild{12, 0}, newChild{6, 7}, retryChild{6, 8};
    flash::Snapshot base;
    flash::TakeSnapshot(&base);
    const flash::CutMode modes[] = {flash::CutMode::Drop, flash::CutMode::Complete,
                                    flash::CutMode::Tear};
    int newSeen = 0, oldSeen = 0;
    for (flash::CutMode mode : modes) {
        // Tearing depends on the seed, so it is run with six; the other modes need one pass. With
        // six cut points each, that makes 8 * 6 = 48 rounds.
        for (uint32_t seed = 0; seed < (mode == flash::CutMode::Tear ? 6u : 1u); seed++) {
            // Superseding a live entry takes six programs, as the programming order test checks.
            // If that number changes, this bound must follow.
            for (uint32_t cut = 1; cut <= 6; cut++) {
                SCOPED_TRACE("mode " + std::to_string(int(mode)) + " seed " + std::to_string(seed) +
                             " cut at " + std::to_string(cut));
                // The flash goes back to the same start each round, and the reboot discards state
                // in memory that belonged to the previous round.
                ASSERT_TRUE(flash::RestoreSnapshot(base));
                Reboot();
                flash::Knobs knobs = flash::CurrentKnobs();
                knobs.cutMode = mode;
                knobs.cutAt = cut;
                knobs.tearSeed = seed;
                flash::Configure(knobs);
                FragmentAddress node = node_;
                // The update must report failure even when the cut lets its last program finish.
                // The caller therefore cannot tell from the status which child is in force.
                EXPECT_NE(UpdateIndexEntry(ctx(), &node, &newChild, 2, TRUE, STORE_MODE_IMMEDIATE, 1),
                          STATUS_SUCCESS);
                Reboot();

                IndexEntry e;
                ASSERT_EQ(ReadIndexEntry(ctx(), &e, nullptr, nullptr, &node_, 2), STATUS_SUCCESS);
                if (SameAddress(EntryChild(&e), newChild)) {
                    newSeen++;
                } else {
                    EXPECT_TRUE(SameAddress(EntryChild(&e), oldChild));
                    oldSeen++;
                }
                EXPECT_EQ(Current(node_, 1), 11);

                // The failed call may have changed the address, so the retry starts again from the
                // original node.
                node = node_;
                FsStatus status =
                    UpdateIndexEntry(ctx(), &node, &retryChild, 2, TRUE, STORE_MODE_IMMEDIATE, 1);
                // Either outcome is right: leftovers that are still clean allow an update in
                // place, others force a copy. The checks below therefore read through node, not
                // node_.
                ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_NODE_RELOCATED) << status;
                EXPECT_EQ(Current(node, 2), retryChild.unit);
                IndexEntry r;
                ASSERT_EQ(ReadIndexEntry(ctx(), &r, nullptr, nullptr, &node, 2), STATUS_SUCCESS);
                EXPECT_EQ(r.fragment, retryChild.fragment);
                EXPECT_EQ(Current(node, 0), 10);
                EXPECT_EQ(Current(node, 1), 11);
            }
        }
    }
    // Guards against a loop that passes without testing both sides: some cuts must leave the old
    // child in force and some the new one.
    EXPECT_GT(newSeen, 0);
    EXPECT_GT(oldSeen, 0);
}

}  // namespace
