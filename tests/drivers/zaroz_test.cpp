// Zaroz: the phases a listener of "Power-Fail-Event" sees, in virtual time,
// the display, suspend and reset calls, and a clean stop in every phase.
#include <gtest/gtest.h>

#include <pwrmgr.h>
#include <sysintr.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/board_models.h"
#include "platform/board_profile.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/hw.h"
#include "platform/interrupts.h"
#include "platform/kobjects.h"
#include "platform/platform.h"
#include "platform/power.h"
#include "support/fault_loop.h"
#include "support/leftovers.h"
#include "zaroz.h"

namespace {

constexpr int kPin = 102;

// The driver's thread runs in real time even when its timeouts run on the virtual clock, so its
// reactions have to be polled for. The loop sleeps 20000 times 250 microseconds, at least five
// seconds in all, and then returns false, so a stalled thread fails the test and does not hang it.
bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000; ++i) {
        if (condition()) return true;
        Sleep(0);
        usleep(250);
    }
    return false;
}

// Reads the recorded history of event sets, oldest first, and not the event's current state. A
// phase the driver has already left is therefore still seen, and tests can index the sets by
// position.
std::vector<uint32_t> Phases() {
    std::vector<uint32_t> out;
    for (auto& s : platform::kobjects::EventSets(u"Power-Fail-Event")) out.push_back(s.data);
    return out;
}

// Two clocks meet in this fixture. Supply changes the pin and Elapse moves virtual time, while
// WaitPhases and Eventually give the driver's thread real time to react. A test goes through Init,
// some pin and clock steps, Deinit and ExpectClean; running_ tells TearDown whether a thread is
// still there to stop.
class ZarozTest : public ::testing::Test {
protected:
    // Tests that loop over cases call this again after platform::Reset, so each case gets an empty
    // driver key and its own baseline. The key has to be created here because Set only opens it.
    void SetUp() override {
        platform::Reset();
        // This has to come before the driver starts, so that its first timed wait is already on
        // the test's clock.
        platform::clock::UseVirtualTime();
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Zov_PF", 0, nullptr, 0, 0, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // Taken after the key is closed, so that handle does not count towards the baseline.
        before_ = support::Leftovers::Now();
    }
    void TearDown() override {
        // A failed ASSERT leaves a test before its own Deinit. The thread is then stopped here,
        // before the reset takes away the platform state it uses.
        if (running_) ZPF_Deinit(1);
        platform::Reset();
    }
    void Set(const char16_t* name, DWORD value) {
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Zov_PF", 0, 0, &key), ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
    }
    // Returns with the driver idle at phase 0, which is the first entry of every phase list the
    // tests compare. Its ASSERTs leave only this helper, not the calling test.
    void Init() {
        ASSERT_EQ(ZPF_Init(u"Drivers\\Active\\01", nullptr), DWORD_PTR{1});
        // Set before the wait, so TearDown stops the driver even if the first phase never shows.
        running_ = true;
        ASSERT_TRUE(Eventually([] { return Phases().size() == 1; }));
    }
    void Deinit() {
        EXPECT_EQ(ZPF_Deinit(1), TRUE);
        // Cleared even when the call above reports failure, so TearDown does not stop the driver a
        // second time.
        running_ = false;
    }
    // Lets the driver's timed wait run out once it sits in it.
    void Elapse(uint32_t ms) {
        // Moving the clock before the driver has entered its wait would be lost: the wait would
        // count from the later time and never run out.
        ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
        // The clock takes microseconds. Widening to 64 bits before multiplying keeps large values
        // from wrapping; 2000 ms becomes 2000000.
        platform::clock::Advance(uint64_t{ms} * 1000);
    }
    // Accepts more than n sets, since the thread may already have moved on. Tests that care about
    // extra phases compare the whole list afterwards.
    void WaitPhases(size_t n) {
        ASSERT_TRUE(Eventually([&] { return Phases().size() >= n; })) << Phases().size();
    }
    // A high pin means the supply has failed, a low one that it is back.
    void Supply(bool failed) { platform::hw::Gpio().DriveInput(kPin, failed); }
    // A confirmed failure with the default times, up to phase 4.
    void Fail() {
        // With the default threshold the sets are 0, then 2 and 3 once the 500 ms wait ends with
        // the pin still high, then 4 after the 2000 ms buffer time. The last step only moves the
        // clock, so callers must still wait for what follows phase 4.
        Supply(true);
        Elapse(500);
        // Phase 3 shows that the first wait is over, so the waiter the next Elapse finds is the
        // one for the buffer time.
        WaitPhases(3);
        Elapse(2000);
    }
    // Call only after Deinit: a running driver still holds its thread, events, interrupt and
    // mappings.
    void ExpectClean() {
        support::Leftovers now = support::Leftovers::Now();
        // The board library keeps "GPIO--MUTEX" as long as the module.
        EXPECT_LE(now.handles, before_.handles + 1);
        // The one extra handle has been allowed for above. Levelling the counts lets the
        // comparison below be exact for everything else.
        now.handles = before_.handles;
        EXPECT_EQ(now, before_);
        EXPECT_EQ(platform::interrupts::BoundCount(), 0u);
        EXPECT_EQ(platform::hw::MappedWindows(), 0);
    }
    support::Leftovers before_;
    bool running_ = false;
};

