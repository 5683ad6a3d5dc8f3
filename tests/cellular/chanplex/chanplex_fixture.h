// The multiplexer device and its virtual COM ports booted against the module
// simulator on "COM2:", on virtual time: the registry keys, the simulator,
// and calls driven on platform threads while the test moves the clock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pwrmgr.h>
#include <serial.h>

#include "base_port.h"
#include "chanplex/chanplex_keys.h"
#include "modemsim/modem_sim.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/platform.h"
#include "platform/serial_port.h"

namespace chanplex_test {

namespace clk = platform::clock;
using modemsim::ModemSim;
using modemsim::Quirks;
using Commands = std::vector<std::string>;

// A call on its own platform thread.
class Job {
public:
    explicit Job(std::function<BOOL()> call) : call_(std::move(call)) {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~Job() {
        if (thread_ != nullptr) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    bool Done() const { return WaitForSingleObject(thread_, 0) == WAIT_OBJECT_0; }
    BOOL result = FALSE;

private:
    static DWORD Run(LPVOID p) {
        auto* j = static_cast<Job*>(p);
        j->result = j->call_();
        return 0;
    }
    std::function<BOOL()> call_;
    HANDLE thread_ = nullptr;
};

class ChanplexFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        clk::UseVirtualTime();
        ASSERT_TRUE(platform::serial::Attach(2));
        ASSERT_TRUE(platform::serial::AttachFarEnd(2));
    }
    void TearDown() override {
        // Deinit may close DLCIs and stop the multiplexer: driven on the clock.
        for (HANDLE port : ports) {
            if (port != nullptr) Drive([port] { return DeactivateDevice(port); });
        }
        ports.clear();
        if (mpx != INVALID_HANDLE_VALUE) CloseHandle(mpx);
        mpx = INVALID_HANDLE_VALUE;
        if (device != nullptr) {
            HANDLE d = device;
            Drive([d] { return DeactivateDevice(d); });
            device = nullptr;
        }
        sim.reset();
        platform::Reset();
        clk::UseRealTime();
    }
    void Boot(const Settings& s, const Quirks& q) {
        ASSERT_TRUE(WriteChanplexKeys(s, parentPort));
        if (startSimulator) {
            sim = std::make_unique<ModemSim>(2, q);
            ASSERT_TRUE(sim->Start());
        }
        device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Chanplex", nullptr, 0, nullptr);
        ASSERT_NE(device, nullptr);
        mpx = CreateFileW(u"MPX1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(mpx, INVALID_HANDLE_VALUE);
        channels = s.channels;
    }
    // The virtual COM ports "VCA1:" to "VCAn:" of the booted keys.
    void ActivatePorts() {
        for (DWORD d = 1; d <= channels; d++) {
            const std::u16string path = u"Drivers\\BuiltIn\\VCA" + Number(d);
            HANDLE port = ActivateDeviceEx(path.c_str(), nullptr, 0, nullptr);
            ASSERT_NE(port, nullptr) << d;
            ports.push_back(port);
        }
    }
    // Moves virtual time on until `job` is done.
    void Finish(Job& job) {
        const uint64_t limit = clk::NowMicroseconds() + 900'000'000ull;
        while (!job.Done()) {
            EXPECT_TRUE(clk::Settle());
            if (job.Done()) break;
            const uint64_t now = clk::NowMicroseconds(), next = clk::NextDeadline();
            if (next == UINT64_MAX || now > limit) {
                ADD_FAILURE() << "the call is stuck";
                break;
            }
            if (next > now) clk::Advance(next - now);
        }
    }
    // Runs `call` on a platform thread, moving virtual time on until it returns.
    BOOL Drive(std::function<BOOL()> call) {
        Job job(std::move(call));
        Finish(job);
        return job.result;
    }
    // Lets `ms` of virtual time pass with everything running.
    void Pass(DWORD ms) {
        Drive([ms] {
            Sleep(ms);
            return TRUE;
        });
    }
    BOOL Acquire(DWORD dlci, DWORD* token) {
        return Drive([&] {
            DWORD returned = 0;
            return DeviceIoControl(mpx, IOCTL_MUX_ACQUIRE, &dlci, 4, token, 4, &returned, nullptr);
        });
    }
    BOOL Release() {
        return Drive([&] {
            DWORD returned = 0;
            return DeviceIoControl(mpx, IOCTL_MUX_RELEASE, nullptr, 0, nullptr, 0, &returned, nullptr);
        });
    }
    DWORD Power(CEDEVICE_POWER_STATE state) {
        DWORD result = 0;
        Drive([&] {
            result = SetDevicePower(const_cast<char16_t*>(u"MPX1:"), POWER_NAME, state);
            return TRUE;
        });
        return result;
    }
    static bool Printed(const std::string& text) {
        const std::u16string wide(text.begin(), text.end());
        for (const auto& line : platform::debug_output::Lines()) {
            if (line.find(wide) != std::u16string::npos) return true;
        }
        return false;
    }
    std::unique_ptr<ModemSim> sim;
    HANDLE device = nullptr;
    HANDLE mpx = INVALID_HANDLE_VALUE;
    std::vector<HANDLE> ports;
    DWORD channels = 0;
    std::u16string parentPort = u"COM2:";
    bool startSimulator = true;
};

}  // namespace chanplex_test
