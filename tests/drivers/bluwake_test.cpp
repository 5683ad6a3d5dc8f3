// Bluwake: the latch and pin at suspend and resume, the thread's calls on
// "BTD0:" as the Bluetooth side answers, and a clean stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "bluwake.h"
#include "platform/bluetooth.h"
#include "platform/board_models.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/hw.h"
#include "platform/interrupts.h"
#include "platform/kobjects.h"
#include "platform/platform.h"
#include "support/fault_loop.h"
#include "support/leftovers.h"

namespace {

constexpr DWORD kLatch = 0x9C000010u;
constexpr int kResetPin = 20;
constexpr uint32_t kStop = 0x01040008u, kStart = 0x01040004u;

// Polls up to 20000 times with a 250 microsecond sleep, so it gives up only after some 5 seconds
// of real time. It sleeps in real time because the driver's thread runs on its own while the tests
// hold the platform clock still.
bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000; ++i) {
        if (condition()) return true;
        usleep(250);
    }
    return false;
}

// Keeps only the codes, in the order logged, so that a test can compare a whole pass with one
// vector and an extra or swapped call shows up.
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
        // The baseline for ExpectClean, taken after the reset and before the driver starts. Tests
        // that loop over cases call SetUp again to renew it.
        before_ = support::Leftovers::Now();
    }
    void TearDown() override {
        // Ends the driver for tests that never call Deinit and for those an ASSERT left early, so
        // its thread is gone before the platform is reset.
        if (running_) PWR_Deinit(1);
        platform::Reset();
    }
    // Goes before Init or Start, as PWR_Init makes its mappings from these values. The latch model
    // is attached at the address the driver is told to use, so its writes land in LatchWrites.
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
        Start();
    }
    // The driver, then the Bluetooth side's handle of "Bluetooth_Status".
    void Start() {
        // The context is 1, the value the tests hand back to PWR_PowerDown, PWR_PowerUp and
        // PWR_Deinit.
        ASSERT_EQ(PWR_Init(u"Drivers\\Active\\02", nullptr), DWORD_PTR{1});
        running_ = true;
        // Faults are armed for PWR_Init alone; one still pending would otherwise hit the
        // CreateEventW below.
        platform::faults::DisarmAll();
        // The name makes this a second handle of the driver's own event if that exists; when the
        // driver got no event, it creates a fresh one and still succeeds.
        status_ = CreateEventW(nullptr, FALSE, FALSE, u"Bluetooth_Status");
        ASSERT_NE(status_, nullptr);
    }
    void Deinit() {
        // The test's own handle has to go before ExpectClean counts the open ones.
        if (status_ != nullptr) CloseHandle(status_);
        status_ = nullptr;
        EXPECT_EQ(PWR_Deinit(1), TRUE);
        running_ = false;
    }
    void Answer(DWORD data) {
        // Data before signal: SetEvent may wake the thread at once, and it would then read the
        // data of an earlier answer.
        SetEventData(status_, data);
        SetEvent(status_);
    }
    void Elapse(uint32_t ms) {
        // The thread must already be in its timed wait. Time advanced before that would not count
        // towards the wait, which would then never run out on a clock that stands still.
        ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
        // The clock counts microseconds: 5000 ms becomes 5000000, widened first so that the
        // product cannot overflow 32 bits.
        platform::clock::Advance(uint64_t{ms} * 1000);
    }
    // Waits for at least n calls, so it does not notice extra ones; tests compare Calls() with the
    // full list afterwards.
    void WaitCalls(size_t n) {
        ASSERT_TRUE(Eventually([&] { return Calls().size() >= n; })) << Calls().size();
    }
    void ExpectClean() {
        support::Leftovers now = support::Leftovers::Now();
        // The stack's activation: a device and its handle.
        EXPECT_LE(now.handles, before_.handles + 1);
        EXPECT_LE(now.devices, before_.devices + 1);
        // Handles and devices have been bounded above, so they are set to the baseline here and
        // the comparison checks the remaining counts exactly.
        now.handles = before_.handles;
        now.devices = before_.devices;
        EXPECT_EQ(now, before_);
        EXPECT_FALSE(platform::interrupts::Bound(40));
        EXPECT_EQ(platform::hw::MappedWindows(), 0);
    }
    std::vector<uint8_t> LatchValues() {
        std::vector<uint8_t> values;
        for (auto& w : platform::bluetooth::LatchWrites()) values.push_back(w.value);
        return values;
    }
    HANDLE status_ = nullptr;
    support::Leftovers before_;
    bool running_ = false;
};