TEST_F(ZarozTest, ConfirmedFailureShowsPhasesTwoToFourThenFinalStage) {
    Init();
    // The pin number is part of the request: 102 is 0x66, which makes the expected value
    // 0x01000566.
    EXPECT_EQ(platform::interrupts::Requests(), std::vector<DWORD>{kPin | 0x01000500u});
    Fail();
    ASSERT_TRUE(Eventually([] { return platform::power::PowerFailStages().size() == 1; }));
    // Phase 1 is passed through but not signalled, because the default threshold is 2.
    EXPECT_EQ(Phases(), (std::vector<uint32_t>{0, 2, 3, 4}));
    EXPECT_EQ(platform::power::PowerFailStages(), std::vector<uint32_t>{2});
    // The display comes back on only after the final stage has been recorded, so this needs a wait
    // of its own.
    ASSERT_TRUE(Eventually([] { return platform::power::DisplayCalls().size() == 2; }));
    EXPECT_EQ(platform::power::DisplayCalls(), (std::vector<uint32_t>{DISPLAY_POWER_OFF, DISPLAY_POWER_ON}));
    auto sets = platform::kobjects::EventSets(u"Power-Fail-Event");
    // The gap can be compared exactly, as only Elapse moves the clock between phase 3 and phase 4.
    EXPECT_EQ(sets[3].timeUs - sets[2].timeUs, 2000000u);
    EXPECT_TRUE(platform::power::ResetRequests().empty());
    EXPECT_TRUE(platform::power::WakeSources().empty());
    Deinit();
    ExpectClean();
}

TEST_F(ZarozTest, GlitchGivesPhaseZeroAgain) {
    for (DWORD at : {2u, 1u}) {
        SCOPED_TRACE(at);
        platform::Reset();
        SetUp();
        Set(u"SetEventAtPhase", at);
        Init();
        Supply(true);
        // The pin may drop only once the wait has begun; otherwise this would not test a pulse
        // that ends inside the 500 ms.
        ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
        Supply(false);
        platform::clock::Advance(500000);
        WaitPhases(at == 1 ? 3 : 2);
        // Threshold 1 shows the short visit to phase 1, giving 0, 1, 0. Threshold 2 hides it, and
        // the return to idle appears as a second 0.
        EXPECT_EQ(Phases(), at == 1 ? (std::vector<uint32_t>{0, 1, 0}) : (std::vector<uint32_t>{0, 0}));
        // One edge came in, so the interrupt must have been re-enabled exactly once.
        EXPECT_EQ(platform::interrupts::DoneCalls(platform::interrupts::PinSysIntr(kPin)), 1u);
        Deinit();
    }
}

