// Allocation: round robin with the reserve, a full medium, the reclaim in
// the caller's thread, and the allocation against a transfer's table switch.
#include <atomic>
#include <set>
#include <thread>

#include "medium_fixture.h"
#include "fragment_api.h"
#include "fragment_status.h"
#include "platform/faults.h"
#include "unit_header.h"
#include "unit_locks.h"
#include "windows.h"

namespace faults = platform::faults;

class AllocationTest : public MediumFixture {
protected:
    // Three data units of 31 fragments with overhead 10, and the spare.
    void SetUpMedium() {
        BuildByHand(0x8000, 4, 1024, 10);
        ASSERT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);
    }
    // Fills a physical unit's status bytes: `dirty` obsolete, then `used`
    // valid, the rest free.
    void PlantUnit(WORD physical, WORD dirty, WORD used) {
        for (WORD i = 0; i < dirty + used; i++) PlantStatus(physical, i, i < dirty ? 0xC0 : 0xF0);
    }
    FragmentAddress Allocate(const FragmentAddress* hint = nullptr) {
        FragmentAddress a{0xAAAA, 0xAAAA};
        EXPECT_EQ(FragmentAllocate(ctx(), &a, hint, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
        return a;
    }
};

TEST_F(AllocationTest, RoundRobinKeepsTheReserveOfOtherUnits) {
    SetUpMedium();
    for (WORD i = 0; i < 21; i++) {
        FragmentAddress a = Allocate();
        EXPECT_EQ(a.unit, 0u);
        EXPECT_EQ(a.fragment, i);
    }
    FragmentAddress next = Allocate();
    EXPECT_EQ(next.unit, 1u);
    EXPECT_EQ(next.fragment, 0u);
    EXPECT_EQ(ctx()->units.allocationStart.load(), 1u);
    // A hint into unit 0 may use its reserve.
    FragmentAddress hint{0, 3};
    FragmentAddress near = Allocate(&hint);
    EXPECT_EQ(near.unit, 0u);
    EXPECT_EQ(near.fragment, 21u);
    EXPECT_EQ(StatusByte(0, 21), 0xFC);
    EXPECT_EQ(StatusByte(0, 22), 0xFF);
    EXPECT_EQ(TableEntry(0).freeCount, 9u);
    EXPECT_EQ(TableEntry(0).next, 22u);
}

TEST_F(AllocationTest, DirtyFragmentsCountTowardsTheReserve) {
    BuildByHand(0x8000, 4, 1024, 10);
    PlantUnit(0, 4, 19);  // 4 dirty, 8 free
    ASSERT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);
    WORD fragment = 0, reclaimable = 0;
    for (WORD i = 0; i < 2; i++) {
        ASSERT_EQ(AllocateInUnit(ctx(), 0, FALSE, &fragment, &reclaimable), STATUS_SUCCESS);
        EXPECT_EQ(fragment, 23 + i);
    }
    EXPECT_EQ(AllocateInUnit(ctx(), 0, FALSE, &fragment, &reclaimable), STATUS_MEDIUM_FULL);
    for (WORD i = 0; i < 6; i++)
        ASSERT_EQ(AllocateInUnit(ctx(), 0, TRUE, &fragment, &reclaimable), STATUS_SUCCESS);
    EXPECT_EQ(fragment, 30u);
    EXPECT_EQ(AllocateInUnit(ctx(), 0, TRUE, &fragment, &reclaimable), STATUS_UNIT_ONLY_DIRTY);
    EXPECT_EQ(reclaimable, 4u);
    EXPECT_EQ(TableEntry(0).next, UNIT_NONE);
}

TEST_F(AllocationTest, AFullMediumStartsOverAtUnitZero) {
    SetUpMedium();
    for (int i = 0; i < 63; i++) Allocate();
    FragmentAddress a{};
    ctx()->units.allocationStart.store(2);
    EXPECT_EQ(FragmentAllocate(ctx(), &a, nullptr, FRAGMENT_KIND_STORE), STATUS_MEDIUM_FULL);
    EXPECT_EQ(ctx()->units.allocationStart.load(), 0u);
    // The reserve is still there for writes near their own data.
    FragmentAddress hint{2, 0};
    EXPECT_EQ(Allocate(&hint).unit, 2u);
}

// A transfer stand-in: counts its calls and, when asked to, frees the unit
// the way a transfer does (table taken exclusively, entry rebuilt).
struct ReclaimProbe {
    int calls = 0;
    WORD lastUnit = UNIT_NONE;
    bool frees = true;
    FsStatus result = STATUS_SUCCESS;
    bool mutexWasFree = false;
};
static ReclaimProbe* g_probe = nullptr;

static bool TableMutexFreeForOthers(VolumeContext* ctx) {
    bool free = false;
    std::thread other([&] {
        if (WaitForSingleObject(ctx->units.mutex, 0) == WAIT_OBJECT_0) {
            free = true;
            ReleaseMutex(ctx->units.mutex);
        }
    });
    other.join();
    return free;
}

