// Capture hardware against the board's SSP, DMA and GPIO models, on each of
// the three ports.
#include "capture_fixture.h"

namespace {

using namespace capture_test;

// The data line's level at every falling edge of the command clock.
std::vector<int> BitsAtFallingClock(const std::vector<hw::GpioModel::RegisterWrite>& writes) {
    // Only writes to the two registers at 0x18 (pins go high) and 0x24 (pins go low) count. The
    // clock starts low, so a clear that comes before the first set is no falling edge.
    std::vector<int> bits;
    int data = 0, clock = 0;
    for (const auto& w : writes) {
        if (w.offset != 0x18 && w.offset != 0x24) continue;
        int level = w.offset == 0x18;
        // Data on pin 25 is updated before the clock on pin 27 is examined, so a single write that
        // moves both pins yields the new data level.
        if (w.value & (1u << 25)) data = level;
        if (w.value & (1u << 27)) {
            // A bit is taken only on a high-to-low change; clearing a clock that is already low
            // adds nothing.
            if (clock && !level) bits.push_back(data);
            clock = level;
        }
    }
    return bits;
}

TEST_P(CaptureHardware, CommandByteIsClockedOutMostSignificantBitFirst) {
    ConfigureSspPins(&hw_);
    // The pin set-up writes to the same registers, so its log is dropped before the command is
    // decoded.
    hw::Gpio().ClearLogs();
    const BYTE command = 0xA5;
    EXPECT_EQ(WriteSensorCommand(&device_, &command, 1), 1);
    EXPECT_EQ(BitsAtFallingClock(hw::Gpio().Writes()), (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1}));
    EXPECT_FALSE(hw::Gpio().Level(25));
    EXPECT_FALSE(hw::Gpio().Level(27));
    EXPECT_TRUE(hw::Gpio().IsOutput(25));
    EXPECT_TRUE(hw::Gpio().IsOutput(27));
    EXPECT_EQ(device_.powerState, kPowerD0);
    EXPECT_TRUE(hw::Gpio().Level(13));  // the supply came on with the command
}

TEST_P(CaptureHardware, OverlongCommandSendsNothing) {
    ConfigureSspPins(&hw_);
    std::vector<BYTE> bytes(511, 0xFF);
    // With the log emptied after the pin set-up, an empty log below proves that the refused
    // command touched no pin, not even for a leading part of its bytes.
    hw::Gpio().ClearLogs();
    EXPECT_EQ(WriteSensorCommand(&device_, bytes.data(), 511), 0);
    EXPECT_TRUE(hw::Gpio().Writes().empty());
    // 510 bytes is the longest length accepted, and it gives 4080 falling edges. A missing device
    // returns -1, apart from the 0 for an overlong command.
    EXPECT_EQ(WriteSensorCommand(&device_, bytes.data(), 510), 510);
    EXPECT_EQ(BitsAtFallingClock(hw::Gpio().Writes()).size(), 510u * 8);
    EXPECT_EQ(WriteSensorCommand(nullptr, bytes.data(), 1), -1);
}

TEST_P(CaptureHardware, PinsClockAndPortAreSetForThePort) {
    struct Expect {
        std::vector<int> outputs;
        std::vector<std::pair<int, int>> inputs;
        uint32_t cken;
    };
    // Indexed by the port parameter: the pins driven as outputs, the input pins with their
    // alternate function, and the clock-enable word.
    const Expect table[3] = {
        {{25, 27}, {{23, 2}, {24, 2}, {26, 1}}, 0x800000},
        {{13, 19}, {{11, 2}, {14, 2}, {22, 3}}, 0x8},
        {{81}, {{39, 3}, {52, 2}, {82, 1}}, 0x10},
    };
    const Expect& e = table[GetParam()];
    ConfigureSspPins(&hw_);
    for (int pin : e.outputs) {
        EXPECT_TRUE(hw::Gpio().IsOutput(pin)) << pin;
        EXPECT_FALSE(hw::Gpio().Latch(pin)) << pin;
    }
    for (auto [pin, function] : e.inputs) {
        EXPECT_FALSE(hw::Gpio().IsOutput(pin)) << pin;
        EXPECT_EQ(hw::Gpio().AlternateFunction(pin), function) << pin;
    }
    // The command lines and the supply are low outputs whatever the port.
    for (int pin : {25, 27, 13}) {
        EXPECT_TRUE(hw::Gpio().IsOutput(pin)) << pin;
        EXPECT_FALSE(hw::Gpio().Level(pin)) << pin;
    }
    // Compared for equality, so a clock enabled for another port would fail here too.
    EXPECT_EQ(hw::Clock().Enables(), e.cken);
    EXPECT_EQ(Ssp().Sscr0(), 0x87u);
    EXPECT_EQ(Ssp().Sscr1(), 0x13D01C10u);
}

