// The repair walk over whole volumes: the edge cases of the walk itself and
// each operation cut at every flash call, after which the walk leaves a
// sound tree, nothing allocated, and a counter above every object number.
#include "medium.h"
#include "meta_fixture.h"
#include "open_records.h"
#include "platform/flash_model.h"
#include "repair.h"

namespace flash = platform::flash;

namespace {

Bytes Pattern(DWORD n, BYTE seed) {
    Bytes b(n);
    for (DWORD i = 0; i < n; i++) b[i] = BYTE(seed + i * 7);
    return b;
}

class RepairWalk : public MetaTest {
protected:
    void SetUp() override {
        MetaTest::SetUp();
        FormatVolume();
    }
    void TearDown() override {
        FreeRepairEntryList(ctx());
        FreeRepairObjectList(ctx());
        MetaTest::TearDown();
    }
    DWORD Highest() {
        DWORD highest = 0;
        FragmentAddress at = kNoObject, next;
        while (EnumerateFragments(ctx(), &at, &next, 0x80, 0x30) == STATUS_SUCCESS) {
            DWORD own = 0;
            DWORD length = 4;
            ReadObject(ctx(), &own, &next, &length, HEADER_OFFSET_OWN_NUMBER, Cm(), 0);
            if (own > highest) highest = own;
            at = next;
        }
        return highest;
    }
    DWORD DirectoriesWithoutData() {
        DWORD n = 0;
        FragmentAddress at = kNoObject, next;
        while (EnumerateFragments(ctx(), &at, &next, 0x80, 0x30) == STATUS_SUCCESS) {
            at = next;
            BYTE type = 0;
            if (ReadObjectType(ctx(), &type, &next) != STATUS_SUCCESS ||
                type != OBJECT_TYPE_DIRECTORY)
                continue;
            ObjectId data;
            if (ReadSlotEntry(ctx(), &data, &next, SLOT_DIRECTORY_DATA) != STATUS_SUCCESS) n++;
        }
        return n;
    }
    // The walk, judged: 0, nothing left allocated, a sound tree, the
    // counter at the highest number, and a second walk that finds nothing.
    void Walk(const std::string& where) {
        ASSERT_EQ(RepairVolume(ctx()), STATUS_SUCCESS) << where;
        EXPECT_EQ(meta()->pendingEntries, nullptr) << where;
        EXPECT_EQ(meta()->pendingObjects, nullptr) << where;
        EXPECT_EQ(FragmentsIn(0x3C), 0u) << where;
        EXPECT_GE(meta()->sequence, Highest()) << where;
        EXPECT_EQ(CheckTree(ctx()), "") << where;
        EXPECT_EQ(DirectoriesWithoutData(), 0u) << where << ": each directory gets its data";
        const DWORD valid = FragmentsIn(0x30), obsolete = FragmentsIn(0x00);
        ASSERT_EQ(RepairVolume(ctx()), STATUS_SUCCESS) << where;
        EXPECT_EQ(FragmentsIn(0x30), valid) << where << ": a second walk changed the volume";
        EXPECT_EQ(FragmentsIn(0x00), obsolete) << where;
        ExpectCleanFlash();
    }
};

TEST_P(RepairWalk, HeadersWithoutARootFailAndAnEmptyMediumPasses) {
    MakeFile(Root(), u"a");
    const ObjectId root = Root();
    meta()->rootId = kNoObject;
    EXPECT_EQ(RepairVolume(ctx()), STATUS_FAILURE);
    // No header at all: nothing to repair.
    FragmentAddress at = kNoObject, next;
    while (EnumerateFragments(ctx(), &at, &next, 0x80, 0x30) == STATUS_SUCCESS) {
        ASSERT_EQ(DiscardFragment(ctx(), &next), STATUS_SUCCESS);
        at = next;
    }
    EXPECT_EQ(RepairVolume(ctx()), STATUS_SUCCESS);
    (void)root;
}

TEST_P(RepairWalk, AConsistentVolumeIsLeftAsItIs) {
    ObjectId dir = MakeDir(Root(), u"dir");
    MakeFile(dir, u"f1");
    MakeDir(dir, u"sub");
    MakeFile(Root(), U16(std::string(200, 'n')));
    const DWORD valid = FragmentsIn(0x30);
    Walk("consistent");
    EXPECT_EQ(meta()->sequence, Highest()) << "the highest number in use";
    EXPECT_EQ(FragmentsIn(0x30), valid);
    EXPECT_EQ(At(u"\\dir\\f1").unit != FRAGMENT_ADDRESS_NONE, true);
}

// An entry whose header went (a delete that discarded the header before
// unlinking it) is deleted; it does not fail every later mount.
TEST_P(RepairWalk, AnEntryNamingAGoneHeaderIsDeleted) {
    ObjectId dir = MakeDir(Root(), u"dir");
    ObjectId file = MakeFile(dir, u"gone");
    MakeFile(dir, u"kept");
    ASSERT_EQ(DiscardFragment(ctx(), &file), STATUS_SUCCESS);
    Walk("gone header");
    EXPECT_EQ(EntriesNamed(At(u"\\dir"), u"gone"), 0);
    EXPECT_EQ(EntriesNamed(At(u"\\dir"), u"kept"), 1);
}

// The same when the reclaim erased the header and its fragment may be in
// use again: the entry goes, the walk does not fail.
TEST_P(RepairWalk, AnEntryNamingAReclaimedHeaderIsDeleted) {
    ObjectId dir = MakeDir(Root(), u"dir");
    ObjectId file = MakeFile(dir, u"gone");
    MakeFile(dir, u"kept");
    ObjectId record;
    ASSERT_EQ(ReadValueRecordId(ctx(), &record, &file), STATUS_SUCCESS);
    ASSERT_EQ(DiscardFragment(ctx(), &record), STATUS_SUCCESS);
    ASSERT_EQ(DiscardFragment(ctx(), &file), STATUS_SUCCESS);
    ASSERT_EQ(ReclaimUnit(ctx(), file.unit), STATUS_SUCCESS);
    BYTE kind = 0, state = 0;
    ASSERT_EQ(GetFragmentStatus(ctx(), &file, &kind, &state), STATUS_SUCCESS);
    ASSERT_EQ(state, 0x3F) << "the header's fragment is free again";
    Walk("reclaimed header");
    EXPECT_EQ(EntriesNamed(At(u"\\dir"), u"gone"), 0);
    EXPECT_EQ(EntriesNamed(At(u"\\dir"), u"kept"), 1);
    Remount();
    Walk("reclaimed header, second mount");
}

// A header rewrite cut after the parent's entry was chained to the new
// header, which lies before the parent in the enumeration: the walk commits
// it behind its position and still gives it its object check (here the
// rewrite its full attribute slots make due).
TEST_P(RepairWalk, AHeaderCommittedBehindTheEnumerationIsChecked) {
    FragmentAddress copy = kNoObject;
    ASSERT_EQ(AllocateStoreFragment(ctx(), &copy, nullptr, 0x80), STATUS_SUCCESS);
    ObjectId parent = MakeDir(Root(), u"p");
    ObjectId child = MakeDir(parent, u"y");
    ASSERT_TRUE(copy.unit < parent.unit || (copy.unit == parent.unit && copy.fragment < parent.fragment));
    MakeHeaderDue(child);
    const Bytes header = ReadChunk(child);
    ASSERT_EQ(UpdateObjectBytes(ctx(), header.data(), &copy, DWORD(header.size()), 0, Cm()),
              STATUS_SUCCESS);
    ObjectId data;
    DWORD size = 0;
    DirectoryData(parent, &data, &size);
    const FsStatus chained = UpdateDirectoryEntry(ctx(), nullptr, &data, &copy, &child, size);
    ASSERT_TRUE(chained == STATUS_SUCCESS || chained == STATUS_METADATA_CHANGED) << chained;
    Walk("header committed behind");
    const ObjectId now = At(u"\\p\\y");
    EXPECT_FALSE(SameId(now, child)) << "the chained copy took over";
    BOOL due = TRUE;
    ASSERT_EQ(HeaderNeedsCompaction(ctx(), &now, &due), STATUS_SUCCESS);
    EXPECT_FALSE(due) << "the committed header was never checked";
    EXPECT_EQ(meta()->sequence, Highest());
}

// A claim of a free entry that the cut tore (one bit of its pair cleared)
// is a claim: the walk deletes the entry at once, so a second walk finds
// nothing to change, and the directory goes on taking entries.
TEST_P(RepairWalk, ATornClaimOfAnEntryIsDeletedByTheFirstWalk) {
    for (const WORD torn : {WORD(0xFFFE), WORD(0xFFFD)}) {
        const std::u16string dir = u"d" + U16(std::to_string(torn));
        ObjectId parent = MakeDir(Root(), dir);
        MakeFile(parent, u"kept");
        ObjectId data;
        DWORD size = 0;
        DirectoryData(parent, &data, &size);
        DWORD offset = 0;
        ASSERT_EQ(FindFreeDirectoryEntry(ctx(), &data, size, &offset), STATUS_SUCCESS);
        ASSERT_EQ(UpdateObjectBytes(ctx(), &torn, &data, 2, offset + 6, size), STATUS_SUCCESS);
        ASSERT_EQ(RepairVolume(ctx()), STATUS_SUCCESS);
        DirectoryData(At(u"\\" + dir), &data, &size);
        const Bytes flags = ReadData(data, offset + 6, 2, size, 0);
        EXPECT_EQ(flags, (Bytes{0xCC, 0xFF})) << std::hex << torn << ": claimed, then deleted";
        flash::Snapshot first, second;
        flash::TakeSnapshot(&first);
        ASSERT_EQ(RepairVolume(ctx()), STATUS_SUCCESS);
        flash::TakeSnapshot(&second);
        ASSERT_EQ(first.regions.size(), second.regions.size());
        for (size_t r = 0; r < first.regions.size(); r++)
            EXPECT_TRUE(first.regions[r].bytes == second.regions[r].bytes)
                << std::hex << torn << ": the second walk changed the flash";
        MakeFile(At(u"\\" + dir), u"next");
        EXPECT_EQ(EntriesNamed(At(u"\\" + dir), u"next"), 1);
        EXPECT_EQ(EntriesNamed(At(u"\\" + dir), u"kept"), 1);
        EXPECT_EQ(CheckTree(ctx()), "");
    }
}

// A header rewrite cut after the parent's entry was chained to a copy that
// never got the new id (free, claimed, or deleted by a walk that was cut in
// turn), while the old header is still due: the walk compacts the chunk
// before it rewrites the header, and passes.
TEST_P(RepairWalk, AChainEndingAtAnUnwrittenCopyIsCompactedBeforeTheRewrite) {
    const struct {
        const char* name;
        WORD copyFlags;  // 0xFFFF: the copy left free
    } cases[] = {{"claimed copy", 0xFFFC}, {"free copy", 0xFFFF}, {"deleted copy", 0xFFCF}};
    Unmount();
    flash::Snapshot blank;
    flash::TakeSnapshot(&blank);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(flash::RestoreSnapshot(blank));
        ASSERT_EQ(Mount(false), STATUS_SUCCESS);
        const ObjectLayout& l = meta()->layout;
        const std::u16string dir = U16(std::string("p") + c.name[0]);
        ObjectId parent = MakeDir(Root(), dir);
        MakeFile(parent, u"kept");
        const std::u16string name = u"due" + dir;  // one name per directory
        ObjectId file = MakeFile(parent, name);
        MakeHeaderDue(file);
        ObjectId data;
        DWORD size = 0;
        DirectoryData(parent, &data, &size);
        DWORD index = 0;
        ASSERT_EQ(FindDirectoryEntry(ctx(), &file, nullptr, &index, &data, size), STATUS_SUCCESS);
        ASSERT_LT(index, l.entriesPerChunk);
        // Link begun, next := copy 0, superseded; the copy as the cut left it.
        const DWORD at = index * 12u;
        const BYTE head[4] = {0x00, 0x00, 0x30, 0xFC};
        ASSERT_EQ(UpdateObjectBytes(ctx(), head, &data, 4, at + 4, size), STATUS_SUCCESS);
        if (c.copyFlags != 0xFFFF) {
            ASSERT_EQ(UpdateObjectBytes(ctx(), &c.copyFlags, &data, 2, l.copyOffset + 6, size),
                      STATUS_SUCCESS);
        }
        Walk(c.name);
        const ObjectId now = At(u"\\" + dir + u"\\" + name);
        EXPECT_FALSE(SameId(now, file)) << "the due header was rewritten";
        BOOL due = TRUE;
        ASSERT_EQ(HeaderNeedsCompaction(ctx(), &now, &due), STATUS_SUCCESS);
        EXPECT_FALSE(due);
        EXPECT_EQ(EntriesNamed(At(u"\\" + dir), u"kept"), 1);
        flash::Snapshot first, second;
        flash::TakeSnapshot(&first);
        ASSERT_EQ(RepairVolume(ctx()), STATUS_SUCCESS);
        flash::TakeSnapshot(&second);
        for (size_t r = 0; r < first.regions.size() && r < second.regions.size(); r++)
            EXPECT_TRUE(first.regions[r].bytes == second.regions[r].bytes)
                << "the second walk changed the flash";
        Unmount();
    }
    ASSERT_TRUE(flash::RestoreSnapshot(blank));
    ASSERT_EQ(Mount(false), STATUS_SUCCESS);
}

