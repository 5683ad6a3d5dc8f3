// Unlinking a deleted object: the parent's entry goes before the header, so
// that no entry ever names a discarded (and perhaps already reclaimed and
// reused) fragment; a failed removal leaves the header valid for a retry.
#include "meta_fixture.h"
#include "platform/faults.h"
#include "platform/flash_model.h"
#include "unit_format.h"

namespace flash = platform::flash;

namespace {

class Unlink : public MetaTest {
protected:
    void SetUp() override {
        MetaTest::SetUp();
        FormatVolume();
    }
    BYTE State(const ObjectId& id) {
        BYTE kind = 0, state = 0;
        EXPECT_EQ(GetFragmentStatus(ctx(), &id, &kind, &state), STATUS_SUCCESS);
        return state;
    }
    // Every entry in use of the directory names a valid header.
    void ExpectEntriesNameValidHeaders(const ObjectId& dir) {
        ObjectId data;
        DWORD size = 0;
        ASSERT_EQ(ReadDirectoryData(ctx(), &dir, &data, &size), STATUS_SUCCESS);
        for (DWORD i = 0; i < DirectoryEntryCount(ctx(), size); i++) {
            ObjectId child;
            DWORD hash = 0;
            if (ReadDirectoryEntry(ctx(), &child, &hash, &data, size, i) != STATUS_SUCCESS) continue;
            EXPECT_EQ(State(child), FRAGMENT_VALID) << "entry " << i << " names a dropped header";
        }
    }
    void Sweep(const std::u16string& name);
};

// Each program of the unlink fails in turn; the header's unit is reclaimed
// before the retry, as the background thread may do at any time.
void Unlink::Sweep(const std::u16string& name) {
    const std::u16string path = u"\\dir\\" + name;
    ObjectId dir = MakeDir(Root(), u"dir");
    MakeFile(dir, u"keep");
    MakeFile(dir, name);
    Unmount();
    flash::Snapshot before;
    flash::TakeSnapshot(&before);
    ASSERT_EQ(Mount(false), STATUS_SUCCESS);
    int failures = 0;
    for (uint32_t n = 1;; n++) {
        ASSERT_LT(n, 100u);
        if (n > 1) {
            Unmount();
            ASSERT_TRUE(flash::RestoreSnapshot(before));
            ASSERT_EQ(Mount(false), STATUS_SUCCESS);
        }
        dir = At(u"\\dir");
        ObjectId gone = At(path);
        ASSERT_EQ(MarkHeaderDeleted(ctx(), &gone), STATUS_SUCCESS);
        const uint64_t failedBefore = flash::GetCounters().failedCalls;
        FailProgram(n);
        FsStatus status = UnlinkObject(ctx(), &dir, &gone);
        bool hit = flash::GetCounters().failedCalls > failedBefore;
        NoFaults();
        SCOPED_TRACE("program " + std::to_string(n) + " failed, status " + std::to_string(status));
        ExpectEntriesNameValidHeaders(dir);
        if (!hit) {
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED);
            EXPECT_GT(failures, 1);
            break;
        }
        failures++;
        EXPECT_NE(status, STATUS_SUCCESS) << "a failure reported as success";
        ASSERT_EQ(ReclaimUnit(ctx(), gone.unit), STATUS_SUCCESS);
        ExpectEntriesNameValidHeaders(dir);
        EXPECT_EQ(State(gone), FRAGMENT_VALID) << "the header outlives its entry";
        // The retry finishes the delete.
        status = UnlinkObject(ctx(), &dir, &gone);
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED) << status;
        EXPECT_EQ(Resolve(path, nullptr, nullptr), STATUS_FILE_NOT_FOUND);
        EXPECT_EQ(CheckTree(ctx()), "");
        Remount();
        EXPECT_EQ(Resolve(path, nullptr, nullptr), STATUS_FILE_NOT_FOUND);
        EXPECT_EQ(CheckTree(ctx()), "");
        if (HasFailure()) return;
    }
}

TEST_P(Unlink, EachFailedProgramLeavesNoEntryNamingADroppedHeader) { Sweep(u"gone"); }
// The name in an extension object, discarded with the header.
TEST_P(Unlink, EachFailedProgramWithALongName) { Sweep(std::u16string(90, u'g')); }

TEST_P(Unlink, ParentFoundByItsNumberAndTheLastEntryAsksForATrim) {
    ObjectId dir = MakeDir(Root(), u"dir");
    ObjectId only = MakeFile(dir, u"only");
    ASSERT_EQ(MarkHeaderDeleted(ctx(), &only), STATUS_SUCCESS);
    EXPECT_EQ(UnlinkObject(ctx(), nullptr, &only), STATUS_METADATA_CHANGED);
    EXPECT_NE(State(only), FRAGMENT_VALID);
    EXPECT_EQ(Resolve(u"\\dir\\only", nullptr, nullptr), STATUS_FILE_NOT_FOUND);
    // Not marked, not named: nothing is discarded.
    ObjectId stray = MakeFile(Root(), u"stray");
    ObjectId other = MakeDir(Root(), u"other");
    EXPECT_EQ(UnlinkObject(ctx(), &other, &stray), STATUS_NO_SUCH_ENTRY);
    EXPECT_EQ(State(stray), FRAGMENT_VALID);
    EXPECT_EQ(CheckTree(ctx()), "");
}

// Deletes and creates with the background reclaim thread woken after each:
// a discarded header may be erased at any moment.
TEST_P(Unlink, DeletesWithTheReclaimThreadRunning) {
    MakeDir(Root(), u"dir");
    for (int round = 0; round < 6; round++) {
        for (int i = 0; i < 20; i++) MakeFile(At(u"\\dir"), U16("f" + std::to_string(i)));
        for (int i = 0; i < 20; i++) {
            ASSERT_EQ(KickReclaimThread(ctx()), STATUS_SUCCESS);
            FsStatus status = Delete(At(U16("\\dir\\f" + std::to_string(i))));
            ASSERT_TRUE(status == STATUS_SUCCESS) << status;
            ExpectEntriesNameValidHeaders(At(u"\\dir"));
        }
        ASSERT_EQ(CheckTree(ctx()), "") << "round " << round;
    }
    ReclaimThreadStatistics stats{};
    ASSERT_EQ(GetReclaimThreadStatistics(ctx(), &stats), STATUS_SUCCESS);
    EXPECT_EQ(stats.firstError, STATUS_SUCCESS);
}

INSTANTIATE_META(Unlink);

}  // namespace
