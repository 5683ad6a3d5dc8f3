// The chip probe over the command lines and the DMA ring, against the sensor
// chip model on each SSP port: the model's register dump decodes to every
// row of the probe's table, and short, altered or unpadded dumps never pass
// for a chip.
#include <memory>

#include "capture_fixture.h"
#include "platform/clock.h"
#include "platform/sensor_chip_model.h"
#include "sensor_chip.h"

namespace {

using namespace capture_test;
namespace sensor = platform::sensor;

class SensorOnPort : public CaptureHardware {
protected:
    void SetUp() override {
        CaptureHardware::SetUp();
        link_ = std::make_unique<HostLink>(&device_);
        device_.link = link_.get();
    }
    void TearDown() override {
        model_.reset();
        CaptureHardware::TearDown();
    }
    // The port set up in real time (its pin set-up pauses), then virtual
    // time for the chip.
    void Start() {
        StartUp();
        platform::clock::UseVirtualTime();
    }
    sensor::SensorChipModel& Model(BYTE a, BYTE b, char family = 'B') {
        sensor::ChipModelConfig config;
        config.family = family;
        config.id9D = a;
        config.id9F = b;
        config.port = GetParam();
        model_.reset();
        model_ = std::make_unique<sensor::SensorChipModel>(config);
        return *model_;
    }
    // What DetectSensorChip does, without its settle pauses: power-cycle,
    // one 120-byte read, the dump request, then the block.
    DWORD Probe(sensor::SensorChipModel& m, bool* arrived) {
        SensorPowerOff(&device_);
        SensorPowerOn(&device_);
        HANDLE event = StartDmaCapture(&device_, 120, 1);
        EXPECT_NE(event, nullptr);
        SensorProbe probe(link_.get());
        probe.RequestRegisterDump();
        m.Advance(2000);
        *arrived = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        if (!*arrived) return 0;
        InterruptDone(TheSensorBoard().dmaSysIntr);
        return probe.DecodeChipId(hw_.captureMemory + 16, 120);
    }

