// Unit transfers: what a reclaim keeps, the resume of a copy over torn status
// bytes, transfers that fail part-way while mounted, the mirroring check
// and the foreground threshold.
#include <cstring>

#include "medium.h"
#include "medium_fixture.h"
#include "platform/faults.h"
#include "unit_header.h"
#include "unit_transfer.h"
#include "unit_view.h"

namespace flash = platform::flash;

namespace {

class TransferTest : public MediumFixture {
protected:
    // A 4-unit medium; unit 0 holds `live` committed fragments followed by
    // `dirty` discarded ones.
    void Fill(int live, int dirty) {
        Create(0x8000, 4);
        ASSERT_EQ(Format(), STATUS_SUCCESS);
        for (int i = 0; i < live + dirty; i++) {
            BYTE kind = i % 4 == 1 ? FRAGMENT_KIND_HEADER : FRAGMENT_KIND_STORE;
            FragmentAddress a = Store(uint8_t(i + 1), kind, 0);
            ASSERT_EQ(a.unit, 0);
            if (i < live) {
                live_.push_back(a);
                kinds_.push_back(kind);
            } else {
                ASSERT_EQ(FragmentDiscard(ctx(), &a), STATUS_SUCCESS);
                dead_.push_back(a);
            }
        }
    }

    void ExpectLiveIntact() {
        for (size_t i = 0; i < live_.size(); i++) {
            BYTE kind = 0, state = 0;
            ASSERT_EQ(FragmentQuery(ctx(), &live_[i], &kind, &state), STATUS_SUCCESS);
            EXPECT_EQ(state, FRAGMENT_VALID) << "fragment " << live_[i].fragment;
            EXPECT_EQ(kind, kinds_[i]);
            EXPECT_EQ(Read(live_[i]), Pattern(uint8_t(i + 1), 1024)) << "fragment " << live_[i].fragment;
        }
    }

    void ArmCut(uint32_t at, flash::CutMode mode) {
        flash::Knobs knobs = flash::CurrentKnobs();
        knobs.cutMode = mode;
        knobs.cutAt = at;
        flash::Configure(knobs);
    }

