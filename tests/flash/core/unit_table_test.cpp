// The unit table: the mount scan, the numbering check, the rebuild after a
// transfer and the counts.
#include "medium_fixture.h"
#include "fragment_api.h"
#include "platform/faults.h"
#include "platform/kobjects.h"
#include "unit_header.h"
#include "unit_locks.h"

namespace flash = platform::flash;
namespace faults = platform::faults;

// The tests lay out a medium with BuildByHand, plant status bytes by physical unit, and then scan.
// TableEntry is asked by logical number, with the spare in the last entry.
class UnitTableTest : public MediumFixture {};

// A status byte is four 2-bit pairs, and the top one tells the kind of record: 01 volume state, 00
// root, 10 header, 11 for the rest. Completion therefore leaves the top pair alone, or 0x70 would
// turn into a root. In 0xF3 the upper commit pair is done and the lower is not; it becomes 0xF0.
TEST_F(UnitTableTest, ScanCountsEveryStatusByteAfterCompletingTornPairs) {
    BuildByHand(0x8000, 4, 1024, 10);
    const uint8_t planted[] = {
        0xF0,  // 0 valid
        0xC0,  // 1 obsolete
        0xFC,  // 2 allocated
        0xF8,  // 3 torn commit: valid
        0xE0,  // 4 torn discard: obsolete
        0xFE,  // 5 torn allocation: allocated
        0xF3,  // 6 commit cut between its pairs: valid
        0xFF,  // 7 free
        0x70,  // 8 valid volume state
        0x7C,  // 9 half-written volume state: retired
        0x3C,  // 10 half-written root: retired
        0x30,  // 11 valid root
        0xB0,  // 12 valid header
    };
    for (WORD i = 0; i < sizeof(planted); i++) PlantStatus(1, i, planted[i]);

    MediumMountInfo info{};
    ASSERT_EQ(ScanUnits(&info), STATUS_SUCCESS);
    Entry e = TableEntry(1);
    EXPECT_EQ(e.physical, 1u);
    // Twelve of the 13 planted bytes take up a fragment. Number 7 is planted free, and so it is
    // also the next one to hand out.
    EXPECT_EQ(e.freeCount, 31u - 12u);
    EXPECT_EQ(e.dirty, 4u);  // 1, 4 and both retired records
    EXPECT_EQ(e.next, 7u);
    Entry spare = TableEntry(3);
    EXPECT_EQ(spare.physical, 3u);
    EXPECT_EQ(spare.freeCount, 31u);
    EXPECT_EQ(spare.dirty, 0u);
    EXPECT_EQ(spare.next, UNIT_NONE);

    const uint8_t after[] = {0xF0, 0xC0, 0xFC, 0xF0, 0xC0, 0xFC, 0xF0,
                             0xFF, 0x70, 0x40, 0x00, 0x30, 0xB0};
    // The repairs go to the array as well as into the counts. Retiring clears the lower six bits
    // and keeps the kind: 0x7C becomes 0x40 and 0x3C becomes 0x00.
    for (WORD i = 0; i < sizeof(after); i++) EXPECT_EQ(StatusByte(1, i), after[i]) << i;

    ASSERT_EQ(info.volumeStateCount, 1u);
    EXPECT_EQ(info.volumeStates[0].unit, 1u);
    EXPECT_EQ(info.volumeStates[0].fragment, 8u);
    ASSERT_EQ(info.rootCount, 1u);
    EXPECT_EQ(info.roots[0].unit, 1u);
    EXPECT_EQ(info.roots[0].fragment, 11u);

    DWORD dirty = 0;
    ASSERT_EQ(FragmentCountDirty(ctx(), &dirty), STATUS_SUCCESS);
    EXPECT_EQ(dirty, 0u);  // 4 is below the overhead
    WORD raw = 0;
    // TRUE asks for the count without the overhead taken off.
    ASSERT_EQ(GetUnitDirtyCount(ctx(), 1, TRUE, &raw), STATUS_SUCCESS);
    EXPECT_EQ(raw, 4u);
}