// A second failure during the buffer time comes in while the interrupt is
// masked; after the resume it starts the next cycle, which finds the pin high
// and skips the wait. That edge is used up then: the glitch that ends the
// cycle must leave the thread waiting at phase 0, not start a phase 1 of its
// own (as it did when the rise came between phase 0 and the pin read).
TEST_F(ZarozTest, AnEdgeTakenWithoutTheWaitIsNotSeenAgain) {
    Set(u"Suspend", 1);
    Set(u"SetEventAtPhase", 1);
    Init();
    Supply(true);
    Elapse(500);
    WaitPhases(4);
    // The pin is already high, so it has to go low first to produce a second rising edge.
    Supply(false);
    Supply(true);
    Elapse(2000);
    // The seven sets are 0, 1, 2, 3 and 4 of the first cycle, then 0 after the resume and 1 of the
    // next cycle.
    WaitPhases(7);
    Supply(false);
    Elapse(500);
    // A wrong extra phase would follow the expected eighth set, so waiting for a count would
    // return too early to catch it.
    ASSERT_TRUE(platform::clock::Settle());
    EXPECT_EQ(Phases(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 0, 1, 0}));
    // With no timed waiter left, the thread is idle at phase 0 and not in another 500 ms wait.
    EXPECT_EQ(platform::clock::TimedWaiters(), 0);
    Deinit();
    ExpectClean();
}