// A chain of overflow copies that leads back to an earlier copy is damage:
// the walk ends with 0xF003 instead of following it for ever.
TEST_P(RepairWalk, AnEntryChainThatDoesNotRiseIsCorrupt) {
    ObjectId parent = MakeDir(Root(), u"p");
    MakeFile(parent, u"f");
    for (int i = 0; i < 2; i++) {
        ObjectId child = At(u"\\p\\f");
        MakeHeaderDue(child);
        ObjectId p = At(u"\\p");
        ObjectId copy = kNoObject, dir = kNoObject;
        DWORD chunk = 0;
        ASSERT_EQ(RewriteHeaderIfDue(ctx(), &child, &copy, &dir, &chunk), STATUS_METADATA_CHANGED);
        (void)p;
    }
    ObjectId data;
    DWORD size = 0;
    DirectoryData(At(u"\\p"), &data, &size);
    const ObjectLayout& l = meta()->layout;
    std::vector<DWORD> used;
    for (DWORD k = 0; k < l.copiesPerChunk; k++) {
        Bytes c = ReadData(data, l.copyOffset + 8 * k, 8, size, 0);
        if (c != Bytes(8, 0xFF)) used.push_back(k);
    }
    ASSERT_EQ(used.size(), 2u);
    // The newest copy made superseded, its next naming the older one.
    const DWORD at = l.copyOffset + 8 * used[1];
    Bytes c = ReadData(data, at, 8, size, 0);
    const WORD flags = WORD((c[6] | (c[7] << 8)) & ~0x0300u);
    const BYTE patch[4] = {BYTE(used[0]), 0, BYTE(flags), BYTE(flags >> 8)};
    ASSERT_EQ(UpdateObjectBytes(ctx(), patch, &data, 4, at + 4, size), STATUS_SUCCESS);
    EXPECT_EQ(RepairVolume(ctx()), STATUS_FILE_CORRUPT);
}