TEST_P(CaptureHardware, RingOfTwoDescriptors) {
    StartUp();
    HANDLE event = StartDmaCapture(&device_, 120, 1);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event, device_.dmaEvent);
    DmaDescriptor a = Descriptor(0), b = Descriptor(1);
    // The low part of the command word is the byte count, 0x78 for 120 bytes times one block.
    EXPECT_EQ(a.dcmd, 0x60214078u);
    EXPECT_EQ(b.dcmd, 0x60214078u);
    // Each descriptor sits at the start of its own page and points at the other, so the ring runs
    // on without the CPU. The data starts 16 bytes in, just past the descriptor, in both pages.
    EXPECT_EQ(a.ddadr, hw_.capturePhysical + hw_.pageSize);
    EXPECT_EQ(b.ddadr, hw_.capturePhysical);
    EXPECT_EQ(a.dsadr, hw_.sspBase + 0x10);
    EXPECT_EQ(a.dtadr, hw_.capturePhysical + 16);
    EXPECT_EQ(b.dtadr, hw_.capturePhysical + hw_.pageSize + 16);
    const int request = hw::kSspRequest[GetParam()];
    // Requests from 64 up have their mapping registers in a second bank: request 66 would be at
    // 0x1108. The value 0x82 is 0x80 plus channel 2, the channel these tests pass to the DMA
    // model.
    EXPECT_EQ(hw::Dma().Read(request < 64 ? 0x100 + 4 * request : 0x1100 + 4 * (request - 64), 4), 0x82u);
    EXPECT_TRUE(Dcsr() & hw::DmaModel::kRun);
    // Blocks 0 is one block.
    ASSERT_NE(StartDmaCapture(&device_, 120, 0), nullptr);
    EXPECT_EQ(Descriptor(0).dcmd, 0x60214078u);
}

struct Refusal {
    WORD bytesPerBlock;
    DWORD blocks;
    bool runs;
};

TEST_P(CaptureHardware, LengthsThatDoNotFitAPageAreRefused) {
    StartUp();
    // The product must fit a page after its 16-byte descriptor: 4080 + 16 = 4096 runs, as does
    // 1020 x 4, while 2041 x 2 = 4082 is refused. 65537 blocks of 1 byte would look like 1 if the
    // product were cut to 16 bits.
    const Refusal table[] = {
        {4080, 1, true},  {4081, 1, false}, {4096, 8, false}, {2041, 2, false},
        {32768, 1, false}, {1020, 4, true}, {8192, 1, false}, {1, 65537, false},
    };
    for (const Refusal& r : table) {
        HANDLE event = StartDmaCapture(&device_, r.bytesPerBlock, r.blocks);
        EXPECT_EQ(event != nullptr, r.runs) << r.bytesPerBlock << " x " << r.blocks;
        // A refused start also ends the capture left running by an earlier row, and the accepted
        // sixth row shows that refusals do not block later starts.
        EXPECT_EQ((Dcsr() & hw::DmaModel::kRun) != 0, r.runs) << r.bytesPerBlock << " x " << r.blocks;
        EXPECT_EQ(hw_.bytesPerBlock, r.runs ? r.bytesPerBlock : 0u);
        EXPECT_EQ(Dcsr() & hw::DmaModel::kBusErrIntr, 0u);
    }
}

TEST_P(CaptureHardware, AcknowledgedPagesAlternate) {
    StartUp();
    HANDLE event = StartDmaCapture(&device_, 100, 2);
    ASSERT_NE(event, nullptr);
    for (int k = 0; k < 10; k++) {
        // 200 bytes is one whole transfer, 100 x 2. The fill value k + 1 is never 0, so it stands
        // apart from cleared memory.
        Feed(200, uint8_t(k + 1));
        ASSERT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << k;
        const BYTE* page = hw_.captureMemory + (k % 2) * hw_.pageSize + 16;
        EXPECT_EQ(page[0], k + 1) << k;
        EXPECT_EQ(page[199], k + 1) << k;
        // The byte after the transfer is still 0, so nothing was written past the block.
        EXPECT_EQ(page[200], 0) << k;
        // Acknowledging here lets the next page end signal the event again; the test below shows
        // what happens without it.
        InterruptDone(TheSensorBoard().dmaSysIntr);
    }
    EXPECT_EQ(hw::Dma().UnacknowledgedEnds(2), 0u);
}