// Half-written copies are retired when the caller collects copies. Here 0x7C stays on the array
// and its fragment is neither free nor dirty: 31 - 1 = 30 free, 0 dirty.
TEST_F(UnitTableTest, ScanWithoutMountInfoRetiresNothing) {
    BuildByHand(0x8000, 4, 1024, 10);
    PlantStatus(0, 0, 0x7C);
    ASSERT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(StatusByte(0, 0), 0x7C);
    EXPECT_EQ(TableEntry(0).dirty, 0u);
    EXPECT_EQ(TableEntry(0).freeCount, 30u);
}

TEST_F(UnitTableTest, CopiesAreCollectedInLogicalAddressesInTheOrderFound) {
    // Physical 0 holds logical 2 and physical 2 logical 0.
    BuildByHand(0x8000, 4, 1024, 10, 0, {2, 1, 0, UNIT_NONE});
    PlantStatus(0, 4, 0x70);
    PlantStatus(2, 1, 0x70);
    PlantStatus(1, 9, 0x30);
    MediumMountInfo info{};
    // The scan goes through the physical units in order but reports logical ones: physical 0 comes
    // first and gives {2, 4}, physical 2 gives {0, 1}. Such an address still holds after a
    // transfer moves the unit.
    ASSERT_EQ(ScanUnits(&info), STATUS_SUCCESS);
    ASSERT_EQ(info.volumeStateCount, 2u);
    EXPECT_EQ(info.volumeStates[0].unit, 2u);
    EXPECT_EQ(info.volumeStates[0].fragment, 4u);
    EXPECT_EQ(info.volumeStates[1].unit, 0u);
    EXPECT_EQ(info.volumeStates[1].fragment, 1u);
    ASSERT_EQ(info.rootCount, 1u);
    EXPECT_EQ(TableEntry(2).physical, 0u);
    EXPECT_EQ(TableEntry(0).physical, 2u);
}

// The count runs on across units: one copy in unit 0 and one in unit 1 still pass, and the second
// in unit 1 is the third that ends the scan.
TEST_F(UnitTableTest, AThirdValidCopyEndsTheMount) {
    struct Case {
        uint8_t record;
        FsStatus expected;
    };
    for (Case c : {Case{0x70, STATUS_TOO_MANY_VOLUME_STATES}, Case{0x30, STATUS_TOO_MANY_ROOTS}}) {
        flash::Reset();
        flash::RequireFlashControl(true);
        // The table and its locks belong to the old context, so they are freed before the context
        // is replaced.
        UnitTableFree(ctx());
        ctx_ = std::make_unique<VolumeContext>();
        BuildByHand(0x8000, 4, 1024, 10);
        PlantStatus(0, 3, c.record);
        PlantStatus(1, 0, c.record);
        PlantStatus(1, 1, c.record);
        MediumMountInfo info{};
        EXPECT_EQ(ScanUnits(&info), c.expected);
        UnitTableFree(ctx());
        CloseFlashRegion(ctx());
        ExpectCleanFlash();
    }
}