// A full medium with fragments a cut left allocated and a header rewrite
// due: the walk passes, leaves nothing allocated and does the rewrite, and
// the next mount passes too.
TEST_P(RepairWalk, LeftoversMakeRoomForTheMaintenanceOnAFullMedium) {
    ObjectId file = MakeFile(Root(), u"due");
    ObjectId big = MakeFile(Root(), u"big");
    std::vector<FragmentAddress> leftovers(4, kNoObject);
    for (FragmentAddress& f : leftovers)
        ASSERT_EQ(AllocateStoreFragment(ctx(), &f, nullptr, 0x40), STATUS_SUCCESS);
    ObjectRef ref{big, SLOT_FILE_DATA};
    FragmentAddress root = kNoObject;
    const Bytes chunk = Pattern(meta()->plainChunk, 5);
    DWORD size = 0;
    FsStatus status = STATUS_SUCCESS;
    for (int i = 0; i < 100000; i++) {
        DWORD written = 0;
        status = WriteObject(ctx(), &ref, &root, chunk.data(), DWORD(chunk.size()), size, size,
                             &written, nullptr, nullptr, STORE_MODE_IMMEDIATE, 1);
        size += written;
        if (status != STATUS_SUCCESS && status != STATUS_METADATA_CHANGED) break;
    }
    ASSERT_EQ(status, STATUS_MEDIUM_FULL);
    MakeHeaderDue(file);
    FragmentAddress probe = kNoObject;
    ASSERT_EQ(AllocateStoreFragment(ctx(), &probe, nullptr, 0x80), STATUS_MEDIUM_FULL)
        << "no room but the leftovers";
    ASSERT_EQ(FragmentsIn(0x3C), 4u);
    ASSERT_EQ(RepairVolume(ctx()), STATUS_SUCCESS);
    EXPECT_EQ(FragmentsIn(0x3C), 0u);
    const ObjectId now = At(u"\\due");
    BOOL due = TRUE;
    ASSERT_EQ(HeaderNeedsCompaction(ctx(), &now, &due), STATUS_SUCCESS);
    EXPECT_FALSE(due) << "the rewrite found the leftovers' room";
    Remount();
    Walk("full medium, second mount");
}

