// Fixture of the Canlink tests: a fresh platform with the driver's registry
// keys, the driver activated by the device manager and opened as "CAN1:",
// and a peer controller on the board's CAN bus.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "can_frame.h"
#include "platform/can_models.h"
#include "support/auto_clock.h"

// A second controller on the board's bus, driven at register level.
class CanPeer {
public:
    CanPeer(uint8_t btr0, uint8_t btr1);  // on the board's bus
    CanPeer(platform::hw::CanBus& bus, uint8_t btr0, uint8_t btr1);
    ~CanPeer();
    uint8_t R(int reg) { return uint8_t(model.Read(2 * reg, 1)); }
    void W(int reg, uint8_t v) { model.Write(2 * reg, v, 1); }
    void SetTiming(uint8_t btr0, uint8_t btr1);
    void Send(const platform::hw::CanWireFrame& f);
    bool Receive(platform::hw::CanWireFrame* f);  // the oldest frame of its FIFO
    std::vector<platform::hw::CanWireFrame> Drain();
    platform::hw::CanControllerModel model;

private:
    platform::hw::CanBus& bus_;
};

platform::hw::CanWireFrame Std(uint32_t id, std::vector<uint8_t> data, bool remote = false);
platform::hw::CanWireFrame Ext(uint32_t id, std::vector<uint8_t> data, bool remote = false);
CanFrame Frame(DWORD format, DWORD id, std::vector<uint8_t> data, bool remote = false);

using support::AutoClock;

// Waits (real time) for a condition another thread brings about.
bool Eventually(const std::function<bool()>& condition, int realTimeoutMs = 5000);

class CanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registry keys of the driver, with extra settings (value, DWORD).
    void WriteSettings(const std::vector<std::pair<const char16_t*, DWORD>>& settings);
    bool Activate();  // through the device manager
    bool Open();      // "CAN1:"
    void CloseDevice();
    void Deactivate();

    BOOL Io(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned = nullptr);
    DWORD Transmit(CanFrame f, CanFrame* answer = nullptr);
    bool Receive(CanFrame* f);  // one IOCTL_CAN_RECEIVE; true with 32 bytes
    bool ReceiveWithin(CanFrame* f, int realTimeoutMs = 5000);
    void SetTimeouts(DWORD rx, DWORD tx);
    void SetBitRate(DWORD kbits);
    void AcceptAll();
    void TakeStatusFrame();  // the one every open queues first

    platform::hw::CanControllerModel& Controller();
    // The driver's entries called directly, for the context they return.
    struct CanDeviceContext* InitDirect();
    HANDLE device_ = nullptr;
    HANDLE file_ = INVALID_HANDLE_VALUE;
};