// The list is indexed by physical unit. Four units need the logical numbers 0..2 and one
// UNIT_NONE, in whatever order. Each refused list leaves a data number without a physical unit:
// {0, 0, 2, none} has no 1, and {0, 1, 0x7FFF, none} has no 2.
TEST_F(UnitTableTest, LogicalNumbersMustBeAPermutationWithOneSpare) {
    struct Case {
        const char* what;
        std::vector<WORD> logicalOf;
        FsStatus expected;
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, UNIT_NONE}, STATUS_SUCCESS},
        {"permuted, spare first", {UNIT_NONE, 2, 0, 1}, STATUS_SUCCESS},
        {"duplicate", {0, 0, 2, UNIT_NONE}, STATUS_MEDIUM_UNRECOGNISED},
        {"beyond the data units", {0, 3, 2, UNIT_NONE}, STATUS_MEDIUM_UNRECOGNISED},
        {"far beyond", {0, 1, 0x7FFF, UNIT_NONE}, STATUS_MEDIUM_UNRECOGNISED},
        {"two spares", {0, UNIT_NONE, 2, UNIT_NONE}, STATUS_MEDIUM_UNRECOGNISED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        flash::Reset();
        flash::RequireFlashControl(true);
        UnitTableFree(ctx());
        ctx_ = std::make_unique<VolumeContext>();
        BuildByHand(0x8000, 4, 1024, 10, 0, c.logicalOf);
        EXPECT_EQ(ScanUnits(nullptr), c.expected);
        UnitTableFree(ctx());
        CloseFlashRegion(ctx());
        ExpectCleanFlash();
    }
}

TEST_F(UnitTableTest, AnUnplacedEntryIsNeverUsed) {
    BuildByHand(0x8000, 4, 1024, 10);
    // Physical 2 is left out on purpose, so entry 2 stays unplaced. ScanUnit takes the logical
    // number first and the physical one second; UNIT_NONE places the spare.
    for (WORD unit : {WORD(0), WORD(1), WORD(3)}) {
        WORD logical = UNIT_NONE;
        ASSERT_EQ(ReadLogicalUnit(ctx(), unit, &logical), STATUS_SUCCESS);
        ASSERT_EQ(ScanUnit(ctx(), logical, unit, nullptr), STATUS_SUCCESS);
    }
    EXPECT_EQ(UnitTableCheckComplete(ctx()), STATUS_MEDIUM_UNRECOGNISED);
    FragmentAddress a{2, 0};
    Bytes buffer(4);
    EXPECT_EQ(FragmentRead(ctx(), &a, 0, 4, buffer.data(), FALSE), STATUS_MEDIUM_UNRECOGNISED);
    EXPECT_EQ(FragmentCommit(ctx(), &a), STATUS_MEDIUM_UNRECOGNISED);
    WORD fragment = 0, reclaimable = 0;
    // Allocation reports a full unit, not a bad medium: an unplaced entry has no free fragments to
    // offer, so a caller looking for space just finds none.
    EXPECT_EQ(AllocateInUnit(ctx(), 2, TRUE, &fragment, &reclaimable), STATUS_MEDIUM_FULL);
}

TEST_F(UnitTableTest, RebuildRecountsTheNewUnitAndResetsTheSpare) {
    BuildByHand(0x8000, 4, 1024, 10);
    ASSERT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);
    // Physical 3 now holds logical 1 (as after a transfer); physical 1 is the spare.
    PlantStatus(3, 0, 0xF0);
    PlantStatus(3, 1, 0xE0);  // torn discard counts as dirty
    PlantStatus(3, 2, 0xFC);
    // The rebuild changes two entries, the moved unit's and the spare's. The lock is held around
    // it so that nobody sees one changed without the other.
    ASSERT_EQ(LockUnitTable(ctx()), STATUS_SUCCESS);
    // After the context come the logical number, its old physical unit and its new one.
    EXPECT_EQ(RebuildUnitEntry(ctx(), 1, 1, 3), STATUS_SUCCESS);
    EXPECT_EQ(UnlockUnitTable(ctx()), STATUS_SUCCESS);
    Entry e = TableEntry(1);
    EXPECT_EQ(e.physical, 3u);
    // Three planted bytes leave 31 - 3 = 28 free, and fragment 3 is the first of them.
    EXPECT_EQ(e.freeCount, 28u);
    EXPECT_EQ(e.dirty, 1u);
    EXPECT_EQ(e.next, 3u);
    Entry spare = TableEntry(3);
    EXPECT_EQ(spare.physical, 1u);
    EXPECT_EQ(spare.freeCount, 31u);
    EXPECT_EQ(spare.next, UNIT_NONE);
    EXPECT_EQ(StatusByte(3, 1), 0xE0);  // counted, not repaired
    // Entry 3 is the spare's, not a data unit's, so it cannot be rebuilt as one.
    EXPECT_EQ(RebuildUnitEntry(ctx(), 3, 1, 3), STATUS_INVALID_ARGUMENT);
}