enum class Op { CreateFile, CreateDir, CreateLong, Delete, DeleteTrim };

struct CutCase {
    const char* name;
    Op op;
};

// Each operation is a case of its own, so that none runs long; an operation
// of many calls over a large directory shares its cuts out over `parts`
// cases, the calls n with n % parts == part each.
class RepairCut : public RepairWalk {
protected:
    void CutEachCall(const CutCase& c, uint32_t part = 0, uint32_t parts = 1);
};

void RepairCut::CutEachCall(const CutCase& c, uint32_t part, uint32_t parts) {
    Unmount();
    ASSERT_EQ(Mount(false), STATUS_SUCCESS);
    ObjectId dir = MakeDir(Root(), u"dir");
    MakeFile(dir, u"victim");
    MakeFile(dir, u"other");
    if (c.op == Op::DeleteTrim) {
        // The victim alone in the second chunk: its delete trims the data.
        ASSERT_EQ(Delete(At(u"\\dir\\victim")), STATUS_SUCCESS);
        for (DWORD i = 0; i + 1 < meta()->layout.entriesPerChunk; i++)
            MakeFile(At(u"\\dir"), U16("x" + std::to_string(i)));
        MakeFile(At(u"\\dir"), u"victim");
        ObjectId data;
        DWORD size = 0;
        DirectoryData(At(u"\\dir"), &data, &size);
        ASSERT_GT(size, DWORD(Cm()));
    }
    Unmount();
    flash::Snapshot before;
    flash::TakeSnapshot(&before);
    ASSERT_EQ(Mount(false), STATUS_SUCCESS);
    const std::u16string made = c.op == Op::CreateLong ? U16(std::string(150, 'L')) : u"new";
    bool first = true;
    for (uint32_t n = part;; n += parts) {
        ASSERT_LT(n, 3000u) << c.name;
        if (!first) {
            Unmount();
            ASSERT_TRUE(flash::RestoreSnapshot(before));
            ASSERT_EQ(Mount(false), STATUS_SUCCESS);
        }
        first = false;
        const ObjectId parent = At(u"\\dir");
        const ObjectId victim = At(u"\\dir\\victim");
        flash::Knobs knobs = flash::CurrentKnobs();
        knobs.callFault = flash::CallFault::ReturnFalse;
        knobs.callFaultAt = n + 1;
        knobs.callFaultOp = flash::kAnyOp;
        flash::Configure(knobs);
        const uint64_t failedBefore = flash::GetCounters().failedCalls;
        FsStatus status = STATUS_SUCCESS;
        ObjectId out = kNoObject;
        switch (c.op) {
        case Op::CreateFile:
        case Op::CreateLong: status = Create(parent, made, OBJECT_TYPE_FILE, &out); break;
        case Op::CreateDir: status = Create(parent, made, OBJECT_TYPE_DIRECTORY, &out, FILE_ATTRIBUTE_DIRECTORY); break;
        case Op::Delete:
        case Op::DeleteTrim: status = Delete(victim); break;
        }
        const bool cut = flash::GetCounters().failedCalls != failedBefore;
        NoFaults();
        if (!cut) {
            EXPECT_EQ(status, STATUS_SUCCESS) << c.name;
            break;
        }
        // The walk at the next mount, on the flash as the cut left it.
        Unmount();
        ASSERT_EQ(Mount(false), STATUS_SUCCESS) << "the mount walks the cut volume";
        EXPECT_GT(meta()->sequence, Highest()) << "numbering goes on above every number";
        const std::string where = std::string(c.name) + " cut at call " + std::to_string(n + 1);
        Walk(where);
        Remount();
        const ObjectId d = At(u"\\dir");
        EXPECT_EQ(EntriesNamed(d, u"other"), 1) << where;
        const bool deletes = c.op == Op::Delete || c.op == Op::DeleteTrim;
        const std::u16string name = deletes ? u"victim" : made;
        EXPECT_LE(EntriesNamed(d, name), 1) << where;
        EXPECT_EQ(CheckTree(ctx()), "") << where;
    }
}