// Re-read through the stream entries while the thread waits at phase 0: a
// value is taken only whole, out-of-range thresholds become 2, and a missing
// or unreadable value keeps the one in use.
TEST_F(ZarozTest, EventThresholdReadWholeOverTheValueInUse) {
    struct Case {
        const char* name;
        DWORD type;
        std::vector<BYTE> bytes;  // empty: the value is deleted
        std::vector<uint32_t> phases;
    };
    auto dword = [](DWORD v) {
        std::vector<BYTE> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    // A threshold of n hides the phases from 1 to n - 1, while 0 is shown regardless: 3 gives 0,
    // 3, 4.
    const std::vector<uint32_t> all = {0, 1, 2, 3, 4}, fromTwo = {0, 2, 3, 4};
    // The wrongly sized values all begin with the byte 1. Taking such a value in part would set
    // the threshold to 1 and show phase 1, so a list without it proves the value was refused as a
    // whole.
    const Case cases[] = {
        {"one", REG_DWORD, dword(1), all},
        {"three", REG_DWORD, dword(3), {0, 3, 4}},
        {"four", REG_DWORD, dword(4), {0, 4}},
        {"zero", REG_DWORD, dword(0), fromTwo},
        {"seven", REG_DWORD, dword(7), fromTwo},
        {"above 2^31", REG_DWORD, dword(0x80000001u), fromTwo},
        {"one byte", REG_BINARY, {1}, fromTwo},
        {"two bytes", REG_BINARY, {1, 0}, fromTwo},
        {"eight bytes", REG_BINARY, {1, 0, 0, 0, 0, 0, 0, 0}, fromTwo},
        {"deleted after one", REG_DWORD, {}, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Reset();
        SetUp();
        // Starting from 1 tells the two outcomes apart: keeping the value in use shows phase 1,
        // falling back to the default would hide it.
        if (c.bytes.empty()) Set(u"SetEventAtPhase", 1);
        Init();
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Zov_PF", 0, 0, &key), ERROR_SUCCESS);
        if (c.bytes.empty())
            RegDeleteValueW(key, u"SetEventAtPhase");
        else
            RegSetValueExW(key, u"SetEventAtPhase", 0, c.type, c.bytes.data(), DWORD(c.bytes.size()));
        RegCloseKey(key);
        // Opening the stream makes the driver read its settings again. It happens before the
        // supply fails, so the whole cycle runs with the new threshold.
        EXPECT_EQ(ZPF_Open(1, 0, 0), DWORD_PTR{4});
        // Fail cannot be used here, because it waits for three sets and a threshold of 4 only ever
        // gives two.
        Supply(true);
        Elapse(500);
        // Phase 2 shows as the display-off call, whatever the listener sees.
        ASSERT_TRUE(Eventually([] { return platform::power::DisplayCalls().size() == 1; }));
        Elapse(2000);
        ASSERT_TRUE(Eventually([] { return platform::power::PowerFailStages().size() == 1; }));
        EXPECT_EQ(Phases(), c.phases);
        Deinit();
    }
}

TEST_F(ZarozTest, PinIsMaskedToSevenBits) {
    // 230 is 128 + 102, so keeping the low seven bits leaves 102, the pin the other tests use.
    Set(u"PowerfailGPIO", 230);
    Init();
    EXPECT_EQ(platform::interrupts::Requests(), std::vector<DWORD>{102u | 0x01000500u});
    EXPECT_FALSE(platform::hw::Gpio().IsOutput(kPin));
    // Running a whole failure through pin 102 shows that the masked number is also the one the
    // driver reads, not just the one it requests.
    Fail();
    WaitPhases(4);
}

TEST_F(ZarozTest, DisplayOffBits) {
    struct Case {
        DWORD bits;
        std::vector<uint32_t> calls;
    };
    // Bit 0 gives the off call and the on call, bit 1 alone only the on call, and both together
    // behave like bit 0 alone. With neither set the display is left alone.
    for (const Case& c : {Case{0, {}}, Case{1, {DISPLAY_POWER_OFF, DISPLAY_POWER_ON}},
                          Case{2, {DISPLAY_POWER_ON}}, Case{3, {DISPLAY_POWER_OFF, DISPLAY_POWER_ON}}}) {
        SCOPED_TRACE(c.bits);
        platform::Reset();
        SetUp();
        Set(u"DisplayOff", c.bits);
        Init();
        Fail();
        ASSERT_TRUE(Eventually([] { return platform::power::PowerFailStages().size() == 1; }));
        // Phase 5 comes after the final stage's display step: the calls are all made.
        Supply(false);
        WaitPhases(5);
        EXPECT_EQ(platform::power::DisplayCalls(), c.calls);
        EXPECT_EQ(platform::power::DisplayOn(), true);
        Deinit();
    }
}

TEST_F(ZarozTest, SuspendPowersOffAtPhaseFourAndWatchesAgain) {
    Set(u"Suspend", 1);
    Init();
    DWORD sysIntr = platform::interrupts::PinSysIntr(kPin);
    // The wake source is the interrupt number given out for the pin, and it is in place before any
    // failure comes.
    EXPECT_EQ(platform::power::WakeSources(), std::vector<uint32_t>{sysIntr});
    Fail();
    // The fifth set is the return to phase 0 after the resume, so the suspend has been counted by
    // then.
    WaitPhases(5);
    EXPECT_EQ(Phases(), (std::vector<uint32_t>{0, 2, 3, 4, 0}));
    EXPECT_EQ(platform::power::Suspends(), 1);
    // Suspending takes the place of the final stage; it does not come in addition to it.
    EXPECT_TRUE(platform::power::PowerFailStages().empty());
    Deinit();
    ExpectClean();
}

TEST_F(ZarozTest, SupplyBackInFinalStageResets) {
    for (DWORD warm : {0u, 1u}) {
        SCOPED_TRACE(warm);
        platform::Reset();
        SetUp();
        Set(u"RebootWarm", warm);
        Init();
        Fail();
        ASSERT_TRUE(Eventually([] { return platform::power::PowerFailStages().size() == 1; }));
        // Read before the supply returns, so that only a reboot that follows is counted.
        int reboots = platform::hw::Reboots();
        Supply(false);
        WaitPhases(5);
        // Index 4 is the fifth set, after 0, 2, 3 and 4.
        uint64_t phase5 = platform::kobjects::EventSets(u"Power-Fail-Event")[4].timeUs;
        EXPECT_EQ(Phases()[4], 5u);
        Elapse(250);
        if (warm == 0) {
            ASSERT_TRUE(Eventually([] { return !platform::power::ResetRequests().empty(); }));
            auto r = platform::power::ResetRequests()[0];
            EXPECT_EQ(r.first, 1000u);
            EXPECT_EQ(r.second, 1u);
            // The request comes exactly 250 ms of virtual time after phase 5.
            EXPECT_EQ(r.timeUs - phase5, 250000u);
        } else {
            // A warm restart reboots the hardware directly, so no reset request may be recorded
            // beside it.
            ASSERT_TRUE(Eventually([&] { return platform::hw::Reboots() > reboots; }));
            EXPECT_TRUE(platform::power::ResetRequests().empty());
        }
        Deinit();
        ExpectClean();
    }
}

TEST_F(ZarozTest, FailedResetRequestIsRetried) {
    // Armed for this one control code only, so the interrupt request that Init sends through the
    // same kernel call still succeeds.
    platform::faults::ArmAddress(platform::faults::Point::KernelIoControl, IOCTL_BOARD_RESET_REQUEST);
    Init();
    Fail();
    ASSERT_TRUE(Eventually([] { return platform::power::PowerFailStages().size() == 1; }));
    Supply(false);
    WaitPhases(5);
    Elapse(250);
    WaitPhases(6);  // the loop goes on: phase 5 again
    // Lifted while the driver is back in its loop, so the attempt after the next 250 ms goes
    // through.
    platform::faults::Disarm(platform::faults::Point::KernelIoControl);
    Elapse(250);
    ASSERT_TRUE(Eventually([] { return !platform::power::ResetRequests().empty(); }));
}

TEST_F(ZarozTest, SettingsChangedThroughOpenTakeEffectDuringShutdown) {
    Init();
    Supply(true);
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    Set(u"DisplayOff", 0);
    Set(u"RebootWarm", 1);
    Set(u"BufferTime", 100);
    // The thread is inside its 500 ms wait at this point. That wait keeps its length, but the
    // buffer time, the display step and the restart that come later must use the new values.
    EXPECT_EQ(ZPF_Open(1, 0, 0), DWORD_PTR{4});
    platform::clock::Advance(500000);
    WaitPhases(3);
    // 100 ms is enough only if the new buffer time was taken; with the default 2000 the final
    // stage would not be reached.
    Elapse(100);
    ASSERT_TRUE(Eventually([] { return platform::power::PowerFailStages().size() == 1; }));
    EXPECT_TRUE(platform::power::DisplayCalls().empty());
    int reboots = platform::hw::Reboots();
    Supply(false);
    WaitPhases(5);
    Elapse(250);
    ASSERT_TRUE(Eventually([&] { return platform::hw::Reboots() > reboots; }));
}

TEST_F(ZarozTest, StreamEntries) {
    Init();
    EXPECT_EQ(ZPF_DllEntry(nullptr, 0, nullptr), TRUE);
    // 4 is the handle ZPF_Open returns. Reading, writing and seeking are refused with -1, while
    // control and close calls simply succeed.
    EXPECT_EQ(ZPF_Read(4, nullptr, 0), DWORD(-1));
    EXPECT_EQ(ZPF_Write(4, nullptr, 0), DWORD(-1));
    EXPECT_EQ(ZPF_Seek(4, 0, 0), DWORD(-1));
    EXPECT_EQ(ZPF_IOControl(4, 0, nullptr, 0, nullptr, 0, nullptr), TRUE);
    EXPECT_EQ(ZPF_Close(4), TRUE);
    EXPECT_EQ(ZPF_PowerUp(7), DWORD_PTR{7});
    EXPECT_EQ(ZPF_PowerDown(7), 1u);
    EXPECT_EQ(ZPF_PowerHandler(1), 1u);
}

// Deinit stops the thread wherever it is.
TEST_F(ZarozTest, DeinitInEveryPhase) {
    // The stages are idle at phase 0, the glitch wait, the buffer time, the final stage, and the
    // time after the supply has come back. The blocks below add up, so stage 3 runs the first
    // three of them.
    for (int stage = 0; stage < 5; ++stage) {
        SCOPED_TRACE(stage);
        platform::Reset();
        SetUp();
        Init();
        if (stage >= 1) {
            Supply(true);
            ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));  // glitch wait
        }
        if (stage >= 2) {
            platform::clock::Advance(500000);
            WaitPhases(3);
            ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));  // buffer time
        }
        if (stage >= 3) {
            platform::clock::Advance(2000000);
            ASSERT_TRUE(Eventually([] { return platform::power::PowerFailStages().size() == 1; }));
        }
        if (stage >= 4) {
            Supply(false);
            WaitPhases(5);
        }
        // Nothing moves the clock any more, so a thread in a timed wait can only leave it because
        // Deinit wakes it.
        Deinit();
        ExpectClean();
    }
}