// Dirty fragments count towards the overhead, and free ones must cover the rest: 8 free, 4 dirty
// and overhead 10 reserve 10 - 4 = 6 and leave 2 usable. With 12 dirty nothing is reserved and 12
// - 10 = 2 can be reclaimed. Both results stop at 0, as with 5 free and 4 dirty, where an unsigned
// difference would wrap. TRUE gives the plain counts.
TEST(UnitCounts, ReserveAndReclaimableDirty) {
    struct Case {
        WORD freeCount, dirty, overhead;
        WORD usable, usableRaw, reclaimable, reclaimableRaw;
    };
    const Case cases[] = {
        {8, 4, 10, 2, 8, 0, 4},
        {8, 12, 10, 8, 8, 2, 12},
        {5, 4, 10, 0, 5, 0, 4},
        {6, 4, 10, 0, 6, 0, 4},
        {0, 10, 10, 0, 0, 0, 10},
        {31, 0, 10, 21, 31, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.freeCount << " free, " << c.dirty << " dirty");
        EXPECT_EQ(UsableFreeCount(c.freeCount, c.dirty, c.overhead, FALSE), c.usable);
        EXPECT_EQ(UsableFreeCount(c.freeCount, c.dirty, c.overhead, TRUE), c.usableRaw);
        EXPECT_EQ(ReclaimableDirtyCount(c.dirty, c.overhead, FALSE), c.reclaimable);
        EXPECT_EQ(ReclaimableDirtyCount(c.dirty, c.overhead, TRUE), c.reclaimableRaw);
    }
}