TEST_P(RepairCut, EveryCutOfAFileCreateIsRepaired) { CutEachCall({"file", Op::CreateFile}); }
TEST_P(RepairCut, EveryCutOfADirectoryCreateIsRepaired) { CutEachCall({"dir", Op::CreateDir}); }
TEST_P(RepairCut, EveryCutOfALongNamedCreateIsRepaired) { CutEachCall({"long", Op::CreateLong}); }
TEST_P(RepairCut, EveryCutOfADeleteIsRepaired) { CutEachCall({"delete", Op::Delete}); }
TEST_P(RepairCut, EveryCutOfADeleteThatTrimsIsRepaired0) { CutEachCall({"trim", Op::DeleteTrim}, 0, 6); }
TEST_P(RepairCut, EveryCutOfADeleteThatTrimsIsRepaired1) { CutEachCall({"trim", Op::DeleteTrim}, 1, 6); }
TEST_P(RepairCut, EveryCutOfADeleteThatTrimsIsRepaired2) { CutEachCall({"trim", Op::DeleteTrim}, 2, 6); }
TEST_P(RepairCut, EveryCutOfADeleteThatTrimsIsRepaired3) { CutEachCall({"trim", Op::DeleteTrim}, 3, 6); }
TEST_P(RepairCut, EveryCutOfADeleteThatTrimsIsRepaired4) { CutEachCall({"trim", Op::DeleteTrim}, 4, 6); }
TEST_P(RepairCut, EveryCutOfADeleteThatTrimsIsRepaired5) { CutEachCall({"trim", Op::DeleteTrim}, 5, 6); }

