// Faults on purpose in the kernel flash service: failed calls, chosen device
// statuses, power cuts in their four modes, and snapshots for cut sweeps.
#include <set>

#include "flash_client.h"

using namespace flash_client;
namespace flash = platform::flash;

namespace {

class FlashPowerTest : public FlashTest {
protected:
    void Arm(flash::CutMode mode, uint32_t at, uint32_t seed = 0) {
        flash::Knobs k;
        k.cutMode = mode;
        k.cutAt = at;
        k.tearSeed = seed;
        flash::Configure(k);
    }

    // Every kind of request fails with the power off.
    void ExpectAllFail() {
        uint8_t b[4] = {0, 0, 0, 0};
        DWORD h = 0, v = 0;
        SetLastError(0);
        EXPECT_EQ(Probe(), kFalse);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
        EXPECT_EQ(Open(u"Flash Disk", &h), kFalse);
        EXPECT_EQ(Read(handle_, 0, b, 4), kFalse);
        EXPECT_EQ(Program(handle_, 0, b, 4), kFalse);
        EXPECT_EQ(Erase(handle_, 0), kFalse);
        EXPECT_EQ(Query(KFLASH_OP_UNIT_SIZE, handle_, 0, &v), kFalse);
        EXPECT_EQ(Close(handle_), kFalse);
    }
};

TEST_F(FlashPowerTest, NthMatchingCallReturnsFalseOnce) {
    flash::Knobs k;
    k.callFault = flash::CallFault::ReturnFalse;
    k.callFaultAt = 2;
    k.callFaultOp = KFLASH_OP_PROGRAM;
    flash::Configure(k);
    uint8_t b[1] = {0};
    EXPECT_EQ(Read(handle_, 0, b, 1), KFLASH_STATUS_SUCCESS);  // not a program: not counted
    EXPECT_EQ(Program(handle_, 0, {0xFE}), KFLASH_STATUS_SUCCESS);
    SetLastError(0);
    EXPECT_EQ(Program(handle_, 1, {0x00}), kFalse);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(Program(handle_, 2, {0x00}), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(Peek(region_, 0, 3), (std::vector<uint8_t>{0xFE, 0xFF, 0x00}));
    EXPECT_TRUE(flash::PowerIsOn());
}

TEST_F(FlashPowerTest, NthCallAnswersAChosenStatusWithoutTouchingTheArray) {
    for (DWORD status : {1u, 5u, 17u, 41u}) {
        flash::Knobs k;
        k.callFault = flash::CallFault::DeviceStatus;
        k.callFaultAt = 1;
        k.callFaultStatus = status;
        flash::Configure(k);
        EXPECT_EQ(Erase(handle_, 0), status);
        EXPECT_EQ(flash::EraseCount(region_, 0), 0u);
    }
    flash::Knobs k;
    k.callFault = flash::CallFault::DeviceStatus;
    k.callFaultAt = 1;
    k.callFaultStatus = 5;
    flash::Configure(k);
    EXPECT_EQ(Program(handle_, 0, {0x00}), 5u);
    EXPECT_EQ(Peek(region_, 0, 1)[0], 0xFF);
    EXPECT_EQ(flash::GetCounters().countedOps, 0u);
}

TEST_F(FlashPowerTest, CutModesDropCompleteOrTearTheCutProgram) {
    const std::vector<uint8_t> before = {0xFF, 0xF0, 0x0F, 0xAA, 0x00, 0xFF, 0xFF, 0xFF};
    const std::vector<uint8_t> data = {0x00, 0x00, 0x00, 0x55, 0xFF, 0x3C, 0x00, 0x80};
    std::vector<uint8_t> complete(before.size());
    for (size_t i = 0; i < before.size(); ++i) complete[i] = before[i] & data[i];

    for (flash::CutMode mode : {flash::CutMode::Drop, flash::CutMode::Complete}) {
        platform::Reset();
        SetUp();
        ASSERT_EQ(Program(handle_, 0x100, before), KFLASH_STATUS_SUCCESS);
        Arm(mode, 2);
        ASSERT_EQ(Program(handle_, 0x10, {0x00}), KFLASH_STATUS_SUCCESS);  // counted op 1
        EXPECT_EQ(Program(handle_, 0x100, data), kFalse);                  // counted op 2: cut
        EXPECT_FALSE(flash::PowerIsOn());
        EXPECT_EQ(Peek(region_, 0x100, 8), mode == flash::CutMode::Drop ? before : complete);
        EXPECT_EQ(flash::Log().back().cut, mode);
    }
}

TEST_F(FlashPowerTest, TornProgramClearsASeededSubsetOfItsBits) {
    // 256 bytes: old bits, some already clear; the program clears others and
    // also asks for 1s over 0s, which must stay 0.
    std::vector<uint8_t> before(256), data(256);
    for (int i = 0; i < 256; ++i) {
        before[i] = static_cast<uint8_t>(0xFF ^ (1u << (i % 8)));
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    ASSERT_EQ(Program(handle_, 0x200, before), KFLASH_STATUS_SUCCESS);
    flash::Snapshot base;
    flash::TakeSnapshot(&base);

    auto tear = [&](uint32_t seed) {
        EXPECT_TRUE(flash::RestoreSnapshot(base));
        flash::PowerOn();
        DWORD h = 0;
        EXPECT_EQ(Open(u"Flash Disk", &h), KFLASH_STATUS_SUCCESS);
        Arm(flash::CutMode::Tear, 1, seed);
        EXPECT_EQ(Program(h, 0x200, data), kFalse);
        return Peek(region_, 0x200, 256);
    };
    std::vector<uint8_t> a = tear(7);
    EXPECT_EQ(tear(7), a);
    EXPECT_NE(tear(8), a);

    size_t cleared = 0, wouldClear = 0;
    for (int i = 0; i < 256; ++i) {
        uint8_t clears = before[i] & ~data[i];
        EXPECT_EQ(a[i] & ~before[i], 0) << "bit set at " << i;
        EXPECT_EQ((before[i] & ~a[i]) & ~clears, 0) << "bit cleared that the program keeps at " << i;
        cleared += __builtin_popcount(before[i] & ~a[i]);
        wouldClear += __builtin_popcount(clears);
    }
    EXPECT_GT(cleared, 0u);
    EXPECT_LT(cleared, wouldClear);
    // Nothing outside the program's range moved.
    EXPECT_EQ(Peek(region_, 0x1FF, 1)[0], 0xFF);
    EXPECT_EQ(Peek(region_, 0x300, 1)[0], 0xFF);
}

TEST_F(FlashPowerTest, TornEraseSetsASeededSubsetOfTheUnitsBits) {
    std::vector<uint8_t> pattern(kUnit);
    for (DWORD i = 0; i < kUnit; ++i) pattern[i] = static_cast<uint8_t>(i % 3 == 0 ? 0x00 : 0x5A);
    ASSERT_EQ(Program(handle_, kUnit, pattern), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(handle_, 0, std::vector<uint8_t>(kUnit, 0x00)), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(handle_, 2 * kUnit, std::vector<uint8_t>(kUnit, 0x00)),
              KFLASH_STATUS_SUCCESS);
    flash::Snapshot base;
    flash::TakeSnapshot(&base);

    auto tear = [&](uint32_t seed) {
        EXPECT_TRUE(flash::RestoreSnapshot(base));
        flash::PowerOn();
        DWORD h = 0;
        EXPECT_EQ(Open(u"Flash Disk", &h), KFLASH_STATUS_SUCCESS);
        Arm(flash::CutMode::Tear, 1, seed);
        EXPECT_EQ(Erase(h, kUnit), kFalse);
        return Peek(region_, kUnit, kUnit);
    };
    std::vector<uint8_t> a = tear(1);
    EXPECT_EQ(tear(1), a);
    EXPECT_NE(tear(2), a);
    EXPECT_NE(a, pattern);
    EXPECT_NE(a, std::vector<uint8_t>(kUnit, 0xFF));
    for (DWORD i = 0; i < kUnit; ++i) {
        ASSERT_EQ(a[i] & pattern[i], pattern[i]) << "bit cleared at " << i;
    }
    EXPECT_EQ(Peek(region_, 0, kUnit), std::vector<uint8_t>(kUnit, 0x00));
    EXPECT_EQ(Peek(region_, 2 * kUnit, kUnit), std::vector<uint8_t>(kUnit, 0x00));
    EXPECT_EQ(flash::EraseCount(region_, 1), 1u);  // a torn erase still wore the unit
}

// A part that works in address order leaves a leading run of the op done
// and the rest as it was; the seed picks how long the run is.
TEST_F(FlashPowerTest, PrefixTearDoesALeadingPartOfTheOp) {
    std::vector<uint8_t> data(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 29 + 3);
    ASSERT_EQ(Program(handle_, kUnit, std::vector<uint8_t>(kUnit, 0x00)), KFLASH_STATUS_SUCCESS);
    flash::Snapshot base;
    flash::TakeSnapshot(&base);
    auto cut = [&](uint32_t seed, bool erase) {
        EXPECT_TRUE(flash::RestoreSnapshot(base));
        flash::PowerOn();
        DWORD h = 0;
        EXPECT_EQ(Open(u"Flash Disk", &h), KFLASH_STATUS_SUCCESS);
        Arm(flash::CutMode::Prefix, 1, seed);
        if (erase) {
            EXPECT_EQ(Erase(h, kUnit), kFalse);
            return Peek(region_, kUnit, kUnit);
        }
        EXPECT_EQ(Program(h, 0x40, data), kFalse);
        return Peek(region_, 0x40, 64);
    };
    // How long the leading run of `want` in `got` is, the rest being `rest`.
    auto leading = [](const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                      uint8_t rest) {
        size_t k = 0;
        while (k < got.size() && got[k] == want[k]) k++;
        for (size_t i = k; i < got.size(); ++i)
            if (got[i] != rest) return size_t(0);
        return k;
    };
    std::set<size_t> programmed, erased;
    for (uint32_t seed = 1; seed <= 8; seed++) {
        std::vector<uint8_t> a = cut(seed, false);
        EXPECT_EQ(cut(seed, false), a);
        size_t k = leading(a, data, 0xFF);
        EXPECT_GT(k, 0u) << "seed " << seed;
        EXPECT_LT(k, data.size()) << "seed " << seed;
        programmed.insert(k);
        size_t e = leading(cut(seed, true), std::vector<uint8_t>(kUnit, 0xFF), 0x00);
        EXPECT_GT(e, 0u) << "seed " << seed;
        EXPECT_LT(e, size_t(kUnit)) << "seed " << seed;
        erased.insert(e);
    }
    EXPECT_GT(programmed.size(), 4u);
    EXPECT_GT(erased.size(), 4u);
    EXPECT_EQ(flash::EraseCount(region_, 1), 1u);
    // A one-byte program cut this way is not done.
    EXPECT_TRUE(flash::RestoreSnapshot(base));
    flash::PowerOn();
    DWORD h = 0;
    ASSERT_EQ(Open(u"Flash Disk", &h), KFLASH_STATUS_SUCCESS);
    Arm(flash::CutMode::Prefix, 1, 5);
    EXPECT_EQ(Program(h, 0x10, {0x00}), kFalse);
    EXPECT_EQ(Peek(region_, 0x10, 1)[0], 0xFF);
}

TEST_F(FlashPowerTest, CutEraseDroppedOrCompleted) {
    for (flash::CutMode mode : {flash::CutMode::Drop, flash::CutMode::Complete}) {
        platform::Reset();
        SetUp();
        ASSERT_EQ(Program(handle_, kUnit, std::vector<uint8_t>(kUnit, 0x00)), KFLASH_STATUS_SUCCESS);
        Arm(mode, 1);
        EXPECT_EQ(Erase(handle_, kUnit), kFalse);
        const bool done = mode == flash::CutMode::Complete;
        EXPECT_EQ(Peek(region_, kUnit, kUnit), std::vector<uint8_t>(kUnit, done ? 0xFF : 0x00));
        EXPECT_EQ(flash::EraseCount(region_, 1), done ? 1u : 0u);
    }
}

TEST_F(FlashPowerTest, OnlyProgramsAndErasesThatPassTheirChecksCount) {
    Arm(flash::CutMode::Drop, 2);
    uint8_t b[4];
    EXPECT_EQ(Read(handle_, 0, b, 4), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(Probe(), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(Program(handle_, kSize, {0x00}), KFLASH_STATUS_OUT_OF_RANGE);
    EXPECT_EQ(Erase(handle_, 1), KFLASH_STATUS_UNALIGNED);
    EXPECT_EQ(Erase(handle_, 0), KFLASH_STATUS_SUCCESS);  // counted op 1
    EXPECT_EQ(Read(handle_, 0, b, 4), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(Program(handle_, 0, {0x00}), kFalse);  // counted op 2
    EXPECT_EQ(flash::GetCounters().countedOps, 2u);
}

TEST_F(FlashPowerTest, EverythingFailsAfterACutUntilPowerOn) {
    ASSERT_EQ(Program(handle_, 0, {0x12}), KFLASH_STATUS_SUCCESS);
    Arm(flash::CutMode::Complete, 1);
    ASSERT_EQ(Program(handle_, 1, {0x34}), kFalse);
    ExpectAllFail();
    ExpectAllFail();  // and it stays so
    EXPECT_EQ(Peek(region_, 0, 2), (std::vector<uint8_t>{0x12, 0x34}));

    flash::PowerOn();
    EXPECT_TRUE(flash::PowerIsOn());
    EXPECT_EQ(flash::CurrentKnobs().cutMode, flash::CutMode::None);
    // The reboot closed every region.
    uint8_t b[2];
    EXPECT_EQ(Read(handle_, 0, b, 2), KFLASH_STATUS_BAD_HANDLE);
    DWORD h = 0;
    ASSERT_EQ(Open(u"Flash Disk", &h), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Read(h, 0, b, 2), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[1], 0x34);
    EXPECT_EQ(Program(h, 2, {0x00}), KFLASH_STATUS_SUCCESS);  // disarmed: no second cut
}

TEST_F(FlashPowerTest, SnapshotRestoresBytesAndWear) {
    ASSERT_EQ(Program(handle_, 0, {0x01, 0x02}), KFLASH_STATUS_SUCCESS);
    flash::Snapshot s;
    flash::TakeSnapshot(&s);
    ASSERT_EQ(s.regions.size(), 1u);
    ASSERT_EQ(Erase(handle_, 0), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(handle_, kSize - 1, {0x00}), KFLASH_STATUS_SUCCESS);

    ASSERT_TRUE(flash::RestoreSnapshot(s));
    std::vector<uint8_t> expect(kSize, 0xFF);
    expect[0] = 0x01;
    expect[1] = 0x02;
    EXPECT_EQ(Peek(region_, 0, kSize), expect);
    EXPECT_EQ(flash::EraseCount(region_, 0), 0u);
    // The handle stays open across a restore; a snapshot can be taken again into the same record.
    EXPECT_EQ(Program(handle_, 5, {0x00}), KFLASH_STATUS_SUCCESS);
    flash::TakeSnapshot(&s);
    ASSERT_TRUE(flash::RestoreSnapshot(s));
    EXPECT_EQ(Peek(region_, 5, 1)[0], 0x00);
}

TEST_F(FlashPowerTest, SnapshotOfOtherRegionsIsRefusedAndChangesNothing) {
    flash::Snapshot s;
    flash::TakeSnapshot(&s);
    ASSERT_EQ(Program(handle_, 0, {0x00}), KFLASH_STATUS_SUCCESS);

    flash::RegionConfig c;
    c.name = u"Second";
    c.unitSize = 256;
    c.unitCount = 2;
    uint32_t second = flash::CreateRegion(c);
    ASSERT_NE(second, KFLASH_NO_REGION);
    EXPECT_FALSE(flash::RestoreSnapshot(s));  // a region more
    EXPECT_EQ(Peek(region_, 0, 1)[0], 0x00);

    ASSERT_TRUE(flash::DestroyRegion(second));
    ASSERT_TRUE(flash::DestroyRegion(region_));
    c.name = u"Flash Disk";
    c.unitSize = kUnit / 2;
    c.unitCount = kUnits * 2;
    ASSERT_EQ(flash::CreateRegion(c), region_);
    EXPECT_FALSE(flash::RestoreSnapshot(s));  // same name and size, other geometry
    c.unitSize = kUnit;
    c.unitCount = kUnits;
    c.name = u"Other";
    ASSERT_TRUE(flash::DestroyRegion(region_));
    ASSERT_EQ(flash::CreateRegion(c), region_);
    EXPECT_FALSE(flash::RestoreSnapshot(s));  // another name
}

TEST_F(FlashPowerTest, SweepOverEveryCutPointFromOneBase) {
    // The loop a power-loss test runs: a golden run counts T ops, then each
    // point is cut from the same base and the array shows only whole steps.
    auto scenario = [](DWORD h) {
        for (DWORD i = 0; i < 4; ++i) {
            uint8_t v = static_cast<uint8_t>(0xF0 | i);
            if (Program(h, 0x40 + i, &v, 1) != KFLASH_STATUS_SUCCESS) return false;
        }
        return Erase(h, kUnit) == KFLASH_STATUS_SUCCESS;
    };
    ASSERT_EQ(Program(handle_, kUnit, {0x00}), KFLASH_STATUS_SUCCESS);
    flash::Snapshot base;
    flash::TakeSnapshot(&base);
    flash::ClearCounters();
    ASSERT_TRUE(scenario(handle_));
    const uint64_t total = flash::GetCounters().countedOps;
    ASSERT_EQ(total, 5u);

    for (uint32_t n = 1; n <= total; ++n) {
        ASSERT_TRUE(flash::RestoreSnapshot(base));
        flash::PowerOn();
        DWORD h = 0;
        ASSERT_EQ(Open(u"Flash Disk", &h), KFLASH_STATUS_SUCCESS);
        Arm(flash::CutMode::Drop, n);
        EXPECT_FALSE(scenario(h));
        std::vector<uint8_t> done = Peek(region_, 0x40, 4);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(done[i], i + 1 < n ? (0xF0 | i) : 0xFF) << "cut " << n << " byte " << i;
        }
        EXPECT_EQ(Peek(region_, kUnit, 1)[0], 0x00) << "cut " << n;
    }
}

}  // namespace
