// Flash region access: geometry checks, split ranges, device statuses,
// "Flash Control" and the power-fail simulation.
#include <thread>

#include "flash_fixture.h"
#include "flash_service.h"
#include "platform/faults.h"
#include "platform/kobjects.h"
#include "unit_header.h"
#include "windows.h"

namespace flash = platform::flash;
namespace faults = platform::faults;

using RegionTest = CoreFlashTest;

// A row of the geometry table. The second stride is empty except where the two reported strides
// differ (4 and 8); unit size and count are the same for all rows.
struct OpenCase {
    const char* what;
    uint32_t stride;
    std::optional<uint32_t> secondStride;
    uint8_t layoutMark;
    FsStatus expected;
};

// Opens a region for each row and closes it again, also after a refused open. A geometry refusal
// leaves the region handle in the context, so the close has work to do on both paths and must
// reset the handle either way.
TEST_F(RegionTest, OpenChecksTheGeometryReport) {
    const OpenCase cases[] = {
        {"plain", 0, {}, 1, STATUS_SUCCESS},
        {"split 4", 4, {}, 1, STATUS_SUCCESS},
        {"split 256", 256, {}, 1, STATUS_SUCCESS},
        {"strides differ", 4, 8, 1, STATUS_INVALID_ARGUMENT},
        {"marker byte 0", 0, {}, 0, STATUS_INVALID_ARGUMENT},
        {"marker byte 2", 4, {}, 2, STATUS_INVALID_ARGUMENT},
        {"stride not a power of two", 12, {}, 1, STATUS_INVALID_ARGUMENT},
        {"stride beyond 16 bits", 0x10000, {}, 1, STATUS_INVALID_ARGUMENT},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The region of the row before must not linger, since each row creates its own under the
        // same name.
        flash::Reset();
        flash::RequireFlashControl(true);
        flash::RegionConfig config;
        config.name = u"Flash Disk";
        config.unitSize = 0x8000;
        config.unitCount = 4;
        // Wider than 16 bits, so that the cut to the low half shows: 0x12345 & 0xFFFF is the
        // 0x2345 expected in the summary.
        config.writeGranule = 0x12345;
        config.splitStride = c.stride;
        config.reportedSecondStride = c.secondStride;
        config.reportedLayout = c.layoutMark;
        ASSERT_NE(flash::CreateRegion(config), KFLASH_NO_REGION);

        VolumeContext ctx;
        FlashGeometrySummary summary{};
        // The region was created as "Flash Disk"; opening it in lower case shows that the lookup
        // ignores case.
        EXPECT_EQ(OpenFlashRegion(&ctx, u"flash disk", &summary), c.expected);
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(summary.unitSize, 0x8000u);
            EXPECT_EQ(summary.unitCount, 4u);
            EXPECT_EQ(summary.writeGranule, 0x2345u);  // low 16 bits only
            EXPECT_EQ(summary.splitStride, c.stride);
            // The context keeps its own copy of the stride beside the one in the summary, so both
            // are compared.
            EXPECT_EQ(ctx.region.splitStride, c.stride);
        } else {
            // Open until the medium is closed; no stride for the arithmetic.
            EXPECT_NE(ctx.region.regionHandle, FLASH_REGION_NONE);
            EXPECT_EQ(ctx.region.splitStride, 0u);
        }
        // Leaves the calls made by the open out of the count below, where the close must be the
        // single entry.
        flash::ClearLog();
        EXPECT_EQ(CloseFlashRegion(&ctx), STATUS_SUCCESS);
        EXPECT_EQ(ctx.region.regionHandle, FLASH_REGION_NONE);
        ASSERT_EQ(flash::Log().size(), 1u);
        EXPECT_EQ(flash::Log()[0].op, KFLASH_OP_CLOSE);
        EXPECT_EQ(CloseFlashRegion(&ctx), STATUS_SUCCESS);  // nothing left to close
        EXPECT_EQ(flash::Log().size(), 1u);
        ExpectCleanFlash();
    }
}

// A region that cannot be found must leave the handle at FLASH_REGION_NONE, unlike a geometry
// refusal, which leaves it open. Device status 23 becomes 0x8913 through DeviceStatusToStatus,
// whose table is checked further down.
TEST_F(RegionTest, OpenOfAnUnknownRegionGivesTheMappedStatus) {
    CreateRegion(0x8000, 4, 0);
    FlashGeometrySummary summary{};
    EXPECT_EQ(OpenFlashRegion(ctx(), u"Other Disk", &summary), 0x8913u);  // device status 23
    EXPECT_EQ(ctx()->region.regionHandle, FLASH_REGION_NONE);
    EXPECT_EQ(OpenFlashRegion(nullptr, u"Flash Disk", &summary), STATUS_INVALID_ARGUMENT);
}