    std::vector<FragmentAddress> live_, dead_;
    std::vector<BYTE> kinds_;
};

TEST_F(TransferTest, ReclaimKeepsLiveFragmentsWhereTheyAre) {
    Fill(12, 8);
    ASSERT_EQ(ReclaimUnit(ctx(), 0), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->units.table[0].physicalUnit.load(), 3);
    EXPECT_EQ(ctx()->units.table[3].physicalUnit.load(), 0) << "the old unit is the spare";
    EXPECT_EQ(ctx()->units.table[0].dirtyCount.load(), 0);
    EXPECT_EQ(ctx()->units.table[0].freeCount.load(), 31 - 12);
    EXPECT_EQ(ctx()->units.table[0].nextFree.load(), 12);
    ExpectLiveIntact();
    for (const FragmentAddress& a : dead_) EXPECT_EQ(State(a), FRAGMENT_FREE);
    EXPECT_EQ(Header(0).statusWord, UNIT_STATUS_SPARE);
    EXPECT_EQ(Header(0).eraseCount, 1u);
    EXPECT_EQ(Header(3).statusWord, UNIT_STATUS_IN_USE);
    EXPECT_EQ(Header(3).logicalUnit, 0);
    DWORD phase = 9;
    EXPECT_EQ(GetReclaimState(ctx(), &phase), STATUS_SUCCESS);
    EXPECT_EQ(phase, 0u);

    // Nothing to reclaim: nothing written.
    uint64_t writes = FlashChanges();
    EXPECT_EQ(ReclaimUnit(ctx(), 0), STATUS_SUCCESS);
    EXPECT_EQ(FlashChanges(), writes);
    EXPECT_EQ(ReclaimUnit(ctx(), 3), STATUS_BAD_FRAGMENT_ADDRESS) << "the spare is no logical unit";

    Reboot();
    ASSERT_EQ(Mount(), STATUS_SUCCESS);
    ExpectLiveIntact();
}

// A power loss during a write of the copy phase leaves torn status bytes in
// the source; the resume copies them as the mount scan counts them.
TEST_F(TransferTest, ResumeCompletesTornStatusBytesOfTheSource) {
    Fill(1, 1);
    // Fragments 2 to 5 allocated, with data, not committed.
    std::vector<FragmentAddress> pending;
    for (int i = 0; i < 4; i++) {
        FragmentAddress a{}, hint{0, 0};
        ASSERT_EQ(FragmentAllocate(ctx(), &a, &hint, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
        Bytes data = Pattern(uint8_t(0x40 + i), 1024);
        ASSERT_EQ(FragmentWriteHead(ctx(), &a, 1024, data.data(), TRUE), STATUS_SUCCESS);
        pending.push_back(a);
    }
    // Cut after the spare's first status step, which is carried out.
    ArmCut(4, flash::CutMode::Complete);
    EXPECT_NE(ReclaimUnit(ctx(), 0), STATUS_SUCCESS);
    flash::PowerOn();
    ASSERT_EQ(Header(3).statusWord, UNIT_STATUS_SPARE_COPYING);

    struct Torn {
        WORD fragment;
        uint8_t byte;
        BYTE copiedAs;
    } torn[] = {
        {0, 0xE0, FRAGMENT_FREE},       // committed, discard torn: obsolete
        {2, 0xF8, FRAGMENT_VALID},      // commit torn
        {3, 0xF4, FRAGMENT_VALID},      // commit torn
        {4, 0xFD, FRAGMENT_ALLOCATED},  // allocation torn
        {5, 0xEC, FRAGMENT_FREE},       // discard of an allocated fragment torn
    };
    for (const Torn& t : torn) Poke(512 + t.fragment, Bytes{t.byte});
    Reboot();
    ASSERT_EQ(Mount(), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->units.table[0].physicalUnit.load(), 3);
    for (const Torn& t : torn) EXPECT_EQ(State(FragmentAddress{0, t.fragment}), t.copiedAs) << t.fragment;
    EXPECT_EQ(Read(pending[0]), Pattern(0x40, 1024));
    EXPECT_EQ(Read(pending[1]), Pattern(0x41, 1024));
    EXPECT_EQ(Read(pending[2]), Pattern(0x42, 1024));
    EXPECT_EQ(Header(3).eraseCount, 1u) << "the partial copy was wiped";
}

// A reclaim cut at each of its flash calls, then a mount that leaves the
// transfer for later: the mount writes nothing, every fragment reads from the
// unit that holds it whole, a write meanwhile is kept, and the transfer is
// finished by FinishMountTransfer or by the next reclaim, whichever comes first.
TEST_F(TransferTest, AMountThatLeavesATransferWritesNothingAndTheTransferIsFinishedLater) {
    Fill(12, 8);
    Reboot();
    flash::Snapshot start;
    flash::TakeSnapshot(&start);
    int cuts = 0;
    for (uint32_t k = 1; k < 400; k++) {
        SCOPED_TRACE(testing::Message() << "cut at call " << k);
        Reboot();
        ASSERT_TRUE(flash::RestoreSnapshot(start));
        info_.deferTransfer = FALSE;
        ASSERT_EQ(Mount(), STATUS_SUCCESS);
        ArmCut(k, flash::CutMode::Complete);
        if (ReclaimUnit(ctx(), 0) == STATUS_SUCCESS) break;
        cuts++;
        flash::PowerOn();
        Reboot();
        info_.deferTransfer = TRUE;
        const uint64_t before = FlashChanges();
        ASSERT_EQ(Mount(), STATUS_SUCCESS);
        EXPECT_EQ(FlashChanges(), before) << "the mount wrote";
        ExpectLiveIntact();
        const FragmentAddress extra = Store(0xA5);
        if (k % 2 == 0) {
            ASSERT_EQ(FinishMountTransfer(ctx()), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(ReclaimUnit(ctx(), 0), STATUS_SUCCESS);
        }
        EXPECT_EQ(ctx()->reclaim.pendingSpare, UNIT_NONE);
        ExpectLiveIntact();
        EXPECT_EQ(Read(extra), Pattern(0xA5, 1024));
        int spares = 0;
        for (WORD u = 0; u < 4; u++) spares += Header(u).statusWord == UNIT_STATUS_SPARE ? 1 : 0;
        EXPECT_EQ(spares, 1);
        Reboot();
        info_.deferTransfer = FALSE;
        ASSERT_EQ(Mount(), STATUS_SUCCESS);
        ExpectLiveIntact();
        EXPECT_EQ(Read(extra), Pattern(0xA5, 1024));
    }
    EXPECT_GT(cuts, 30);
}

// A one-time device failure at each write and erase of a reclaim: the
// transfer is finished in place, or reclaims stop until the next mount; a
// spare holding a partial copy is never programmed over, nothing is lost.
TEST_F(TransferTest, AFailureInATransferIsFinishedOrStopsReclaims) {
    Fill(10, 12);
    Reboot();
    flash::Snapshot start;
    flash::TakeSnapshot(&start);
    ASSERT_EQ(Mount(), STATUS_SUCCESS);
    flash::Counters before = flash::GetCounters();
    ASSERT_EQ(ReclaimUnit(ctx(), 0), STATUS_SUCCESS);
    flash::Counters after = flash::GetCounters();
    const uint32_t programs = uint32_t(after.programs - before.programs);
    const uint32_t erases = uint32_t(after.erases - before.erases);
    ASSERT_GT(programs, 30u);

    int refused = 0;
    for (uint32_t op : {uint32_t(KFLASH_OP_PROGRAM), uint32_t(KFLASH_OP_ERASE)}) {
        for (uint32_t k = 1; k <= (op == KFLASH_OP_PROGRAM ? programs : erases); k++) {
            SCOPED_TRACE(testing::Message() << "op " << op << " call " << k);
            Reboot();
            ASSERT_TRUE(flash::RestoreSnapshot(start));
            ASSERT_EQ(Mount(), STATUS_SUCCESS);
            flash::Knobs knobs = flash::CurrentKnobs();
            knobs.callFault = flash::CallFault::DeviceStatus;
            knobs.callFaultStatus = 5;
            knobs.callFaultOp = op;
            knobs.callFaultAt = k;
            flash::Configure(knobs);

            FsStatus status = ReclaimUnit(ctx(), 0);
            if (status != STATUS_SUCCESS && ctx()->reclaim.refused.load()) {
                refused++;
                uint64_t writes = FlashChanges();
                EXPECT_EQ(ReclaimUnit(ctx(), 0), STATUS_MEDIUM_FULL);
                EXPECT_EQ(FlashChanges(), writes);
            }
            ExpectLiveIntact();
            FragmentAddress extra = Store(0xA5);
            Reboot();
            ASSERT_EQ(Mount(), STATUS_SUCCESS);
            ExpectLiveIntact();
            EXPECT_EQ(Read(extra), Pattern(0xA5, 1024));
            ASSERT_EQ(ReclaimUnit(ctx(), 0), STATUS_SUCCESS);
            ExpectLiveIntact();
        }
    }
    EXPECT_EQ(refused, 0) << "a passing failure is finished in place";
}

// Every flash call fails from some point of a reclaim on, then the failure
// passes: the transfer could not be finished, so reclaims stop until the next
// mount, and what is written meanwhile goes to the unit that mount will take.
TEST_F(TransferTest, AFailureThatPersistsStopsReclaimsUntilTheNextMount) {
    Fill(10, 12);
    Reboot();
    flash::Snapshot start;
    flash::TakeSnapshot(&start);
    ASSERT_EQ(Mount(), STATUS_SUCCESS);
    flash::Counters before = flash::GetCounters();
    ASSERT_EQ(ReclaimUnit(ctx(), 0), STATUS_SUCCESS);
    const uint32_t calls = uint32_t(flash::GetCounters().calls - before.calls);

    int refusals = 0;
    for (uint32_t skip = 0; skip < calls; skip++) {
        SCOPED_TRACE(testing::Message() << "calls before the failure: " << skip);
        Reboot();
        ASSERT_TRUE(flash::RestoreSnapshot(start));
        ASSERT_EQ(Mount(), STATUS_SUCCESS);
        platform::faults::Arm(platform::faults::Point::KernelIoControl, skip, -1);
        FsStatus status = ReclaimUnit(ctx(), 0);
        platform::faults::Disarm(platform::faults::Point::KernelIoControl);
        ExpectLiveIntact();
        FragmentAddress extra = Store(0xA5, FRAGMENT_KIND_STORE, 0);
        ASSERT_EQ(extra.unit, 0);
        if (ctx()->reclaim.refused.load()) {
            refusals++;
            EXPECT_NE(status, STATUS_SUCCESS);
            FragmentAddress dirty = Store(0x5A, FRAGMENT_KIND_STORE, 0);
            ASSERT_EQ(FragmentDiscard(ctx(), &dirty), STATUS_SUCCESS);
            uint64_t writes = FlashChanges();
            EXPECT_EQ(ReclaimUnit(ctx(), 0), STATUS_MEDIUM_FULL);
            EXPECT_EQ(FlashChanges(), writes);
        }
        Reboot();
        ASSERT_EQ(Mount(), STATUS_SUCCESS);
        ExpectLiveIntact();
        EXPECT_EQ(Read(extra), Pattern(0xA5, 1024));
        ASSERT_EQ(ReclaimUnit(ctx(), 0), STATUS_SUCCESS) << "reclaims again after the mount";
    }
    EXPECT_GT(refusals, 0);
}

TEST_F(TransferTest, CopiedFragmentsAreMirrored) {
    Create(0x8000, 4);
    ASSERT_EQ(Format(), STATUS_SUCCESS);
    struct Case {
        DWORD phase;
        WORD source, progress, unit, fragment;
        FsStatus expected;
    } cases[] = {
        {2, 1, 7, 1, 5, STATUS_COPIED_BY_RECLAIM},
        {2, 1, 7, 1, 7, STATUS_COPIED_BY_RECLAIM},
        {2, 1, 7, 1, 8, STATUS_SUCCESS},
        {2, 1, 7, 0, 5, STATUS_SUCCESS},          // another unit
        {2, 1, UNIT_NONE, 1, 0, STATUS_SUCCESS},  // the copy has not begun
        {3, 1, 30, 1, 5, STATUS_SUCCESS},         // past the copy
        {1, 1, 7, 1, 5, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        ctx()->reclaim.phase.store(c.phase);
        ctx()->reclaim.sourceUnit.store(c.source);
        ctx()->reclaim.copyProgress.store(c.progress);
        EXPECT_EQ(CheckFragmentCopied(ctx(), c.unit, c.fragment), c.expected)
            << "phase " << c.phase << " progress " << c.progress << " fragment " << c.fragment;
    }
    ctx()->reclaim.phase.store(0);
}

struct ThresholdCase {
    int threshold;  // < 0: opened without settings
    int dirty;      // of 100 fragments
    bool reclaimed;
};

class ThresholdTest : public TransferTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ThresholdTest, ReclaimIfDirtyTakesUnitsAboveIt) {
    const ThresholdCase& c = GetParam();
    Create(101 * 1024, 3);  // 100 fragments per unit
    FormatSettings format{1024, 10};
    settings_.UserReclaimThreshold = BYTE(c.threshold < 0 ? 0 : c.threshold);
    ASSERT_EQ(OpenMedium(ctx(), u"Flash Disk", &format, c.threshold < 0 ? nullptr : &settings_, &info_),
              STATUS_SUCCESS);
    for (int i = 0; i < c.dirty; i++) {
        FragmentAddress a = Store(uint8_t(i), FRAGMENT_KIND_STORE, 0);
        ASSERT_EQ(a.unit, 0);
        ASSERT_EQ(FragmentDiscard(ctx(), &a), STATUS_SUCCESS);
    }
    ASSERT_EQ(ReclaimIfDirty(ctx()), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->units.table[0].physicalUnit.load(), c.reclaimed ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Percent, ThresholdTest,
                         ::testing::Values(ThresholdCase{20, 20, false}, ThresholdCase{20, 21, true},
                                           ThresholdCase{10, 10, false}, ThresholdCase{10, 11, true},
                                           ThresholdCase{-1, 20, false}, ThresholdCase{-1, 21, true}),
                         [](const ::testing::TestParamInfo<ThresholdCase>& info) {
                             const ThresholdCase& c = info.param;
                             std::string threshold = c.threshold < 0
                                                         ? std::string("NoSettings")
                                                         : "Threshold" + std::to_string(c.threshold);
                             return threshold + "Dirty" + std::to_string(c.dirty);
                         });

}  // namespace