TEST_F(BluwakeTest, LatchAndPinAtSuspendAndResume) {
    Settings();
    Init();
    auto& gpio = platform::hw::Gpio();
    // Gives the suspend a time of its own: its latch write is expected at 1000 us, the first of
    // the resume at 1000 + 60000000 = 60001000 us.
    platform::clock::Advance(1000);
    PWR_PowerDown(1);
    EXPECT_TRUE(gpio.Latch(kResetPin));
    platform::clock::Advance(60000000);  // a minute asleep
    // Drops the pin write of the suspend, so the two writes checked below are those of the resume.
    gpio.ClearLogs();
    PWR_PowerUp(1);
    EXPECT_FALSE(gpio.Latch(kResetPin));
    // The pin held high across the pulse: set (GPSR0), then cleared (GPCR0).
    auto writes = gpio.Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].offset, 0x18u);
    EXPECT_EQ(writes[1].offset, 0x24u);
    EXPECT_EQ(writes[0].value, 1u << kResetPin);
    EXPECT_EQ(writes[1].value, 1u << kResetPin);
    auto latch = platform::bluetooth::LatchWrites();
    // With power mask 0x01 and reset mask 0x02, the suspend leaves only the reset bit (0x02), the
    // resume adds power (0x03) and then drops reset (0x01).
    EXPECT_EQ(LatchValues(), (std::vector<uint8_t>{0x02, 0x03, 0x01}));
    ASSERT_EQ(latch.size(), 3u);
    EXPECT_EQ(latch[0].timeUs, 1000u);
    EXPECT_EQ(latch[1].timeUs, 60001000u);
    WaitCalls(1);  // the resume woke the thread
    // No answer comes and the clock stands still, so the wait after the stop cannot run out and no
    // start follows.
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
    for (auto& call : platform::bluetooth::StackCalls()) {
        EXPECT_EQ(call.input, u"card");
        // Four characters and the terminator, two bytes each: the length counts the terminating
        // null.
        EXPECT_EQ(call.inputBytes, 10u);
    }
    // Every resume makes its pass.
    ASSERT_TRUE(Eventually([] { return platform::clock::TimedWaiters() == 0; }));
    PWR_PowerDown(1);
    PWR_PowerUp(1);
    WaitCalls(3);
    Elapse(5000);
    WaitCalls(4);
    EXPECT_EQ(Calls(), (std::vector<uint32_t>{kStop, kStart, kStop, kStart}));
    EXPECT_TRUE(platform::bluetooth::LatchWrites().empty());
    EXPECT_TRUE(platform::hw::Gpio().Writes().empty());
}