TEST_P(CaptureHardware, UnacknowledgedPagesSignalOnce) {
    StartUp();
    HANDLE event = StartDmaCapture(&device_, 100, 2);
    ASSERT_NE(event, nullptr);
    // The ring keeps turning without acknowledgement: the first end signals and the other nine are
    // only counted, 1 + 9 = 10.
    for (int k = 0; k < 10; k++) Feed(200, uint8_t(k + 1));
    const DWORD sysIntr = TheSensorBoard().dmaSysIntr;
    EXPECT_EQ(platform::interrupts::Signals(sysIntr), 1u);
    EXPECT_EQ(hw::Dma().UnacknowledgedEnds(2), 9u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The successful wait above used up the signal, so one wait answers for all ten transfers.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_P(CaptureHardware, BusErrorShowsAndClearsOnRestart) {
    StartUp();
    hw::Dma().InjectBusError(2);
    // The start still returns the event although the channel has stopped on the error, so a
    // non-null handle alone does not prove that a capture is running. The status bits below do.
    EXPECT_EQ(StartDmaCapture(&device_, 100, 1), device_.dmaEvent);
    EXPECT_EQ(Dcsr() & (hw::DmaModel::kRun | hw::DmaModel::kBusErrIntr), hw::DmaModel::kBusErrIntr);
    ASSERT_NE(StartDmaCapture(&device_, 100, 1), nullptr);
    EXPECT_EQ(Dcsr() & (hw::DmaModel::kRun | hw::DmaModel::kBusErrIntr), hw::DmaModel::kRun);
    Feed(100, 7);
    // The restarted ring begins again at the first page.
    EXPECT_EQ(hw_.captureMemory[16], 7);
}

TEST_P(CaptureHardware, OverrunIsClearedByTheNextStart) {
    StartUp();
    hw::Dma().SetStalled(true);
    ASSERT_NE(StartDmaCapture(&device_, 100, 1), nullptr);
    std::vector<uint8_t> bytes(40, 9);
    // With the DMA stalled nothing drains the port: it holds 16 of the 40 bytes and drops the
    // other 24, which raises the overrun flag.
    EXPECT_EQ(Ssp().Feed(bytes.data(), bytes.size()), 16u);
    EXPECT_EQ(Ssp().Dropped(), 24u);
    EXPECT_TRUE(Ssp().Read(8, 4) & hw::SspModel::kRor);
    hw::Dma().SetStalled(false);
    ASSERT_NE(StartDmaCapture(&device_, 100, 1), nullptr);
    EXPECT_EQ(Ssp().Read(8, 4) & (hw::SspModel::kRor | hw::SspModel::kRne), 0u);
    Ssp().RaiseBitCountError();
    ASSERT_NE(StartDmaCapture(&device_, 100, 1), nullptr);
    EXPECT_EQ(Ssp().Read(8, 4) & hw::SspModel::kBce, 0u);
    // The control word is back at the value the pin set-up gave it, so clearing the errors leaves
    // the port configured as before.
    EXPECT_EQ(Ssp().Sscr0(), 0x87u);
}

TEST_P(CaptureHardware, LostInterruptShowsOnce) {
    StartUp();
    HANDLE event = StartDmaCapture(&device_, 100, 1);
    ASSERT_NE(event, nullptr);
    hw::Dma().DropNextInterrupt(2);
    Feed(100, 1);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // The lost interrupt does not stop the ring. The first event seen belongs to the second
    // transfer, whose data is in the second page, so counting events does not tell which page is
    // newest.
    Feed(100, 2);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(hw_.captureMemory[hw_.pageSize + 16], 2);
}

TEST_P(CaptureHardware, PortTakesNothingWhileDisabledOrUnclocked) {
    const uint8_t b = 1;
    EXPECT_EQ(Ssp().Feed(&b, 1), 0u);  // not configured
    ConfigureSspPins(&hw_);
    EXPECT_EQ(Ssp().Feed(&b, 1), 1u);
    // This clears the clock enables, so the port now refuses the same byte it accepted a moment
    // ago.
    hw::Clock().Write(4, 0, 4);
    EXPECT_EQ(Ssp().Feed(&b, 1), 0u);
}

TEST_P(CaptureHardware, ReleaseStopsAndGivesEverythingBack) {
    StartUp();
    // Kept in a local so that the binding can be checked by the same number after the release.
    const DWORD sysIntr = TheSensorBoard().dmaSysIntr;
    ASSERT_NE(StartDmaCapture(&device_, 100, 1), nullptr);
    Feed(100, 1);
    EXPECT_TRUE(platform::interrupts::Bound(sysIntr));
    EXPECT_TRUE(ReleaseCaptureDma(&device_));
    EXPECT_FALSE(platform::interrupts::Bound(sysIntr));
    // Offset 8 is channel 2's status word at 4 bytes a channel, read directly because the release
    // resets the device's channel number.
    EXPECT_EQ(hw::Dma().Read(8, 4) & (hw::DmaModel::kRun | hw::DmaModel::kEndIntr), 0u);
    EXPECT_EQ(device_.dmaChannel, kNoDmaChannel);
    EXPECT_EQ(device_.dmaEvent, nullptr);
    EXPECT_EQ(hw::LivePhysicalBlocks(), 0);
    EXPECT_EQ(StartDmaCapture(&device_, 100, 1), nullptr);
}

TEST_P(CaptureHardware, StopClearsThePages) {
    StartUp();
    ASSERT_NE(StartDmaCapture(&device_, 100, 1), nullptr);
    Feed(100, 5);
    // A block length of 0 is the stop request; it returns null just as a refused start does.
    EXPECT_EQ(StartDmaCapture(&device_, 0, 1), nullptr);
    EXPECT_EQ(hw_.bytesPerBlock, 0u);
    // The check starts at offset 0 and spans both pages, so the descriptors must be wiped along
    // with the data.
    for (DWORD i = 0; i < 2 * hw_.pageSize; i++) ASSERT_EQ(hw_.captureMemory[i], 0) << i;
    EXPECT_EQ(Dcsr() & hw::DmaModel::kRun, 0u);
}

// Each resource the set-up needs, failing once: nothing stays mapped,
// allocated or bound after the release.
TEST_P(CaptureHardware, FailedSetupLeavesNothingBehind) {
    ConfigureSspPins(&hw_);
    const Point points[] = {Point::AllocPhysMem, Point::KernelIoControl, Point::MapIoSpace, Point::TranslateBus,
                            Point::EventCreate, Point::InterruptInitialize};
    for (Point p : points) {
        platform::faults::Arm(p);
        EXPECT_FALSE(SetupCaptureDma(&device_)) << int(p);
        // One hit proves that the set-up reached this very resource, and did not fail earlier for
        // some other reason.
        EXPECT_EQ(platform::faults::Hits(p), 1u) << int(p);
        // Disarmed before the release, so that no injected fault can disturb the clean-up.
        platform::faults::DisarmAll();
        // As the failed initialisation's unload does: the DMA window is driver-wide.
        ReleaseCaptureDma(&device_);
        SensorBoard& b = TheSensorBoard();
        // The window may not have been mapped yet, depending on which step failed. The pointer is
        // then cleared, since it would otherwise name an unmapped window in the next round.
        if (b.dma != nullptr) MmUnmapIoSpace(const_cast<BYTE*>(b.dma), kDmaWindowLength);
        b.dma = nullptr;
        EXPECT_EQ(hw::LivePhysicalBlocks(), 0) << int(p);
        EXPECT_EQ(hw::LiveIoMappings(), mappedBefore_) << int(p);
        EXPECT_EQ(platform::interrupts::BoundCount(), 0u) << int(p);
        EXPECT_EQ(StartDmaCapture(&device_, 100, 1), nullptr) << int(p);
    }
    // After six failed rounds a full set-up must still succeed on the same device.
    EXPECT_TRUE(SetupCaptureDma(&device_));
    EXPECT_NE(StartDmaCapture(&device_, 100, 1), nullptr);
}

TEST_P(CaptureHardware, FailedWindowMapsNothing) {
    DWORD kernel = 0;
    for (Point p : {Point::TranslateBus, Point::MapIoSpace}) {
        platform::faults::Arm(p);
        EXPECT_EQ(MapRegisterWindow(Internal, kGpioPhysicalBase, kGpioWindowLength, &kernel), nullptr);
        platform::faults::DisarmAll();
        EXPECT_EQ(hw::LiveIoMappings(), mappedBefore_);
    }
    // The static address is looked up after the mapping: its failure unmaps.
    platform::faults::Arm(Point::TranslateBus, 1);
    // The 1 given to Arm lets the first translation pass and fails the second, by which time the
    // mapping exists and has to be undone.
    EXPECT_EQ(MapRegisterWindow(Internal, kGpioPhysicalBase, kGpioWindowLength, &kernel), nullptr);
    platform::faults::DisarmAll();
    EXPECT_EQ(hw::LiveIoMappings(), mappedBefore_);
    EXPECT_EQ(hw_.gpioStatic, hw::kGpioBase);
}

// The values index the three-row pin table above, so another port needs a row there as well.
INSTANTIATE_TEST_SUITE_P(Ports, CaptureHardware, ::testing::Values(0, 1, 2), PortName);

}  // namespace
