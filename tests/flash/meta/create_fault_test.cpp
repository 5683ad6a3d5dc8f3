// Creation under faults: each flash operation and each allocation of a file
// and a directory creation fails in turn. The failure is reported, no entry
// or cache word is left, nothing stays allocated or reserved, and a retry
// makes exactly one entry.
#include "meta_fixture.h"
#include "platform/faults.h"
#include "platform/flash_model.h"

namespace faults = platform::faults;
namespace flash = platform::flash;

namespace {

DWORD CacheWords(const NameCache& cache) {
    DWORD n = 0;
    for (DWORD i = 0; i < cache.bucketCount; i++) {
        uintptr_t w = cache.buckets[i];
        if (w == 0) continue;
        if ((w & 3) != 3) {
            n++;
            continue;
        }
        for (auto* node = reinterpret_cast<NameCacheNode*>(w & ~uintptr_t{3}); node != nullptr;
             node = node->next)
            n++;
    }
    return n;
}

}  // namespace

class CreateSweep : public MetaTest {
protected:
    // `others` more files in the parent first; with 32b - 2 of them the
    // create takes the last free entry and its make-room walk appends a chunk.
    void Run(BYTE type, bool allocation, const std::u16string& name, DWORD others = 0) {
        FormatVolume();
        ObjectId parent = MakeDir(Root(), u"parent");
        // A name sharing the cache bucket of the ones created below makes
        // every cache insert allocate a chain node.
        MakeFile(parent, u"n356");
        for (DWORD i = 0; i < others; i++) MakeFile(At(u"\\parent"), U16("o" + std::to_string(i)));
        Unmount();
        flash::Snapshot before;
        flash::TakeSnapshot(&before);
        ASSERT_EQ(Mount(false), STATUS_SUCCESS);

        int failures = 0, leftToRepair = 0;
        for (uint32_t n = 0;; n++) {
            ASSERT_LT(n, 2000u) << "the creation never got through";
            if (n > 0) {
                Unmount();
                ASSERT_TRUE(flash::RestoreSnapshot(before));
                ASSERT_EQ(Mount(false), STATUS_SUCCESS);
            }
            ObjectId dir;
            ASSERT_EQ(Resolve(u"\\parent", nullptr, &dir), STATUS_SUCCESS);
            const DWORD words = CacheWords(meta()->nameCache);
            const DWORD allocated = FragmentsIn(0x3C);
            const uint64_t failedBefore = flash::GetCounters().failedCalls;
            if (allocation) {
                faults::Arm(faults::Point::Alloc, n);
            } else {
                flash::Knobs knobs = flash::CurrentKnobs();
                knobs.callFault = flash::CallFault::ReturnFalse;
                knobs.callFaultAt = n + 1;
                knobs.callFaultOp = flash::kAnyOp;
                flash::Configure(knobs);
            }
            ObjectId made = kNoObject;
            FsStatus status = Create(dir, name, type, &made, type ? 0x10 : 0);
            bool hit = allocation ? faults::Hits(faults::Point::Alloc) > 0
                                  : flash::GetCounters().failedCalls > failedBefore;
            faults::DisarmAll();
            flash::Knobs clean = flash::CurrentKnobs();
            clean.callFault = flash::CallFault::None;
            flash::Configure(clean);
            if (!hit) {
                // The fault point lay past the creation: done.
                ASSERT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(EntriesNamed(dir, name), 1);
                EXPECT_GT(failures, 5);
                EXPECT_LT(leftToRepair * 4, failures) << "few faults leave the parent unreadable";
                return;
            }
            if (status == STATUS_SUCCESS) {
                // A failed read the store retried, or a failure the layer
                // may pass over: the object must then be whole.
                EXPECT_EQ(EntriesNamed(dir, name), 1) << "fault " << n;
                continue;
            }
            failures++;
            SCOPED_TRACE("fault at " + std::to_string(n) + ", status " + std::to_string(status));
            // A failure inside the store's append after it recorded the new
            // root (the callback's shape step) leaves the parent's data to
            // the repair walk: its entries do not read until the mount.
            if (others != 0 && Resolve(u"\\parent\\n356", nullptr, nullptr) != STATUS_SUCCESS) {
                leftToRepair++;
                continue;
            }
            EXPECT_EQ(EntriesNamed(dir, name), 0);
            EXPECT_EQ(Resolve(u"\\parent\\" + name, nullptr, nullptr), STATUS_FILE_NOT_FOUND);
            EXPECT_EQ(CacheWords(meta()->nameCache), words);
            // The layer gives back what it took. A chunk the store's own write
            // took before the failure may stay allocated, named by nothing:
            // the mount's repair walk discards such fragments.
            // An append of the make-room walk may leave its chunk and a new
            // root node so.
            EXPECT_LE(FragmentsIn(0x3C), allocated + (others != 0 ? 2 : 1));
            EXPECT_EQ(meta()->reservedFragments, 0u);
            ASSERT_EQ(Create(dir, name, type, &made, type ? 0x10 : 0), STATUS_SUCCESS);
            EXPECT_EQ(EntriesNamed(dir, name), 1);
            ObjectId found;
            EXPECT_EQ(Resolve(u"\\parent\\" + name, nullptr, &found), STATUS_SUCCESS);
            EXPECT_TRUE(SameId(found, made));
            EXPECT_EQ(CacheWords(meta()->nameCache), words + 1);
            if (HasFailure()) return;
        }
    }
};

TEST_P(CreateSweep, FileFlashFaults) { Run(OBJECT_TYPE_FILE, false, u"n153000"); }
TEST_P(CreateSweep, DirectoryFlashFaults) { Run(OBJECT_TYPE_DIRECTORY, false, u"n153000"); }
TEST_P(CreateSweep, FileAllocationFaults) { Run(OBJECT_TYPE_FILE, true, u"n153000"); }
TEST_P(CreateSweep, DirectoryAllocationFaults) { Run(OBJECT_TYPE_DIRECTORY, true, u"n153000"); }
TEST_P(CreateSweep, LongNameDirectoryFlashFaults) {
    Run(OBJECT_TYPE_DIRECTORY, false, std::u16string(100, u'L'));
}

TEST_P(CreateSweep, FileFlashFaultsWhileMakingRoom) {
    Run(OBJECT_TYPE_FILE, false, u"n153000", 32u * (Cm() / 512u) - 2);
}
TEST_P(CreateSweep, FileAllocationFaultsWhileMakingRoom) {
    Run(OBJECT_TYPE_FILE, true, u"n153000", 32u * (Cm() / 512u) - 2);
}

INSTANTIATE_META(CreateSweep);
