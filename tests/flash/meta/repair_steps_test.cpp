// Steps of the repair walk: its deferred-work lists, headers found by
// number, the delete mark, the conditional commit of a header, the finish of
// a delete a power cut stopped at any point, and the final sweep.
#include <cstring>
#include <set>

#include "fragment_state.h"
#include "medium.h"
#include "meta_fixture.h"
#include "platform/flash_model.h"
#include "repair.h"

namespace flash = platform::flash;

namespace {

using IdSet = std::set<std::pair<WORD, WORD>>;

// Fixture for driving single repair functions on states built by hand. Ids are plain unit and
// fragment pairs, so an id kept in a test goes stale once its header is rewritten; that is why
// tests look paths up again with At().
class RepairSteps : public MetaTest {
protected:
    void SetUp() override {
        MetaTest::SetUp();
        // The steps are tried on states a mount's walk would repair first.
        engineOpen_ = false;
        FormatVolume();
    }
    void TearDown() override {
        // A test that stops at a failed ASSERT can leave nodes on either list, so both are emptied
        // while the context is still there, before the base class tears it down.
        FreeRepairEntryList(ctx());
        FreeRepairObjectList(ctx());
        MetaTest::TearDown();
    }

    // A failed query is recorded as a test failure but does not stop the caller, which then gets
    // the initial 0.
    BYTE State(const ObjectId& id) {
        BYTE kind = 0, state = 0;
        EXPECT_EQ(GetFragmentStatus(ctx(), &id, &kind, &state), STATUS_SUCCESS);
        return state;
    }
    // Collects the ids of the fragments in one state, whatever their kind, as a set, so two
    // moments can be compared without regard to order. Any status but success ends the loop, so an
    // enumeration error looks like the end of the list.
    IdSet In(BYTE state) {
        IdSet ids;
        FragmentAddress at = kNoObject, next;
        while (EnumerateFragments(ctx(), &at, &next, 0xFF, state) == STATUS_SUCCESS) {
            ids.insert({next.unit, next.fragment});
            // The enumeration has no state of its own here; the last hit is the position from
            // which the next call goes on.
            at = next;
        }
        return ids;
    }
    // A file with a name extension and data over several chunks.
    ObjectId FileWithData(const ObjectId& parent, const std::u16string& name, DWORD length) {
        ObjectId file = MakeFile(parent, name);
        ObjectRef ref{file, SLOT_FILE_DATA};
        FragmentAddress root = kNoObject;
        Bytes data(length);
        // 13 is odd, so the pattern repeats only after 256 bytes, and neighbouring bytes differ.
        for (DWORD i = 0; i < length; i++) data[i] = BYTE(i * 13 + 1);
        DWORD size = 0;
        // Appends until all bytes are taken. One call may accept fewer than offered, so the next
        // starts at the bytes counted in written, with the current size as both offset and old
        // size.
        while (size < length) {
            DWORD written = 0;
            FsStatus status = WriteObject(ctx(), &ref, &root, data.data() + size, length - size,
                                          size, size, &written, nullptr, nullptr,
                                          STORE_MODE_IMMEDIATE, 1);
            // STATUS_METADATA_CHANGED also means the bytes were written. ASSERT cannot be used in
            // a function that returns a value, hence EXPECT and the break below, which keeps a
            // failing write from looping forever.
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED) << status;
            if (status != STATUS_SUCCESS && status != STATUS_METADATA_CHANGED) break;
            size += written;
        }
        return file;
    }
};

// Nodes are pushed at the head, so after adding a, b and c the list reads c, b, a. The test then
// rewrites ids in place, unlinks the middle node and frees both lists.
TEST_P(RepairSteps, PendingListsPushFollowIdsAndFree) {
    const ObjectId a{1, 2}, b{3, 4}, c{5, 6}, moved{7, 8};
    DirectoryDataStep trim{DATA_STEP_TRIM, {0, 0, 0}, 3};
    ASSERT_EQ(AddPendingObject(ctx(), nullptr, &a, PENDING_HEADER_STEP), STATUS_SUCCESS);
    ASSERT_EQ(AddPendingObject(ctx(), &trim, &b, PENDING_DATA_STEP), STATUS_SUCCESS);
    ASSERT_EQ(AddPendingObject(ctx(), nullptr, &c, PENDING_HEADER_STEP), STATUS_SUCCESS);
    // Neither refused call may leave a node behind: the checks below still find c's header step at
    // the head and b's data step right after it.
    EXPECT_EQ(AddPendingObject(ctx(), nullptr, &c, PENDING_DATA_STEP), STATUS_INVALID_ARGUMENT)
        << "a data step needs its step";
    EXPECT_EQ(AddPendingObject(ctx(), nullptr, &c, 2), STATUS_INVALID_ARGUMENT);
    PendingObject* head = meta()->pendingObjects;
    ASSERT_NE(head, nullptr);
    EXPECT_TRUE(SameId(head->header, c)) << "newest first";
    EXPECT_TRUE(IsNoneId(head->parent));
    PendingObject* middle = head->next;
    EXPECT_EQ(middle->kind, PENDING_DATA_STEP);
    EXPECT_EQ(middle->step.action, DATA_STEP_TRIM);
    EXPECT_EQ(middle->step.chunk, 3u);

    // With this, the id a stands in two roles, as c's parent and as the header of the oldest node,
    // and a single replace call has to change both.
    head->parent = a;
    ASSERT_EQ(ReplaceIdInPendingObjects(ctx(), &a, &moved), STATUS_SUCCESS);
    EXPECT_TRUE(SameId(head->parent, moved)) << "a parent id follows";
    EXPECT_TRUE(SameId(middle->next->header, moved)) << "a header id follows";
    EXPECT_TRUE(SameId(middle->header, b));

    ASSERT_EQ(RemovePendingObject(ctx(), middle), STATUS_SUCCESS);
    EXPECT_TRUE(SameId(head->next->header, moved));
    // A node that was not added must be refused, not unlinked through its empty links.
    PendingObject stranger{};
    EXPECT_EQ(RemovePendingObject(ctx(), &stranger), STATUS_INVALID_ARGUMENT);

    PendingEntry entry{nullptr, a, b, c, 1024, 7, 42, 0};
    ASSERT_EQ(AddPendingEntry(ctx(), &entry), STATUS_SUCCESS);
    // The same entry is added again on purpose: equal entries are not merged, so the list must
    // hold two nodes.
    ASSERT_EQ(AddPendingEntry(ctx(), &entry), STATUS_SUCCESS);
    EXPECT_EQ(meta()->pendingEntries->next->childNumber, 42u);
    EXPECT_EQ(FreeRepairEntryList(ctx()), STATUS_SUCCESS);
    EXPECT_EQ(FreeRepairObjectList(ctx()), STATUS_SUCCESS);
    EXPECT_EQ(meta()->pendingEntries, nullptr);
    EXPECT_EQ(meta()->pendingObjects, nullptr);
}

