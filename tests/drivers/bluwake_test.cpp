// Bluwake: the latch and pin at suspend and resume, the thread's calls on
// "BTD0:" as the Bluetooth side answers, and a clean stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <vector>

#include "bluwake.h"
#include "platform/bluetooth.h"
#include "platform/board_models.h"
#include "platform/clock.h"
#include "platform/hw.h"
#include "platform/interrupts.h"
#include "platform/kobjects.h"
#include "platform/platform.h"

namespace {

constexpr DWORD kLatch = 0x9C000010u;
constexpr int kResetPin = 20;
constexpr uint32_t kStop = 0x01040008u, kStart = 0x01040004u;

bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000; ++i) {
        if (condition()) return true;
        usleep(250);
    }
    return false;
}

std::vector<uint32_t> Calls() {
    std::vector<uint32_t> out;
    for (auto& c : platform::bluetooth::StackCalls()) out.push_back(c.code);
    return out;
}

class BluwakeTest : public ::testing::Test {
public:
    void SetUp() override {
        platform::Reset();
        platform::clock::UseVirtualTime();
        handles_ = platform::kobjects::OpenHandles();
        threads_ = platform::kobjects::RunningThreads();
    }
    void TearDown() override {
        if (running_) PWR_Deinit(1);
        platform::Reset();
    }
    void Settings() {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"\\Software\\Microsoft\\Bluetooth\\bcsp", 0, nullptr, 0, 0,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::pair<const char16_t*, DWORD> values[] = {
            {u"Pwr_Rst_Address", kLatch}, {u"Power_Mask", 0x01}, {u"Reset_Mask", 0x02}, {u"ResetPin", kResetPin}};
        for (auto& [name, v] : values)
            RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        RegCloseKey(key);
        platform::bluetooth::AttachLatch(kLatch);
    }
    void Init(bool stack = true) {
        if (stack) {
            ASSERT_TRUE(platform::bluetooth::InstallStack());
        }
        ASSERT_EQ(PWR_Init(u"Drivers\\Active\\02", nullptr), DWORD_PTR{1});
        running_ = true;
        status_ = CreateEventW(nullptr, FALSE, FALSE, u"Bluetooth_Status");
        ASSERT_NE(status_, nullptr);
    }
    void Deinit() {
        if (status_ != nullptr) CloseHandle(status_);
        status_ = nullptr;
        EXPECT_EQ(PWR_Deinit(1), TRUE);
        running_ = false;
    }
    void Answer(DWORD data) {
        SetEventData(status_, data);
        SetEvent(status_);
    }
    void Elapse(uint32_t ms) {
        ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
        platform::clock::Advance(uint64_t{ms} * 1000);
    }
    void WaitCalls(size_t n) {
        ASSERT_TRUE(Eventually([&] { return Calls().size() >= n; })) << Calls().size();
    }
    void ExpectClean() {
        EXPECT_EQ(platform::kobjects::RunningThreads(), threads_);
        EXPECT_LE(platform::kobjects::OpenHandles(), handles_ + 1);  // the stack's activation
        EXPECT_FALSE(platform::interrupts::Bound(40));
    }
    HANDLE status_ = nullptr;
    size_t handles_ = 0, threads_ = 0;
    bool running_ = false;
};

TEST_F(BluwakeTest, LatchAndPinAtSuspendAndResume) {
    Settings();
    Init();
    auto& gpio = platform::hw::Gpio();
    PWR_PowerDown(1);
    EXPECT_TRUE(gpio.Latch(kResetPin));
    PWR_PowerUp(1);
    EXPECT_FALSE(gpio.Latch(kResetPin));
    std::vector<uint8_t> values;
    for (auto& w : platform::bluetooth::LatchWrites()) values.push_back(w.value);
    EXPECT_EQ(values, (std::vector<uint8_t>{0x02, 0x03, 0x01}));
    WaitCalls(1);  // the resume woke the thread
    EXPECT_EQ(Calls(), std::vector<uint32_t>{kStop});
    Deinit();
    ExpectClean();
}

