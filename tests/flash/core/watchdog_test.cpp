// The format-time watchdog kicker: its registry values, the pin it toggles
// through the GPIO model on the virtual clock, and its end with the format.
#include <chrono>
#include <thread>

#include "medium_fixture.h"
#include "platform/board_models.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/hw.h"
#include "platform/kobjects.h"
#include "platform/registry.h"
#include "watchdog_kicker.h"

namespace clk = platform::clock;
namespace hw = platform::hw;

namespace {

class WatchdogTest : public MediumFixture {
protected:
    void SetUp() override {
        MediumFixture::SetUp();
        // The board library keeps its "GPIO--MUTEX" handle from its first use
        // on: let a kicker make it now, so that handle counts show the
        // kicker's own.
        Registry("\"WatchdogGPIO\"=dword:7f\n");
        WatchdogKicker k;
        StartWatchdogKicker(&k);
        StopWatchdogKicker(&k);
        platform::registry::Clear();
        TakeLeakBaseline();
    }

    void Registry(const std::string& values) {
        std::string error;
        ASSERT_TRUE(platform::registry::LoadText(
            "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol]\n" + values, &error))
            << error;
    }

    static bool Ended(HANDLE thread) {
        DWORD code = STILL_ACTIVE;
        return !GetExitCodeThread(thread, &code) || code != STILL_ACTIVE;
    }