TEST_P(RepairSteps, HeadersByNumberInEnumerationOrder) {
    ObjectId first = MakeFile(Root(), u"a");
    MakeFile(Root(), u"b");
    DWORD number = 0;
    // The number must not be 0, which belongs to the root.
    ASSERT_EQ(ReadObjectNumber(ctx(), &first, &number), STATUS_SUCCESS);
    EXPECT_NE(number, 0u);
    // A second valid header with the same number, as a cut move leaves.
    FILETIME t{1, 2};
    ObjectId twin = kNoObject;
    ASSERT_EQ(WriteObjectHeader(ctx(), u"a2", &twin, &t, number, 0, 0, OBJECT_TYPE_FILE),
              STATUS_SUCCESS);
    ASSERT_EQ(CommitObjectHeader(ctx(), &twin, HEADER_ORDER_EXTENSION_FIRST), STATUS_SUCCESS);

    ObjectId found = kNoObject;
    // A null start begins at the first fragment; passing the previous hit goes on behind it. The
    // caller can so visit every header that shares a number.
    ASSERT_EQ(FindNextHeaderByNumber(ctx(), &found, nullptr, number), STATUS_SUCCESS);
    ObjectId second = kNoObject;
    ASSERT_EQ(FindNextHeaderByNumber(ctx(), &second, &found, number), STATUS_SUCCESS);
    // Which of the two comes first depends on where the allocator put them, so the hits are
    // compared as a set.
    IdSet both{{first.unit, first.fragment}, {twin.unit, twin.fragment}};
    EXPECT_EQ(IdSet({{found.unit, found.fragment}, {second.unit, second.fragment}}), both);
    ObjectId none = kNoObject;
    // Starting from the last hit, the search must end and not wrap round to the first.
    EXPECT_EQ(FindNextHeaderByNumber(ctx(), &none, &second, number), STATUS_NOT_FOUND);
    EXPECT_EQ(FindNextHeaderByNumber(ctx(), &none, nullptr, 0x7777), STATUS_NOT_FOUND);
    EXPECT_EQ(FindNextHeaderByNumber(ctx(), &none, nullptr, 0), STATUS_NOT_FOUND)
        << "the root is no kind-0x80 header";
    ObjectId byNumber = kNoObject;
    ASSERT_EQ(FindHeaderByNumber(ctx(), &byNumber, number), STATUS_SUCCESS);
    // The single lookup gives the first header in enumeration order, which may be the twin and not
    // the original.
    EXPECT_TRUE(SameId(byNumber, found));
    // The duplicate number goes again before the fixture is torn down.
    DiscardObjectHeader(ctx(), &twin);
}

TEST_P(RepairSteps, DeleteMarksAreJudgedAndCompleted) {
    // A single cleared bit counts as a begun delete, since a torn program may clear just some of
    // the eight. 0x7F and 0xFE have one bit cleared each and must both end as 0x00; only an
    // untouched 0xFF means alive.
    const struct {
        BYTE stored, reported, after;
    } table[] = {{0xFF, DELETE_MARK_ALIVE, 0xFF},
                 {0x00, DELETE_MARK_BEGUN, 0x00},
                 {0x7F, DELETE_MARK_BEGUN, 0x00},
                 {0xFE, DELETE_MARK_BEGUN, 0x00}};
    for (const auto& row : table) {
        SCOPED_TRACE(int(row.stored));
        ObjectId file = MakeFile(Root(), U16("m" + std::to_string(row.stored)));
        BYTE value = row.stored;
        ASSERT_EQ(UpdateObjectBytes(ctx(), &value, &file, 1, HEADER_OFFSET_DELETE_MARK, Cm()),
                  STATUS_SUCCESS);
        BYTE mark = 0x55;
        ASSERT_EQ(CheckDeleteMark(ctx(), &file, &mark), STATUS_SUCCESS);
        EXPECT_EQ(mark, row.reported);
        // The check also writes: a partly programmed mark is completed to 0x00, so later reads
        // cannot see it differently. The byte is therefore read back from the medium.
        EXPECT_EQ(ReadChunk(file)[HEADER_OFFSET_DELETE_MARK], row.after);
    }
}

// Each order commits its first fragment first; fragments already valid
// are left alone.
TEST_P(RepairSteps, HeaderCommitsOnlyWhatIsAllocatedInItsOrder) {
    // The header and its name extension are two fragments with a commit each. FALSE commits the
    // extension first, TRUE the header first, and both orders go through the same cut and retry.
    for (BOOL root : {FALSE, TRUE}) {
        SCOPED_TRACE(root ? "root order" : "extension first");
        FILETIME t{1, 2};
        ObjectId header = kNoObject;
        // 100 UTF-16 units need 200 bytes, but the name field has only 128, from offset 48 to the
        // slots at 176. The name therefore goes to an extension fragment.
        ASSERT_EQ(WriteObjectHeader(ctx(), std::u16string(100, u'e').c_str(), &header, &t, 900, 0,
                                    0, OBJECT_TYPE_FILE),
                  STATUS_SUCCESS);
        ObjectId extension;
        // With a long name, the first four bytes of the name field hold the extension's id in
        // place of characters.
        std::memcpy(&extension, ReadChunk(header).data() + HEADER_OFFSET_NAME, 4);
        ASSERT_EQ(State(header), FRAGMENT_ALLOCATED);
        ASSERT_EQ(State(extension), FRAGMENT_ALLOCATED);
        flash::Snapshot before;
        flash::TakeSnapshot(&before);
        // A cut at the second commit: only the first took.
        flash::Knobs knobs = flash::CurrentKnobs();
        knobs.cutMode = flash::CutMode::Drop;
        knobs.cutAt = 2;
        // Working from the current knobs changes only the cut and leaves the other settings as
        // they were.
        flash::Configure(knobs);
        EXPECT_NE(CommitHeaderIfAllocated(ctx(), &header, root), STATUS_SUCCESS);
        // After a cut the order matters: drop the state in memory, power the model on again, then
        // mount, so that what follows is read from the medium alone.
        Unmount();
        flash::PowerOn();
        ASSERT_EQ(Mount(false), STATUS_SUCCESS);
        EXPECT_EQ(State(root ? header : extension), FRAGMENT_VALID);
        EXPECT_EQ(State(root ? extension : header), FRAGMENT_ALLOCATED);
        // The same call resumes: it finds one fragment valid, skips it and commits the one still
        // allocated.
        ASSERT_EQ(CommitHeaderIfAllocated(ctx(), &header, root), STATUS_SUCCESS) << "the rest";
        EXPECT_EQ(State(header), FRAGMENT_VALID);
        EXPECT_EQ(State(extension), FRAGMENT_VALID);
        // With both fragments valid there is nothing to do, and that must still be a success,
        // because repair may meet the same header more than once.
        ASSERT_EQ(CommitHeaderIfAllocated(ctx(), &header, root), STATUS_SUCCESS) << "again";
        ASSERT_EQ(DiscardObjectHeader(ctx(), &header), STATUS_SUCCESS);
    }
}

