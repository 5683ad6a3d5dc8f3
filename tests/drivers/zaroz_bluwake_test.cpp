// Zaroz and Bluwake loaded together by the device manager: a power failure
// with `Suspend` set powers the system off through the power manager, whose
// broadcast runs Bluwake's power handler, whose thread then has the stack
// restart its card.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <vector>

#include "platform/bluetooth.h"
#include "platform/board_models.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/hw.h"
#include "platform/interrupts.h"
#include "platform/kobjects.h"
#include "platform/platform.h"
#include "platform/power.h"
#include "support/leftovers.h"

namespace {

constexpr int kPowerFailPin = 102;
constexpr int kResetPin = 20;
constexpr DWORD kLatch = 0x9C000010u;
constexpr uint32_t kStop = 0x01040008u, kStart = 0x01040004u;

bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000; ++i) {
        if (condition()) return true;
        usleep(250);
    }
    return false;
}

void SetValues(const char16_t* path, const std::vector<std::pair<const char16_t*, DWORD>>& values,
               const char16_t* dll = nullptr, const char16_t* prefix = nullptr) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &key, nullptr), ERROR_SUCCESS);
    auto text = [&](const char16_t* name, const char16_t* v) {
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v), DWORD((wcslen(v) + 1) * 2));
    };
    if (dll != nullptr) text(u"Dll", dll);
    if (prefix != nullptr) text(u"Prefix", prefix);
    for (auto& [name, v] : values) RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    RegCloseKey(key);
}

std::vector<uint32_t> Phases() {
    std::vector<uint32_t> out;
    for (auto& s : platform::kobjects::EventSets(u"Power-Fail-Event")) out.push_back(s.data);
    return out;
}

std::vector<uint32_t> StackCodes() {
    std::vector<uint32_t> out;
    for (auto& c : platform::bluetooth::StackCalls()) out.push_back(c.code);
    return out;
}

class SuspendTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        platform::clock::UseVirtualTime();
        before_ = support::Leftovers::Now();
    }
    void TearDown() override {
        Deactivate();
        platform::Reset();
    }
    void Deactivate() {
        for (HANDLE& d : devices_) {
            if (d != nullptr) DeactivateDevice(d);
            d = nullptr;
        }
    }
    void Elapse(uint32_t ms) {
        ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
        platform::clock::Advance(uint64_t{ms} * 1000);
    }
    HANDLE devices_[2] = {nullptr, nullptr};
    support::Leftovers before_;
};

TEST_F(SuspendTest, PowerFailSuspendRestartsTheBluetoothCard) {
    SetValues(u"Drivers\\BuiltIn\\Zov_PF", {{u"Suspend", 1}}, u"Zaroz.dll", u"ZPF");
    SetValues(u"Drivers\\BuiltIn\\Bluwake", {}, u"Bluwake.dll", u"PWR");
    SetValues(u"\\Software\\Microsoft\\Bluetooth\\bcsp",
              {{u"Pwr_Rst_Address", kLatch}, {u"Power_Mask", 0x01}, {u"Reset_Mask", 0x02}, {u"ResetPin", kResetPin}});
    platform::bluetooth::AttachLatch(kLatch);
    ASSERT_TRUE(platform::bluetooth::InstallStack());
    devices_[0] = ActivateDeviceEx(u"Drivers\\BuiltIn\\Zov_PF", nullptr, 0, nullptr);
    devices_[1] = ActivateDeviceEx(u"Drivers\\BuiltIn\\Bluwake", nullptr, 0, nullptr);
    ASSERT_NE(devices_[0], nullptr);
    ASSERT_NE(devices_[1], nullptr);
    ASSERT_TRUE(Eventually([] { return Phases().size() == 1; }));

    // The supply fails for longer than the glitch time and returns during
    // the buffer time, so that the resumed watch waits for the next edge.
    platform::clock::Advance(1000);
    platform::hw::Gpio().DriveInput(kPowerFailPin, true);
    Elapse(500);
    ASSERT_TRUE(Eventually([] { return Phases().size() == 3; }));
    platform::hw::Gpio().DriveInput(kPowerFailPin, false);
    Elapse(2000);

    ASSERT_TRUE(Eventually([] { return Phases().size() == 5; }));
    EXPECT_EQ(Phases(), (std::vector<uint32_t>{0, 2, 3, 4, 0}));
    EXPECT_EQ(platform::power::Suspends(), 1);
    auto sets = platform::kobjects::EventSets(u"Power-Fail-Event");
    uint64_t suspendedAt = sets[3].timeUs;
    EXPECT_EQ(suspendedAt, 2501000u);

    // Bluwake's handler ran in the broadcast: reset held at power-down, then
    // the pulse at power-up, with the pin released after it.
    auto latch = platform::bluetooth::LatchWrites();
    ASSERT_EQ(latch.size(), 3u);
    EXPECT_EQ(latch[0].value, 0x02);
    EXPECT_EQ(latch[1].value, 0x03);
    EXPECT_EQ(latch[2].value, 0x01);
    for (auto& w : latch) EXPECT_EQ(w.timeUs, suspendedAt);
    EXPECT_FALSE(platform::hw::Gpio().Latch(kResetPin));

    // Its thread stops the card; with no answer it starts it again after 5 s.
    ASSERT_TRUE(Eventually([] { return StackCodes().size() == 1; }));
    EXPECT_EQ(StackCodes(), std::vector<uint32_t>{kStop});
    Elapse(5000);
    ASSERT_TRUE(Eventually([] { return StackCodes().size() == 2; }));
    EXPECT_EQ(StackCodes(), (std::vector<uint32_t>{kStop, kStart}));

    // Unloading both ends both threads and leaves nothing behind.
    Deactivate();
    platform::bluetooth::RemoveStack();
    support::Leftovers now = support::Leftovers::Now();
    EXPECT_LE(now.handles, before_.handles + 1);  // Zaroz keeps "GPIO--MUTEX"
    now.handles = before_.handles;
    EXPECT_EQ(now, before_);
    EXPECT_EQ(platform::interrupts::BoundCount(), 0u);
    EXPECT_EQ(platform::hw::MappedWindows(), 0);
}

}  // namespace
