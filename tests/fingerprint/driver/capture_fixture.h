// The capture hardware on one of the three SSP ports: the register windows
// mapped, the device record's lock and power state, and functions that feed
// the port and read the descriptors.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/board_models.h"
#include "platform/capture_models.h"
#include "platform/faults.h"
#include "platform/interrupts.h"
#include "platform/platform.h"
#include "sensor_hardware.h"
#include "sysintr.h"

namespace capture_test {

namespace hw = platform::hw;
using platform::faults::Point;


// Gives each test a freshly reset platform with the GPIO, clock and one SSP window mapped, and a
// device record filled in by hand instead of by a driver start. hw_ holds the port's side, device_
// points to it, and the global board record is borrowed for the test and put back afterwards.
// StartUp must run before anything that touches the DMA ring; teardown then checks that no mapping
// or physical block is left.
inline constexpr DWORD kPorts[3] = {0x41000000, 0x41700000, 0x41900000};

class CaptureHardware : public ::testing::TestWithParam<int> {
protected:
    // The port, 0 to 2; suites with other parameters spread them over the
    // ports.
    virtual int PortIndex() const { return GetParam(); }

    void SetUp() override {
        platform::Reset();
        board_ = TheSensorBoard();
        SensorBoard& b = TheSensorBoard();
        b = SensorBoard{nullptr, nullptr, nullptr, 0, 13, 0, 0};
        b.gpio = static_cast<volatile BYTE*>(MapRegisterWindow(Internal, kGpioPhysicalBase, kGpioWindowLength, &hw_.gpioStatic));
        b.clock = static_cast<volatile BYTE*>(MapRegisterWindow(Internal, kClockPhysicalBase, kClockWindowLength, &hw_.clockStatic));
        ASSERT_NE(b.gpio, nullptr);
        ASSERT_NE(b.clock, nullptr);
        // PortIndex must stay within 0 to 2. A suite with more parameters overrides it, as with
        // parameter 11 modulo 3, which gives port 2 and base 0x41900000.
        hw_.sspBase = kPorts[PortIndex()];
        hw_.sspLength = 0x40;
        hw_.sspRegisters = static_cast<volatile BYTE*>(MapRegisterWindow(Internal, hw_.sspBase, hw_.sspLength, nullptr));
        ASSERT_NE(hw_.sspRegisters, nullptr);
        device_.hardware = &hw_;
        InitializeCriticalSection(&device_.lock);
        device_.powerState = kPowerD4;
        device_.dmaChannel = kNoDmaChannel;
        // Counted after the windows above are mapped, so a test comparing with it sees only later
        // changes.
        mappedBefore_ = hw::LiveIoMappings();
    }

    void TearDown() override {
        // The DMA goes first, while the register windows and the device lock still exist.
        ReleaseCaptureDma(&device_);
        SensorBoard& b = TheSensorBoard();
        if (b.dma != nullptr) MmUnmapIoSpace(const_cast<BYTE*>(b.dma), kDmaWindowLength);
        if (b.gpio != nullptr) MmUnmapIoSpace(const_cast<BYTE*>(b.gpio), kGpioWindowLength);
        if (b.clock != nullptr) MmUnmapIoSpace(const_cast<BYTE*>(b.clock), kClockWindowLength);
        if (hw_.sspRegisters != nullptr) MmUnmapIoSpace(const_cast<BYTE*>(hw_.sspRegisters), hw_.sspLength);
        DeleteCriticalSection(&device_.lock);
        // b refers to the global record, so the saved copy may return only once the window
        // pointers in it have been unmapped.
        b = board_;
        EXPECT_EQ(hw::LiveIoMappings(), 0);
        EXPECT_EQ(hw::LivePhysicalBlocks(), 0);
        platform::Reset();
    }

    hw::SspModel& Ssp() { return hw::Ssp(PortIndex()); }

    // Configured, powered and with the DMA ring set up.
    void StartUp() {
        ConfigureSspPins(&hw_);
        SensorPowerOn(&device_);
        ASSERT_TRUE(SetupCaptureDma(&device_));
    }

    void Feed(size_t count, uint8_t value) {
        std::vector<uint8_t> bytes(count, value);
        // A short count means the port did not take every byte. The ASSERT leaves only this
        // helper, not the calling test.
        ASSERT_EQ(Ssp().Feed(bytes.data(), bytes.size()), count);
    }

    DmaDescriptor Descriptor(int page) {
        DmaDescriptor d;
        // Each page begins with its descriptor, so page 1 is read one pageSize into the capture
        // memory. The result is a copy and does not follow later changes.
        std::memcpy(&d, hw_.captureMemory + page * hw_.pageSize, sizeof d);
        return d;
    }

    // One 4-byte register per channel: channel 3 is read at offset 12. A channel must have been
    // assigned first.
    uint32_t Dcsr() { return hw::Dma().Read(4 * device_.dmaChannel, 4); }

    SensorBoard board_{};
    SensorHardware hw_{};
    SensorDevice device_{};
    int mappedBefore_ = 0;
};

inline std::string PortName(const ::testing::TestParamInfo<int>& info) { return "SSP" + std::to_string(info.param + 1); }

}  // namespace capture_test