// Writes cut at every flash call, in both modes. A deferred write is all or
// nothing; an immediate one may keep a leading part; no store mark is left
// open and the file holds only old or new bytes.
class RepairWriteCut : public RepairWalk {
protected:
    Bytes Content(const ObjectId& file, DWORD* size) {
        EXPECT_EQ(ReadObjectSize(ctx(), size, &file), STATUS_SUCCESS);
        if (*size == 0) return {};
        ObjectId data;
        EXPECT_EQ(ReadSlotEntry(ctx(), &data, &file, SLOT_FILE_DATA), STATUS_SUCCESS);
        return ReadData(data, 0, *size, *size, 1);
    }
    FsStatus WriteAll(const ObjectId& file, FragmentAddress* root, const Bytes& bytes,
                      DWORD offset, DWORD oldSize, BYTE mode, BYTE* shapeBegun,
                      BYTE* rootCommitted) {
        ObjectRef ref{file, SLOT_FILE_DATA};
        DWORD done = 0, size = oldSize;
        while (done < bytes.size()) {
            DWORD written = 0;
            FsStatus status = WriteObject(ctx(), &ref, root, bytes.data() + done,
                                          DWORD(bytes.size()) - done, offset + done, size,
                                          &written, shapeBegun, rootCommitted, mode, 1);
            if (status != STATUS_SUCCESS && status != STATUS_METADATA_CHANGED) return status;
            if (written == 0) return STATUS_FAILURE;
            done += written;
            if (offset + done > size) size = offset + done;
        }
        return STATUS_SUCCESS;
    }
    BYTE NewestMark(const ObjectId& file) {
        ObjectId record;
        EXPECT_EQ(ReadValueRecordId(ctx(), &record, &file), STATUS_SUCCESS);
        BYTE state = 0xFF;
        DWORD index = 0;
        FsStatus status = NewestMarkByte(ctx(), &record, &state, &index);
        return status == STATUS_SUCCESS ? state : 0xFF;
    }
};