// One pass after a resume, as the Bluetooth side answers (or not); `atWake`
// is a setting of "Bluetooth_Status" made before the resume.
TEST_F(BluwakeTest, ThreadAnswersTheBluetoothSide) {
    // Any value that no case uses as event data will do; it only tells the loop to skip the early
    // Answer.
    constexpr DWORD kNone = 1;  // no setting at wake
    struct Case {
        const char* what;
        DWORD atWake;
        std::function<void(BluwakeTest&)> play;
        std::vector<uint32_t> calls;
    };
    auto nothing = [](BluwakeTest&) {};
    const Case cases[] = {
        {"start asked at wake", 0x80000000u, nothing, {}},
        {"data 0 at wake, no answer", 0, [](BluwakeTest& t) { t.WaitCalls(1); t.Elapse(5000); }, {kStop, kStart}},
        {"no answer to the stop", kNone, [](BluwakeTest& t) { t.WaitCalls(1); t.Elapse(5000); }, {kStop, kStart}},
        {"start within 5 s, then silence", kNone,
         [](BluwakeTest& t) {
             // One second into the 5 second wait the start request brings the second call. The
             // thread then waits again, and 3 seconds of silence bring the third, another start.
             t.WaitCalls(1);
             t.Elapse(1000);
             t.Answer(0x80000000u);
             t.WaitCalls(2);
             t.Elapse(3000);
         },
         {kStop, kStart, kStart}},
        {"start, then stop", kNone,
         [](BluwakeTest& t) { t.WaitCalls(1); t.Answer(0x80000000u); t.WaitCalls(2); t.Answer(0x40000000u); },
         {kStop, kStart, kStop}},
        {"stop answered with stop, then silence", kNone,
         [](BluwakeTest& t) { t.WaitCalls(1); t.Answer(0x40000000u); t.WaitCalls(2); t.Elapse(3000); },
         {kStop, kStop, kStart}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::Reset();
        SetUp();
        Init();
        // Set before the resume, the event stays signalled until the thread waits on it, so the
        // thread finds the answer already there.
        if (c.atWake != kNone) Answer(c.atWake);
        PWR_PowerUp(1);
        c.play(*this);
        // For the case without calls this returns at once; the check below is what waits for that
        // pass to end.
        WaitCalls(c.calls.size());
        // Settled: the thread is back waiting for the next resume.
        ASSERT_TRUE(Eventually([&] {
            // Both halves are needed. The interrupt is reported done before the timed wait starts,
            // so the count alone would pass too early, and without a waiter the thread may simply
            // not have woken yet.
            return platform::interrupts::DoneCalls(40) == 1 && platform::clock::TimedWaiters() == 0;
        }));
        EXPECT_EQ(Calls(), c.calls);
        Deinit();
        ExpectClean();
    }
}

TEST_F(BluwakeTest, StaleEventDataIsIgnored) {
    Init();
    // Had the thread taken this data as an answer, it would have made no call, as in the case
    // "start asked at wake". The stop call shows that only a signalled event counts.
    SetEventData(status_, 0x80000000u);  // left over, never set
    PWR_PowerUp(1);
    WaitCalls(1);
    EXPECT_EQ(Calls(), std::vector<uint32_t>{kStop});
}

TEST_F(BluwakeTest, MissingStackSkipsTheCalls) {
    Init(false);
    PWR_PowerUp(1);
    ASSERT_TRUE(Eventually([] { return platform::interrupts::DoneCalls(40) == 1; }));
    // The thread keeps to its 5 second wait even without a stack to call, so the time has to pass
    // before the pass can end.
    Elapse(5000);
    ASSERT_TRUE(Eventually([] { return platform::clock::TimedWaiters() == 0; }));
    EXPECT_TRUE(Calls().empty());
    Deinit();
    ExpectClean();
}

// Deinit ends the thread wherever it waits, and the stop is no answer: no
// start follows it.
TEST_F(BluwakeTest, DeinitInEveryPhase) {
    struct Case {
        const char* what;
        std::function<void(BluwakeTest&)> reach;
        std::vector<uint32_t> calls;
    };
    const Case cases[] = {
        {"waiting for a resume", [](BluwakeTest&) {}, {}},
        {"waiting for the answer to the stop",
         [](BluwakeTest& t) {
             PWR_PowerUp(1);
             t.WaitCalls(1);
             // The call is logged before the wait begins; this makes sure that Deinit meets the
             // thread inside the wait.
             ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
         },
         {kStop}},
        {"waiting after a start",
         [](BluwakeTest& t) {
             PWR_PowerUp(1);
             t.WaitCalls(1);
             // The answer cuts the first wait short, so the thread sends the start and goes on to
             // its second timed wait.
             t.Answer(0x80000000u);
             t.WaitCalls(2);
             ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
         },
         {kStop, kStart}},
        {"after a pass",
         [](BluwakeTest& t) {
             PWR_PowerUp(1);
             t.WaitCalls(1);
             t.Elapse(5000);
             t.WaitCalls(2);
         },
         {kStop, kStart}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::Reset();
        SetUp();
        Settings();
        Init();
        c.reach(*this);
        Deinit();
        // Compared after Deinit, when the thread has ended and can add no more calls, so a start
        // sent on the way out would show.
        EXPECT_EQ(Calls(), c.calls);
        ExpectClean();
    }
}

// PWR_Init succeeds whatever fails: a mapping that fails leaves its part out
// of the power handler; without an event, the bind or the thread there is no
// thread, and nothing is left bound or open.
TEST_F(BluwakeTest, EveryInitFailureDegradesCleanly) {
    using platform::faults::Point;
    struct Case {
        const char* what;
        std::function<void()> arm;
        // What must still work after the fault: the latch writes, the pin writes and the thread
        // with its interrupt.
        bool latch, pin, thread;
    };
    // The number given to Arm is how many uses pass before the refused one: EventCreate with 2
    // lets the stop and status events through and refuses the interrupt event.
    const Case cases[] = {
        {"none", [] {}, true, true, true},
        {"latch mapping", [] { platform::faults::Arm(Point::VirtualCopy); }, false, true, true},
        {"gpio mapping", [] { platform::faults::Arm(Point::VirtualCopy, 1); }, true, false, true},
        {"stop event", [] { platform::faults::Arm(Point::EventCreate); }, true, true, false},
        {"status event", [] { platform::faults::Arm(Point::EventCreate, 1); }, true, true, false},
        {"interrupt event", [] { platform::faults::Arm(Point::EventCreate, 2); }, true, true, false},
        {"bind", [] { platform::faults::Arm(Point::InterruptInitialize); }, true, true, false},
        {"thread", [] { platform::faults::Arm(Point::ThreadCreate); }, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::Reset();
        SetUp();
        Settings();
        // Installed before the fault is armed, so the stack cannot use it up, and before the
        // threads are counted.
        ASSERT_TRUE(platform::bluetooth::InstallStack());
        size_t threads = platform::kobjects::RunningThreads();
        c.arm();
        Start();
        EXPECT_EQ(platform::kobjects::RunningThreads(), threads + (c.thread ? 1 : 0));
        EXPECT_EQ(platform::interrupts::Bound(40), c.thread);
        auto& gpio = platform::hw::Gpio();
        PWR_PowerDown(1);
        EXPECT_EQ(gpio.Latch(kResetPin), c.pin);
        PWR_PowerUp(1);
        // Low either way: cleared by the resume, or never driven when the mapping failed.
        EXPECT_FALSE(gpio.Latch(kResetPin));
        // One write at the suspend and two at the resume, as the log is not cleared in between.
        EXPECT_EQ(gpio.Writes().size(), c.pin ? 3u : 0u);
        EXPECT_EQ(LatchValues(), c.latch ? (std::vector<uint8_t>{0x02, 0x03, 0x01}) : std::vector<uint8_t>{});
        if (c.thread) WaitCalls(1);
        Deinit();
        EXPECT_EQ(Calls(), c.thread ? std::vector<uint32_t>{kStop} : std::vector<uint32_t>{});
        ExpectClean();
    }
}

// The masks and the pin are the low byte of a DWORD, or a 1-byte binary
// value as it is; a value that does not fit in 4 bytes is not read.
TEST_F(BluwakeTest, ByteSettingsFromTheirStoredForm) {
    struct Case {
        const char* what;
        DWORD type;
        std::vector<BYTE> bytes;  // Power_Mask; empty: no value
        std::vector<uint8_t> latch;
    };
    auto dword = [](DWORD v) {
        std::vector<BYTE> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    // Reset_Mask stays 0x02 throughout. 0x7701 has the low byte 0x01 and gives the usual sequence;
    // where Power_Mask is not read it counts as 0, so the power bit is absent from each write:
    // 0x02, 0x02, 0x00.
    const Case cases[] = {
        {"dword", REG_DWORD, dword(0x7701), {0x02, 0x03, 0x01}},
        {"one byte", REG_BINARY, {0x01}, {0x02, 0x03, 0x01}},
        {"five bytes", REG_BINARY, {0x01, 0, 0, 0, 0}, {0x02, 0x02, 0x00}},
        {"missing", REG_DWORD, {}, {0x02, 0x02, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::Reset();
        SetUp();
        Settings();
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\Software\\Microsoft\\Bluetooth\\bcsp", 0, 0, &key),
                  ERROR_SUCCESS);
        // Settings has already stored a Power_Mask, so the missing value has to be deleted.
        if (c.bytes.empty())
            RegDeleteValueW(key, u"Power_Mask");
        else
            RegSetValueExW(key, u"Power_Mask", 0, c.type, c.bytes.data(), DWORD(c.bytes.size()));
        // 0x100 | 20 is 0x114; its low byte is still 20, so the same pin must move.
        DWORD pin = 0x100 | kResetPin;
        RegSetValueExW(key, u"ResetPin", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pin), sizeof pin);
        RegCloseKey(key);
        Init();
        PWR_PowerDown(1);
        EXPECT_TRUE(platform::hw::Gpio().Latch(kResetPin));
        PWR_PowerUp(1);
        EXPECT_EQ(LatchValues(), c.latch);
        WaitCalls(1);
        Deinit();
    }
}

// Runs without PWR_Init, so these entries have to answer with no driver started. The null buffers
// show that the data is not touched: a read gives 0 bytes, a write claims all 9.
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

// Each use of each resource the initialisation takes, refused in turn once
// and from then on: the driver starts, degraded where it must, and once
// stopped leaves nothing behind.
TEST_F(BluwakeTest, EachInitUseRefusedDegradesCleanly) {
    using platform::faults::Point;
    Settings();
    ASSERT_TRUE(platform::bluetooth::InstallStack());
    Start();  // what the board library and the stack keep from the first start on
    Deinit();
    support::FaultLoop loop;
    loop.body = [&] { return PWR_Init(u"Drivers\\Active\\02", nullptr) == DWORD_PTR{1}; };
    loop.check = [&](const support::FaultRun& run) {
        // A refused run has no context to stop; only a successful PWR_Init is paired with
        // PWR_Deinit.
        if (run.ok) {
            EXPECT_EQ(PWR_Deinit(1), TRUE);
        }
    };
    const auto results = support::RunFaultLoops(loop, {Point::RegOpen, Point::RegQuery, Point::VirtualCopy,
                                                       Point::EventCreate, Point::InterruptInitialize,
                                                       Point::ThreadCreate});
    for (const support::FaultLoopResult& result : results) {
        EXPECT_TRUE(result.Clean()) << result;
        // At least one refusal must have happened; otherwise the driver never used that resource
        // and a clean result would prove nothing.
        EXPECT_GT(result.refused, 0u) << result;
    }
}
