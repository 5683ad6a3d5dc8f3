// The repair walk over whole volumes: the edge cases of the walk itself and
// each operation cut at every flash call, after which the walk leaves a
// sound tree, nothing allocated, and a counter above every object number.
#include "meta_fixture.h"
#include "platform/flash_model.h"
#include "repair.h"

namespace flash = platform::flash;

namespace {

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
    // The walk, judged: 0, nothing left allocated, a sound tree, the
    // counter at the highest number, and a second walk that finds nothing.
    void Walk(const std::string& where) {
        ASSERT_EQ(RepairVolume(ctx()), STATUS_SUCCESS) << where;
        EXPECT_EQ(meta()->pendingEntries, nullptr) << where;
        EXPECT_EQ(meta()->pendingObjects, nullptr) << where;
        EXPECT_EQ(FragmentsIn(0x3C), 0u) << where;
        EXPECT_EQ(meta()->sequence, Highest()) << where;
        EXPECT_EQ(CheckTree(ctx()), "") << where;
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

enum class Op { CreateFile, CreateDir, CreateLong, Delete };

struct CutCase {
    const char* name;
    Op op;
};

class RepairCut : public RepairWalk {};

TEST_P(RepairCut, EveryCutOfACreateOrDeleteIsRepaired) {
    Unmount();
    flash::Snapshot fresh;
    flash::TakeSnapshot(&fresh);
    ASSERT_EQ(Mount(false), STATUS_SUCCESS);
    for (const CutCase& c : {CutCase{"file", Op::CreateFile}, CutCase{"dir", Op::CreateDir},
                             CutCase{"long", Op::CreateLong}, CutCase{"delete", Op::Delete}}) {
        Unmount();
        ASSERT_TRUE(flash::RestoreSnapshot(fresh));
        ASSERT_EQ(Mount(false), STATUS_SUCCESS);
        ObjectId dir = MakeDir(Root(), u"dir");
        MakeFile(dir, u"victim");
        MakeFile(dir, u"other");
        Unmount();
        flash::Snapshot before;
        flash::TakeSnapshot(&before);
        ASSERT_EQ(Mount(false), STATUS_SUCCESS);
        const std::u16string made = c.op == Op::CreateLong ? U16(std::string(150, 'L')) : u"new";
        for (uint32_t n = 0;; n++) {
            ASSERT_LT(n, 3000u) << c.name;
            if (n > 0) {
                Unmount();
                ASSERT_TRUE(flash::RestoreSnapshot(before));
                ASSERT_EQ(Mount(false), STATUS_SUCCESS);
            }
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
            case Op::CreateDir: status = Create(parent, made, OBJECT_TYPE_DIRECTORY, &out); break;
            case Op::Delete: status = Delete(victim); break;
            }
            const bool cut = flash::GetCounters().failedCalls != failedBefore;
            NoFaults();
            if (!cut) {
                EXPECT_EQ(status, STATUS_SUCCESS) << c.name;
                break;
            }
            // The walk at the next mount, on the flash as the cut left it.
            Unmount();
            Mount(false);
            const std::string where = std::string(c.name) + " cut at call " + std::to_string(n + 1);
            Walk(where);
            Remount();
            const ObjectId d = At(u"\\dir");
            EXPECT_EQ(EntriesNamed(d, u"other"), 1) << where;
            const std::u16string name = c.op == Op::Delete ? u"victim" : made;
            EXPECT_LE(EntriesNamed(d, name), 1) << where;
            EXPECT_EQ(CheckTree(ctx()), "") << where;
        }
    }
}

INSTANTIATE_META(RepairWalk);
INSTANTIATE_META(RepairCut);

}  // namespace