// A delete cut at each program, in each cut mode, and finished at the next
// mount: exactly the object's fragments are gone, nothing else changed.
TEST_P(RepairSteps, AFinishedDeleteAfterACutAtEachStep) {
    ObjectId dir = MakeDir(Root(), u"d");
    MakeFile(dir, u"stays");
    // Three full chunks and 10 bytes more, so the data takes four chunks and the delete has
    // several fragments to discard.
    const DWORD length = 3u * meta()->plainChunk + 10u;
    ObjectId file = FileWithData(dir, std::u16string(100, u'f'), length);
    // The mark is set before the snapshot, so each replay starts with the delete begun and cuts
    // only the finishing part.
    ASSERT_EQ(MarkHeaderDeleted(ctx(), &file), STATUS_SUCCESS);
    // Unmounting first makes the snapshot a complete state: nothing the replay needs is left in
    // memory.
    Unmount();
    flash::Snapshot marked;
    flash::TakeSnapshot(&marked);
    ASSERT_EQ(Mount(false), STATUS_SUCCESS);
    const IdSet validBefore = In(FRAGMENT_VALID);
    // This uncut run is the reference. It counts the operations of one finish, which bounds the
    // cut loop, and records which fragments must remain valid afterwards.
    flash::ClearCounters();
    ASSERT_EQ(FinishObjectDelete(ctx(), &file), STATUS_SUCCESS);
    const uint32_t ops = uint32_t(flash::GetCounters().countedOps);
    const IdSet validAfter = In(FRAGMENT_VALID);
    // The finish may only take fragments away; an id that is valid now but was not before would
    // mean something new was written and left.
    for (const auto& id : validAfter) ASSERT_TRUE(validBefore.count(id));
    ASSERT_GE(validBefore.size() - validAfter.size(), 6u)
        << "data tree, record, extension and header";
    EXPECT_TRUE(In(FRAGMENT_ALLOCATED).empty());

    const flash::CutMode modes[] = {flash::CutMode::Drop, flash::CutMode::Complete,
                                    flash::CutMode::Tear};
    for (flash::CutMode mode : modes) {
        // Operations are numbered from 1, and no cut lies beyond the reference count, so each one
        // falls inside the delete and the call must report a failure.
        for (uint32_t cut = 1; cut <= ops; cut++) {
            SCOPED_TRACE("cut mode " + std::to_string(int(mode)) + " at op " + std::to_string(cut));
            Unmount();
            // The image is put back between unmount and mount, so the mounted state is built from
            // the restored medium and not from the last round.
            ASSERT_TRUE(flash::RestoreSnapshot(marked));
            ASSERT_EQ(Mount(false), STATUS_SUCCESS);
            flash::Knobs knobs = flash::CurrentKnobs();
            knobs.cutMode = mode;
            knobs.cutAt = cut;
            // The seed follows the step, so torn bits can differ between steps while a failing
            // round can be repeated exactly.
            knobs.tearSeed = cut;
            // Armed only after the mount, so the cut hits the delete and not the mount itself.
            flash::Configure(knobs);
            EXPECT_NE(FinishObjectDelete(ctx(), &file), STATUS_SUCCESS);
            Unmount();
            flash::PowerOn();
            ASSERT_EQ(Mount(false), STATUS_SUCCESS);
            // A header still valid is met by the next walk, which finishes.
            if (StateValid(State(file))) {
                BYTE mark = 0;
                ASSERT_EQ(CheckDeleteMark(ctx(), &file, &mark), STATUS_SUCCESS);
                // The begun mark has to outlive the cut, for it alone tells a later walk that this
                // still valid header is to be removed.
                ASSERT_EQ(mark, DELETE_MARK_BEGUN);
                ASSERT_EQ(FinishObjectDelete(ctx(), &file), STATUS_SUCCESS);
            }
            // Both ways must end in the same set: the cut came after the header was gone, or the
            // retry removed what was left.
            EXPECT_EQ(In(FRAGMENT_VALID), validAfter);
            EXPECT_TRUE(In(FRAGMENT_ALLOCATED).empty());
            // One broken step tends to fail the following rounds too, so the loops stop at the
            // first.
            if (HasFailure()) return;
        }
    }
}

// The name extension went, the header did not, and the reclaim has erased
// the extension since: the retry finishes and leaves the erased fragment free.
TEST_P(RepairSteps, ARetriedDeleteLeavesAReclaimedExtensionFree) {
    ObjectId file = FileWithData(Root(), std::u16string(100, u'x'), 10);
    ObjectId extension;
    std::memcpy(&extension, ReadChunk(file).data() + HEADER_OFFSET_NAME, 4);
    ObjectId record;
    // The record and data ids are read while the header still leads to them; the steps below take
    // these objects away one by one.
    ASSERT_EQ(ReadValueRecordId(ctx(), &record, &file), STATUS_SUCCESS);
    ObjectId data;
    ASSERT_EQ(ReadSlotEntry(ctx(), &data, &file, SLOT_FILE_DATA), STATUS_SUCCESS);
    ASSERT_EQ(MarkHeaderDeleted(ctx(), &file), STATUS_SUCCESS);
    // Runs the finish by hand up to its last step: data, record and extension go, and only the
    // marked header is left.
    ASSERT_EQ(DeleteObject(ctx(), &data, 0), STATUS_SUCCESS);
    ASSERT_EQ(DiscardFragment(ctx(), &record), STATUS_SUCCESS);
    ASSERT_EQ(DiscardFragment(ctx(), &extension), STATUS_SUCCESS);
    ASSERT_EQ(ReclaimUnit(ctx(), extension.unit), STATUS_SUCCESS);
    // Confirms the setup: the reclaim really erased the fragment that the header still names.
    ASSERT_EQ(State(extension), FRAGMENT_FREE);
    // The retry follows an id in the header whose fragment is now free. It has to look at the
    // state first, since discarding blindly would program a fragment the allocator may hand out.
    ASSERT_EQ(FinishObjectDelete(ctx(), &file), STATUS_SUCCESS);
    EXPECT_EQ(State(extension), FRAGMENT_FREE) << "an erased fragment is never marked";
    EXPECT_FALSE(StateInUse(State(file)));
}