static FsStatus ProbeReclaim(VolumeContext* ctx, WORD logicalUnit) {
    g_probe->calls++;
    g_probe->lastUnit = logicalUnit;
    g_probe->mutexWasFree = TableMutexFreeForOthers(ctx);
    if (!g_probe->frees || g_probe->result != STATUS_SUCCESS) return g_probe->result;
    // Takes every reader and writer unit: would never return if the caller held one.
    FsStatus status = LockUnitTable(ctx);
    if (status != STATUS_SUCCESS) return status;
    WORD physical = ctx->units.table[logicalUnit].physicalUnit.load();
    WORD spare = ctx->units.table[ctx->units.spareIndex].physicalUnit.load();
    MediumParameters m{};
    status = ReadUnitHeader(ctx, physical, nullptr, &m);
    if (status == STATUS_SUCCESS) status = WipeUnit(ctx, physical);
    if (status == STATUS_SUCCESS) status = WriteFormatHeader(ctx, physical, &logicalUnit, &m);
    if (status == STATUS_SUCCESS) status = RebuildUnitEntry(ctx, logicalUnit, spare, physical);
    FsStatus released = UnlockUnitTable(ctx);
    return status != STATUS_SUCCESS ? status : released;
}

class ReclaimingAllocationTest : public AllocationTest {
protected:
    void SetUp() override {
        AllocationTest::SetUp();
        g_probe = &probe_;
    }
    void TearDown() override {
        g_probe = nullptr;
        AllocationTest::TearDown();
    }
    // Units 0 and 1 with 12 dirty (2 reclaimable), unit 2 full of valid ones.
    void SetUpFullMedium() {
        BuildByHand(0x8000, 4, 1024, 10);
        PlantUnit(0, 12, 19);
        PlantUnit(1, 12, 19);
        PlantUnit(2, 0, 31);
        ASSERT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);
        ctx()->transfer.reclaimUnit = ProbeReclaim;
    }
    ReclaimProbe probe_;
};

TEST_F(ReclaimingAllocationTest, AFullPassReclaimsTheFirstOfTheDirtiest) {
    SetUpFullMedium();
    FragmentAddress a = Allocate();
    EXPECT_EQ(probe_.calls, 1);
    EXPECT_EQ(probe_.lastUnit, 0u);
    EXPECT_TRUE(probe_.mutexWasFree);
    EXPECT_EQ(a.unit, 0u);
    EXPECT_EQ(a.fragment, 0u);
    EXPECT_EQ(StatusByte(0, 0), 0xFC);
}

TEST_F(ReclaimingAllocationTest, TheHintsUnitIsPreferredForTheReclaim) {
    SetUpFullMedium();
    ctx()->units.allocationStart.store(0);
    FragmentAddress hint{1, 4};
    FragmentAddress a = Allocate(&hint);
    EXPECT_EQ(probe_.lastUnit, 1u);
    EXPECT_EQ(a.unit, 1u);
}

TEST_F(ReclaimingAllocationTest, AReclaimThatFreesNothingEndsWithMediumFull) {
    SetUpFullMedium();
    probe_.frees = false;
    FragmentAddress a{};
    EXPECT_EQ(FragmentAllocate(ctx(), &a, nullptr, FRAGMENT_KIND_STORE), STATUS_MEDIUM_FULL);
    EXPECT_EQ(probe_.calls, 1);
    EXPECT_EQ(ctx()->units.allocationStart.load(), 0u);
    // Without a transfer there is nothing to reclaim at all.
    ctx()->transfer.reclaimUnit = nullptr;
    EXPECT_EQ(FragmentAllocate(ctx(), &a, nullptr, FRAGMENT_KIND_STORE), STATUS_MEDIUM_FULL);
}

TEST_F(ReclaimingAllocationTest, AFailedReclaimIsReturned) {
    SetUpFullMedium();
    probe_.result = STATUS_DEVICE_WRITE_FAULT;
    FragmentAddress a{};
    EXPECT_EQ(FragmentAllocate(ctx(), &a, nullptr, FRAGMENT_KIND_STORE), STATUS_DEVICE_WRITE_FAULT);
}

