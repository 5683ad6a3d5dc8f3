// Entry updates and the maintenance walk: chains of overflow copies, a copy
// left taken by a failed update, room made after every add, header rewrites
// up to the root, chunk compaction and trims, and a full medium.
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "meta_fixture.h"
#include "platform/flash_model.h"
#include "unit_format.h"

namespace flash = platform::flash;

namespace {

// The helpers spell out the chunk layout on their own so the tests can check raw bytes. A chunk of
// Cm() bytes holds 32 * B() entries of 12 bytes, then 16 * B() overflow copies of 8 bytes: 384 *
// B() + 128 * B() = 512 * B(). With Cm() at 2048, B() is 4, giving 128 entries and 64 copies, the
// copies starting at byte 1536.
class Compaction : public MetaTest {
protected:
    void SetUp() override { MetaTest::SetUp(); }
    DWORD B() const { return Cm() / 512u; }
    DWORD EntriesPerChunk() const { return 32u * B(); }
    DWORD Copies() const { return 16u * B(); }

    // Reads an entry's primary slot straight from the data, without following its chain of copies.
    // With 2048-byte chunks, index 130 is position 2 of chunk 1, at byte 2048 + 24 = 2072.
    DirectoryEntry Entry(const ObjectId& data, DWORD size, DWORD index) {
        DWORD chunk = index / EntriesPerChunk(), position = index % EntriesPerChunk();
        Bytes b = ReadData(data, chunk * Cm() + position * 12, 12, size, 0);
        DirectoryEntry e;
        std::memcpy(&e, b.data(), sizeof(e));
        return e;
    }
    // Here k counts within the chunk, as the next links do, and not across the whole directory.
    OverflowCopy Copy(const ObjectId& data, DWORD size, DWORD chunk, DWORD k) {
        Bytes b = ReadData(data, chunk * Cm() + 384 * B() + 8 * k, 8, size, 0);
        OverflowCopy c;
        std::memcpy(&c, b.data(), sizeof(c));
        return c;
    }
    // A copy counts as free only if all three fields are untouched. The mask tests the upper bit
    // of each flag pair, so one cleared upper bit is enough to make the copy taken, even with no
    // child written.
    bool CopyIsFree(const OverflowCopy& c) {
        return (c.flags & 0xAAAA) == 0xAAAA && IsNoneId(c.child) && c.next == 0xFFFF;
    }
    // Unlike Entry, this goes through the engine's reader, which follows the chain, so it gives
    // the id currently in force.
    ObjectId Child(const ObjectId& data, DWORD size, DWORD index) {
        ObjectId child = kNoObject;
        DWORD hash = 0;
        EXPECT_EQ(ReadDirectoryEntry(ctx(), &child, &hash, &data, size, index), STATUS_SUCCESS);
        return child;
    }
    // Rewrites the header by the header walk the write paths run.
    ObjectId Rewrite(ObjectId header) {
        // The walk rewrites a header only when it is due, so the header is made due first. The
        // returned id is the new one; the id passed in is stale afterwards.
        MakeHeaderDue(header);
        ObjectId id = header;
        EXPECT_EQ(CompactObjectChain(ctx(), &id, nullptr, COMPACT_HEADER_WALK), STATUS_SUCCESS);
        return id;
    }
    // Takes copies 0 to count - 1 of a chunk with copies no entry names, as
    // the rewrites of children deleted since leave them.
    void UseCopies(const ObjectId& dir, DWORD chunk, DWORD count) {
        ObjectId data;
        DWORD size = 0;
        DirectoryData(dir, &data, &size);
        for (DWORD k = 0; k < count; k++) {
            // Flags 0xFFF0 masked with 0xAAAA give 0xAAA0, so the copy reads as taken, and next
            // 0xFFFF ends its chain at once. A failed assertion here leaves only this helper, not
            // the calling test.
            OverflowCopy c{ObjectId{0x7777, WORD(k)}, 0xFFFF, 0xFFF0};
            ASSERT_EQ(UpdateObjectBytes(ctx(), &c, &data, 8, chunk * Cm() + 384 * B() + 8 * k, size),
                      STATUS_SUCCESS);
        }
    }
};

TEST_P(Compaction, HeaderDueAtTheSixthAttributeAndTheSlotThresholds) {
    FormatVolume();
    ObjectId file = MakeFile(Root(), u"f");
    ObjectId dir = MakeDir(Root(), u"d");
    // Preset to the opposite of the expected answer, so a call that never writes it would fail the
    // check.
    BOOL due = TRUE;
    ASSERT_EQ(HeaderNeedsCompaction(ctx(), &file, &due), STATUS_SUCCESS);
    EXPECT_FALSE(due);
    // Four appends bring the file to five used slots, because a new file already has one
    // attribute. The fifth append takes the sixth slot.
    for (int i = 0; i < 4; i++) ASSERT_EQ(AppendAttributes(ctx(), &file, 1), STATUS_METADATA_CHANGED);
    ASSERT_EQ(HeaderNeedsCompaction(ctx(), &file, &due), STATUS_SUCCESS);
    EXPECT_FALSE(due) << "five slots used";
    ASSERT_EQ(AppendAttributes(ctx(), &file, 1), STATUS_METADATA_CHANGED);
    ASSERT_EQ(HeaderNeedsCompaction(ctx(), &file, &due), STATUS_SUCCESS);
    EXPECT_TRUE(due) << "the sixth slot used";

    // The data slot list at its fourth-last entry.
    ObjectId fake{0x0101, 0x0002};
    // A new file is needed because the first one is already due by its attributes, which would
    // hide the data slot threshold.
    ObjectId other = MakeFile(Root(), u"g");
    // With B() at 4 the list has 96 slots. These 92 writes fill slots 0 to 91, and the next one
    // takes slot 92, the fourth from the end.
    for (DWORD i = 0; i < 24 * B() - 4; i++)
        ASSERT_EQ(WriteSlotEntry(ctx(), &other, &fake, SLOT_FILE_DATA, FALSE), STATUS_METADATA_CHANGED);
    ASSERT_EQ(HeaderNeedsCompaction(ctx(), &other, &due), STATUS_SUCCESS);
    EXPECT_FALSE(due);
    ASSERT_EQ(WriteSlotEntry(ctx(), &other, &fake, SLOT_FILE_DATA, FALSE), STATUS_METADATA_CHANGED);
    ASSERT_EQ(HeaderNeedsCompaction(ctx(), &other, &due), STATUS_SUCCESS);
    EXPECT_TRUE(due) << "the fourth-last data slot used";

    // The value-record list at its third-last entry: 18b for a directory.
    for (DWORD i = 1; i < 18 * B() - 3; i++)
        ASSERT_EQ(WriteSlotEntry(ctx(), &dir, &fake, SLOT_DIRECTORY_RECORD, FALSE), STATUS_METADATA_CHANGED);
    ASSERT_EQ(HeaderNeedsCompaction(ctx(), &dir, &due), STATUS_SUCCESS);
    EXPECT_FALSE(due);
    ASSERT_EQ(WriteSlotEntry(ctx(), &dir, &fake, SLOT_DIRECTORY_RECORD, FALSE), STATUS_METADATA_CHANGED);
    ASSERT_EQ(HeaderNeedsCompaction(ctx(), &dir, &due), STATUS_SUCCESS);
    EXPECT_TRUE(due) << "the third-last record slot used";
}

TEST_P(Compaction, MakeRoomGrowsAFullChunkOrCompactsADeletedEntry) {
    // The unit count has to be set before FormatVolume, which lays out the medium.
    unitCount_ = 24;
    FormatVolume();
    MakeDir(Root(), u"grow");
    MakeDir(Root(), u"reuse");
    // Creates one file fewer than a chunk has entries: 127 of 128 with 2048-byte chunks. The
    // directory is looked up by path each time because an add can rewrite its header and change
    // its id.
    for (DWORD i = 0; i + 1 < EntriesPerChunk(); i++) {
        MakeFile(At(u"\\grow"), U16("f" + std::to_string(i)));
        MakeFile(At(u"\\reuse"), U16("f" + std::to_string(i)));
    }
    ObjectId data;
    DWORD size = 0;
    DirectoryData(At(u"\\grow"), &data, &size);
    EXPECT_EQ(size, DWORD(Cm())) << "one free entry left";
    // The add that takes the last free entry appends a chunk in the same create.
    MakeFile(At(u"\\grow"), u"last");
    // The data id and size are read again after the create, since growing the directory replaces
    // both.
    DirectoryData(At(u"\\grow"), &data, &size);
    EXPECT_EQ(size, 2u * Cm());
    // With a deleted entry the chunk is compacted instead.
    ASSERT_EQ(Delete(At(u"\\reuse\\f3")), STATUS_SUCCESS);
    MakeFile(At(u"\\reuse"), u"last");
    DirectoryData(At(u"\\reuse"), &data, &size);
    EXPECT_EQ(size, DWORD(Cm()));
    // Entries are handed out in order, so f3 had index 3. Compaction keeps the other entries at
    // their indexes and leaves a hole here instead of closing up.
    DirectoryEntry e = Entry(data, size, 3);
    EXPECT_TRUE((e.flags & 0xAAAA) == 0xAAAA && e.hash == 0xFFFFFFFF) << "entry 3 is free again";
    EXPECT_EQ(Resolve(u"\\reuse\\last", nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Resolve(u"\\reuse\\f4", nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(CheckTree(ctx()), "");
    // The second check runs on state rebuilt from the medium, so it catches a change that was made
    // only in memory.
    Remount();
    EXPECT_EQ(CheckTree(ctx()), "");
    EXPECT_EQ(Resolve(u"\\grow\\last", nullptr, nullptr), STATUS_SUCCESS);
}

// Creates and deletes in one directory: after every add a free entry is
// left and every live name resolves.
TEST_P(Compaction, InterleavedCreatesAndDeletesKeepAFreeEntry) {
    unitCount_ = 24;
    FormatVolume();
    MakeDir(Root(), u"dir");
    // A fixed seed makes a failing operation number repeatable.
    std::mt19937 random(12345);
    std::set<int> live;
    int made = 0;
    for (int op = 0; op < 2500; op++) {
        // Below 8 live names each step creates and at 90 each step deletes; in between 55 of 100
        // steps create. The count therefore hovers while deleted entries pile up, which forces
        // compaction again and again.
        bool create = live.size() < 8 || (live.size() < 90 && random() % 100 < 55);
        if (create) {
            // Numbers are never reused, so a name that resolves can't be a leftover of an earlier
            // file with the same name.
            int n = made++;
            ObjectId id = kNoObject;
            ASSERT_EQ(Create(At(u"\\dir"), U16("n" + std::to_string(n)), OBJECT_TYPE_FILE, &id),
                      STATUS_SUCCESS)
                << "op " << op;
            live.insert(n);
            ASSERT_EQ(Resolve(U16("\\dir\\n" + std::to_string(n)), nullptr, nullptr), STATUS_SUCCESS);
            ObjectId data;
            DWORD size = 0;
            // Looked up after the create, since the maintenance that follows an add may have moved
            // the directory's header and data.
            DirectoryData(At(u"\\dir"), &data, &size);
            DWORD offset = 0;
            ASSERT_EQ(FindFreeDirectoryEntry(ctx(), &data, size, &offset), STATUS_SUCCESS)
                << "no free entry after op " << op;
        } else {
            auto it = live.begin();
            std::advance(it, random() % live.size());
            ASSERT_EQ(Delete(At(U16("\\dir\\n" + std::to_string(*it)))), STATUS_SUCCESS) << "op " << op;
            live.erase(it);
        }
        // The full tree check runs at operations 0, 250 and so on up to 2250, ten times in all;
        // the free entry is checked after every create.
        if (op % 250 == 0) {
            ASSERT_EQ(CheckTree(ctx()), "") << "op " << op;
            for (int n : live)
                ASSERT_EQ(Resolve(U16("\\dir\\n" + std::to_string(n)), nullptr, nullptr), STATUS_SUCCESS)
                    << n;
        }
    }
    for (int n : live)
        ASSERT_EQ(Resolve(U16("\\dir\\n" + std::to_string(n)), nullptr, nullptr), STATUS_SUCCESS) << n;
    EXPECT_EQ(CheckTree(ctx()), "");
    Remount();
    EXPECT_EQ(CheckTree(ctx()), "");
    for (int n : live)
        ASSERT_EQ(Resolve(U16("\\dir\\n" + std::to_string(n)), nullptr, nullptr), STATUS_SUCCESS) << n;
}

// The children of one chunk are rewritten until its last copy is used; the
// compact walk that follows rewrites the chunk.
TEST_P(Compaction, RewritesUntilTheLastCopyCompactTheChunk) {
    FormatVolume();
    MakeDir(Root(), u"dir");
    const int children = 5;
    for (int i = 0; i < children; i++) MakeFile(At(u"\\dir"), U16("c" + std::to_string(i)));
    ObjectId dir = At(u"\\dir");
    SearchRecord* search = nullptr;
    // The search stands at index 3, the entry of c3. Compaction has to leave that position valid,
    // which is checked at the end.
    ASSERT_EQ(CreateSearchRecord(ctx(), &search, u"*", &dir, 3), STATUS_SUCCESS);
    ObjectId data;
    DWORD size = 0;
    for (DWORD r = 0; r < Copies(); r++) {
        DirectoryData(At(u"\\dir"), &data, &size);
        // Each rewrite takes one copy, in ascending order, so the last copy is still free at the
        // start of every round, the final one included. If it were taken early, compaction would
        // have come too late.
        EXPECT_TRUE(CopyIsFree(Copy(data, size, 0, Copies() - 1))) << "rewrite " << r;
        // The rewrites go round the five children, so their chains interleave in the copy area.
        // With 64 copies, c0 to c3 are rewritten 13 times and c4 12 times.
        std::u16string path = U16("\\dir\\c" + std::to_string(r % children));
        ObjectId before = At(path);
        ObjectId after = Rewrite(before);
        EXPECT_FALSE(SameId(before, after));
        EXPECT_TRUE(SameId(At(path), after));
    }
    DirectoryData(At(u"\\dir"), &data, &size);
    // The final rewrite took the last copy and so triggered the compaction, which leaves every
    // copy free again.
    for (DWORD k = 0; k < Copies(); k++) EXPECT_TRUE(CopyIsFree(Copy(data, size, 0, k))) << k;
    for (int i = 0; i < children; i++) {
        DirectoryEntry e = Entry(data, size, DWORD(i));
        ObjectId now = At(U16("\\dir\\c" + std::to_string(i)));
        EXPECT_TRUE(SameId(e.child, now)) << "a single primary entry with the newest id";
        // No chain is left: the newest id has been folded into the primary entry, whose next link
        // is unused.
        EXPECT_EQ(e.next, 0xFFFF);
        EXPECT_EQ(e.flags, 0xFFF3);
        WORD index = 0;
        ASSERT_EQ(FindNameCacheEntry(ctx(), &now, &data, size, &index), STATUS_SUCCESS);
        // The name cache is keyed by the child's newest id and has to give the same index as
        // before, because neither the rewrites nor the compaction move an entry.
        EXPECT_EQ(index, i) << "indexes stay";
    }
    // The open search was made for the old data, yet its position still has to lead to c3 and its
    // size has to match the rewritten data.
    EXPECT_TRUE(SameId(Child(data, size, DWORD(search->position)), At(u"\\dir\\c3")));
    EXPECT_EQ(search->dataSize, size);
    ASSERT_EQ(FreeSearchRecord(search), STATUS_SUCCESS);
    EXPECT_EQ(CheckTree(ctx()), "");
    Remount();
    EXPECT_EQ(CheckTree(ctx()), "");
}

// A cascade from an object eight levels deep to the root: each rewrite uses
// its parent's last copy, each compaction fills the parent's header.
TEST_P(Compaction, CascadeFromADeepObjectMovesTheRootAndEveryRecord) {
    FormatVolume();
    std::u16string path;
    std::vector<std::u16string> dirs{u""};
    for (int i = 1; i <= 8; i++) {
        path += U16("\\l" + std::to_string(i));
        dirs.push_back(path);
    }
    MakePath(path + u"\\f", OBJECT_TYPE_FILE);
    ObjectId f = At(path + u"\\f");
    OpenFileRecord *h1 = nullptr, *h2 = nullptr;
    ASSERT_EQ(CreateOpenFileRecord(ctx(), &h1, &f, &Root(), 0, 0, 0, OPEN_KIND_HANDLE), STATUS_SUCCESS);
    ObjectId l8 = At(path);
    // h1 was opened with the root as parent and is pointed at l8 by hand, so two separate records
    // name the same file and parent. Both have to follow the move, not just the first one found.
    h1->parent = l8;
    ASSERT_EQ(CreateOpenFileRecord(ctx(), &h2, &f, &l8, 0, 0, 0, OPEN_KIND_HANDLE), STATUS_SUCCESS);
    SearchRecord *inL8 = nullptr, *inRoot = nullptr;
    ASSERT_EQ(CreateSearchRecord(ctx(), &inL8, u"*", &l8, -1), STATUS_SUCCESS);
    ObjectId root = Root();
    ASSERT_EQ(CreateSearchRecord(ctx(), &inRoot, u"*", &root, -1), STATUS_SUCCESS);
    for (const auto& d : dirs) {
        ObjectId id = d.empty() ? Root() : At(d);
        // One copy is left in each directory. The child's rewrite takes it, which makes the chunk
        // due for compaction; the new data root then has to be recorded in a header that is itself
        // due, and the walk goes on one level up.
        UseCopies(id, 0, Copies() - 1);
        MakeHeaderDue(id);
    }
    MakeHeaderDue(f);
    // Root() refers to the live root id, which the walk changes, so the old value has to be copied
    // before the call.
    const ObjectId oldRoot = Root();
    ObjectId o = f;
    ASSERT_EQ(CompactObjectChain(ctx(), &o, nullptr, COMPACT_HEADER_WALK), STATUS_SUCCESS);
    EXPECT_FALSE(SameId(Root(), oldRoot)) << "the walk reached the root";
    EXPECT_TRUE(SameId(o, At(path + u"\\f")));
    EXPECT_FALSE(SameId(o, f));
    // The walk has to update file and parent in every open record; an id left unchanged would name
    // a superseded header.
    for (auto* h : {h1, h2}) {
        EXPECT_TRUE(SameId(h->file, o));
        EXPECT_TRUE(SameId(h->parent, At(path)));
    }
    // Shows that the parent really moved. Without this, the search record's check below would also
    // pass if nothing had happened.
    EXPECT_FALSE(SameId(At(path), l8));
    EXPECT_TRUE(SameId(inL8->directory, At(path)));
    EXPECT_TRUE(SameId(inRoot->directory, Root()));
    for (const auto& d : dirs) {
        if (d.empty()) continue;
        // Every directory below the root was made due above; a rewritten header starts with fresh
        // slots and must no longer be due.
        BOOL due = TRUE;
        ObjectId id = At(d);
        ASSERT_EQ(HeaderNeedsCompaction(ctx(), &id, &due), STATUS_SUCCESS);
        EXPECT_FALSE(due) << std::string(d.begin(), d.end());
    }
    ASSERT_EQ(FreeOpenFileRecord(h1), STATUS_SUCCESS);
    ASSERT_EQ(FreeOpenFileRecord(h2), STATUS_SUCCESS);
    ASSERT_EQ(FreeSearchRecord(inL8), STATUS_SUCCESS);
    ASSERT_EQ(FreeSearchRecord(inRoot), STATUS_SUCCESS);
    EXPECT_EQ(CheckTree(ctx()), "");
    Remount();
    EXPECT_EQ(CheckTree(ctx()), "");
    EXPECT_EQ(Resolve(path + u"\\f", nullptr, nullptr), STATUS_SUCCESS);
}

// Each program of a header rewrite fails in turn. Whatever state the entry's
// chain is left in, a rewrite of another child of the chunk never takes the
// copy the failed one named.
TEST_P(Compaction, AFailedUpdateLeavesItsCopyTaken) {
    FormatVolume();
    MakeDir(Root(), u"dir");
    MakeFile(At(u"\\dir"), u"a");
    MakeFile(At(u"\\dir"), u"b");
    Unmount();
    flash::Snapshot before;
    // Taken while unmounted, so that every round can restore the medium and mount it from the same
    // starting state.
    flash::TakeSnapshot(&before);
    ASSERT_EQ(Mount(false), STATUS_SUCCESS);
    int failures = 0;
    // Round n fails the n-th program of the rewrite. The loop ends at the first n the rewrite
    // doesn't reach; 200 is a guard against a sweep that never ends.
    for (uint32_t n = 1;; n++) {
        ASSERT_LT(n, 200u);
        if (n > 1) {
            // The volume is unmounted before the medium is replaced, because state kept in memory
            // from the last round would not match the restored contents.
            Unmount();
            ASSERT_TRUE(flash::RestoreSnapshot(before));
            ASSERT_EQ(Mount(false), STATUS_SUCCESS);
        }
        ObjectId dir = At(u"\\dir"), a = At(u"\\dir\\a"), b = At(u"\\dir\\b");
        ObjectId data;
        DWORD size = 0;
        DirectoryData(dir, &data, &size);
        // The counter isn't reset between rounds, so a failure is recognised by its growth during
        // the call.
        const uint64_t failedBefore = flash::GetCounters().failedCalls;
        FailProgram(n);
        ObjectId copy = kNoObject;
        // A value the call can't leave by chance: on success it has to be overwritten with 0, the
        // chunk that holds a's entry.
        DWORD chunk = 7;
        FsStatus status = CopyObjectHeader(ctx(), &a, &copy, &data, size, &chunk);
        bool hit = flash::GetCounters().failedCalls > failedBefore;
        // Faults are switched off before anything is checked, so that the rewrites below run
        // undisturbed.
        NoFaults();
        SCOPED_TRACE("program " + std::to_string(n) + " failed, status " + std::to_string(status));
        if (!hit) {
            EXPECT_EQ(status, STATUS_METADATA_CHANGED);
            EXPECT_EQ(chunk, 0u);
            // Guards the test itself: with fewer than six failing programs the sweep would hardly
            // have touched the entry update.
            EXPECT_GT(failures, 5);
            break;
        }
        failures++;
        EXPECT_NE(status, STATUS_METADATA_CHANGED);
        // Read before b is rewritten. Depending on the program that failed this is a's old or new
        // id; what counts is that b's rewrite doesn't change it.
        ObjectId aNow = Child(data, size, 0);
        ObjectId bCopy = kNoObject;
        ASSERT_EQ(CopyObjectHeader(ctx(), &b, &bCopy, &data, size, &chunk), STATUS_METADATA_CHANGED);
        EXPECT_TRUE(SameId(Child(data, size, 1), bCopy));
        // If b had taken the copy that a's broken chain names, a's entry would now lead to b's
        // header and the name a would open b's file.
        EXPECT_TRUE(SameId(Child(data, size, 0), aNow)) << "a's entry took b's header";
        // The tree check and the retry apply only where the entry still names the old header,
        // which is then the one in force.
        if (SameId(aNow, a)) {
            EXPECT_EQ(CheckTree(ctx()), "");
            // The chain may be left broken; compaction mends it.
            ObjectId again = kNoObject;
            status = CopyObjectHeader(ctx(), &a, &again, &data, size, &chunk);
            // Corrupt means the entry was left half linked, so it can't be extended. Compacting
            // the chunk writes the id in force into a clean primary entry, after which the same
            // rewrite has to succeed.
            if (status == STATUS_FILE_CORRUPT) {
                ChunkEntryNode* list = nullptr;
                ASSERT_EQ(CollectChunkEntries(ctx(), &list, &data, size, 0), STATUS_SUCCESS);
                ASSERT_EQ(CompactDirectoryChunk(ctx(), &list, &data, &dir, size, 0),
                          STATUS_METADATA_CHANGED);
                FreeChunkEntryList(list);
                status = CopyObjectHeader(ctx(), &a, &again, &data, size, &chunk);
            }
            EXPECT_EQ(status, STATUS_METADATA_CHANGED);
            EXPECT_EQ(CheckTree(ctx()), "");
        }
        // Stops at the first bad round, so the trace names the program that caused it instead of a
        // flood of later ones.
        if (HasFailure()) return;
    }
}

TEST_P(Compaction, UpdateOfAChainInABrokenStateIsCorrupt) {
    FormatVolume();
    ObjectId dir = MakeDir(Root(), u"dir");
    ObjectId a = MakeFile(dir, u"a");
    MakeFile(dir, u"b");
    ObjectId data;
    DWORD size = 0;
    DirectoryData(dir, &data, &size);
    // The link pair cleared, nothing more: a cut right after the first step.
    WORD linking = 0xFF30;
    // Offset 6 is the flags of entry 0: the child id takes 4 bytes and the next link 2.
    ASSERT_EQ(UpdateObjectBytes(ctx(), &linking, &data, 2, 6, size), STATUS_SUCCESS);
    ObjectId fresh{0x0202, 0x0003};
    EXPECT_TRUE(SameId(Child(data, size, 0), a)) << "the old id until the copy is written";
    EXPECT_EQ(UpdateDirectoryEntry(ctx(), nullptr, &data, &fresh, &a, size), STATUS_FILE_CORRUPT);
    // Cut after the entry was superseded, before its copy was written: the
    // old id is read, and no update goes on from the unwritten copy.
    ObjectId c = MakeFile(dir, u"c");
    // c is the third entry, so its next link is at 2 * 12 + 4 = 28 and its flags are at 30. Link 0
    // names copy 0, which was never written.
    WORD next = 0;
    // From 0xFFF0 this clears the pair 0x00C0 and then also 0x0300, the mark that the entry is
    // superseded by its copy.
    WORD superseded = 0xFC30;
    ASSERT_EQ(UpdateObjectBytes(ctx(), &next, &data, 2, 2 * 12 + 4, size), STATUS_SUCCESS);
    ASSERT_EQ(UpdateObjectBytes(ctx(), &superseded, &data, 2, 2 * 12 + 6, size), STATUS_SUCCESS);
    EXPECT_TRUE(SameId(Child(data, size, 2), c));
    EXPECT_EQ(UpdateDirectoryEntry(ctx(), nullptr, &data, &fresh, &c, size), STATUS_FILE_CORRUPT);
    // A chain leading out of the chunk's copies: neither followed nor extended.
    ObjectId d = MakeFile(dir, u"d");
    // Copies are numbered from 0 to Copies() - 1, so this is the first number out of range.
    // Following it would read bytes past the chunk's copy area.
    WORD beyond = WORD(Copies());
    ASSERT_EQ(UpdateObjectBytes(ctx(), &beyond, &data, 2, 3 * 12 + 4, size), STATUS_SUCCESS);
    ASSERT_EQ(UpdateObjectBytes(ctx(), &superseded, &data, 2, 3 * 12 + 6, size), STATUS_SUCCESS);
    EXPECT_EQ(UpdateDirectoryEntry(ctx(), nullptr, &data, &fresh, &d, size), STATUS_FILE_CORRUPT);
    ChunkEntryNode* list = nullptr;
    // One chain out of range fails the collection for the whole chunk, so compaction can't drop an
    // entry it couldn't read. The list is released after the failure as well.
    EXPECT_EQ(CollectChunkEntries(ctx(), &list, &data, size, 0), STATUS_FILE_CORRUPT);
    FreeChunkEntryList(list);
    // Moved: only pair 0x0C00 of the flags is cleared.
    ASSERT_EQ(MarkDirectoryEntryMoved(ctx(), &data, size, 1), STATUS_SUCCESS);
    // 0xFFF0 without 0x0C00 is 0xF3F0. The second call names an index in chunk 1, which a
    // one-chunk directory doesn't have.
    EXPECT_EQ(Entry(data, size, 1).flags, 0xF3F0);
    EXPECT_EQ(MarkDirectoryEntryMoved(ctx(), &data, size, EntriesPerChunk()), STATUS_NO_SUCH_ENTRY);
}

// The trims: the only entry of a three-chunk directory's last chunk
// goes while the first free entry lies in chunk 0 and the last in use in
// chunk 1; then the last entry of all goes.
TEST_P(Compaction, TrimKeepsTheChunksUpToTheFirstFreeAndTheLastInUse) {
    unitCount_ = 40;
    FormatVolume();
    MakeDir(Root(), u"dir");
    const DWORD two = 2 * EntriesPerChunk();
    // The loop includes i == two, so the last file is the single entry of chunk 2. With 2048-byte
    // chunks that is 257 files, indexes 0 to 256.
    for (DWORD i = 0; i <= two; i++) MakeFile(At(u"\\dir"), U16("f" + std::to_string(i)));
    SearchRecord *s1 = nullptr, *s2 = nullptr;
    ObjectId dir = At(u"\\dir");
    // Two searches on the same directory show that every open record is updated when the data
    // shrinks, not just one.
    ASSERT_EQ(CreateSearchRecord(ctx(), &s1, u"*", &dir, -1), STATUS_SUCCESS);
    ASSERT_EQ(CreateSearchRecord(ctx(), &s2, u"*", &dir, -1), STATUS_SUCCESS);
    ObjectId data;
    DWORD size = 0;
    DirectoryData(dir, &data, &size);
    ASSERT_EQ(size, 3u * Cm());
    // A free entry in chunk 0: one deleted there, and the chunk compacted.
    ASSERT_EQ(Delete(At(u"\\dir\\f5")), STATUS_SUCCESS);
    {
        // One chunk of three: its node takes the new chunk in place, the
        // root stays and nothing counts.
        ChunkEntryNode* list = nullptr;
        ASSERT_EQ(CollectChunkEntries(ctx(), &list, &data, size, 0), STATUS_SUCCESS);
        ASSERT_EQ(CompactDirectoryChunk(ctx(), &list, &data, &dir, size, 0), STATUS_SUCCESS);
        FreeChunkEntryList(list);
    }
    ObjectId last = At(U16("\\dir\\f" + std::to_string(two)));
    // Marked and unlinked by hand instead of through Delete, which would run the trim as well and
    // leave nothing for the planner to be checked on.
    ASSERT_EQ(MarkHeaderDeleted(ctx(), &last), STATUS_SUCCESS);
    ASSERT_EQ(UnlinkObject(ctx(), &dir, &last), STATUS_METADATA_CHANGED) << "trailing chunks may go";
    DirectoryDataStep trim{DATA_STEP_TRIM, {0, 0, 0}, 0};
    BOOL due = FALSE;
    DirectoryData(dir, &data, &size);
    ASSERT_EQ(PlanDirectoryDataStep(ctx(), &data, size, &trim, &due), STATUS_SUCCESS);
    EXPECT_TRUE(due);
    // The planner gives the last chunk to keep, the higher of the two limits: the first free
    // entry, index 5, is in chunk 0 and the last in use in chunk 1. Chunk 2 goes and two chunks
    // stay.
    EXPECT_EQ(trim.chunk, 1u);
    ObjectId walked = dir;
    // Reset because the planning call filled in the chunk; the walk has to work it out for itself.
    trim = DirectoryDataStep{DATA_STEP_TRIM, {0, 0, 0}, 0};
    ASSERT_EQ(CompactObjectChain(ctx(), &walked, &trim, COMPACT_DATA_WALK), STATUS_SUCCESS);
    DirectoryData(At(u"\\dir"), &data, &size);
    EXPECT_EQ(size, 2u * Cm());
    EXPECT_EQ(s1->dataSize, size);
    EXPECT_EQ(s2->dataSize, size);
    EXPECT_EQ(CheckTree(ctx()), "");
    // Everything goes: the data keeps the chunk of the first free entry.
    for (DWORD i = 0; i < two; i++) {
        // f5 was deleted at the start, so its path no longer resolves.
        if (i == 5) continue;
        ASSERT_EQ(Delete(At(U16("\\dir\\f" + std::to_string(i)))), STATUS_SUCCESS) << i;
    }
    DirectoryData(At(u"\\dir"), &data, &size);
    EXPECT_EQ(size, DWORD(Cm()));
    // The searches have followed a second shrink, from two chunks to one. A record with the old
    // size would read past the end of the data.
    EXPECT_EQ(s1->dataSize, size);
    EXPECT_EQ(s2->dataSize, size);
    ASSERT_EQ(FreeSearchRecord(s1), STATUS_SUCCESS);
    ASSERT_EQ(FreeSearchRecord(s2), STATUS_SUCCESS);
    EXPECT_EQ(CheckTree(ctx()), "");
    Remount();
    EXPECT_EQ(CheckTree(ctx()), "");
}

TEST_P(Compaction, ChunkCompactionOnAFullMediumChangesNothing) {
    FormatVolume();
    ObjectId dir = MakeDir(Root(), u"dir");
    MakeFile(dir, u"a");
    MakeFile(dir, u"b");
    // The deleted entry gives the compaction something to reclaim. The directory id is read again
    // because the delete may have rewritten its header.
    ASSERT_EQ(Delete(At(u"\\dir\\a")), STATUS_SUCCESS);
    dir = At(u"\\dir");
    ObjectId data;
    DWORD size = 0;
    DirectoryData(dir, &data, &size);
    Bytes chunk = ReadData(data, 0, Cm(), size, 0);
    std::vector<FragmentAddress> taken;
    // Takes fragments until the store refuses, so the compaction can't get one for its new chunk.
    // Each is remembered so that it can be given back.
    for (;;) {
        FragmentAddress f;
        if (AllocateStoreFragment(ctx(), &f, nullptr, FRAGMENT_KIND_STORE) != STATUS_SUCCESS) break;
        taken.push_back(f);
    }
    ASSERT_FALSE(taken.empty());
    ChunkEntryNode* list = nullptr;
    ASSERT_EQ(CollectChunkEntries(ctx(), &list, &data, size, 0), STATUS_SUCCESS);
    // The compaction takes the data id by pointer and may replace it; a separate variable shows
    // that the failed call left it alone.
    ObjectId same = data;
    EXPECT_EQ(CompactDirectoryChunk(ctx(), &list, &same, &dir, size, 0), STATUS_MEDIUM_FULL);
    FreeChunkEntryList(list);
    EXPECT_TRUE(SameId(same, data));
    EXPECT_EQ(ReadData(data, 0, Cm(), size, 0), chunk) << "the chunk keeps its contents";
    ObjectId record;
    ASSERT_EQ(ReadValueRecordId(ctx(), &record, &dir), STATUS_SUCCESS);
    Bytes r = ReadChunk(record);
    DWORD used = 0;
    // Finds the end of the used part of the record's byte list, which spans 32 * B() to 64 * B() -
    // 1; 0xFF is an unused byte. The byte before that end is the latest one written.
    for (DWORD i = 0; i < 32 * B(); i++)
        if (r[32 * B() + i] != 0xFF) used = i + 1;
    ASSERT_GT(used, 0u);
    EXPECT_EQ(r[32 * B() + used - 1], 0xCC) << "closed without being opened";
    // The fragments belong to no object, so they have to be given back before the tree check.
    for (const auto& f : taken) ASSERT_EQ(DiscardFragment(ctx(), &f), STATUS_SUCCESS);
    EXPECT_EQ(CheckTree(ctx()), "");
}

// A directory whose entries reach index 65,535: no chunk is appended past
// it, and an add finds the disk full; the creation is undone.
TEST_P(Compaction, ADirectoryAtTheEntryLimitIsFull) {
    // With 2048-byte chunks and 128 entries in each, 65,536 entries take 512 chunks.
    const DWORD chunks = DIRECTORY_ENTRY_LIMIT / EntriesPerChunk();
    // Room for twice the image at 44 chunks to a unit, plus 12 units. With 512 chunks that is 1024
    // / 44 = 23 and so 35 units.
    unitCount_ = 2 * chunks * Cm() / (22 * 2 * Cm()) + 12;
    FormatVolume();
    ObjectId dir = MakeDir(Root(), u"dir");
    ObjectId data;
    DWORD size = 0;
    DirectoryData(dir, &data, &size);
    // Every entry in use, naming no header the test reaches.
    Bytes image(size_t(chunks) * Cm(), 0xFF);
    for (DWORD j = 0; j < chunks; j++)
        for (DWORD p = 0; p < EntriesPerChunk(); p++) {
            // Flags 0xFFF0 are those of an ordinary added entry, so every slot counts as in use.
            // Creating this many real files would need a header for each one.
            DirectoryEntry e{ObjectId{0x6666, WORD(p)}, 0xFFFF, 0xFFF0, 0x12345678u + p};
            std::memcpy(image.data() + j * Cm() + p * 12, &e, sizeof(e));
        }
    // Chunk 0 already exists, so only its entry area of 384 * B() bytes is written in place. The
    // remaining chunks are appended by the loop.
    ASSERT_EQ(UpdateObjectBytes(ctx(), image.data(), &data, 384 * B(), 0, size), STATUS_SUCCESS);
    ObjectRef ref{dir, SLOT_DIRECTORY_DATA};
    // A write may store less than it was asked to, so the loop goes on from the size reached. A
    // success that wrote nothing is caught below, or the loop would never end.
    while (size < image.size()) {
        DWORD written = 0;
        FsStatus status = WriteObject(ctx(), &ref, &data, image.data() + size, DWORD(image.size()) - size,
                                      size, size, &written, nullptr, nullptr, STORE_MODE_IMMEDIATE, 0);
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED) << status;
        ASSERT_GT(written, 0u);
        size += written;
        // An append can give the data a new root, so the id is read back from the header before
        // the next write uses it.
        ASSERT_EQ(ReadSlotEntry(ctx(), &data, &dir, SLOT_DIRECTORY_DATA), STATUS_SUCCESS);
    }
    DWORD stored = 0;
    ASSERT_EQ(ReadObjectSize(ctx(), &stored, &dir), STATUS_SUCCESS);
    // The header's size has to agree with the bytes appended, or the planner would judge a
    // directory that isn't full.
    ASSERT_EQ(stored, size);
    DirectoryDataStep step{DATA_STEP_MAKE_ROOM, {0, 0, 0}, 0};
    BOOL due = TRUE;
    ASSERT_EQ(PlanDirectoryDataStep(ctx(), &data, size, &step, &due), STATUS_SUCCESS);
    EXPECT_FALSE(due) << "no chunk past index 65,535";
    // Taken just before the create, so that fragments left behind by its undo show up as a
    // difference.
    const DWORD allocated = FragmentsIn(0x3C);
    ObjectId made = kNoObject;
    EXPECT_EQ(Create(dir, u"one more", OBJECT_TYPE_FILE, &made), STATUS_MEDIUM_FULL);
    // The failed create has to return its reservation too; otherwise each refused file would lower
    // the free space that is reported.
    EXPECT_EQ(meta()->reservedFragments, 0u);
    EXPECT_EQ(FragmentsIn(0x3C), allocated);
    EXPECT_EQ(Resolve(u"\\dir\\one more", nullptr, nullptr), STATUS_FILE_NOT_FOUND);
    DWORD after = 0;
    // The directory is looked up again, since the undone create may still have rewritten its
    // header; its size must not have changed.
    ObjectId now = At(u"\\dir");
    ASSERT_EQ(ReadObjectSize(ctx(), &after, &now), STATUS_SUCCESS);
    EXPECT_EQ(after, size);
}

TEST_P(Compaction, PlannerActionsAndAnUnknownOne) {
    FormatVolume();
    ObjectId dir = MakeDir(Root(), u"dir");
    ObjectId data;
    DWORD size = 0;
    DirectoryData(dir, &data, &size);
    // 3 is none of the three actions. Because due is preset to TRUE, the planner calls that follow
    // have to clear it themselves.
    DirectoryDataStep step{3, {0, 0, 0}, 0};
    BOOL due = TRUE;
    EXPECT_EQ(PlanDirectoryDataStep(ctx(), &data, size, &step, &due), STATUS_INVALID_ARGUMENT);
    step = DirectoryDataStep{DATA_STEP_COMPACT, {0, 0, 0}, 0};
    ASSERT_EQ(PlanDirectoryDataStep(ctx(), &data, size, &step, &due), STATUS_SUCCESS);
    EXPECT_FALSE(due) << "the last copy is free";
    // The chunk number 9 lies outside this one-chunk directory. The planner is expected to decide
    // from the data, not from the number passed in.
    step = DirectoryDataStep{DATA_STEP_MAKE_ROOM, {0, 0, 0}, 9};
    ASSERT_EQ(PlanDirectoryDataStep(ctx(), &data, size, &step, &due), STATUS_SUCCESS);
    EXPECT_FALSE(due);
    step = DirectoryDataStep{DATA_STEP_TRIM, {0, 0, 0}, 9};
    ASSERT_EQ(PlanDirectoryDataStep(ctx(), &data, size, &step, &due), STATUS_SUCCESS);
    EXPECT_FALSE(due) << "a single chunk";
    ObjectId o = dir;
    // A data walk has to be told which step to run, so a null step is refused, while a header walk
    // accepts one. The second call has a step but an unknown kind of walk.
    EXPECT_EQ(CompactObjectChain(ctx(), &o, nullptr, COMPACT_DATA_WALK), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(CompactObjectChain(ctx(), &o, &step, 2), STATUS_INVALID_ARGUMENT);
}

INSTANTIATE_META(Compaction);

}  // namespace

namespace {

// A chunk compaction whose programs fail one at a time: the failure is
// reported, every name still resolves, and a later compaction either
// finishes or refuses a data root the failed one left uncommitted.
class CompactionFaults : public Compaction {
protected:
    // Runs the fault sweep on chunk 0 of a directory with the given number of files. f1 is deleted
    // first, so the chunk has an entry to reclaim and the lookups have one name that must stay
    // missing.
    void Sweep(DWORD files) {
        unitCount_ = 24;
        FormatVolume();
        MakeDir(Root(), u"dir");
        for (DWORD i = 0; i < files; i++) MakeFile(At(u"\\dir"), U16("f" + std::to_string(i)));
        ASSERT_EQ(Delete(At(u"\\dir\\f1")), STATUS_SUCCESS);
        Unmount();
        flash::Snapshot before;
        flash::TakeSnapshot(&before);
        ASSERT_EQ(Mount(false), STATUS_SUCCESS);
        int failures = 0;
        for (uint32_t n = 1;; n++) {
            ASSERT_LT(n, 200u);
            if (n > 1) {
                Unmount();
                ASSERT_TRUE(flash::RestoreSnapshot(before));
                ASSERT_EQ(Mount(false), STATUS_SUCCESS);
            }
            ObjectId dir = At(u"\\dir"), data;
            DWORD size = 0;
            DirectoryData(dir, &data, &size);
            ChunkEntryNode* list = nullptr;
            // The entries are collected before the fault is armed, so program n is counted from
            // the start of the compaction itself.
            ASSERT_EQ(CollectChunkEntries(ctx(), &list, &data, size, 0), STATUS_SUCCESS);
            const uint64_t failedBefore = flash::GetCounters().failedCalls;
            FailProgram(n);
            FsStatus status = CompactDirectoryChunk(ctx(), &list, &data, &dir, size, 0);
            bool hit = flash::GetCounters().failedCalls > failedBefore;
            NoFaults();
            // The list belongs to the caller whether or not the compaction succeeded, and goes
            // before the first check that could leave the function.
            FreeChunkEntryList(list);
            SCOPED_TRACE("program " + std::to_string(n) + " failed, status " + std::to_string(status));
            // Used after the fault, after the second compaction and after a new file. f1 has to
            // stay missing each time: a deleted name coming back is as wrong as a live one getting
            // lost.
            auto resolves = [&] {
                for (DWORD i = 0; i < files; i++) {
                    FsStatus want = i == 1 ? STATUS_FILE_NOT_FOUND : STATUS_SUCCESS;
                    EXPECT_EQ(Resolve(U16("\\dir\\f" + std::to_string(i)), nullptr, nullptr), want) << i;
                }
            };
            resolves();
            if (!hit) {
                // Both results count as success: the second says that the data root changed and
                // the metadata above it with it.
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED);
                EXPECT_GT(failures, 3);
                break;
            }
            failures++;
            EXPECT_NE(status, STATUS_SUCCESS);
            EXPECT_NE(status, STATUS_METADATA_CHANGED);
            // Once more, as the next make-room walk would.
            DirectoryData(At(u"\\dir"), &data, &size);
            list = nullptr;
            ASSERT_EQ(CollectChunkEntries(ctx(), &list, &data, size, 0), STATUS_SUCCESS);
            status = CompactDirectoryChunk(ctx(), &list, &data, &dir, size, 0);
            FreeChunkEntryList(list);
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED ||
                        status == STATUS_FILE_CORRUPT)
                << status;
            resolves();
            // A create has to work even after a refused compaction, and must not disturb the other
            // names.
            MakeFile(At(u"\\dir"), u"after");
            resolves();
            EXPECT_EQ(CheckTree(ctx()), "");
            if (HasFailure()) return;
        }
    }
};

// Six files fit in chunk 0, so the whole directory is compacted.
TEST_P(CompactionFaults, OneChunk) { Sweep(6); }
// Two full chunks and one entry more, so three in all; with 2048-byte chunks that is 257 files.
// Here the chunk is replaced beneath a root that covers all three.
TEST_P(CompactionFaults, FirstOfThreeChunks) { Sweep(2 * 32 * (Cm() / 512u) + 1); }

INSTANTIATE_META(CompactionFaults);

}  // namespace