TEST_P(RepairSteps, TheSweepDiscardsWhatIsOnlyAllocated) {
    MakeFile(Root(), u"kept");
    const IdSet valid = In(FRAGMENT_VALID);
    FILETIME t{1, 2};
    ObjectId header = kNoObject;
    // Written but not committed, so both the header and the extension for its 100-unit name stay
    // merely allocated.
    ASSERT_EQ(WriteObjectHeader(ctx(), std::u16string(100, u's').c_str(), &header, &t, 901, 0, 0,
                                OBJECT_TYPE_FILE),
              STATUS_SUCCESS);
    ObjectId store = kNoObject;
    ASSERT_EQ(AllocateStoreFragment(ctx(), &store, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
    // Two fragments from the header and its extension, one from the bare store fragment.
    EXPECT_EQ(In(FRAGMENT_ALLOCATED).size(), 3u);
    ASSERT_EQ(DiscardUnfinishedFragments(ctx()), STATUS_SUCCESS);
    EXPECT_TRUE(In(FRAGMENT_ALLOCATED).empty());
    EXPECT_EQ(In(FRAGMENT_VALID), valid) << "nothing valid touched";
    // A second sweep finds nothing and still succeeds, so an interrupted sweep can simply be run
    // again.
    EXPECT_EQ(DiscardUnfinishedFragments(ctx()), STATUS_SUCCESS) << "nothing left";
}

// State changes are programmed two bits at a time, so a pair reading 01 or 10 was cut halfway and
// is taken as programmed. 0xFFF4 ends in the pairs 01 00 and becomes 0xFFF0; in 0x5AFF the high
// byte is 01 01 10 10, so it becomes 0x00. Pairs reading 11 or 00 stay, as 0xFFCF shows.
TEST(TornPairs, EachDifferingPairIsCleared) {
    const struct {
        WORD in, out;
    } table[] = {{0xFFFF, 0xFFFF}, {0xFFFE, 0xFFFC}, {0xFFFD, 0xFFFC}, {0xFFF4, 0xFFF0},
                 {0xFFF8, 0xFFF0}, {0xFFCF, 0xFFCF}, {0x5AFF, 0x00FF}, {0x0000, 0x0000}};
    for (const auto& row : table) EXPECT_EQ(ClearTornPairs(row.in), row.out) << std::hex << row.in;
}

TEST_P(RepairSteps, SlotListsLoseCutAppendsAndKeepTheirLiveSlots) {
    ObjectId file = MakeFile(Root(), u"slots");
    const DWORD base = meta()->layout.dataSlots;
    const ObjectId a{1, 1}, b{2, 2};
    // Slot 0 is written through the normal call; STATUS_METADATA_CHANGED is its success status
    // here.
    ASSERT_EQ(WriteSlotEntry(ctx(), &file, &a, SLOT_FILE_DATA, FALSE), STATUS_METADATA_CHANGED);
    // A slot is eight bytes with its flags in the last two, low byte first. The chunk is read
    // afresh each time, so the result shows what is on the medium now.
    auto flags = [&](DWORD i) {
        Bytes h = ReadChunk(file);
        return WORD(h[base + 8 * i + 6] | (h[base + 8 * i + 7] << 8));
    };
    // The values given here only clear bits of an erased 0xFFFF, as programming flash in place
    // requires.
    auto poke = [&](DWORD i, WORD value) {
        ASSERT_EQ(UpdateObjectBytes(ctx(), &value, &file, 2, base + 8 * i + 6, Cm()),
                  STATUS_SUCCESS);
    };
    // Slot 1 written with its written pair torn; slot 2 claimed only; slot
    // 3's claim torn.
    ASSERT_EQ(UpdateObjectBytes(ctx(), &b, &file, 4, base + 8, Cm()), STATUS_SUCCESS);
    // 0xFFF4 has the claim pair at 00 and the written pair at 01: the id is complete, but the cut
    // came while the slot was being marked as written.
    poke(1, 0xFFF4);
    poke(2, 0xFFFC);
    poke(3, 0xFFFE);
    ObjectId id = kNoObject;
    DWORD index = 99;
    // With no index given, the search starts at the newest slot and goes down. Slots 3 and 2 hold
    // no finished entry and are deleted on the way; slot 1 is completed and returned.
    ASSERT_EQ(RepairSlotList(ctx(), &file, SLOT_FILE_DATA, SLOT_INDEX_NONE, &id, &index),
              STATUS_SUCCESS);
    EXPECT_TRUE(SameId(id, b));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(flags(1), 0xFFF0) << "completed: written";
    // The third pair, bits 4 and 5, marks a slot deleted: 0xFFFC becomes 0xFFCC. The written pair
    // stays 11, so the slot cannot be taken for one that was once in force.
    EXPECT_EQ(flags(2), 0xFFCC) << "claimed only: deleted";
    // Two steps in one: the torn claim 0xFFFE first counts as 0xFFFC, then the deletion pair is
    // cleared as for slot 2.
    EXPECT_EQ(flags(3), 0xFFCC) << "a torn claim counts as a claim";
    // The given index is itself excluded, so passing the last hit walks to the next older entry.
    ASSERT_EQ(RepairSlotList(ctx(), &file, SLOT_FILE_DATA, 1, &id, &index), STATUS_SUCCESS);
    EXPECT_TRUE(SameId(id, a)) << "below the given index";
    EXPECT_EQ(index, 0u);
    // Nothing lies below slot 0, so the id is set to none instead of keeping the last hit. A null
    // index pointer is accepted.
    EXPECT_EQ(RepairSlotList(ctx(), &file, SLOT_FILE_DATA, 0, &id, nullptr), STATUS_NO_SUCH_ENTRY);
    EXPECT_TRUE(IsNoneId(id));

    ASSERT_EQ(ClearSlotListRepairing(ctx(), &file, SLOT_FILE_DATA), STATUS_SUCCESS);
    EXPECT_EQ(ReadSlotEntry(ctx(), &id, &file, SLOT_FILE_DATA), STATUS_NO_SUCH_ENTRY);
    // A written slot that is then deleted goes from 0xFFF0 to 0xFFC0; clearing the list marks each
    // slot and leaves the ids in place.
    EXPECT_EQ(flags(0), 0xFFC0);
    EXPECT_EQ(ClearSlotListRepairing(ctx(), &file, SLOT_FILE_DATA), STATUS_NO_SUCH_ENTRY);

    // The attribute counter's torn pairs.
    WORD counter = 0xFFF4;  // slot 1's pair half programmed
    ASSERT_EQ(UpdateObjectBytes(ctx(), &counter, &file, 2, HEADER_OFFSET_COUNTER, Cm()),
              STATUS_SUCCESS);
    // Pair 1 reads 01 in 0xFFF4, so the repair clears it fully and the counter becomes 0xFFF0.
    ASSERT_EQ(RepairAttributeCounter(ctx(), &file), STATUS_SUCCESS);
    Bytes h = ReadChunk(file);
    EXPECT_EQ(h[HEADER_OFFSET_COUNTER] | (h[HEADER_OFFSET_COUNTER + 1] << 8), 0xFFF0);
}

TEST_P(RepairSteps, ACutRenewalIsCommittedAndItsPredecessorDiscarded) {
    ObjectId file = MakeFile(Root(), u"renewed");
    ObjectId old;
    ASSERT_EQ(ReadValueRecordId(ctx(), &old, &file), STATUS_SUCCESS);
    ObjectId record = kNoObject;
    ASSERT_EQ(RepairValueRecordSlot(ctx(), &file, OBJECT_TYPE_FILE, &record), STATUS_SUCCESS);
    EXPECT_TRUE(SameId(record, old)) << "a valid record stays";

    ObjectId fresh = kNoObject;
    // Sets up a renewal stopped before its commit: the new record is only allocated, yet the
    // newest slot already names it, while the old record is still valid.
    ASSERT_EQ(AllocateStoreFragment(ctx(), &fresh, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
    ASSERT_EQ(WriteSlotEntry(ctx(), &file, &fresh, SLOT_FILE_RECORD, FALSE),
              STATUS_METADATA_CHANGED);
    // The newest slot decides. Its record is committed and the older one discarded, so exactly one
    // record stays in use; going back to the old one would contradict the slot.
    ASSERT_EQ(RepairValueRecordSlot(ctx(), &file, OBJECT_TYPE_FILE, &record), STATUS_SUCCESS);
    EXPECT_TRUE(SameId(record, fresh));
    EXPECT_EQ(State(fresh), FRAGMENT_VALID);
    EXPECT_FALSE(StateInUse(State(old)));

    ASSERT_EQ(DiscardFragment(ctx(), &fresh), STATUS_SUCCESS);
    // A slot naming a discarded record is damage and gives STATUS_FAILURE. That differs from the
    // empty list below, which gives STATUS_NO_SUCH_ENTRY, so a caller can tell the two apart.
    EXPECT_EQ(RepairValueRecordSlot(ctx(), &file, OBJECT_TYPE_FILE, &record), STATUS_FAILURE)
        << "an obsolete record in force";
    ObjectId dir = MakeDir(Root(), u"bare");
    ASSERT_EQ(ClearSlotList(ctx(), &dir, SLOT_DIRECTORY_RECORD), STATUS_SUCCESS);
    EXPECT_EQ(RepairValueRecordSlot(ctx(), &dir, OBJECT_TYPE_DIRECTORY, &record),
              STATUS_NO_SUCH_ENTRY);
}

TEST_P(RepairSteps, NewestLogEntriesAreCompletedBeforeTheyAreJudged) {
    ObjectId file = MakeFile(Root(), u"logs");
    ObjectId record;
    ASSERT_EQ(ReadValueRecordId(ctx(), &record, &file), STATUS_SUCCESS);
    const ObjectLayout& l = meta()->layout;
    // Writes raw state bytes into the record, as a cut program would leave them. The logs are byte
    // arrays, so an entry is reached by adding its index to the offset of its log.
    auto poke = [&](DWORD offset, const Bytes& bytes) {
        ASSERT_EQ(UpdateObjectBytes(ctx(), bytes.data(), &record, DWORD(bytes.size()), offset,
                                    Cm()),
                  STATUS_SUCCESS);
    };
    BYTE state = 0;
    DWORD index = 99;
    EXPECT_EQ(NewestMarkByte(ctx(), &record, &state, &index), STATUS_NO_SUCH_ENTRY);
    poke(l.markStates + 0, {0xF3});
    // 0xF7 has 01 in pair 1, which counts as programmed and becomes 0xF3. The byte after it, 0xFE,
    // has only its lowest pair touched, so the search still ends at index 1.
    poke(l.markStates + 1, {0xF7});  // pair 1 half programmed: open
    poke(l.markStates + 2, {0xFE});  // free by its high bits
    ASSERT_EQ(NewestMarkByte(ctx(), &record, &state, &index), STATUS_SUCCESS);
    EXPECT_EQ(state, 0xF3);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(ReadChunk(record)[l.markStates + 1], 0xF3) << "programmed back";

    DWORD sizeIndex = 0;
    // The size log may or may not hold an entry at this point, so both results are accepted and
    // the torn byte goes into the slot right after the newest.
    FsStatus found = NewestSizeByte(ctx(), &record, &state, &sizeIndex);
    ASSERT_TRUE(found == STATUS_SUCCESS || found == STATUS_NO_SUCH_ENTRY);
    const DWORD nextSize = found == STATUS_SUCCESS ? sizeIndex + 1 : 0;
    poke(l.sizeStates + nextSize, {0xFD});
    ASSERT_EQ(NewestSizeByte(ctx(), &record, &state, &index), STATUS_SUCCESS);
    EXPECT_EQ(index, nextSize);
    // 0xFD has 01 in its lowest pair; completed, it reads 0xFC. Only the first step was taken, so
    // the entry is begun and no more.
    EXPECT_EQ(state, 0xFC) << "begun";

    ShapeEntry shape{};
    DWORD shapeIndex = 0;
    FsStatus status = NewestShapeEntry(ctx(), &record, &shape, &shapeIndex);
    ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_NO_SUCH_ENTRY);
    DWORD next = status == STATUS_SUCCESS ? shapeIndex + 1 : 0;
    // Entries are four bytes: state, depth and a 16-bit size, low byte first, so 34 12 is read as
    // 0x1234. State 0xF4 has a torn second pair and becomes 0xF0.
    poke(l.shapeEntries + 4 * next, {0xF4, 2, 0x34, 0x12});
    ASSERT_EQ(NewestShapeEntry(ctx(), &record, &shape, &index), STATUS_SUCCESS);
    EXPECT_EQ(index, next);
    EXPECT_EQ(shape.state, 0xF0) << "recorded";
    EXPECT_EQ(shape.depth, 2);
    EXPECT_EQ(shape.lastChunkBytes, 0x1234);

    // The time log: a begun entry is given up, one in force stays.
    DWORD timeIndex = 0;
    ASSERT_EQ(FindTimeEntry(ctx(), &record, 1, &timeIndex), STATUS_SUCCESS);
    poke(l.timeStates + timeIndex + 1, {0xFD});
    ASSERT_EQ(RepairTimeLog(ctx(), &record), STATUS_SUCCESS);
    // The torn 0xFD is completed to 0xFC, then the third pair is cleared too, giving 0xCC. The
    // used entry is thereby closed, and its times do not come into force.
    EXPECT_EQ(ReadChunk(record)[l.timeStates + timeIndex + 1], 0xCC);
    poke(l.timeStates + timeIndex + 2, {0xF8});
    ASSERT_EQ(RepairTimeLog(ctx(), &record), STATUS_SUCCESS);
    // In 0xF8 the lowest pair is 00 and the second 10. The second step had started, so the entry
    // is completed and not given up.
    EXPECT_EQ(ReadChunk(record)[l.timeStates + timeIndex + 2], 0xF0) << "completed: in force";
    DWORD inForce = 0;
    ASSERT_EQ(FindTimeEntry(ctx(), &record, 1, &inForce), STATUS_SUCCESS);
    // The newest entry in force wins, past the abandoned one between it and the old entry.
    EXPECT_EQ(inForce, timeIndex + 2);
}

// Deferred maintenance runs each step after what it waits for and leaves a
// tree the checker accepts.
TEST_P(RepairSteps, PendingStepsRunAfterWhatTheyWaitFor) {
    // The directory and one of its files both have headers due for rewriting, and the directory's
    // data is to be compacted. Each step changes ids that the others hold, so their order matters.
    ObjectId dir = MakeDir(Root(), u"dir");
    for (int i = 0; i < 3; i++) MakeFile(dir, U16("f" + std::to_string(i)));
    ObjectId file = At(u"\\dir\\f1");
    MakeHeaderDue(file);
    // Looked up again because the id from MakeDir may be out of date after the work done below the
    // directory.
    dir = At(u"\\dir");
    MakeHeaderDue(dir);
    ASSERT_EQ(AddPendingObject(ctx(), nullptr, &file, PENDING_HEADER_STEP), STATUS_SUCCESS);
    DirectoryDataStep compact{DATA_STEP_COMPACT, {0, 0, 0}, 0};
    ASSERT_EQ(AddPendingObject(ctx(), &compact, &dir, PENDING_DATA_STEP), STATUS_SUCCESS);
    ASSERT_EQ(AddPendingObject(ctx(), nullptr, &dir, PENDING_HEADER_STEP), STATUS_SUCCESS);
    // The newest node is at the head, so the list runs in reverse of the three calls above:
    // directory header, directory data, file header.
    PendingObject* dirHeader = meta()->pendingObjects;
    PendingObject* dirData = dirHeader->next;
    PendingObject* fileHeader = dirData->next;

    PendingObject* waitFor = nullptr;
    // The waits form a chain: the file's header needs the directory's data step, which needs the
    // directory's header step, which needs nothing. The run must therefore start with the
    // directory header and end with the file header.
    ASSERT_EQ(FindPendingDependency(ctx(), fileHeader, &waitFor), STATUS_SUCCESS);
    EXPECT_EQ(waitFor, dirData) << "a header step waits for its parent's data step";
    // The node was queued without a parent; the search for a dependency fills it in as it goes.
    EXPECT_TRUE(SameId(fileHeader->parent, dir)) << "the parent is learned";
    ASSERT_EQ(FindPendingDependency(ctx(), dirData, &waitFor), STATUS_SUCCESS);
    EXPECT_EQ(waitFor, dirHeader) << "a data step waits for its directory's header step";
    ASSERT_EQ(FindPendingDependency(ctx(), dirHeader, &waitFor), STATUS_SUCCESS);
    EXPECT_EQ(waitFor, nullptr) << "the root has no pending data step";

    ASSERT_EQ(RunPendingObjects(ctx()), STATUS_SUCCESS);
    EXPECT_EQ(meta()->pendingObjects, nullptr);
    // A changed id shows that the step ran and did not merely leave the list. The paths still
    // resolve, so entries and queued ids followed the move.
    EXPECT_FALSE(SameId(At(u"\\dir"), dir)) << "rewritten";
    EXPECT_FALSE(SameId(At(u"\\dir\\f1"), file)) << "rewritten";
    for (int i = 0; i < 3; i++) At(U16("\\dir\\f" + std::to_string(i)));
    EXPECT_EQ(CheckTree(ctx()), "");
    EXPECT_TRUE(In(FRAGMENT_ALLOCATED).empty());
    // The tree is checked once more from the medium, so a result that held only in memory would
    // show up.
    Remount();
    EXPECT_EQ(CheckTree(ctx()), "");
}

// On a full medium a step that needs a fragment is left for a later mount;
// the run goes on with the others.
TEST_P(RepairSteps, AStepMeetingAFullMediumIsLeftForALaterMount) {
    ObjectId bare = MakeDir(Root(), u"bare");
    // The data goes before its slot is cleared, since the slot is what leads to it. Afterwards the
    // directory has no data at all, and a make-room step needs a new fragment.
    ASSERT_EQ(DeleteSlotObject(ctx(), &bare, 0, SLOT_DIRECTORY_DATA), STATUS_SUCCESS);
    ASSERT_EQ(ClearSlotList(ctx(), &bare, SLOT_DIRECTORY_DATA), STATUS_SUCCESS);
    ObjectId other = MakeDir(Root(), u"other");
    MakeFile(other, u"x");
    ObjectId x = At(u"\\other\\x");
    MakeHeaderDue(x);
    // Fill the medium with one file's data.
    ObjectId filler = MakeFile(Root(), u"filler");
    ObjectRef ref{filler, SLOT_FILE_DATA};
    FragmentAddress root = kNoObject;
    Bytes chunk(meta()->plainChunk, 0x5A);
    DWORD size = 0;
    FsStatus status = STATUS_SUCCESS;
    // The bound only keeps a write that never reports a full medium from running without end.
    for (int guard = 0; guard < 10000; guard++) {
        DWORD written = 0;
        status = WriteObject(ctx(), &ref, &root, chunk.data(), DWORD(chunk.size()), size, size,
                             &written, nullptr, nullptr, STORE_MODE_IMMEDIATE, 1);
        // Counted before the status is checked, so bytes accepted by the last, partly successful
        // call are included.
        size += written;
        if (status != STATUS_SUCCESS && status != STATUS_METADATA_CHANGED) break;
    }
    ASSERT_EQ(status, STATUS_MEDIUM_FULL);
    // The write that met the full medium may leave fragments merely allocated; they are swept so
    // the run below starts from a settled state.
    ASSERT_EQ(DiscardUnfinishedFragments(ctx()), STATUS_SUCCESS);

    DirectoryDataStep room{DATA_STEP_MAKE_ROOM, {0, 0, 0}, 0};
    ASSERT_EQ(AddPendingObject(ctx(), &room, &bare, PENDING_DATA_STEP), STATUS_SUCCESS);
    ASSERT_EQ(AddPendingObject(ctx(), nullptr, &x, PENDING_HEADER_STEP), STATUS_SUCCESS);
    // A full medium is no error of the run: it reports success and empties the list. The step is
    // not lost, because a later walk finds the same need on the medium.
    EXPECT_EQ(RunPendingObjects(ctx()), STATUS_SUCCESS);
    EXPECT_EQ(meta()->pendingObjects, nullptr);
    ASSERT_EQ(DiscardUnfinishedFragments(ctx()), STATUS_SUCCESS);
    ObjectId data;
    // Shows that the make-room step really could not be done, so the success above does not come
    // from a medium that still had space.
    EXPECT_EQ(ReadSlotEntry(ctx(), &data, &bare, SLOT_DIRECTORY_DATA), STATUS_NO_SUCH_ENTRY)
        << "still without data";
    At(u"\\other\\x");
    At(u"\\bare");
}

// The maintenance a directory's data is due, as the walk queues it.
TEST_P(RepairSteps, DirectoryRoomQueuesWhatIsDue) {
    // Runs the check on one directory and returns the steps it queued. The list is freed first, so
    // steps left by an earlier call are not counted.
    auto queued = [&](const ObjectId& dir) {
        FreeRepairObjectList(ctx());
        ObjectId data;
        DWORD size = 0;
        EXPECT_EQ(ReadDirectoryData(ctx(), &dir, &data, &size), STATUS_SUCCESS);
        EXPECT_EQ(CheckDirectoryRoom(ctx(), &dir, &data, size), STATUS_SUCCESS);
        std::vector<std::pair<int, DWORD>> steps;
        for (PendingObject* p = meta()->pendingObjects; p != nullptr; p = p->next) {
            EXPECT_EQ(p->kind, PENDING_DATA_STEP);
            EXPECT_TRUE(SameId(p->header, dir));
            // The list has the newest node first; inserting at the front brings the steps back
            // into the order in which they were queued.
            steps.insert(steps.begin(), {p->step.action, p->step.chunk});
        }
        return steps;
    };
    using Steps = std::vector<std::pair<int, DWORD>>;
    ObjectId bare = MakeDir(Root(), u"bare");
    // Same setup as a directory cut before it got its data: the slot list is empty, so the check
    // has to ask for room.
    ASSERT_EQ(DeleteSlotObject(ctx(), &bare, 0, SLOT_DIRECTORY_DATA), STATUS_SUCCESS);
    ASSERT_EQ(ClearSlotList(ctx(), &bare, SLOT_DIRECTORY_DATA), STATUS_SUCCESS);
    EXPECT_EQ(queued(bare), (Steps{{DATA_STEP_MAKE_ROOM, 0}})) << "no data";

    const DWORD perChunk = meta()->layout.entriesPerChunk;
    ObjectId dir = MakeDir(Root(), u"dir");
    for (DWORD i = 0; i < 3; i++) MakeFile(dir, U16("a" + std::to_string(i)));
    EXPECT_EQ(queued(dir), Steps{}) << "room left, nothing past the last entry";

    ObjectId data;
    DWORD size = 0;
    // Deletes cut before their trim, after a compaction freed an entry of
    // the first chunk: the walk queues the trim.
    ObjectId t = MakeDir(Root(), u"t");
    // Two entries more than one chunk holds, so the second chunk gets just two: with 32 entries to
    // a chunk, c32 and c33. The directory is looked up in each round, as adding an entry may
    // rewrite its header.
    for (DWORD i = 0; i < perChunk + 2; i++) MakeFile(At(u"\\t"), U16("c" + std::to_string(i)));
    // Does the first part of a delete, the mark and the removal of the entry, and stops there, so
    // nothing trims the directory's data.
    auto unlinkOnly = [&](const std::u16string& path) {
        ObjectId gone = At(path);
        ASSERT_EQ(MarkHeaderDeleted(ctx(), &gone), STATUS_SUCCESS);
        FsStatus status = UnlinkObject(ctx(), nullptr, &gone);
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED) << status;
    };
    unlinkOnly(u"\\t\\c0");
    t = At(u"\\t");
    DirectoryDataStep compact{DATA_STEP_COMPACT, {0, 0, 0}, 0};
    FsStatus compacted = RunDirectoryDataStep(ctx(), &t, &compact);
    ASSERT_TRUE(compacted == STATUS_SUCCESS || compacted == STATUS_METADATA_CHANGED) << compacted;
    // These two are the only entries in the second chunk, so afterwards it holds nothing live.
    unlinkOnly(U16("\\t\\c" + std::to_string(perChunk)));
    unlinkOnly(U16("\\t\\c" + std::to_string(perChunk + 1)));
    t = At(u"\\t");
    DirectoryData(t, &data, &size);
    // Confirms the starting point: the empty second chunk still counts in the size, which is what
    // makes a trim due.
    ASSERT_EQ(size, 2u * Cm());
    EXPECT_EQ(queued(t), (Steps{{DATA_STEP_TRIM, 0}}));
    ASSERT_EQ(RunPendingObjects(ctx()), STATUS_SUCCESS);
    DirectoryData(At(u"\\t"), &data, &size);
    EXPECT_EQ(size, DWORD(Cm())) << "trimmed";
    EXPECT_EQ(CheckTree(ctx()), "");
}

// A move cut after its old entry was marked: the entry stays when its
// header is the only one of its number (its chunk compacted to drop the
// mark), and goes with its header when the new header exists.
TEST_P(RepairSteps, MoveMarkedEntriesAreResolvedByTheHeadersOfTheirNumber) {
    for (bool newHeaderWritten : {false, true}) {
        SCOPED_TRACE(newHeaderWritten ? "new header written" : "only the mark");
        // Both rounds use the same volume, so the tag keeps their directories apart.
        const std::string tag = newHeaderWritten ? "2" : "1";
        ObjectId a = MakeDir(Root(), U16("a" + tag));
        ObjectId b = MakeDir(Root(), U16("b" + tag));
        ObjectId f = MakeFile(a, u"f");
        a = At(U16("\\a" + tag));
        DWORD fNumber = 0, aNumber = 0, bNumber = 0;
        ASSERT_EQ(ReadObjectNumber(ctx(), &f, &fNumber), STATUS_SUCCESS);
        ASSERT_EQ(ReadObjectNumber(ctx(), &a, &aNumber), STATUS_SUCCESS);
        ASSERT_EQ(ReadObjectNumber(ctx(), &b, &bNumber), STATUS_SUCCESS);
        ObjectId twin = kNoObject;
        // Builds by hand what a move has written before the cut: a second header with the file's
        // own number but b's number as parent, and an entry for it in b.
        if (newHeaderWritten) {
            FILETIME t{1, 2};
            ASSERT_EQ(WriteObjectHeader(ctx(), u"f", &twin, &t, fNumber, bNumber, 0,
                                        OBJECT_TYPE_FILE),
                      STATUS_SUCCESS);
            ObjectId record;
            ASSERT_EQ(ReadValueRecordId(ctx(), &record, &f), STATUS_SUCCESS);
            // The new header names the same value record as the old one. Discarding the old header
            // must therefore not take the record with it.
            ASSERT_EQ(WriteSlotEntry(ctx(), &twin, &record, SLOT_FILE_RECORD, FALSE),
                      STATUS_METADATA_CHANGED);
            ASSERT_EQ(CommitObjectHeader(ctx(), &twin, HEADER_ORDER_EXTENSION_FIRST),
                      STATUS_SUCCESS);
            ObjectId bData;
            DWORD bSize = 0;
            DirectoryData(b, &bData, &bSize);
            DWORD hash = 0;
            ASSERT_EQ(HashName(u"f", NAME_LENGTH_WHOLE, &hash), STATUS_SUCCESS);
            FsStatus added = AddDirectoryEntry(ctx(), &bData, &twin, hash, bSize);
            ASSERT_TRUE(added == STATUS_SUCCESS || added == STATUS_METADATA_CHANGED) << added;
        }
        ObjectId aData;
        DWORD aSize = 0;
        DirectoryData(a, &aData, &aSize);
        DWORD index = 0;
        ASSERT_EQ(FindDirectoryEntry(ctx(), &f, nullptr, &index, &aData, aSize), STATUS_SUCCESS);
        // This is the point of the cut: the old entry is marked as moved but still present.
        ASSERT_EQ(MarkDirectoryEntryMoved(ctx(), &aData, aSize, index), STATUS_SUCCESS);

        PendingEntry e{nullptr, a, aData, f, aSize, index, fNumber, aNumber};
        ASSERT_EQ(AddPendingEntry(ctx(), &e), STATUS_SUCCESS);
        // Resolving counts the headers with the child's number. A single one means the move did
        // not get far enough and the old entry stays; a second one means the old entry and its
        // header go. Work this leaves on the object list is done by the run below.
        ASSERT_EQ(ResolvePendingEntries(ctx()), STATUS_SUCCESS);
        EXPECT_EQ(meta()->pendingEntries, nullptr);
        ASSERT_EQ(RunPendingObjects(ctx()), STATUS_SUCCESS);
        const std::u16string oldPath = U16("\\a" + tag + "\\f");
        const std::u16string newPath = U16("\\b" + tag + "\\f");
        meta()->nameCacheFilled = 0;  // resolve by scans: the cache is the mount's to fill
        if (newHeaderWritten) {
            EXPECT_EQ(Resolve(oldPath, nullptr, nullptr), STATUS_FILE_NOT_FOUND);
            EXPECT_TRUE(SameId(At(newPath), twin));
            // Two valid headers with one number must not remain, so the old fragment has to be out
            // of use.
            EXPECT_FALSE(StateInUse(State(f)));
        } else {
            EXPECT_TRUE(SameId(At(oldPath), f));
            EXPECT_EQ(Resolve(newPath, nullptr, nullptr), STATUS_FILE_NOT_FOUND);
            ObjectId data;
            DWORD size = 0;
            DirectoryData(At(U16("\\a" + tag)), &data, &size);
            Bytes entry = ReadData(data, 0, size, size, 0);
            DWORD at = 0;
            ASSERT_EQ(FindDirectoryEntry(ctx(), &f, nullptr, &at, &data, size), STATUS_SUCCESS);
            // An entry is 12 bytes with its flags at offset 6, low byte first; entry 1 has them in
            // bytes 18 and 19.
            WORD flags = WORD(entry[12 * at + 6] | (entry[12 * at + 7] << 8));
            // Programming only clears bits, so a cleared mark cannot be set back in place. Seeing
            // the bit as 1 again shows that the entry was copied to a fresh chunk.
            EXPECT_NE(flags & 0x0800u, 0u) << "the move mark is gone";
        }
        // The cache flag is put back before the remount, so the mount starts from its usual state.
        meta()->nameCacheFilled = 1;
        Remount();
        EXPECT_EQ(CheckTree(ctx()), "");
    }
}

// A moved entry waits while its child is a header; once the child is gone,
// half gone (its name extension discarded) or erased, the entry goes.
TEST_P(RepairSteps, MovedEntriesWaitOnlyForLiveHeaders) {
    ObjectId dir = MakeDir(Root(), u"m");
    MakeFile(dir, u"short");
    MakeFile(At(u"\\m"), std::u16string(100, u'l'));
    MakeFile(At(u"\\m"), u"erased");
    dir = At(u"\\m");
    DWORD dirNumber = 0;
    ASSERT_EQ(ReadObjectNumber(ctx(), &dir, &dirNumber), STATUS_SUCCESS);
    ObjectId data;
    DWORD size = 0;
    DirectoryData(dir, &data, &size);
    // Finds the child's entry and also marks it as moved, so each call prepares the state the next
    // check needs. It returns the child's id with the index, because the path may no longer
    // resolve later.
    auto indexOf = [&](const std::u16string& name) {
        ObjectId child = At(U16("\\m\\") + name);
        DWORD index = 0;
        EXPECT_EQ(FindDirectoryEntry(ctx(), &child, nullptr, &index, &data, size), STATUS_SUCCESS);
        EXPECT_EQ(MarkDirectoryEntryMoved(ctx(), &data, size, index), STATUS_SUCCESS);
        return std::make_pair(child, index);
    };
    auto [shortId, shortIndex] = indexOf(u"short");
    // The child is still a valid header, so nothing can be decided yet and the entry is put on the
    // pending list with all that the later resolution needs.
    ASSERT_EQ(CheckMovedEntry(ctx(), &dir, &data, size, shortIndex), STATUS_SUCCESS);
    ASSERT_NE(meta()->pendingEntries, nullptr);
    const PendingEntry& e = *meta()->pendingEntries;
    EXPECT_TRUE(SameId(e.child, shortId));
    EXPECT_TRUE(SameId(e.directory, dir));
    EXPECT_EQ(e.index, shortIndex);
    EXPECT_EQ(e.directoryNumber, dirNumber);
    DWORD number = 0;
    ASSERT_EQ(ReadObjectNumber(ctx(), &shortId, &number), STATUS_SUCCESS);
    EXPECT_EQ(e.childNumber, number);

    auto [longId, longIndex] = indexOf(std::u16string(100, u'l'));
    ObjectId extension;
    std::memcpy(&extension, ReadChunk(longId).data() + HEADER_OFFSET_NAME, 4);
    // Leaves the header valid but its name gone, as a delete does when cut between the two
    // discards.
    ASSERT_EQ(DiscardFragment(ctx(), &extension), STATUS_SUCCESS);
    ASSERT_EQ(CheckMovedEntry(ctx(), &dir, &data, size, longIndex), STATUS_SUCCESS);
    EXPECT_FALSE(StateInUse(State(longId))) << "the half-discarded header goes";

    auto [erasedId, erasedIndex] = indexOf(u"erased");
    // After the discard and the reclaim, the entry points to an erased fragment. The check must
    // drop the entry without programming that fragment.
    ASSERT_EQ(DiscardFragment(ctx(), &erasedId), STATUS_SUCCESS);
    ASSERT_EQ(ReclaimUnit(ctx(), erasedId.unit), STATUS_SUCCESS);
    ASSERT_EQ(State(erasedId), FRAGMENT_FREE);
    ASSERT_EQ(CheckMovedEntry(ctx(), &dir, &data, size, erasedIndex), STATUS_SUCCESS);
    EXPECT_EQ(State(erasedId), FRAGMENT_FREE) << "an erased fragment is never marked";

    ObjectId child;
    DWORD hash = 0;
    // Read again, since dropping entries may have given the directory new data.
    DirectoryData(At(u"\\m"), &data, &size);
    EXPECT_EQ(ReadDirectoryEntry(ctx(), &child, &hash, &data, size, longIndex),
              STATUS_NO_SUCH_ENTRY);
    EXPECT_EQ(ReadDirectoryEntry(ctx(), &child, &hash, &data, size, erasedIndex),
              STATUS_NO_SUCH_ENTRY);
    // Three entries were checked and two were settled at once, so the list holds a single node.
    EXPECT_EQ(meta()->pendingEntries->next, nullptr) << "only the live one waits";
}

// Parent numbers that go round end the run with a status.
TEST_P(RepairSteps, ParentCyclesAreReportedAsDamage) {
    FILETIME t{1, 2};
    // Builds two loops of parents: 500 is its own parent, and 501 and 502 name each other.
    // Following parent numbers would go round forever, so the run must notice and stop.
    ObjectId self = kNoObject, a = kNoObject, b = kNoObject;
    ASSERT_EQ(WriteObjectHeader(ctx(), u"self", &self, &t, 500, 500, 0x10, OBJECT_TYPE_DIRECTORY),
              STATUS_SUCCESS);
    ASSERT_EQ(WriteObjectHeader(ctx(), u"a", &a, &t, 501, 502, 0x10, OBJECT_TYPE_DIRECTORY),
              STATUS_SUCCESS);
    ASSERT_EQ(WriteObjectHeader(ctx(), u"b", &b, &t, 502, 501, 0x10, OBJECT_TYPE_DIRECTORY),
              STATUS_SUCCESS);
    for (const ObjectId* h : {&self, &a, &b})
        ASSERT_EQ(CommitObjectHeader(ctx(), h, HEADER_ORDER_EXTENSION_FIRST), STATUS_SUCCESS);

    ASSERT_EQ(AddPendingObject(ctx(), nullptr, &self, PENDING_HEADER_STEP), STATUS_SUCCESS);
    EXPECT_EQ(RunPendingObjects(ctx()), STATUS_FILE_CORRUPT) << "its own parent";
    // A run that ends with an error can leave nodes behind; they are freed so the next case starts
    // with an empty list.
    FreeRepairObjectList(ctx());

    DirectoryDataStep compact{DATA_STEP_COMPACT, {0, 0, 0}, 0};
    // Each directory gets both kinds of step, which closes the circle: a's header waits for b's
    // data, that for b's header, that for a's data, and that for a's header again. No step can go
    // first.
    for (const ObjectId* h : {&a, &b}) {
        ASSERT_EQ(AddPendingObject(ctx(), &compact, h, PENDING_DATA_STEP), STATUS_SUCCESS);
        ASSERT_EQ(AddPendingObject(ctx(), nullptr, h, PENDING_HEADER_STEP), STATUS_SUCCESS);
    }
    EXPECT_EQ(RunPendingObjects(ctx()), STATUS_FILE_CORRUPT) << "two headers each other's parent";
    FreeRepairObjectList(ctx());
    // These headers hang below no directory, so they are removed before the fixture is torn down.
    for (const ObjectId* h : {&self, &a, &b}) DiscardObjectHeader(ctx(), h);
}

}  // namespace

INSTANTIATE_META(RepairSteps);