    // One half period: once the kicker sits in its timed wait the clock
    // moves on, and the kicker is given time to change the pin (or to end).
    static void HalfPeriod(int pin, DWORD ms, HANDLE thread) {
        uint64_t before = hw::Gpio().ChangeCount(pin);
        if (!clk::WaitForTimedWaiters(1, 50)) return;
        clk::Advance(uint64_t(ms) * 1000);
        while (hw::Gpio().ChangeCount(pin) == before && !Ended(thread))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    // Half periods until the kicker ends by itself.
    static void RunOut(const WatchdogKicker& k) {
        while (!Ended(k.thread)) HalfPeriod(k.pin, k.intervalMs, k.thread);
    }
};

struct KickCase {
    const char* name;
    const char* values;
    int pin;          // -1: no kicker
    int periods;
    DWORD halfPeriodMs;
};

class KickerTableTest : public WatchdogTest, public ::testing::WithParamInterface<KickCase> {};

TEST_P(KickerTableTest, TogglesThePin) {
    const KickCase& c = GetParam();
    Registry(c.values);
    clk::UseVirtualTime();
    int windows = hw::MappedWindows();
    size_t handles = platform::kobjects::OpenHandles();
    WatchdogKicker k;
    StartWatchdogKicker(&k);
    if (c.pin < 0) {
        EXPECT_EQ(k.thread, nullptr);
        StopWatchdogKicker(&k);
        EXPECT_EQ(platform::kobjects::OpenHandles(), handles);
        return;
    }
    ASSERT_NE(k.thread, nullptr);
    EXPECT_EQ(CeGetThreadPriority(k.thread), 10);
    EXPECT_EQ(k.intervalMs, c.halfPeriodMs);
    uint64_t start = clk::NowMicroseconds();
    RunOut(k);
    StopWatchdogKicker(&k);

    std::vector<hw::GpioModel::LevelChange> history = hw::Gpio().History(c.pin);
    ASSERT_EQ(history.size(), size_t(2 * c.periods));
    for (size_t i = 0; i < history.size(); i++) {
        EXPECT_EQ(history[i].level, i % 2 == 0);
        EXPECT_EQ(history[i].timeUs - start, (i + 1) * c.halfPeriodMs * 1000ull);
    }
    EXPECT_TRUE(hw::Gpio().IsOutput(c.pin));
    EXPECT_FALSE(hw::Gpio().Level(c.pin));
    EXPECT_EQ(hw::MappedWindows(), windows) << "the kicker's GPIO window is released";
    EXPECT_EQ(platform::kobjects::OpenHandles(), handles) << "and its handles closed";
}

INSTANTIATE_TEST_SUITE_P(
    Registry, KickerTableTest,
    ::testing::Values(
        KickCase{"TwoPeriods", "\"WatchdogGPIO\"=dword:11\n\"WatchdogInterval\"=dword:c8\n"
                               "\"WatchdogTimeout\"=dword:3e8\n", 17, 2, 200},
        KickCase{"FivePeriods", "\"WatchdogGPIO\"=dword:11\n\"WatchdogInterval\"=dword:64\n"
                                "\"WatchdogTimeout\"=dword:3e8\n", 17, 5, 100},
        KickCase{"DefaultInterval", "\"WatchdogGPIO\"=dword:11\n\"WatchdogTimeout\"=dword:3e8\n",
                 17, 2, 200},
        KickCase{"IntervalZeroKeepsTheDefault",
                 "\"WatchdogGPIO\"=dword:11\n\"WatchdogInterval\"=dword:0\n"
                 "\"WatchdogTimeout\"=dword:3e8\n", 17, 2, 200},
        KickCase{"IntervalOfAnotherTypeKeepsTheDefault",
                 "\"WatchdogGPIO\"=dword:11\n\"WatchdogInterval\"=\"50\"\n"
                 "\"WatchdogTimeout\"=dword:3e8\n", 17, 2, 200},
        KickCase{"LowEightBitsNameThePin",
                 "\"WatchdogGPIO\"=dword:128\n\"WatchdogTimeout\"=dword:3e8\n", 40, 2, 200},
        KickCase{"NoTimeoutNoToggling", "\"WatchdogGPIO\"=dword:11\n", 17, 0, 200},
        KickCase{"NegativeTimeoutNoToggling",
                 "\"WatchdogGPIO\"=dword:11\n\"WatchdogTimeout\"=dword:ffffffff\n", 17, 0, 200},
        KickCase{"TimeoutOfAnotherTypeNoToggling",
                 "\"WatchdogGPIO\"=dword:11\n\"WatchdogTimeout\"=hex:e8,03,00,00\n", 17, 0, 200},
        KickCase{"NoGpioNoKicker", "\"WatchdogTimeout\"=dword:3e8\n", -1, 0, 0},
        KickCase{"GpioOfAnotherTypeNoKicker",
                 "\"WatchdogGPIO\"=\"17\"\n\"WatchdogTimeout\"=dword:3e8\n", -1, 0, 0}),
    [](const ::testing::TestParamInfo<KickCase>& p) { return p.param.name; });

// The format waits on "Flash Control", held here, while the clock moves: the
// pin toggles; once the format ends the kicker is gone, well before its
// timeout.
TEST_F(WatchdogTest, KicksWhileAFormatRunsAndStopsWhenItEnds) {
    Registry("\"WatchdogGPIO\"=dword:11\n\"WatchdogInterval\"=dword:c8\n"
             "\"WatchdogTimeout\"=dword:ea60\n");
    Create(0x8000, 4);
    clk::UseVirtualTime();
    int windows = hw::MappedWindows();
    ASSERT_EQ(WaitForSingleObject(flashControl_, INFINITE), WAIT_OBJECT_0);
    FsStatus status = 0xFFFF;
    std::thread format([&] { status = Format(); });
    for (int half = 0; half < 5; half++) {
        ASSERT_TRUE(clk::WaitForTimedWaiters(1));
        uint64_t before = hw::Gpio().ChangeCount(17);
        clk::Advance(200 * 1000);
        while (hw::Gpio().ChangeCount(17) == before)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(hw::Gpio().ChangeCount(17), 5u);
    ASSERT_TRUE(ReleaseMutex(flashControl_));
    format.join();
    ASSERT_EQ(status, STATUS_SUCCESS);

    EXPECT_EQ(hw::Gpio().ChangeCount(17), 6u) << "left low";
    EXPECT_FALSE(hw::Gpio().Level(17));
    EXPECT_EQ(clk::TimedWaiters(), 0);
    clk::Advance(10 * 1000 * 1000);
    EXPECT_EQ(hw::Gpio().ChangeCount(17), 6u);
    EXPECT_EQ(hw::MappedWindows(), windows);
}

// The kicker reads its state, which goes with the format, until it ends:
// a join whose wait fails must still not return before the thread is gone.
TEST_F(WatchdogTest, AFailedJoinStillWaitsForTheEnd) {
    Registry("\"WatchdogGPIO\"=dword:11\n\"WatchdogTimeout\"=dword:ea60\n");
    clk::UseVirtualTime();
    size_t threads = platform::kobjects::RunningThreads();
    size_t handles = platform::kobjects::OpenHandles();
    WatchdogKicker k;
    StartWatchdogKicker(&k);
    ASSERT_NE(k.thread, nullptr);
    ASSERT_TRUE(clk::WaitForTimedWaiters(1, 10000));  // in its half period
    platform::faults::Arm(platform::faults::Point::Wait);  // the join's
    StopWatchdogKicker(&k);
    EXPECT_EQ(platform::faults::Hits(platform::faults::Point::Wait), 1u);
    EXPECT_EQ(platform::kobjects::RunningThreads(), threads) << "the kicker still runs";
    EXPECT_EQ(platform::kobjects::OpenHandles(), handles) << "its handles are left open";
}

TEST_F(WatchdogTest, ARefusedFormatStartsAndEndsTheKicker) {
    Registry("\"WatchdogGPIO\"=dword:11\n\"WatchdogTimeout\"=dword:ea60\n");
    Create(0x8000, 4);
    clk::UseVirtualTime();
    EXPECT_EQ(Format(1536, 10), STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(hw::Gpio().IsOutput(17));
    EXPECT_EQ(hw::Gpio().ChangeCount(17), 0u);
    EXPECT_EQ(clk::TimedWaiters(), 0);
}

}  // namespace