TEST_F(BluwakeTest, NoSettingsDrivesNothingYetWakesTheThread) {
    Init();
    PWR_PowerDown(1);
    PWR_PowerUp(1);
    EXPECT_TRUE(platform::bluetooth::LatchWrites().empty());
    EXPECT_TRUE(platform::hw::Gpio().Writes().empty());
    WaitCalls(1);
    Elapse(5000);
    WaitCalls(2);
    EXPECT_EQ(Calls(), (std::vector<uint32_t>{kStop, kStart}));
    auto call = platform::bluetooth::StackCalls()[0];
    EXPECT_EQ(call.input, u"card");
    EXPECT_EQ(call.inputBytes, 10u);
}

TEST_F(BluwakeTest, ThreadAnswersTheBluetoothSide) {
    struct Case {
        const char* what;
        std::function<void(BluwakeTest&)> play;
        std::vector<uint32_t> calls;
    };
    const Case cases[] = {
        {"start asked at wake", [](BluwakeTest& t) { t.Answer(0x80000000u); }, {}},
        {"no answer to the stop", [](BluwakeTest& t) { t.WaitCalls(1); t.Elapse(5000); }, {kStop, kStart}},
        {"start within 5 s, then silence",
         [](BluwakeTest& t) { t.WaitCalls(1); t.Elapse(1000); t.Answer(0x80000000u); t.WaitCalls(2); t.Elapse(3000); },
         {kStop, kStart, kStart}},
        {"start, then stop",
         [](BluwakeTest& t) { t.WaitCalls(1); t.Answer(0x80000000u); t.WaitCalls(2); t.Answer(0x40000000u); },
         {kStop, kStart, kStop}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::Reset();
        SetUp();
        Init();
        bool early = c.calls.empty();
        if (early) c.play(*this);
        PWR_PowerUp(1);
        if (!early) c.play(*this);
        if (early) {
            ASSERT_TRUE(Eventually([] { return platform::interrupts::DoneCalls(40) == 1; }));
        }
        WaitCalls(c.calls.size());
        // Settled: the thread is back waiting for the next resume.
        ASSERT_TRUE(Eventually([&] { return platform::interrupts::DoneCalls(40) == 1 && platform::clock::TimedWaiters() == 0; }));
        EXPECT_EQ(Calls(), c.calls);
        Deinit();
        ExpectClean();
    }
}

TEST_F(BluwakeTest, StaleEventDataIsIgnored) {
    Init();
    SetEventData(status_, 0x80000000u);  // left over, never set
    PWR_PowerUp(1);
    WaitCalls(1);
    EXPECT_EQ(Calls(), std::vector<uint32_t>{kStop});
}

TEST_F(BluwakeTest, MissingStackSkipsTheCalls) {
    Init(false);
    PWR_PowerUp(1);
    ASSERT_TRUE(Eventually([] { return platform::interrupts::DoneCalls(40) == 1; }));
    Elapse(5000);
    ASSERT_TRUE(Eventually([] { return platform::clock::TimedWaiters() == 0; }));
    EXPECT_TRUE(Calls().empty());
    Deinit();
    ExpectClean();
}

TEST_F(BluwakeTest, DeinitWhileWaitingForAnAnswer) {
    Settings();
    Init();
    PWR_PowerUp(1);
    WaitCalls(1);
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    Deinit();
    ExpectClean();
    EXPECT_EQ(platform::hw::MappedWindows(), 0);
}

TEST_F(BluwakeTest, StreamEntries) {
    EXPECT_EQ(PWR_DllEntry(nullptr, 0, nullptr), TRUE);
    EXPECT_EQ(PWR_Open(1, 0, 0), DWORD_PTR{255});
    EXPECT_EQ(PWR_Close(255), TRUE);
    EXPECT_EQ(PWR_Read(255, nullptr, 9), 0u);
    EXPECT_EQ(PWR_Write(255, nullptr, 9), 9u);
    EXPECT_EQ(PWR_Seek(255, 0, 0), DWORD(-1));
    EXPECT_EQ(PWR_IOControl(255, 0, nullptr, 0, nullptr, 0, nullptr), FALSE);
}

}  // namespace