// Sizes are in bytes. The fragment count in the names is unitSize / fragmentSize - 1, because the
// first fragment size of a unit holds the header and the status bytes: 0x8000 / 1024 - 1 = 31.
struct LayoutCase {
    const char* what;
    uint32_t unitSize, fragmentSize, stride;
    FsStatus expected;
};

// Pure arithmetic, so no region is opened. The status bytes start at half the fragment size F, one
// for each fragment, and must end before F. Plain, byte i lies at F/2 + i; with stride s it lies
// at F/2 + (i / s) * 2s + i % s. For F = 1024 and s = 4, byte 255 gives 512 + 63 * 8 + 3 = 1019.
// The split layout therefore holds about half as many fragments. The last row shows that a unit
// need not be a whole multiple of F: 0x800 is not one of 112.
TEST(FragmentGeometry, StatusBytesMustEndBeforeFragmentZero) {
    const LayoutCase cases[] = {
        {"plain, 31 fragments", 0x8000, 1024, 0, STATUS_SUCCESS},
        {"split 4, 31 fragments", 0x8000, 1024, 4, STATUS_SUCCESS},
        // Plain: the last of 511 status bytes lies at 512 + 510, just below 1024.
        {"plain, 511 fragments", 0x80000, 1024, 0, STATUS_SUCCESS},
        // Split: status byte 510 lies at 512 + 1020 - 2, inside fragment 0.
        {"split 4, 511 fragments", 0x80000, 1024, 4, STATUS_INVALID_ARGUMENT},
        // Split 4 and 255 fragments: byte 254 at 512 + 508 - 2 = 1018, fits.
        {"split 4, 255 fragments", 0x40000, 1024, 4, STATUS_SUCCESS},
        // Byte 255 at 512 + 510 - 3 = 1019 fits; byte 256 at 512 + 512 = 1024 does not.
        {"split 4, 256 fragments", 0x40400, 1024, 4, STATUS_SUCCESS},
        {"split 4, 257 fragments", 0x40800, 1024, 4, STATUS_INVALID_ARGUMENT},
        {"plain, 512 fragments", 0x80400, 1024, 0, STATUS_SUCCESS},
        {"plain, 513 fragments", 0x80800, 1024, 0, STATUS_INVALID_ARGUMENT},
        {"plain, 1023 fragments", 0x100000, 1024, 0, STATUS_INVALID_ARGUMENT},
        {"stride F/4", 0x8000, 1024, 256, STATUS_SUCCESS},
        {"stride above F/4", 0x8000, 1024, 512, STATUS_INVALID_ARGUMENT},
        {"stride not a power of two", 0x8000, 1024, 12, STATUS_INVALID_ARGUMENT},
        {"one fragment size per unit", 1024, 1024, 0, STATUS_INVALID_ARGUMENT},
        {"fragment size 0", 0x8000, 0, 0, STATUS_INVALID_ARGUMENT},
        {"header beyond F/2", 0x800, 100, 0, STATUS_INVALID_ARGUMENT},
        {"header just below F/2", 0x800, 112, 0, STATUS_SUCCESS},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The largest stride in the table is 512, so the cast to WORD loses nothing.
        EXPECT_EQ(CheckFragmentGeometry(c.unitSize, c.fragmentSize, WORD(c.stride)), c.expected);
    }
}

// A refused size must leave the layout untouched, since a fragment size of 0 is what marks it as
// not set here. With F = 1024 the unit has 511 fragments, too many for stride 4. With F = 4096 it
// has 127, and the last status byte lies at 2048 + 31 * 8 + 2 = 2298, well below 4096.
TEST_F(RegionTest, LayoutIsSetOnlyForAFittingFragmentSize) {
    OpenRegion(0x80000, 2, 4);
    EXPECT_EQ(SetFragmentLayout(ctx(), 1024), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ctx()->layout.fragmentSize, 0u);
    EXPECT_EQ(SetFragmentLayout(ctx(), 4096), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->layout.statusOffset, 2048u);
    EXPECT_EQ(ctx()->layout.dataOffset, 4096u);
    EXPECT_EQ(ctx()->layout.fragmentSize, 4096u);
}

