// The USB modem port driver installed in the host driver, a module model
// plugged in, and the ports opened through the device manager.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <windows.h>
#include <serial.h>

#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/usb.h"
#include "platform/usb_modem.h"
#include "support/leftovers.h"

namespace qc_test {

using platform::usb::ModemLayout;
using platform::usb::ModemModel;

// Serial control codes: device type 0x1B in the upper half and the function number shifted left by
// two, so 0x1B0030 is function 12. Tests write the codes not named here as plain numbers.
inline constexpr DWORD kGetCommStatus = 0x1B0030;
inline constexpr DWORD kGetModemStatus = 0x1B0034;
inline constexpr DWORD kGetProperties = 0x1B0038;
inline constexpr DWORD kSetTimeouts = 0x1B003C;
inline constexpr DWORD kPurge = 0x1B0044;
inline constexpr DWORD kSetQueueSize = 0x1B0048;
inline constexpr DWORD kGetDcb = 0x1B0050;
inline constexpr DWORD kSetDcb = 0x1B0054;

// The request record of a QCN read or write.
struct QcnRequest {
    // Must stay valid until the event is set, as the request outlives the call that queued it.
    BYTE* data;
    DWORD length;
    // Octets transferred, or -1 when the port was closed first; to be read only after the event is
    // set.
    LONG result;
    HANDLE event;
};

// Base of the driver tests. It keeps every handle and device it hands out, so a test that stops at
// a failed assertion is still cleaned up.
class QcUsb : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        // Taken before the driver is installed, so TearDown can compare against a state without
        // it.
        before_ = support::Leftovers::Now();
        ASSERT_TRUE(platform::usb::InstallDriver(u"QcUsbDrv.dll"));
    }
    void TearDown() override {
        // Handles go before devices and devices before the driver. The two checks follow the
        // uninstall, and the reset comes last so that it cannot hide what they look for.
        for (HANDLE h : open_) CloseHandle(h);
        open_.clear();
        for (auto* d : plugged_) platform::usb::Unplug(d);
        plugged_.clear();
        platform::usb::UnInstallDriver(u"QcUsbDrv.dll");
        EXPECT_EQ(platform::devices::ActiveDevices(), 0u);
        EXPECT_EQ(support::Leftovers::Now(), before_);
        platform::Reset();
    }

    // Plugs a module; true when the driver took it.
    bool PlugModem(ModemLayout layout = ModemLayout::Standard(), std::shared_ptr<ModemModel>* out = nullptr) {
        model = std::make_shared<ModemModel>(std::move(layout));
        device = platform::usb::Plug(model);
        // Recorded before the result is known, so a module the driver refuses is unplugged too.
        // After a second plug, model and device mean the newer one.
        plugged_.push_back(device);
        if (out != nullptr) *out = model;
        return platform::usb::WaitOffered(device);
    }
    void UnplugModem(platform::usb::Device* d) {
        platform::usb::Unplug(d);
        // Forgotten here, or TearDown would unplug it a second time.
        std::erase(plugged_, d);
    }

    static std::vector<std::u16string> PortNames() {
        std::vector<std::u16string> names;
        for (const auto& a : platform::devices::ListActiveDevices()) names.push_back(a.name);
        return names;
    }

    HANDLE OpenPort(const char16_t* name) {
        HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) open_.push_back(h);
        return h;
    }
    void ClosePort(HANDLE h) {
        // Removed from the list first, so TearDown does not close the handle again.
        std::erase(open_, h);
        CloseHandle(h);
    }
    static bool SetTimeouts(HANDLE h, DWORD interval, DWORD multiplier, DWORD constant, DWORD wmult = 0,
                            DWORD wconst = 3000) {
        // Writes get 3000 ms in total unless the caller says otherwise.
        COMMTIMEOUTS t{interval, multiplier, constant, wmult, wconst};
        DWORD ret = 0;
        return DeviceIoControl(h, kSetTimeouts, &t, sizeof t, nullptr, 0, &ret, nullptr);
    }
    // Reads until `count` octets came or a read brings none.
    static std::string ReadSome(HANDLE h, size_t count) {
        std::string got;
        while (got.size() < count) {
            char b[4096];
            DWORD n = 0;
            // Never asks for more than is still missing, so later octets stay in the port for the
            // next read.
            if (!ReadFile(h, b, static_cast<DWORD>(std::min<size_t>(sizeof b, count - got.size())), &n, nullptr) ||
                n == 0)
                break;
            got.append(b, n);
        }
        return got;
    }

    std::shared_ptr<ModemModel> model;
    platform::usb::Device* device = nullptr;

private:
    support::Leftovers before_;
    std::vector<HANDLE> open_;
    std::vector<platform::usb::Device*> plugged_;
};

}  // namespace qc_test