    std::unique_ptr<HostLink> link_;
    std::unique_ptr<sensor::SensorChipModel> model_;
};

TEST_P(SensorOnPort, CommandBytesReachTheChip) {
    Start();
    sensor::SensorChipModel& m = Model(11, 0x11);
    const BYTE command[] = {0xA5, 0x01, 0x90, 0x42, 0x9D, 0x07};
    EXPECT_EQ(WriteSensorCommand(&device_, command, sizeof(command)), 6);
    EXPECT_EQ(m.WireBytes(), std::vector<uint8_t>(command, command + 6));
    EXPECT_EQ(m.Register(0xA5), 0x01);
    EXPECT_EQ(m.Register(0x90), 0x42);
    EXPECT_EQ(m.Register(0x9D), 11);  // read only
    std::vector<BYTE> longer(511, 0x80);
    EXPECT_EQ(WriteSensorCommand(&device_, longer.data(), 511), 0);
    EXPECT_EQ(m.WireBytes().size(), 6u);
    // Power-up starts the register file over.
    SensorPowerOff(&device_);
    SensorPowerOn(&device_);
    EXPECT_EQ(m.Register(0x90), 0);
}

struct Row {
    BYTE a, b;
    DWORD id;
};

const Row kRows[] = {
    {6, 0x10, 1},   {6, 0x12, 2},   {6, 0x13, 3},  {6, 0x20, 4},  {6, 0x21, 4},  {6, 0x22, 4},
    {6, 0x23, 4},   {10, 0x00, 5},  {10, 0x10, 6}, {10, 0x11, 6}, {9, 0x10, 7},  {11, 0x10, 7},
    {9, 0x11, 8},   {11, 0x11, 8},  {12, 0x10, 10}, {13, 0x00, 10}, {6, 0x14, 0}, {10, 0x01, 0},
    {11, 0x00, 0},  {12, 0x11, 0},  {14, 0x00, 0},
};

TEST_P(SensorOnPort, EveryDecodeTableRowOverTheWire) {
    Start();
    for (const Row& row : kRows) {
        SCOPED_TRACE(::testing::Message() << "0x9D " << int(row.a) << " 0x9F " << int(row.b));
        sensor::SensorChipModel& m = Model(row.a, row.b);
        bool arrived = false;
        EXPECT_EQ(Probe(m, &arrived), row.id);
        EXPECT_TRUE(arrived);
    }
}

TEST_P(SensorOnPort, ShortAndAlteredDumpsAreNoChip) {
    Start();
    {
        sensor::SensorChipModel& m = Model(11, 0x11);
        m.SetDumpLength(60);  // the block never fills: the probe times out
        bool arrived = true;
        EXPECT_EQ(Probe(m, &arrived), 0u);
        EXPECT_FALSE(arrived);
        SensorProbe probe(link_.get());
        EXPECT_EQ(probe.DecodeChipId(hw_.captureMemory + 16, 60), 0u);
    }
    for (size_t index : {0u, 6u, 30u}) {
        sensor::SensorChipModel& m = Model(11, 0x11);
        m.SetDumpByte(index, 0x00);
        bool arrived = false;
        EXPECT_EQ(Probe(m, &arrived), 0u) << "byte " << index;
        EXPECT_TRUE(arrived);
    }
    sensor::SensorChipModel& silent = Model(11, 0x11);
    silent.SetSilent(true);
    bool arrived = true;
    EXPECT_EQ(Probe(silent, &arrived), 0u);
    EXPECT_FALSE(arrived);
}

// A chip of the family that pads its dump request.
class PaddingChip : public SensorChipBase {
public:
    explicit PaddingChip(HostLinkBase* link) : SensorChipBase(link, kFamilyB) {}

protected:
    void StartImageCapture() override {}
    void StartNavigation() override {}
    void StartFingerDetection() override {}
    DWORD HandleCaptureBlock(BYTE*, BYTE*, DWORD) override { return 0; }
    DWORD HandleNavigationBlock(BYTE*, BYTE*, DWORD) override { return 0; }
    DWORD HandleDetectionBlock(BYTE*, BYTE*, DWORD) override { return 0; }
    BYTE CaptureViewKind() const override { return kViewCaptureB; }
    WORD FrameCounter() const override { return 0; }
    void GainIdentification(BYTE (&bytes)[2]) const override { bytes[0] = bytes[1] = 0; }
};

// The dump request asks for 2 pad bytes: 128 arrive and fill the block. A
// chip that leaves the pad out stalls the read instead of shifting data.
TEST_P(SensorOnPort, PaddedDumpFillsTheBlockAndAMissingPadStalls) {
    Start();
    for (bool noPad : {false, true}) {
        sensor::SensorChipModel& m = Model(11, 0x11);
        m.SetNoPad(noPad);
        PaddingChip chip(link_.get());
        chip.RequestRegisterDump();
        EXPECT_EQ(chip.GetBlockSize(), 128u);
        EXPECT_EQ(m.Register(0x85), 2);
        m.Advance(2000);
        bool arrived = WaitForSingleObject(device_.dmaEvent, 0) == WAIT_OBJECT_0;
        EXPECT_EQ(arrived, !noPad) << "no pad " << noPad;
        if (arrived) {
            InterruptDone(TheSensorBoard().dmaSysIntr);
            EXPECT_EQ(chip.CheckRegisterDump(hw_.captureMemory + 16, 128 - chip.PadCount(), 63), 1);
        }
        StartDmaCapture(&device_, 0, 1);
    }
}

// In virtual time the port receives exactly the bytes due.
TEST_P(SensorOnPort, RepliesArePacedByTheClock) {
    Start();
    sensor::SensorChipModel& m = Model(10, 0x00, 'A');
    ASSERT_NE(StartDmaCapture(&device_, 126, 1), nullptr);
    SensorProbe probe(link_.get());
    probe.RequestRegisterDump();
    EXPECT_EQ(m.PendingBytes(), 126u);
    EXPECT_EQ(m.Advance(99), 0u);    // latency 100 us
    EXPECT_EQ(m.Advance(11), 5u);    // 500 bytes per ms
    EXPECT_EQ(m.Advance(100), 50u);
    EXPECT_EQ(m.PendingBytes(), 71u);
    EXPECT_EQ(m.Advance(1000), 71u);
    EXPECT_EQ(WaitForSingleObject(device_.dmaEvent, 0), WAIT_OBJECT_0);
    InterruptDone(TheSensorBoard().dmaSysIntr);
    EXPECT_EQ(hw_.captureMemory[16 + 59], 10);
    // The supply going off stops a reply.
    probe.RequestRegisterDump();
    SensorPowerOff(&device_);
    EXPECT_EQ(m.PendingBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ports, SensorOnPort, ::testing::Values(0, 1, 2), PortName);

}  // namespace