TEST_F(AllocationTest, LockFailuresAreReported) {
    SetUpMedium();
    FragmentAddress a{};
    faults::Arm(faults::Point::Wait);
    EXPECT_EQ(FragmentAllocate(ctx(), &a, nullptr, FRAGMENT_KIND_STORE), STATUS_MUTEX_FAILED);
    faults::Arm(faults::Point::Wait, 1);  // the writer unit
    EXPECT_EQ(FragmentAllocate(ctx(), &a, nullptr, FRAGMENT_KIND_STORE), STATUS_SEMAPHORE_FAILED);
    faults::Arm(faults::Point::ReleaseMutex, 1);  // the table mutex, after "Flash Control"
    EXPECT_EQ(FragmentAllocate(ctx(), &a, nullptr, FRAGMENT_KIND_STORE), STATUS_MUTEX_FAILED);
    faults::DisarmAll();
    ReleaseMutex(ctx()->units.mutex);  // the refused release
    // The table is usable again: a thread of its own can take it whole.
    EXPECT_TRUE(TableMutexFreeForOthers(ctx()));
    EXPECT_EQ(FragmentAllocate(ctx(), &a, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
}

// Records, at every mirroring check, whether another thread could have taken
// the table exclusively at that moment.
static std::vector<bool>* g_mutexFree = nullptr;
static FsStatus ProbeCopied(VolumeContext* ctx, WORD, WORD) {
    g_mutexFree->push_back(TableMutexFreeForOthers(ctx));
    return STATUS_SUCCESS;
}

TEST_F(AllocationTest, TheAllocatedStateIsWrittenInTheSameHoldAsTheTableStep) {
    SetUpMedium();
    std::vector<bool> free;
    g_mutexFree = &free;
    ctx()->transfer.checkFragmentCopied = ProbeCopied;
    Allocate();
    Allocate();
    g_mutexFree = nullptr;
    // State write inside the hold, kind write after it.
    EXPECT_EQ(free, (std::vector<bool>{false, true, false, true}));
}

TEST_F(AllocationTest, AllocationsRacingTableSwitchesNeverShareAFragment) {
    // Each round fills a fresh medium while the table is switched under it.
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        platform::flash::Reset();
        platform::flash::RequireFlashControl(true);
        UnitTableFree(ctx());
        ctx_ = std::make_unique<VolumeContext>();
        SetUpMedium();
        std::atomic<bool> done{false};
        std::atomic<int> allocations{0};
        std::atomic<FsStatus> switchFailure{STATUS_SUCCESS};
        // The table switch of a transfer, once per allocation begun: each logical
        // unit's entry rebuilt from the flash under the exclusive lock.
        std::thread transfer([&] {
            int seen = -1;
            while (!done.load()) {
                if (allocations.load() == seen) {
                    std::this_thread::yield();
                    continue;
                }
                seen = allocations.load();
                if (LockUnitTable(ctx()) != STATUS_SUCCESS) return switchFailure.store(6);
                for (WORD unit = 0; unit < 3; unit++) {
                    FsStatus s = RebuildUnitEntry(ctx(), unit, 3, unit);
                    if (s != STATUS_SUCCESS) switchFailure.store(s);
                }
                UnlockUnitTable(ctx());
            }
        });
        std::set<std::pair<WORD, WORD>> seen;
        FsStatus last = STATUS_SUCCESS;
        for (int i = 0; i < 3 * 31; i++) {
            FragmentAddress hint{WORD(i % 3), 0};
            FragmentAddress a{};
            allocations++;
            last = FragmentAllocate(ctx(), &a, &hint, FRAGMENT_KIND_HEADER);
            if (last != STATUS_SUCCESS) break;
            EXPECT_TRUE(seen.insert({a.unit, a.fragment}).second) << a.unit << ":" << a.fragment;
        }
        done = true;
        transfer.join();
        EXPECT_EQ(last, STATUS_SUCCESS);
        EXPECT_EQ(switchFailure.load(), STATUS_SUCCESS);
        EXPECT_EQ(seen.size(), 93u);
        for (WORD unit = 0; unit < 3; unit++)
            for (WORD i = 0; i < 31; i++) EXPECT_EQ(StatusByte(unit, i), 0xBC);
        ExpectCleanFlash();
    }
}

// The table's next-free index is only a hint: a byte that is no longer
// erased is never handed out, and a damaged free byte never counts as free.
TEST_F(AllocationTest, OnlyErasedFragmentsAreHandedOut) {
    SetUpMedium();
    FragmentAddress never{0, 0};
    EXPECT_EQ(FragmentDiscard(ctx(), &never), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(StatusByte(0, 0), 0xFF);
    EXPECT_EQ(TableEntry(0).dirty, 0u);

    // A byte changed behind the table's back (as damage would) is skipped.
    PlantStatus(0, 0, 0xBC);
    FragmentAddress a = Allocate();
    EXPECT_EQ(a.unit, 0u);
    EXPECT_EQ(a.fragment, 1u);
    EXPECT_EQ(StatusByte(0, 0), 0xBC);

}

TEST_F(AllocationTest, AFreeStateUnderOtherKindBitsIsCountedInUse) {
    BuildByHand(0x8000, 4, 1024, 10);
    PlantStatus(0, 0, 0x7F);
    ASSERT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(TableEntry(0).next, 1u);
    EXPECT_EQ(TableEntry(0).freeCount, 30u);
    FragmentAddress b = Allocate();
    EXPECT_EQ(b.fragment, 1u);
    EXPECT_EQ(StatusByte(0, 0), 0x7F);
}