// On a split region a range is given by a physical base in the unit and a logical offset that
// counts data bytes alone. With stride 4, four data bytes alternate with four bytes of gap,
// counted from the base.
TEST_F(RegionTest, SplitRangesSkipTheGaps) {
    OpenRegion(0x1000, 2, 4);
    const DWORD b = 0x100;
    // Logical bytes 0..7 of a range at b lie at b+0..b+3 and b+8..b+11 of unit 1.
    const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(WriteUnitData(ctx(), 1, b, 0, 8, eight.data(), FALSE), STATUS_SUCCESS);
    // Peek takes an address in the whole region, so unit 1 begins at 0x1000. The gap must still
    // read as erased.
    EXPECT_EQ(Peek(0x1000 + b, 12), (Bytes{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 5, 6, 7, 8}));

    // Six bytes at logical 2 of a fresh range: one program of the span b+2..b+11.
    const DWORD b2 = 0x200;
    // Logical bytes 2 and 3 end the first stretch, and the other four fill the second at b2+8 to
    // b2+11.
    const Bytes six = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    flash::ClearLog();
    ASSERT_EQ(WriteUnitData(ctx(), 1, b2, 2, 6, six.data(), FALSE), STATUS_SUCCESS);
    auto log = ChangeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].address, 0x1000 + b2 + 2);
    // From b2+2 to b2+11 is 10 bytes for 6 bytes of data: the gap goes along in the one program
    // and must come out as 0xFF.
    EXPECT_EQ(log[0].length, 10u);
    EXPECT_EQ(Peek(0x1000 + b2, 14), (Bytes{0xFF, 0xFF, 0xA1, 0xA2, 0xFF, 0xFF, 0xFF, 0xFF, 0xA3,
                                            0xA4, 0xA5, 0xA6, 0xFF, 0xFF}));
    Bytes back(6);
    ASSERT_EQ(ReadUnitData(ctx(), 1, b2, 2, 6, back.data(), FALSE), STATUS_SUCCESS);
    EXPECT_EQ(back, six);

    // The same range read plain is contiguous.
    Bytes plain(6);
    // The last argument TRUE turns the gap mapping off. Physical bytes 2 to 7 are then two data
    // bytes and the four bytes of the gap.
    ASSERT_EQ(ReadUnitData(ctx(), 1, b2, 2, 6, plain.data(), TRUE), STATUS_SUCCESS);
    EXPECT_EQ(plain, (Bytes{0xA1, 0xA2, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// With allocation failing, a range inside one stretch must still be read and written straight from
// the caller's buffer. One that crosses a gap needs memory for its span, and must fail before it
// touches the flash.
TEST_F(RegionTest, SplitRangeThatCrossesNoGapNeedsNoBuffer) {
    OpenRegion(0x1000, 2, 4);
    // Stays armed until DisarmAll, so both the write and the read across the gap meet the failure.
    faults::Arm(faults::Point::Alloc, 0, -1);
    const Bytes four = {9, 8, 7, 6};
    flash::ClearLog();
    EXPECT_EQ(WriteUnitData(ctx(), 0, 0x40, 0, 4, four.data(), FALSE), STATUS_SUCCESS);
    ASSERT_EQ(ChangeLog().size(), 1u);
    EXPECT_EQ(ChangeLog()[0].length, 4u);
    Bytes back(4);
    EXPECT_EQ(ReadUnitData(ctx(), 0, 0x40, 0, 4, back.data(), FALSE), STATUS_SUCCESS);
    EXPECT_EQ(back, four);
    // Crossing a gap needs the span buffer.
    EXPECT_EQ(WriteUnitData(ctx(), 0, 0x40, 2, 4, four.data(), FALSE), STATUS_NO_MEMORY);
    EXPECT_EQ(ReadUnitData(ctx(), 0, 0x40, 2, 4, back.data(), FALSE), STATUS_NO_MEMORY);
    faults::DisarmAll();
    EXPECT_EQ(ChangeLog().size(), 1u);  // the refused ones reached nothing
}

// The end of a range is base plus offset plus length, and may equal the unit size but not pass it.
// In a unit of 0x1000 bytes, 0xFF8 + 16 = 0x1008 and 0xFF8 + 4 + 8 = 0x1004 are refused, while
// 0xFF0 + 16 = 0x1000 passes. Unit 2 is out of range because two units are numbered 0 and 1.
TEST_F(RegionTest, RangesOutsideTheUnitAreRefused) {
    OpenRegion(0x1000, 2, 0);
    Bytes buffer(16, 0);
    EXPECT_EQ(ReadUnitData(ctx(), 2, 0, 0, 4, buffer.data(), TRUE), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ReadUnitData(ctx(), 0, 0xFF8, 0, 16, buffer.data(), TRUE), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(WriteUnitData(ctx(), 0, 0xFF8, 4, 8, buffer.data(), TRUE), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(EraseUnit(ctx(), 2), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ReadUnitData(ctx(), 0, 0xFF0, 0, 16, buffer.data(), TRUE), STATUS_SUCCESS);
    // The refusals come before the service call: no program or erase was counted.
    EXPECT_EQ(flash::GetCounters().programs + flash::GetCounters().erases, 0u);
}

// The position in the table is the device status. Several statuses share a code, such as 17, 19
// and 22 with 0x8905, so the mapping cannot be turned back. A value beyond the table gives
// STATUS_FAILURE.
TEST(DeviceStatus, EveryStatusHasItsCode) {
    const FsStatus expected[] = {
        0,      0x8906, 0x890C, 0x890D, 0x8902, 0x8901, 0x890E, 0x8900, 4,      4,      // 0-9
        4,      4,      4,      4,      4,      4,      0x890F, 0x8905, 0x8910, 0x8905,  // 10-19
        0x8911, 0x8912, 0x8905, 0x8913, 0x8914, 0x8915, 0x8916, 0x8917, 0x8918, 0x8919,  // 20-29
        0x891A, 0x891B, 0x891C, 0x891D, 0x891E, 4,      4,      4,      0x890A, 0x8903,  // 30-39
        0x8904, 4,      4,                                                               // 40-42
    };
    for (DWORD s = 0; s < sizeof(expected) / sizeof(expected[0]); s++)
        EXPECT_EQ(DeviceStatusToStatus(s), expected[s]) << "device status " << s;
    EXPECT_EQ(DeviceStatusToStatus(0xFFFFFFFFu), STATUS_FAILURE);
}

// Two ways for a service call to fail: with a device status, which goes through the mapping (22
// gives 0x8905), and with a plain FALSE, which gives STATUS_FAILURE.
TEST_F(RegionTest, ServiceFailuresReachTheCaller) {
    OpenRegion(0x1000, 2, 0);
    Bytes buffer(4, 0);
    flash::Knobs knobs = flash::CurrentKnobs();
    knobs.callFault = flash::CallFault::DeviceStatus;
    knobs.callFaultStatus = 22;
    // The knobs are a local copy, so a change takes effect once it is passed to Configure.
    flash::Configure(knobs);
    EXPECT_EQ(ReadUnitData(ctx(), 0, 0, 0, 4, buffer.data(), TRUE), 0x8905u);
    knobs.callFault = flash::CallFault::ReturnFalse;
    flash::Configure(knobs);
    // The fault status is still 22 in the knobs; the result shows that it is not used when the
    // call merely returns FALSE.
    EXPECT_EQ(WriteUnitData(ctx(), 0, 0, 0, 4, buffer.data(), TRUE), STATUS_FAILURE);
    // The write takes the mutex, and its failure path has to give it back as well.
    EXPECT_FALSE(platform::kobjects::MutexHeldByCaller(u"Flash Control"));
}

// Programs and erases run under the "Flash Control" mutex. A failed wait must stop them before the
// flash is touched, while a failed release is noticed after the change and must still be reported.
TEST_F(RegionTest, FlashControlFailuresAreReported) {
    OpenRegion(0x1000, 2, 0);
    const Bytes data = {0x12, 0x34};
    Bytes back(2);

    faults::Arm(faults::Point::Wait, 0, -1);
    EXPECT_EQ(WriteUnitData(ctx(), 0, 0, 0, 2, data.data(), TRUE), STATUS_FLASH_CONTROL_WAIT_FAILED);
    EXPECT_EQ(EraseUnit(ctx(), 0), STATUS_FLASH_CONTROL_WAIT_FAILED);
    EXPECT_EQ(ReadUnitData(ctx(), 0, 0, 0, 2, back.data(), TRUE), STATUS_SUCCESS);  // no mutex
    faults::DisarmAll();
    EXPECT_EQ(flash::GetCounters().programs + flash::GetCounters().erases, 0u);

    // A single refusal, so the release by hand below goes through.
    faults::Arm(faults::Point::ReleaseMutex, 0, 1);
    EXPECT_EQ(WriteUnitData(ctx(), 0, 0, 0, 2, data.data(), TRUE),
              STATUS_FLASH_CONTROL_RELEASE_FAILED);
    EXPECT_EQ(Peek(0, 2), data);  // done, yet reported
    // This thread still owns the mutex, and would go on owning it without this call.
    ReleaseMutex(flashControl_);  // the refused release
    faults::DisarmAll();

    // A missing handle must act like a failed wait: the bytes at 4 stay erased. The handle is put
    // back afterwards for the code that follows.
    GetDriverState()->flashControl = nullptr;
    EXPECT_EQ(WriteUnitData(ctx(), 0, 4, 0, 2, data.data(), TRUE), STATUS_FLASH_CONTROL_WAIT_FAILED);
    GetDriverState()->flashControl = flashControl_;
    EXPECT_EQ(Peek(4, 2), (Bytes{0xFF, 0xFF}));
}

// The mutex has to be held by another thread, because a Windows mutex lets its owner take it again
// and a wait in this thread would pass unnoticed.
TEST_F(RegionTest, ReadsDoNotWaitForFlashControl) {
    OpenRegion(0x1000, 2, 0);
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread tool([&] {
        // Creating a mutex under an existing name opens the same object, so this is the one the
        // driver state refers to.
        HANDLE m = CreateMutexW(nullptr, FALSE, u"Flash Control");
        WaitForSingleObject(m, INFINITE);
        SetEvent(held);
        WaitForSingleObject(done, INFINITE);
        // Windows lets a mutex be released only by the thread that owns it, so the release belongs
        // in here.
        ReleaseMutex(m);
        CloseHandle(m);
    });
    // Without this wait the read could run before the mutex is taken and prove nothing.
    WaitForSingleObject(held, INFINITE);
    Bytes back(8);
    EXPECT_EQ(ReadUnitData(ctx(), 1, 0, 0, 8, back.data(), TRUE), STATUS_SUCCESS);
    // Comes after the read, so the mutex was held for the whole of it.
    SetEvent(done);
    // The thread uses both event handles by reference, so it has to end before they are closed.
    tool.join();
    CloseHandle(held);
    CloseHandle(done);
}

// The simulation counts erases, status writes and data writes of up to 8 bytes on a flagged
// region. From the third one on, they are refused without a service call. Reads and longer writes
// are not counted, and go through even after the trip.
TEST_F(RegionTest, PowerFailSimulationCountsShortWritesAndErases) {
    OpenRegion(0x1000, 2, 4);
    PowerFailSimulation* sim = &GetDriverState()->powerFail;
    PowerFailSimulationStart(sim, 3);
    PowerFailSimulationFlagRegion(sim, ctx()->region.regionHandle);

    const WORD word = 0xF000;
    // Source for the 8-byte and 9-byte writes too, so it just has to be long enough.
    const Bytes big(100, 0x5A);
    Bytes back(8);
    EXPECT_EQ(WriteUnitStatus(ctx(), 0, word), STATUS_SUCCESS);    // 1
    // Too long to count: the status write that follows is the second and does not trip.
    EXPECT_EQ(WriteUnitData(ctx(), 0, 0x400, 0, 100, big.data(), FALSE), STATUS_SUCCESS);
    EXPECT_EQ(WriteUnitStatus(ctx(), 1, word), STATUS_SUCCESS);    // 2
    EXPECT_EQ(sim->tripped.load(), 0u);
    flash::ClearLog();
    EXPECT_EQ(WriteUnitStatus(ctx(), 0, 0x0000), STATUS_POWER_FAIL_SIMULATED);  // 3
    EXPECT_EQ(sim->tripped.load(), 1u);
    EXPECT_EQ(EraseUnit(ctx(), 1), STATUS_POWER_FAIL_SIMULATED);
    // An 8-byte range that crosses a gap spans 16 bytes and still counts.
    EXPECT_EQ(WriteUnitData(ctx(), 1, 0x600, 2, 8, big.data(), FALSE), STATUS_POWER_FAIL_SIMULATED);
    EXPECT_EQ(flash::Log().size(), 0u);  // none reached the service
    // One byte over the limit, and so carried out although the simulation has tripped. The limit
    // applies to data bytes, not to the span.
    EXPECT_EQ(WriteUnitData(ctx(), 1, 0x700, 2, 9, big.data(), FALSE), STATUS_SUCCESS);
    EXPECT_EQ(WriteUnitData(ctx(), 1, 0x400, 0, 100, big.data(), FALSE), STATUS_SUCCESS);
    EXPECT_EQ(ReadUnitData(ctx(), 1, 0x600, 0, 8, back.data(), FALSE), STATUS_SUCCESS);
    // Three status writes, the erase and the 8-byte write; the refused ones are counted as well.
    EXPECT_EQ(sim->counter.load(), 5u);

    PowerFailSimulationClear(sim);
    // The same status write that was refused above succeeds once the simulation is cleared.
    EXPECT_EQ(WriteUnitStatus(ctx(), 0, 0x0000), STATUS_SUCCESS);
}

// Region handles are given out from 0 in order of creation, so ten spares push "Flash Disk" to
// handle 10, the first without a flag.
TEST_F(RegionTest, PowerFailSimulationCountsOnlyFlaggedRegions) {
    // Handles 0..9 have flags; a region with handle 10 never counts.
    for (int i = 0; i < 10; i++) {
        // Gives "Spare A" for handle 0 up to "Spare J" for handle 9, so "Spare C" has handle 2.
        std::u16string name = u"Spare " + std::u16string(1, char16_t(u'A' + i));
        ASSERT_EQ(CreateRegion(0x1000, 2, 0, name.c_str()), uint32_t(i));
    }
    region_ = CreateRegion(0x1000, 2, 0, u"Flash Disk");
    ASSERT_EQ(region_, 10u);
    ASSERT_EQ(OpenFlashRegion(ctx(), u"Flash Disk", nullptr), STATUS_SUCCESS);
    VolumeContext other;
    ASSERT_EQ(OpenFlashRegion(&other, u"Spare C", nullptr), STATUS_SUCCESS);
    ASSERT_EQ(other.region.regionHandle, 2u);

    PowerFailSimulation* sim = &GetDriverState()->powerFail;
    // With a limit of 1 the first counted write is already refused, so a success means that the
    // write was not counted.
    PowerFailSimulationStart(sim, 1);
    PowerFailSimulationFlagRegion(sim, 10);  // no flag to set
    EXPECT_EQ(WriteUnitStatus(ctx(), 0, 0xFFFC), STATUS_SUCCESS);
    EXPECT_EQ(WriteUnitStatus(&other, 0, 0xFFFC), STATUS_SUCCESS);  // not flagged
    PowerFailSimulationFlagRegion(sim, 2);
    EXPECT_EQ(WriteUnitStatus(&other, 1, 0xFFFC), STATUS_POWER_FAIL_SIMULATED);
    // The simulation has tripped by now, yet the region without a flag can still be written.
    EXPECT_EQ(WriteUnitStatus(ctx(), 1, 0xFFFC), STATUS_SUCCESS);
    EXPECT_EQ(sim->counter.load(), 1u);
    CloseFlashRegion(&other);
}

// A program over bytes that are not erased leaves other bytes than asked
// for; the read-back tells, plain and split, and only the data stretches
// count.
TEST_F(RegionTest, AProgramThatDoesNotReadBackIsAWriteFault) {
    // The range starts at 0x100 and has 8 data bytes. Plain, it covers 0x100 to 0x107. With stride
    // 4 it covers 0x100 to 0x103 and 0x108 to 0x10B, with the gap at 0x104 to 0x107.
    struct Case {
        const char* what;
        uint32_t stride;
        uint32_t damaged;  // byte of unit 1 set to 0x00 first
        WORD offset;
        WORD length;
        FsStatus expected;
    };
    const Case cases[] = {
        {"plain, inside", 0, 0x102, 0, 8, STATUS_DEVICE_WRITE_FAULT},
        {"plain, just after", 0, 0x108, 0, 8, STATUS_SUCCESS},
        {"split, in the first stretch", 4, 0x101, 0, 8, STATUS_DEVICE_WRITE_FAULT},
        {"split, in the second stretch", 4, 0x10B, 0, 8, STATUS_DEVICE_WRITE_FAULT},
        {"split, in a gap", 4, 0x105, 0, 8, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        flash::Reset();
        flash::RequireFlashControl(true);
        OpenRegion(0x1000, 2, c.stride);
        // Programming can only clear bits, so this byte stays 0x00. At 0x102 in the plain case the
        // read-back finds 0x00 where 0x33 was written.
        Poke(0x1000 + c.damaged, Bytes{0x00});
        const Bytes data = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        EXPECT_EQ(WriteUnitData(ctx(), 1, 0x100, c.offset, c.length, data.data(), FALSE), c.expected);
        flash::ClearCounters();  // the damage made the program set bits on purpose
    }
}

// A mount keeps what it reads: bytes read once are served again, and only
// the bytes a change touched are read anew.
TEST_F(RegionTest, KeptReadsAreServedUntilAChangeTouchesThem) {
    OpenRegion(0x1000, 2, 0);
    const Bytes data = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    ASSERT_EQ(WriteUnitData(ctx(), 0, 0x100, 0, 8, data.data(), TRUE), STATUS_SUCCESS);
    KeepRegionReads(ctx(), TRUE);
    // Reads at base 0x100 and reports how many bytes the flash had to deliver for it; a cost of 0
    // means that the kept copy answered.
    auto read = [&](WORD unit, WORD offset, WORD length, uint64_t* cost) {
        Bytes back(length);
        const uint64_t before = flash::GetCounters().bytesRead;
        EXPECT_EQ(ReadUnitData(ctx(), unit, 0x100, offset, length, back.data(), TRUE), STATUS_SUCCESS);
        *cost = flash::GetCounters().bytesRead - before;
        return back;
    };
    uint64_t cost = 0;
    EXPECT_EQ(read(0, 0, 8, &cost), data);
    EXPECT_EQ(cost, 8u);
    EXPECT_EQ(read(0, 2, 4, &cost), Bytes(data.begin() + 2, data.begin() + 6));
    EXPECT_EQ(cost, 0u);
    // Bytes 4 to 7 are kept from the first read; 8 to 11 are new and cost 4.
    EXPECT_EQ(read(0, 4, 8, &cost), (Bytes{0x55, 0x66, 0x77, 0x88, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(cost, 4u);  // only what lies past the kept bytes

    // A program over kept bytes: they are read again, from the flash.
    const Bytes cleared = {0x00, 0x00};
    ASSERT_EQ(WriteUnitData(ctx(), 0, 0x100, 2, 2, cleared.data(), TRUE), STATUS_SUCCESS);
    EXPECT_EQ(read(0, 0, 8, &cost), (Bytes{0x11, 0x22, 0x00, 0x00, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_GT(cost, 0u);
    // The read before has filled the copy again, so this one is free and must still agree with the
    // flash.
    EXPECT_EQ(read(0, 0, 8, &cost), Peek(0x100, 8));
    EXPECT_EQ(cost, 0u);

    // An erase of another unit leaves them; an erase of theirs does not.
    ASSERT_EQ(EraseUnit(ctx(), 1), STATUS_SUCCESS);
    read(0, 0, 8, &cost);
    EXPECT_EQ(cost, 0u);
    ASSERT_EQ(EraseUnit(ctx(), 0), STATUS_SUCCESS);
    // The full cost shows that nothing of unit 0 outlived its erase.
    EXPECT_EQ(read(0, 0, 8, &cost), Bytes(8, 0xFF));
    EXPECT_EQ(cost, 8u);

    // A change by another thread drops the whole copy.
    std::thread other([&] { EXPECT_EQ(WriteUnitData(ctx(), 1, 0x100, 0, 8, data.data(), TRUE), STATUS_SUCCESS); });
    other.join();
    // The write went to unit 1, yet unit 0 has to be read again in full.
    read(0, 0, 8, &cost);
    EXPECT_EQ(cost, 8u);
    EXPECT_EQ(read(1, 0, 8, &cost), data);

    // No longer kept: every read goes to the flash.
    KeepRegionReads(ctx(), FALSE);
    read(0, 0, 8, &cost);
    EXPECT_EQ(cost, 8u);
    // Nor when the block cannot be had.
    faults::Arm(faults::Point::Alloc, 0, 1);
    KeepRegionReads(ctx(), TRUE);
    faults::DisarmAll();
    read(0, 0, 8, &cost);
    // The second read is the one that tells: had there been a copy, it would cost 0. Without the
    // block, reads simply go on uncached and still succeed.
    read(0, 0, 8, &cost);
    EXPECT_EQ(cost, 8u);
    KeepRegionReads(ctx(), FALSE);
}

// Against a second opener of the region that reads the flash each time:
// random reads, programs that clear bits and erases, plain and split, with
// changes from another thread among them.
TEST_F(RegionTest, KeptReadsAlwaysMatchTheFlash) {
    for (const uint32_t stride : {0u, 4u}) {
        SCOPED_TRACE(stride);
        flash::Reset();
        flash::RequireFlashControl(true);
        OpenRegion(0x1000, 4, stride);
        // Keeps no reads, so what it returns is what the flash holds at that moment.
        VolumeContext direct;
        ASSERT_EQ(OpenFlashRegion(&direct, u"Flash Disk", nullptr), STATUS_SUCCESS);
        KeepRegionReads(ctx(), TRUE);
        // A fixed seed for each stride makes a failure repeat with the same operation number.
        uint32_t seed = 12345 + stride;
        // A linear congruential generator that wraps at 32 bits. The lowest bits of such a
        // generator repeat quickly, so they are shifted out before the remainder is taken.
        auto next = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % n;
        };
        for (int op = 0; op < 4000 && !HasFailure(); op++) {
            const WORD unit = WORD(next(4));
            // For stride 4 bases are rounded down to multiples of 8, so the gaps fall on bytes 4
            // to 7 of each 8.
            const DWORD align = stride == 0 ? 1 : 2 * stride;  // every split range's gaps in one place
            const DWORD base = next(0x700) / align * align;
            const WORD offset = WORD(next(0x100));
            const WORD length = WORD(1 + next(96));
            // Out of 100 operations about 70 are reads, 24 programs from this thread, 3 programs
            // from another thread and 3 erases.
            const uint32_t what = next(100);
            // Split programs leave the gaps erased; a plain one there would
            // have the next split one set bits.
            const BOOL plain = (stride == 0 || what < 70) ? next(2) : FALSE;
            Bytes expected(length), back(length);
            // Serves two purposes: the right answer for a read, and the present bytes from which a
            // program derives its data.
            if (ReadUnitData(&direct, unit, base, offset, length, expected.data(), plain) != STATUS_SUCCESS)
                continue;  // past the unit's end
            if (what < 70) {
                ASSERT_EQ(ReadUnitData(ctx(), unit, base, offset, length, back.data(), plain), STATUS_SUCCESS);
                ASSERT_EQ(back, expected) << "op " << op;
                continue;
            }
            if (what < 97) {
                // Masking the present bytes can clear bits but not set them, so the program is
                // possible without an erase and reads back as written.
                for (uint8_t& b : expected) b &= uint8_t(next(256));
                auto program = [&] {
                    EXPECT_EQ(WriteUnitData(ctx(), unit, base, offset, length, expected.data(), plain),
                              STATUS_SUCCESS);
                };
                if (what < 94) {
                    program();
                } else {
                    std::thread other(program);
                    // Joined at once: the two threads do not overlap, and the difference lies just
                    // in which thread makes the change.
                    other.join();
                }
                continue;
            }
            ASSERT_EQ(EraseUnit(ctx(), unit), STATUS_SUCCESS);
        }
        KeepRegionReads(ctx(), FALSE);
        CloseFlashRegion(&direct);
        ExpectCleanFlash();
    }
}

// A copy that has filled leaves further reads to the flash; what it holds
// is still served.
TEST_F(RegionTest, AFullCopyReadsTheFlash) {
    // Four units of 64 KiB, more than the copy holds, as the byte counts at the end show.
    OpenRegion(0x10000, 4, 0);
    for (WORD unit = 0; unit < 4; unit++) {
        // A different mark in each unit (0x10 to 0x13), so bytes served from the wrong unit would
        // show.
        const Bytes mark(16, uint8_t(0x10 + unit));
        ASSERT_EQ(WriteUnitData(ctx(), unit, 0, 0, 16, mark.data(), TRUE), STATUS_SUCCESS);
    }
    KeepRegionReads(ctx(), TRUE);
    // 0xFFFF is the longest length a WORD can carry, one byte short of the unit.
    Bytes back(0xFFFF);
    for (WORD unit = 0; unit < 4; unit++)
        ASSERT_EQ(ReadUnitData(ctx(), unit, 0, 0, 0xFFFF, back.data(), TRUE), STATUS_SUCCESS);
    const uint64_t before = flash::GetCounters().bytesRead;
    for (WORD unit = 0; unit < 4; unit++) {
        ASSERT_EQ(ReadUnitData(ctx(), unit, 0, 0, 0xFFFF, back.data(), TRUE), STATUS_SUCCESS);
        // The 16 marked bytes and the first erased one after them.
        EXPECT_EQ(Bytes(back.begin(), back.begin() + 17), Peek(UnitAddress(unit), 17));
    }
    const uint64_t again = flash::GetCounters().bytesRead - before;
    EXPECT_GT(again, 0u);
    // The second pass asks for 4 * 0xFFFF = 262140 bytes. Reading some from the flash shows that
    // the copy was full; reading fewer than that shows that it still served what it had.
    EXPECT_LT(again, 4u * 0xFFFF);
    KeepRegionReads(ctx(), FALSE);
}
