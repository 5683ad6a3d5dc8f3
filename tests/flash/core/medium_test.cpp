// Format and mount of the medium: the format's layout and refusals, the round
// trip, the classification of unit headers at mount and the checks made
// before anything is written.
#include <cstring>

#include "medium_fixture.h"
#include "platform/faults.h"
#include "unit_header.h"
#include "unit_view.h"

namespace flash = platform::flash;

namespace {

class FormatTest : public MediumFixture {};

// A unit of 128 KB holds 128 fragments of 1024 bytes. The first is given up to the header and the
// status bytes, which leaves the 127 checked in each header and in the unit table.
TEST_F(FormatTest, LaysOutDataUnitsAndTheSpare) {
    Create(128 * 1024, 8);
    ASSERT_EQ(Format(1024, 10), STATUS_SUCCESS);
    for (WORD u = 0; u < 8; u++) {
        UnitHeader h = Header(u);
        EXPECT_EQ(h.magic, UNIT_MAGIC);
        EXPECT_EQ(h.medium.fragmentsPerUnit, 127);
        EXPECT_EQ(h.medium.lastUnitIndex, 7);
        EXPECT_EQ(h.eraseCount, 0u);
        EXPECT_EQ(h.ownUnit, u);
        // Seven units carry the logical numbers 0 to 6, equal to their physical numbers. The
        // eighth belongs to no logical unit and starts as the spare that a transfer copies into.
        EXPECT_EQ(h.logicalUnit, u == 7 ? WORD(UNIT_NONE) : u);
        EXPECT_EQ(h.statusWord, u == 7 ? UNIT_STATUS_SPARE : UNIT_STATUS_IN_USE);
    }
    EXPECT_EQ(info_.plainChunkSize, 1024);
    EXPECT_EQ(info_.splitChunkSize, 1024);
    EXPECT_EQ(info_.overhead, 10);
    WORD f = 0, overhead = 0;
    EXPECT_EQ(GetFragmentParameters(ctx(), &f, &overhead), STATUS_SUCCESS);
    EXPECT_EQ(f, 1024);
    EXPECT_EQ(overhead, 10);
    for (WORD l = 0; l < 7; l++) {
        EXPECT_EQ(ctx()->units.table[l].physicalUnit.load(), l);
        EXPECT_EQ(ctx()->units.table[l].freeCount.load(), 127);
    }
    // The table has one entry more than there are logical numbers. That last entry, at index 7
    // here, names the physical unit that is the spare.
    EXPECT_EQ(ctx()->units.table[7].physicalUnit.load(), 7);
    EXPECT_EQ(GetThreadPriority(ctx()->reclaim.thread.load()), 5);
}

struct Refusal {
    const char* name;
    uint32_t unitSize, unitCount, stride, granule;
    WORD fragmentSize, overhead;
};

class FormatRefusalTest : public MediumFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FormatRefusalTest, ErasesNothing) {
    const Refusal& r = GetParam();
    Create(r.unitSize, r.unitCount, r.stride, r.granule);
    // The whole region is copied before the call. The change counter then catches a program or
    // erase that leaves the bytes as they were, and the comparison shows that the contents are the
    // same.
    Bytes before = Peek(0, r.unitSize * r.unitCount);
    EXPECT_EQ(Format(r.fragmentSize, r.overhead), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(FlashChanges(), 0u);
    EXPECT_EQ(Peek(0, r.unitSize * r.unitCount), before);
    EXPECT_EQ(ctx()->region.regionHandle, FLASH_REGION_NONE) << "closed again";
}

// Each case is meant to break one rule and keep the others. 3072 is a multiple of 1024 but no
// power of two, and its unit size is still exactly 32 fragments. With units of 19 KB there are 18
// fragments after the first, fewer than twice the overhead of 10.
INSTANTIATE_TEST_SUITE_P(
    Settings, FormatRefusalTest,
    ::testing::Values(Refusal{"OneUnit", 0x8000, 1, 0, 1, 1024, 10},
                      Refusal{"NotAMultipleOf1024", 1536 * 32, 4, 0, 1, 1536, 10},
                      Refusal{"NotAPowerOfTwo", 3072 * 32, 4, 0, 1, 3072, 10},
                      Refusal{"Below1024", 0x8000, 4, 0, 1, 512, 10},
                      Refusal{"BelowTheGranule", 0x8000, 4, 0, 2048, 1024, 10},
                      Refusal{"OverheadNine", 0x8000, 4, 0, 1, 1024, 9},
                      Refusal{"FewerThanTwiceTheOverhead", 19 * 1024, 4, 0, 1, 1024, 10},
                      Refusal{"StatusBytesPastTheFirstFragment", 512 * 1024, 2, 4, 1, 1024, 10}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return p.param.name; });

// The fixture creates regions with granule 1 unless told otherwise, so both trailing arguments are
// given here: stride 0, then granule 0. Compare the refusal above, where granule 2048 rules out
// the same fragment size.
TEST_F(FormatTest, GranuleZeroCountsAs1024) {
    Create(0x8000, 4, 0, 0);
    EXPECT_EQ(Format(1024, 10), STATUS_SUCCESS);
}

class MountTest : public MediumFixture {};

TEST_F(MountTest, RoundTripKeepsFragmentsAndWritesNothing) {
    Create(0x8000, 4);
    ASSERT_EQ(Format(), STATUS_SUCCESS);
    std::vector<FragmentAddress> stored;
    // Fragments 0, 3, 6 and 9 become headers and the other eight plain store fragments. Since `i`
    // also seeds the contents, a mix-up of two addresses shows up as wrong data.
    for (uint8_t i = 0; i < 12; i++) stored.push_back(Store(i, i % 3 == 0 ? FRAGMENT_KIND_HEADER : FRAGMENT_KIND_STORE));
    FragmentAddress root = Store(0x77, FRAGMENT_KIND_ROOT);
    Reboot();

    // The counter is read after the reboot, so whatever closing the medium may write is not held
    // against the mount.
    uint64_t writes = FlashChanges();
    ASSERT_EQ(Mount(), STATUS_SUCCESS);
    EXPECT_EQ(FlashChanges(), writes);
    EXPECT_EQ(info_.rootCount, 1);
    EXPECT_EQ(info_.roots[0].unit, root.unit);
    EXPECT_EQ(info_.roots[0].fragment, root.fragment);
    for (size_t i = 0; i < stored.size(); i++) {
        EXPECT_EQ(Read(stored[i]), Pattern(uint8_t(i), 1024));
        EXPECT_EQ(State(stored[i]), FRAGMENT_VALID);
    }
    // A second cycle shows that neither the reads above nor the close leave anything behind that
    // the next mount would write.
    Reboot();
    ASSERT_EQ(Mount(), STATUS_SUCCESS);
    EXPECT_EQ(FlashChanges(), writes);
}

// Volume-state and root records left allocated are retired one pair at a
// time, deciding pair first; one whose retirement was cut is finished.
// The mount reads each unit's header and status bytes once, each in one
// read: in the plain and the split layout.
TEST_F(MountTest, ReadsEachUnitsHeaderAndStatusBytesOnce) {
    for (uint32_t stride : {0u, 4u}) {
        SCOPED_TRACE("stride " + std::to_string(stride));
        Create(0x8000, 8, stride);
        ASSERT_EQ(Format(), STATUS_SUCCESS);
        // Units of 32 KB hold at most 32 fragments, so 40 of them occupy at least two units and
        // the mount meets status bytes in more than one place.
        for (uint8_t i = 0; i < 40; i++) Store(i);
        Reboot();
        flash::ClearCounters();
        ASSERT_EQ(Mount(), STATUS_SUCCESS);
        flash::Counters c = flash::GetCounters();
        // Eight units at two reads each, one for the header and one for the status bytes, give the
        // bound of 16. A mount that read status bytes one at a time would far exceed it.
        EXPECT_LE(c.reads, 2u * 8u);
        EXPECT_EQ(c.programs + c.erases, 0u);
        // The counters were copied into `c` beforehand, so flash reads made by this audit cannot
        // spoil the count.
        ExpectTableMatchesMedium();
        // The loop creates a second region within the same test, so the first pass has to take
        // down everything itself: medium first, then context, then region.
        CloseMedium(ctx());
        ctx_ = std::make_unique<VolumeContext>();
        flash::DestroyRegion(region_);
    }
}

// Records that are allocated but never committed carry no usable content, so the mount makes them
// obsolete instead of reporting them. `kept` goes through Store, which commits it, and must
// survive as the one volume state counted.
TEST_F(MountTest, RetiresHalfWrittenRecords) {
    Create(0x8000, 4);
    ASSERT_EQ(Format(), STATUS_SUCCESS);
    FragmentAddress volumeState{}, root{}, cutShort{}, none{UNIT_NONE, UNIT_NONE};
    ASSERT_EQ(FragmentAllocate(ctx(), &volumeState, &none, FRAGMENT_KIND_VOLUME_STATE), STATUS_SUCCESS);
    ASSERT_EQ(FragmentAllocate(ctx(), &root, &none, FRAGMENT_KIND_ROOT), STATUS_SUCCESS);
    ASSERT_EQ(FragmentAllocate(ctx(), &cutShort, &none, FRAGMENT_KIND_ROOT), STATUS_SUCCESS);
    FragmentAddress kept = Store(3, FRAGMENT_KIND_VOLUME_STATE);
    Reboot();
    // The byte is planted while no medium is open, so the mount is the first to see it. In 0x0C
    // the lowest two bits are already clear and the two above them are still set.
    PlantStatusOf(cutShort, 0x0C);  // obsolete by its deciding pair, the rest not yet cleared
    flash::ClearLog();
    ASSERT_EQ(Mount(), STATUS_SUCCESS);
    EXPECT_EQ(State(volumeState), FRAGMENT_OBSOLETE);
    EXPECT_EQ(State(root), FRAGMENT_OBSOLETE);
    EXPECT_EQ(State(cutShort), FRAGMENT_OBSOLETE);
    EXPECT_EQ(State(kept), FRAGMENT_VALID);
    EXPECT_EQ(info_.volumeStateCount, 1);
    EXPECT_EQ(info_.rootCount, 0);
    // Two records at two programs each make four. `cutShort` has its first pair cleared already
    // and needs one more, which gives five. The log was emptied after the planting, so it holds
    // the mount's programs alone.
    int programs = 0;
    for (const flash::LogEntry& e : flash::Log()) programs += e.op == KFLASH_OP_PROGRAM;
    EXPECT_EQ(programs, 5) << "two programs for each allocated record, one to finish";
    ExpectTableMatchesMedium();
}

TEST_F(MountTest, CloseAfterAFailedOpenReturnsAtOnce) {
    Create(0x8000, 4);
    // The open fails by name, before the context has a medium. Closing such a context must count
    // as success, so that callers can close on every path.
    EXPECT_NE(OpenMedium(ctx(), u"No Such Disk", nullptr, &settings_, &info_), STATUS_SUCCESS);
    EXPECT_EQ(CloseMedium(ctx()), STATUS_SUCCESS);
    // The thread cannot be created: the open fails with 8 and closes again.
    platform::faults::Arm(platform::faults::Point::ThreadCreate);
    EXPECT_EQ(Format(), STATUS_THREAD_FAILED);
    EXPECT_EQ(ctx()->reclaim.thread.load(), nullptr);
    EXPECT_EQ(CloseMedium(ctx()), STATUS_SUCCESS);
    // The mount succeeds although Format reported a failure. The medium was therefore complete on
    // the flash before the thread was created, and only the opening was undone.
    ASSERT_EQ(Mount(), STATUS_SUCCESS);
}

// What fails while the medium closes is reported, and everything is still
// released (the teardown counts handles, threads and allocations).
struct CloseFault {
    const char* name;
    platform::faults::Point point;
    FsStatus status;
};

// GoogleTest finds this overload by argument lookup and prints the case name in failure messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const CloseFault& c, std::ostream* out) { *out << c.name; }

class CloseFaults : public MountTest, public ::testing::WithParamInterface<CloseFault> {};

TEST_P(CloseFaults, AreReportedWhileEverythingIsReleased) {
    const CloseFault& c = GetParam();
    Create(0x8000, 4);
    ASSERT_EQ(Format(), STATUS_SUCCESS);
    platform::faults::Arm(c.point);
    EXPECT_EQ(CloseMedium(ctx()), c.status);
    // Exactly one refusal has to occur. With none, the close would not have reached the step under
    // test and the status checked above would say nothing about it.
    EXPECT_EQ(platform::faults::Hits(c.point), 1u);
    EXPECT_EQ(ctx()->units.table, nullptr);
    EXPECT_EQ(ctx()->reclaim.thread.load(), nullptr);
    // The same context is used again without being replaced, so a close that reported an error
    // must still have left it ready for the next open.
    ASSERT_EQ(Mount(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CloseFaults,
    ::testing::Values(CloseFault{"UnitTableRelease", platform::faults::Point::ReleaseMutex,
                                 STATUS_MUTEX_FAILED},
                      CloseFault{"RegionClose", platform::faults::Point::KernelIoControl,
                                 STATUS_FAILURE}),
    [](const ::testing::TestParamInfo<CloseFault>& info) { return std::string(info.param.name); });

// A state write refused at each of its resources in turn: the call fails
// (unless only the read-back of a program that reached the flash was), and
// the unit table still counts what the status bytes show (a fragment
// whose allocation did not reach the flash is free again; a discard that
// did is dirty, whatever was reported).
struct StateWriteFault {
    const char* name;
    // Selects the call under test: FragmentDiscard on a fragment allocated beforehand when true,
    // FragmentAllocate when false.
    bool discard;
    platform::faults::Point point;
};

void PrintTo(const StateWriteFault& c, std::ostream* out) { *out << c.name; }

class StateWriteFaults : public MountTest, public ::testing::WithParamInterface<StateWriteFault> {};

TEST_P(StateWriteFaults, LeaveTheTableAsTheBytesCountIt) {
    const StateWriteFault& c = GetParam();
    Create(0x8000, 4);
    ASSERT_EQ(Format(), STATUS_SUCCESS);
    // Each round refuses a later use of the resource: arming with n - 1 lets that many uses pass
    // first. If a call used it three times, rounds 1 to 3 would each meet a refusal, and round 4
    // would meet none and end the loop.
    for (uint32_t n = 1;; n++) {
        SCOPED_TRACE("refused at use " + std::to_string(n));
        ASSERT_LT(n, 1000u);
        FragmentAddress a{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
        if (c.discard) {
            // The fragment to discard is allocated before the fault is armed, so the refusal can
            // only fall into the discard.
            ASSERT_EQ(FragmentAllocate(ctx(), &a, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
        }
        platform::faults::Arm(c.point, n - 1);
        FsStatus status = c.discard ? FragmentDiscard(ctx(), &a)
                                    : FragmentAllocate(ctx(), &a, nullptr, FRAGMENT_KIND_STORE);
        // A wait refused to the background reclaim thread ends that thread
        // (the next kick starts it again) and reaches no caller.
        uint32_t hits = platform::faults::Hits(c.point);
        bool refused = hits != 0;
        // Hits are counted over all threads. One hit in total and one on another thread means this
        // call met no refusal, so its success needs no further proof. The loop still goes on,
        // because `refused` is true.
        bool here = hits > platform::faults::HitsOnOtherThreads(c.point);
        // The fault is disarmed before the state query and the table audit, which may use the same
        // resources and must not be refused themselves.
        platform::faults::DisarmAll();
        // A refused read-back of a program that reached the flash is no
        // failure of the write: success only with the state on the flash.
        if (here && status == STATUS_SUCCESS) {
            BYTE kind = 0, state = 0;
            ASSERT_EQ(FragmentQuery(ctx(), &a, &kind, &state), STATUS_SUCCESS);
            EXPECT_EQ(state, c.discard ? FRAGMENT_OBSOLETE : FRAGMENT_ALLOCATED);
        }
        ExpectTableMatchesMedium();
        // A failed ASSERT inside the helper returns from the helper only. HasFailure stops the
        // loop here, or the same failure could be repeated for up to 999 rounds.
        if (!refused || HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, StateWriteFaults,
    ::testing::Values(
        StateWriteFault{"AllocationFlashCall", false, platform::faults::Point::KernelIoControl},
        StateWriteFault{"AllocationWait", false, platform::faults::Point::Wait},
        StateWriteFault{"AllocationRelease", false, platform::faults::Point::ReleaseMutex},
        StateWriteFault{"DiscardFlashCall", true, platform::faults::Point::KernelIoControl},
        StateWriteFault{"DiscardWait", true, platform::faults::Point::Wait},
        StateWriteFault{"DiscardRelease", true, platform::faults::Point::ReleaseMutex}),
    [](const ::testing::TestParamInfo<StateWriteFault>& info) { return std::string(info.param.name); });

// ---- Classification of hand-built media -----------------------------------------

// One unit of a hand-built medium. Partner records name a physical unit.
struct BuiltUnit {
    WORD status;
    WORD logical;
    // When false, Build leaves the unit erased and the other fields of this entry are not used.
    bool readable;
    WORD spareRecord;   // record at 44 (the source names its spare)
    WORD sourceRecord;  // record at 36 (the spare names its source)
    DWORD eraseCount = 0;
};

// Stands for absence in three roles: no logical number, no partner record, and in MountCase a
// holder that is not checked.
constexpr WORD N = UNIT_NONE;
constexpr BuiltUnit Use(WORD l) { return {UNIT_STATUS_IN_USE, l, true, N, N}; }
constexpr BuiltUnit Spare() { return {UNIT_STATUS_SPARE, N, true, N, N}; }
// A source renewed as the new spare at the end of a transfer.
constexpr BuiltUnit RenewedSpare() { return {UNIT_STATUS_SPARE, N, true, N, N, 1}; }
constexpr BuiltUnit Blank() { return {UNIT_STATUS_BLANK, N, false, N, N}; }
// Builds a unit with a freely chosen status word, for transfer steps and torn words. The spare
// record comes before the source record, so a spare that names unit 0 as its source is written
// Word(FFF0, 0, N, 0).
constexpr BuiltUnit Word(WORD w, WORD l = N, WORD spareRecord = N, WORD sourceRecord = N) {
    return {w, l, true, spareRecord, sourceRecord};
}

struct MountCase {
    const char* name;
    std::vector<BuiltUnit> units;
    bool holdsFragments;  // a committed fragment on unit 0
    FsStatus expected;
    WORD holderOfLogical0;  // physical unit of logical 0 after the mount, N: not checked
};

class MountTableTest : public MediumFixture, public ::testing::WithParamInterface<MountCase> {
protected:
    void Build(const MountCase& c) {
        Create(0x8000, uint32_t(c.units.size()));
        // 0x8000 bytes are 32 fragments of 1024, less the first one for header and status bytes:
        // 31. The last unit index is one below the number of units in the case.
        MediumParameters m{0x8000, WORD(c.units.size()), WORD(c.units.size() - 1), 1024, 31, 10, 0};
        for (WORD u = 0; u < c.units.size(); u++) {
            const BuiltUnit& s = c.units[u];
            if (!s.readable) continue;  // left erased
            UnitHeader h = MakeHeader(m, u, s.logical, s.status, s.eraseCount);
            // A partner record is filled in only when the case names one. Otherwise the header
            // keeps what MakeHeader put there.
            if (s.spareRecord != N) h.spareRecord = PartnerRecord{0, s.spareRecord, 0xFFFF};
            if (s.sourceRecord != N) h.sourceRecord = PartnerRecord{0, s.sourceRecord, 0xFFFF};
            PutHeader(u, h);
        }
        // The byte goes in after the headers, because PutHeader replaces the bytes of the unit it
        // writes and would remove it again.
        if (c.holdsFragments) Poke(512, Bytes{0xF0});
    }

    // Every header valid and as after a finished transfer: one spare, and
    // every logical number on one unit.
    void ExpectClean() {
        // Maps each logical number to the physical unit found to hold it, -1 while none has been
        // seen. One entry fewer than there are units, since the spare holds none.
        std::vector<int> holders(unitCount_ - 1, -1);
        int spares = 0;
        for (WORD u = 0; u < unitCount_; u++) {
            UnitView v;
            ASSERT_EQ(InspectUnitHeader(ctx(), u, &v), STATUS_SUCCESS);
            ASSERT_TRUE(v.readable) << "unit " << u;
            if (v.rawStatusWord == UNIT_STATUS_SPARE) {
                spares++;
                EXPECT_EQ(v.header.logicalUnit, UNIT_NONE);
            } else {
                ASSERT_EQ(v.rawStatusWord, UNIT_STATUS_IN_USE) << "unit " << u;
                // An ASSERT, because the number is used as an index into `holders` right after. An
                // out-of-range value ends the check instead of reading past the vector.
                ASSERT_LT(v.header.logicalUnit, unitCount_ - 1);
                EXPECT_EQ(holders[v.header.logicalUnit], -1);
                holders[v.header.logicalUnit] = u;
            }
        }
        // One spare leaves unitCount_ - 1 units in use. Their numbers are in range and were
        // checked for duplicates, so each logical number must be held by exactly one of them.
        EXPECT_EQ(spares, 1);
    }
};

TEST_P(MountTableTest, Classifies) {
    const MountCase& c = GetParam();
    Build(c);
    FsStatus status = Mount();
    ASSERT_EQ(status, c.expected);
    if (status != STATUS_SUCCESS) {
        // Compared with zero and not with an earlier count: the headers and bytes placed by Build
        // do not pass through the counted flash operations.
        EXPECT_EQ(FlashChanges(), 0u) << "a refused medium is never written";
        return;
    }
    ExpectClean();
    if (c.holderOfLogical0 != N) {
        EXPECT_EQ(ctx()->units.table[0].physicalUnit.load(), c.holderOfLogical0);
    }
    // Starts at a value other than the expected 0, so the check below passes only if
    // GetReclaimState has really stored the phase.
    DWORD phase = 9;
    EXPECT_EQ(GetReclaimState(ctx(), &phase), STATUS_SUCCESS);
    EXPECT_EQ(phase, 0u);
    uint64_t writes = FlashChanges();
    Reboot();
    ASSERT_EQ(Mount(), STATUS_SUCCESS);
    EXPECT_EQ(FlashChanges(), writes) << "a second mount changes nothing";
}

// Read as hex digits, the spare's words FFF0, FFC0, FF00 and FC00 only ever lose set bits from one
// step to the next. NOR flash can program such a change in place without an erase.
const WORD C000 = UNIT_STATUS_SOURCE_STARTED, S0000 = UNIT_STATUS_SOURCE_MARKED,
           FFF0 = UNIT_STATUS_SPARE_COPYING, FFC0 = UNIT_STATUS_SPARE_COPIED,
           FF00 = UNIT_STATUS_SPARE_WIPING, FC00 = UNIT_STATUS_SPARE_WIPED;
// In the table below, a refused medium with a fragment on unit 0 is reported as CORRUPT, and one
// without as UNRECOGNISED. Several layouts appear in both forms, so the fragment alone decides the
// result.
const FsStatus OK = STATUS_SUCCESS, UNRECOGNISED = STATUS_MEDIUM_UNRECOGNISED,
               CORRUPT = STATUS_BAD_UNIT_HEADER;

// The resumable Phase cases all end with logical 0 on unit 3. The mount finishes an interrupted
// transfer forward, even from Phase1 where the spare is still untouched, and ExpectClean then
// requires unit 0 to be the new spare.
INSTANTIATE_TEST_SUITE_P(
    Headers, MountTableTest,
    ::testing::Values(
        MountCase{"InUseAndOneSpare", {Use(0), Use(1), Use(2), Spare()}, false, OK, 0},
        MountCase{"SpareAnywhere", {Use(2), Spare(), Use(0), Use(1)}, false, OK, 2},
        MountCase{"Blank", {Blank(), Blank(), Blank(), Blank()}, false, UNRECOGNISED, N},
        MountCase{"TwoSpares", {Use(0), Spare(), Use(1), Spare()}, false, UNRECOGNISED, N},
        MountCase{"TwoSparesWithFragments", {Use(0), Spare(), Use(1), Spare()}, true, CORRUPT, N},
        MountCase{"Phase1", {Word(C000, 0), Use(1), Use(2), Spare()}, false, OK, 3},
        MountCase{"Phase2", {Word(S0000, 0, 3), Use(1), Use(2), Spare()}, false, OK, 3},
        MountCase{"Phase2OverAPartialCopy",
                  {Word(S0000, 0, 3), Use(1), Use(2), Word(FFF0, 0, N, 0)}, false, OK, 3},
        MountCase{"Phase2SpareUnreadable", {Word(S0000, 0, 3), Use(1), Use(2), Blank()}, false, OK, 3},
        MountCase{"Phase3", {Word(S0000, 0, 3), Use(1), Use(2), Word(FFC0, 0, N, 0)}, false, OK, 3},
        MountCase{"Phase3SourceWiped", {Blank(), Use(1), Use(2), Word(FF00, 0, N, 0)}, false, OK, 3},
        MountCase{"Phase4", {Blank(), Use(1), Use(2), Word(FC00, 0, N, 0)}, false, OK, 3},
        MountCase{"Phase4SourceRenewed", {RenewedSpare(), Use(1), Use(2), Word(FC00, 0, N, 0)}, false, OK, 3},
        // A data unit whose 0xF000 was torn into 0xFC00, the spare not yet written.
        MountCase{"TornFormatWordLikePhase4", {Use(0), Use(1), Word(FC00, 2), Blank()}, false,
                  UNRECOGNISED, N},
        MountCase{"TornFormatWordLikeASpare", {Use(0), Use(1), Word(UNIT_STATUS_SPARE, 2), Blank()},
                  false, UNRECOGNISED, N},
        MountCase{"StatusWordOutsideTheSet", {Use(0), Use(1), Word(0xF30C, 2), Blank()}, false,
                  UNRECOGNISED, N},
        MountCase{"StatusWordOutsideTheSetWithFragments", {Use(0), Use(1), Word(0xF30C, 2), Spare()},
                  true, CORRUPT, N},
        MountCase{"OneDamagedDataUnit", {Use(0), Blank(), Use(2), Spare()}, true, CORRUPT, N},
        MountCase{"OneDamagedDataUnitOfAnEmptyMedium", {Use(0), Blank(), Use(2), Spare()}, false,
                  UNRECOGNISED, N},
        MountCase{"LogicalNumberTwice", {Use(0), Use(0), Use(2), Spare()}, true, CORRUPT, N},
        MountCase{"LogicalNumberOutOfRange", {Use(0), Use(7), Use(2), Spare()}, true, CORRUPT, N},
        MountCase{"ThreeUnitsInTransfer", {Word(S0000, 0, 3), Word(C000, 1), Use(2), Word(FFF0, 0)},
                  true, CORRUPT, N},
        MountCase{"SpareNamesAnotherSource",
                  {Word(S0000, 0, 3), Use(1), Use(2), Word(FFC0, 0, N, 1)}, true, CORRUPT, N},
        MountCase{"SourceNamesAnotherSpare", {Word(S0000, 0, 2), Use(1), Use(2), Spare()}, true,
                  CORRUPT, N},
        MountCase{"SpareWithoutASource", {Use(0), Use(1), Use(2), Word(FFC0, 0, N, 0)}, true,
                  CORRUPT, N},
        MountCase{"TransferOutsideTheResumeTable", {Word(C000, 0), Use(1), Use(2), Word(FFC0, 0, N, 0)},
                  true, CORRUPT, N}),
    [](const ::testing::TestParamInfo<MountCase>& p) { return p.param.name; });

// ---- Headers that must not drive writes ---------------------------------------

class ForeignMediumTest : public MediumFixture {
protected:
    // A formatted medium whose headers are all rewritten with `m`.
    void Rewrite(const MediumParameters& m) {
        for (WORD u = 0; u < unitCount_; u++) {
            // Only the medium parameters change. PutHeader computes the checks anew, so a refusal
            // comes from the parameters and not from a header that fails its own checks.
            UnitHeader h = Header(u);
            h.medium = m;
            PutHeader(u, h);
        }
    }
    void ExpectRefusedUntouched(FsStatus expected) {
        Bytes before = Peek(0, unitSize_ * unitCount_);
        // The medium was formatted through the flash in some of these tests, so the count is
        // compared with its value before the mount and not with zero.
        uint64_t writes = FlashChanges();
        EXPECT_EQ(Mount(), expected);
        EXPECT_EQ(FlashChanges(), writes);
        EXPECT_EQ(Peek(0, unitSize_ * unitCount_), before);
    }
};

TEST_F(ForeignMediumTest, OtherGeometryIsNotRecognised) {
    Create(0x8000, 4);
    ASSERT_EQ(Format(), STATUS_SUCCESS);
    Store(1);
    Reboot();
    MediumParameters m = ctx()->medium;
    // The parameters agree among themselves: 0x10000 bytes are 64 fragments, less one is 63. Only
    // the region, whose units have 0x8000 bytes, contradicts them.
    m = MediumParameters{0x10000, 4, 3, 1024, 63, 10, 0};  // units twice the size
    Rewrite(m);
    // And a torn status word that the mount would otherwise write back.
    UnitHeader h = Header(1);
    // 0xF400 lies between 0xFC00 and 0xF000 with one of the two bits cleared. The mount completes
    // such words on a sound medium, so the geometry has to be judged before anything is written
    // back.
    h.statusWord = 0xF400;
    PutHeader(1, h);
    ExpectRefusedUntouched(STATUS_MEDIUM_UNRECOGNISED);
}

TEST_F(ForeignMediumTest, FragmentSizeNotAPowerOfTwoIsNotRecognised) {
    Create(3072 * 32, 4);
    // Format refuses a fragment size of 3072, so the headers are placed by hand. They match the
    // region and carry a proper spare, which leaves the fragment size as the only objection.
    MediumParameters m{3072 * 32, 4, 3, 3072, 31, 10, 0};
    for (WORD u = 0; u < 4; u++)
        PutHeader(u, MakeHeader(m, u, u == 3 ? N : u, u == 3 ? UNIT_STATUS_SPARE : UNIT_STATUS_IN_USE));
    ExpectRefusedUntouched(STATUS_MEDIUM_UNRECOGNISED);
}

TEST_F(ForeignMediumTest, HeadersThatDisagreeAreRefused) {
    Create(0x8000, 4);
    ASSERT_EQ(Format(), STATUS_SUCCESS);
    Store(1);
    Reboot();
    UnitHeader h = Header(2);
    // Each header is valid alone, but unit 2 now states an overhead of 11 against 10 in the
    // others. The mount has to compare the units with each other to notice.
    h.medium.overhead = 11;
    PutHeader(2, h);
    ExpectRefusedUntouched(STATUS_BAD_UNIT_HEADER);
}

TEST_F(ForeignMediumTest, ATornStatusWordOfASoundMediumIsCompleted) {
    Create(0x8000, 4);
    ASSERT_EQ(Format(), STATUS_SUCCESS);
    Reboot();
    UnitHeader h = Header(1);
    // Of the two bits that differ between 0xFC00 and 0xF000, one is still set. Clearing it needs a
    // program and no erase, so the mount can finish the step in place.
    h.statusWord = 0xF800;  // the last step of a transfer, torn
    PutHeader(1, h);
    ASSERT_EQ(Mount(), STATUS_SUCCESS);
    EXPECT_EQ(Header(1).statusWord, UNIT_STATUS_IN_USE);
}

}  // namespace