TEST_P(RepairWriteCut, EveryCutOfAWriteLeavesOldOrNewBytes) {
    Unmount();
    flash::Snapshot fresh;
    flash::TakeSnapshot(&fresh);
    ASSERT_EQ(Mount(false), STATUS_SUCCESS);
    for (const bool deferred : {false, true}) {
        Unmount();
        ASSERT_TRUE(flash::RestoreSnapshot(fresh));
        ASSERT_EQ(Mount(false), STATUS_SUCCESS);
        const DWORD oldSize = 2 * meta()->plainChunk + 100;
        const Bytes old = Pattern(oldSize, 1);
        {
            ObjectId file = MakeFile(Root(), u"f");
            FragmentAddress root = kNoObject;
            ASSERT_EQ(WriteAll(file, &root, old, 0, 0, STORE_MODE_IMMEDIATE, nullptr, nullptr),
                      STATUS_SUCCESS);
        }
        // Over the end of the second chunk and beyond the old end.
        const DWORD offset = meta()->plainChunk + 50;
        const Bytes fresh = Pattern(2 * meta()->plainChunk, 9);
        const DWORD newSize = offset + DWORD(fresh.size());
        Bytes after = old;
        after.resize(newSize);
        std::copy(fresh.begin(), fresh.end(), after.begin() + offset);
        Unmount();
        flash::Snapshot before;
        flash::TakeSnapshot(&before);
        ASSERT_EQ(Mount(false), STATUS_SUCCESS);
        const char* mode = deferred ? "deferred" : "immediate";
        for (uint32_t n = 0;; n++) {
            ASSERT_LT(n, 3000u) << mode;
            if (n > 0) {
                Unmount();
                ASSERT_TRUE(flash::RestoreSnapshot(before));
                ASSERT_EQ(Mount(false), STATUS_SUCCESS);
            }
            const ObjectId file = At(u"\\f");
            OpenFileRecord* r = nullptr;
            if (deferred) {
                ASSERT_EQ(CreateOpenFileRecord(ctx(), &r, &file, &Root(), 0, 0,
                                               SHARE_READ_WRITE, OPEN_KIND_HANDLE),
                          STATUS_SUCCESS);
                ASSERT_EQ(ReadSlotEntry(ctx(), &r->data, &file, SLOT_FILE_DATA), STATUS_SUCCESS);
                r->size = r->treeSize = oldSize;
            }
            flash::Knobs knobs = flash::CurrentKnobs();
            knobs.callFault = flash::CallFault::ReturnFalse;
            knobs.callFaultAt = n + 1;
            knobs.callFaultOp = flash::kAnyOp;
            flash::Configure(knobs);
            const uint64_t failedBefore = flash::GetCounters().failedCalls;
            FsStatus status = STATUS_SUCCESS;
            if (deferred) {
                status = PrepareValueRecord(ctx(), &file);
                if (status == STATUS_SUCCESS) {
                    r->pendingFlush = 1;
                    status = WriteAll(file, &r->data, fresh, offset, oldSize, STORE_MODE_DEFERRED,
                                      &r->shapeBegun, &r->rootCommitted);
                }
                if (status == STATUS_SUCCESS) {
                    r->treeSize = r->size = newSize;
                    r->written = 1;
                    status = FlushOpenFile(r);
                }
            } else {
                FragmentAddress root = kNoObject;
                status = ReadSlotEntry(ctx(), &root, &file, SLOT_FILE_DATA);
                if (status == STATUS_SUCCESS)
                    status = WriteAll(file, &root, fresh, offset, oldSize, STORE_MODE_IMMEDIATE,
                                      nullptr, nullptr);
            }
            const bool cut = flash::GetCounters().failedCalls != failedBefore;
            NoFaults();
            if (r != nullptr) {
                r->pendingFlush = 0;
                ASSERT_EQ(FreeOpenFileRecord(r), STATUS_SUCCESS);
            }
            if (!cut) {
                EXPECT_EQ(status, STATUS_SUCCESS) << mode;
                break;
            }
            Unmount();
            ASSERT_EQ(Mount(false), STATUS_SUCCESS) << "the mount walks the cut volume";
            EXPECT_GT(meta()->sequence, Highest()) << "numbering goes on above every number";
            const std::string where = std::string(mode) + " cut at call " + std::to_string(n + 1);
            Walk(where);
            const ObjectId now = At(u"\\f");
            BYTE mark = NewestMark(now);
            EXPECT_TRUE(mark == 0xFF || (mark & 0x30) == 0) << where << ": mark " << int(mark);
            DWORD size = 0;
            Bytes got = Content(now, &size);
            if (deferred) {
                EXPECT_TRUE(got == old || got == after) << where << ": size " << size;
            } else {
                ASSERT_GE(size, oldSize) << where;
                ASSERT_LE(size, newSize) << where;
                for (DWORD i = 0; i < size; i++) {
                    const BYTE was = i < oldSize ? old[i] : 0;
                    if (got[i] != after[i] && (i >= oldSize || got[i] != was)) {
                        ADD_FAILURE() << where << ": byte " << i << " is " << int(got[i]);
                        break;
                    }
                }
            }
        }
    }
}