TEST_F(UnitTableTest, QueriesOfTheMountedTable) {
    // Five units give the data units 0..3 and the spare 4; the last argument is the stride.
    BuildByHand(0x8000, 5, 1024, 10, 4);
    PlantStatus(1, 0, 0xC0);
    PlantStatus(1, 1, 0xC0);
    PlantStatus(2, 5, 0xC0);
    PlantStatus(2, 6, 0xC0);
    ASSERT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);
    WORD value = 0;
    ASSERT_EQ(FindDirtiestUnit(ctx(), &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);  // the first of equal ones
    ASSERT_EQ(GetFragmentsPerUnit(ctx(), TRUE, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 31u);
    ASSERT_EQ(GetFragmentsPerUnit(ctx(), FALSE, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 21u);
    // At stride 4 half of the bytes are gaps, so a 1024-byte fragment holds 512 bytes of data.
    // TRUE gives the span on the array.
    ASSERT_EQ(GetChunkSize(ctx(), FALSE, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 512u);
    ASSERT_EQ(GetChunkSize(ctx(), TRUE, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1024u);
    // UNIT_NONE asks for the spare. Its entry number, 4, is refused as a logical unit.
    ASSERT_EQ(GetPhysicalUnit(ctx(), UNIT_NONE, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 4u);
    EXPECT_EQ(GetPhysicalUnit(ctx(), 4, &value), STATUS_BAD_FRAGMENT_ADDRESS);
    // The last valid address, then the first one beyond it in each direction.
    FragmentAddress ok{3, 30}, badUnit{4, 0}, badFragment{0, 31};
    EXPECT_EQ(CheckFragmentAddress(ctx(), &ok), STATUS_SUCCESS);
    EXPECT_EQ(CheckFragmentAddress(ctx(), &badUnit), STATUS_BAD_FRAGMENT_ADDRESS);
    EXPECT_EQ(CheckFragmentAddress(ctx(), &badFragment), STATUS_BAD_FRAGMENT_ADDRESS);
}

TEST_F(UnitTableTest, NothingDirtyNamesUnitZero) {
    BuildByHand(0x8000, 4, 1024, 10);
    ASSERT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);
    WORD unit = 0xAAAA;
    // Unit 0 is a real answer too, so a caller cannot tell from it that nothing is dirty and has
    // to look at the dirty count.
    ASSERT_EQ(FindDirtiestUnit(ctx(), &unit), STATUS_SUCCESS);
    EXPECT_EQ(unit, 0u);
}

TEST_F(UnitTableTest, InitRefusesImpossibleSizesAndReportsLockAndMemoryFailures) {
    OpenRegion(0x8000, 4, 0);
    // One unit leaves none for data beside the spare, and an overhead of 32 exceeds the 31
    // fragments.
    EXPECT_EQ(UnitTableInit(ctx(), 1, 31, 10), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(UnitTableInit(ctx(), 4, 0, 0), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(UnitTableInit(ctx(), 4, 31, 32), STATUS_INVALID_ARGUMENT);
    // A plain Arm fails the next call of its kind; a second argument lets that many pass first.
    // The two Wait cases below show the order of the locks: failing the first wait is a mutex
    // error, failing the second a semaphore error.
    faults::Arm(faults::Point::MutexCreate);
    EXPECT_EQ(UnitTableInit(ctx(), 4, 31, 10), STATUS_MUTEX_FAILED);
    faults::Arm(faults::Point::SemaphoreCreate);
    EXPECT_EQ(UnitTableInit(ctx(), 4, 31, 10), STATUS_SEMAPHORE_FAILED);
    faults::Arm(faults::Point::Alloc);
    EXPECT_EQ(UnitTableInit(ctx(), 4, 31, 10), STATUS_NO_MEMORY);
    EXPECT_EQ(ctx()->units.table, nullptr);
    faults::Arm(faults::Point::Wait);
    EXPECT_EQ(UnitTableInit(ctx(), 4, 31, 10), STATUS_MUTEX_FAILED);
    faults::Arm(faults::Point::Wait, 1);
    EXPECT_EQ(UnitTableInit(ctx(), 4, 31, 10), STATUS_SEMAPHORE_FAILED);
    faults::DisarmAll();
    // The same context has been through each failure above, so a failed init must leave nothing
    // that stops the next one.
    EXPECT_EQ(UnitTableInit(ctx(), 4, 31, 10), STATUS_SUCCESS);
}

TEST_F(UnitTableTest, FreeClosesEveryLock) {
    size_t before = platform::kobjects::OpenHandles();
    BuildByHand(0x8000, 4, 1024, 10);
    ASSERT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(platform::kobjects::OpenHandles(), before + 3);
    EXPECT_EQ(UnitTableFree(ctx()), STATUS_SUCCESS);
    EXPECT_EQ(platform::kobjects::OpenHandles(), before);
    EXPECT_EQ(ctx()->units.table, nullptr);
    EXPECT_EQ(ctx()->units.fragmentsPerUnit, 0u);
    DWORD count = 0;
    // With the table gone, counting must refuse instead of walking a null pointer.
    EXPECT_EQ(FragmentCountFree(ctx(), &count), STATUS_NOT_MOUNTED);
}

TEST_F(UnitTableTest, ScanReportsLockFailures) {
    BuildByHand(0x8000, 4, 1024, 10);
    faults::Arm(faults::Point::Wait);
    EXPECT_EQ(ScanUnit(ctx(), 0, 0, nullptr), STATUS_MUTEX_FAILED);
    // Three waits pass and the fourth, on a semaphore, fails. The scan must then give back what it
    // took before.
    faults::Arm(faults::Point::Wait, 3);
    EXPECT_EQ(ScanUnit(ctx(), 0, 0, nullptr), STATUS_SEMAPHORE_FAILED);
    faults::DisarmAll();
    // Nothing was left held.
    EXPECT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);
}