// Each step of initialisation that can fail: the mapping, the interrupt
// request, the events, the bind and the thread fail and release what was
// made; the OS timer and the wake source only degrade the driver, which
// still takes a failure to its end.
TEST_F(ZarozTest, EveryInitFailureFailsOrDegradesCleanly) {
    using platform::faults::Point;
    struct Case {
        const char* what;
        DWORD suspend;
        std::function<void()> arm;
        DWORD_PTR result;
    };
    // The second argument of Arm is the number of calls let through first. VirtualCopy with 1
    // therefore hits the second mapping, and EventCreate with 2 the third event. A result of 1
    // means the driver must still start.
    const Case cases[] = {
        {"gpio mapping", 0, [] { platform::faults::Arm(Point::VirtualCopy); }, 0},
        {"os timer mapping", 0, [] { platform::faults::Arm(Point::VirtualCopy, 1); }, 1},
        {"interrupt request", 0,
         [] { platform::faults::ArmAddress(Point::KernelIoControl, IOCTL_HAL_REQUEST_SYSINTR); }, 0},
        {"wake source", 1, [] { platform::faults::ArmAddress(Point::KernelIoControl, IOCTL_HAL_ENABLE_WAKE); }, 1},
        {"interrupt event", 0, [] { platform::faults::Arm(Point::EventCreate); }, 0},
        {"stop event", 0, [] { platform::faults::Arm(Point::EventCreate, 1); }, 0},
        {"bind", 0, [] { platform::faults::Arm(Point::InterruptInitialize); }, 0},
        {"power-fail event", 0, [] { platform::faults::Arm(Point::EventCreate, 2); }, 0},
        {"thread", 0, [] { platform::faults::Arm(Point::ThreadCreate); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::Reset();
        SetUp();
        Set(u"Suspend", c.suspend);
        // Armed only after the fixture's own setup, so the refusal falls on a call made by
        // ZPF_Init.
        c.arm();
        DWORD_PTR r = ZPF_Init(u"Drivers\\Active\\01", nullptr);
        // Disarmed before anything else runs, so the failure cycle and the second start below meet
        // no faults.
        platform::faults::DisarmAll();
        ASSERT_EQ(r, c.result);
        if (r != 0) {
            running_ = true;
            WaitPhases(1);
            Fail();
            if (c.suspend != 0) {
                WaitPhases(5);
                EXPECT_EQ(Phases(), (std::vector<uint32_t>{0, 2, 3, 4, 0}));
                EXPECT_EQ(platform::power::Suspends(), 1);
            } else {
                ASSERT_TRUE(Eventually([] { return platform::power::PowerFailStages().size() == 1; }));
                Supply(false);
                WaitPhases(5);
                Elapse(250);
                ASSERT_TRUE(Eventually([] { return !platform::power::ResetRequests().empty(); }));
            }
            Deinit();
        } else {
            EXPECT_TRUE(platform::kobjects::EventSets(u"Power-Fail-Event").empty());
        }
        ExpectClean();
        // A later attempt starts cleanly.
        Init();
        Deinit();
        ExpectClean();
    }
}

}  // namespace

// Each use of each resource the initialisation takes, refused in turn once
// and from then on: the driver fails or starts degraded, and once stopped
// leaves nothing behind.
TEST_F(ZarozTest, EachInitUseRefusedFailsOrDegradesCleanly) {
    using platform::faults::Point;
    Init();  // the board library keeps "GPIO--MUTEX" from its first use on
    Deinit();
    // Shared by the two lambdas: the body stores the result, and the check uses it to decide
    // whether there is a driver to stop.
    DWORD_PTR r = 0;
    support::FaultLoop loop;
    loop.body = [&] {
        r = ZPF_Init(u"Drivers\\Active\\01", nullptr);
        return r != 0;
    };
    loop.check = [&](const support::FaultRun&) {
        if (r != 0) {
            running_ = true;
            // Waiting for phase 0 makes sure the thread is up, so Deinit is tested against a
            // running driver.
            WaitPhases(1);
            Deinit();
        }
        r = 0;
    };
    const auto results = support::RunFaultLoops(loop, {Point::RegOpen, Point::RegQuery, Point::VirtualCopy,
                                                       Point::KernelIoControl, Point::EventCreate,
                                                       Point::InterruptInitialize, Point::ThreadCreate});
    for (const support::FaultLoopResult& result : results) {
        EXPECT_TRUE(result.Clean()) << result;
        // Without this, a point the driver never reaches would count as passed although nothing
        // had been refused there.
        EXPECT_GT(result.refused, 0u) << result;
    }
}