// A store update cut after its new shape was recorded: the tree and root
// are committed, the shape made done, and the mark closed with them, so no
// later mount finds it open.
TEST_P(RepairWriteCut, ARecordedShapeUnderAnOpenMarkEndsClosed) {
    ObjectId file = MakeFile(Root(), u"f");
    FragmentAddress root = kNoObject;
    const Bytes data = Pattern(2 * meta()->plainChunk + 10, 3);
    ASSERT_EQ(WriteAll(file, &root, data, 0, 0, STORE_MODE_IMMEDIATE, nullptr, nullptr),
              STATUS_SUCCESS);
    ObjectId record;
    ASSERT_EQ(ReadValueRecordId(ctx(), &record, &file), STATUS_SUCCESS);
    WORD bytes = 0;
    BYTE depth = 0;
    ASSERT_EQ(ReadRecordState(ctx(), &bytes, &depth, &record), STATUS_SUCCESS);
    const ObjectLayout& l = meta()->layout;
    DWORD mi = 0, ei = 0;
    ASSERT_EQ(FindFreeMarkSlot(ctx(), &record, &mi), STATUS_SUCCESS);
    ASSERT_EQ(FindFreeStateSlot(ctx(), &record, &ei), STATUS_SUCCESS);
    const BYTE open = 0xF3;
    ASSERT_EQ(UpdateObjectBytes(ctx(), &open, &record, 1, l.markStates + mi, Cm()), STATUS_SUCCESS);
    const BYTE shape[4] = {0xF0, depth, BYTE(bytes), BYTE(bytes >> 8)};
    ASSERT_EQ(UpdateObjectBytes(ctx(), shape, &record, 4, l.shapeEntries + 4 * ei, Cm()),
              STATUS_SUCCESS);
    ASSERT_EQ(RepairVolume(ctx()), STATUS_SUCCESS);
    EXPECT_EQ(NewestMark(file), 0xC3) << "closed by the walk that finished it";
    Walk("recorded shape, open mark");
    DWORD size = 0;
    EXPECT_EQ(Content(file, &size), data);
}

INSTANTIATE_META(RepairWalk);
INSTANTIATE_META(RepairWriteCut);
INSTANTIATE_META(RepairCut);

}  // namespace
