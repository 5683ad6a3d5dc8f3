// Loading and unloading: settings, the interrupt binding, unload with
// callers blocked inside the driver, and every failure of the
// initialisation leaving nothing behind.
#include "can_context.h"
#include "can_fixture.h"
#include "canlink.h"
#include "platform/board_models.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/faults.h"
#include "platform/interrupts.h"
#include "platform/kobjects.h"
#include "support/fault_loop.h"
#include "support/leftovers.h"

namespace {

using support::Leftovers;

// Takes a new snapshot of the platform's resources and compares it with an earlier one. These
// tests load the driver, through the device manager or by calling its entries directly, then
// unload it or make its initialisation fail, and end with this comparison. It is meaningful only
// after the device is unloaded and its file closed.
void ExpectSame(const Leftovers& before) { EXPECT_EQ(Leftovers::Now(), before); }

// The baseline is taken after one complete load and unload, so what the first load leaves for good
// is part of it and does not count as a leak. That warm-up also makes one system interrupt
// request, which tests counting requests must allow for.
class CanLifecycleTest : public CanTest {
protected:
    void SetUp() override {
        CanTest::SetUp();
        // Once loaded and unloaded: the board library keeps "GPIO--MUTEX"
        // for the life of the module.
        ASSERT_TRUE(Activate());
        Deactivate();
        before_ = Leftovers::Now();
    }
    Leftovers before_{};
};

}  // namespace

TEST_F(CanLifecycleTest, BoardInterruptBindsGpio108ThroughTheKernel) {
    ASSERT_TRUE(Activate());
    DWORD sysIntr = platform::interrupts::PinSysIntr(108);
    EXPECT_GE(sysIntr, platform::interrupts::kFirstRequested);
    EXPECT_TRUE(platform::interrupts::Bound(sysIntr));
    // The low byte 0x6C is 108, the pin number.
    EXPECT_EQ(platform::interrupts::Requests().back(), 0x0100186Cu);
    EXPECT_FALSE(platform::hw::Gpio().IsOutput(108));
}

TEST_F(CanLifecycleTest, IrqBelow128IsTheSystemInterruptItself) {
    WriteSettings({{u"Irq", 50}});
    // The controller's line is wired straight to interrupt 50, since no GPIO pin takes part with
    // this setting.
    platform::hw::Can().ConnectLine([](bool a) { platform::interrupts::SetLine(50, a); });
    ASSERT_TRUE(Open());
    EXPECT_TRUE(platform::interrupts::Bound(50));
    EXPECT_EQ(platform::interrupts::Requests().size(), 1u) << "only the warm-up's request";
    TakeStatusFrame();
}

TEST_F(CanLifecycleTest, IrqAbove127NamesAGpioPin) {
    WriteSettings({{u"Irq", 200}});
    ASSERT_TRUE(Activate());
    EXPECT_EQ(platform::interrupts::Requests().back(), 200u);
    // 200 - 128 = 72 is the pin, while the request itself carries the unchanged 200.
    EXPECT_TRUE(platform::interrupts::Bound(platform::interrupts::PinSysIntr(72)));
}

TEST_F(CanLifecycleTest, ThreadPriorityAndSettingsComeFromTheDriverKey) {
    WriteSettings({{u"Priority256", 90}, {u"DefaultRxTimeout", 0}, {u"DefaultTxTimeout", 0}, {u"ArbLostMessage", 0}});
    ASSERT_TRUE(Open());
    // 0xAD is 0x80 + 0x20 + 0x08 + 0x04 + 0x01, so 0x02 (transmit) and 0x40 (arbitration lost) are
    // off.
    EXPECT_EQ(Controller().Reg(4), 0xAD) << "no transmit and no arbitration-lost interrupt";
}

// One caller is blocked in a transmission behind an unacknowledged frame and one in a receive on
// an empty queue. Unloading has to wake both and let them leave with failure results; a caller
// left waiting would hang the joins.
TEST_F(CanLifecycleTest, UnloadWithBlockedCallersEndsCleanly) {
    ASSERT_TRUE(Open());
    TakeStatusFrame();
    SetTimeouts(INFINITE, INFINITE);
    EXPECT_EQ(Transmit(Frame(CAN_FORMAT_STANDARD, 0x100, {1})), 0u);  // never acknowledged
    DWORD txResult = 0;
    bool received = true;
    std::thread transmitter([&] { txResult = Transmit(Frame(CAN_FORMAT_STANDARD, 0x101, {2})); });
    std::thread receiver([&] {
        CanFrame f{};
        received = Receive(&f);
    });
    // Waits for two waiters, so that both threads are inside the driver before it is unloaded.
    ASSERT_TRUE(Eventually([] { return platform::clock::TimedWaiters() >= 2; }));
    Deactivate();
    transmitter.join();
    receiver.join();
    EXPECT_EQ(txResult, CAN_ERROR_TX_TIMEOUT);
    EXPECT_FALSE(received);
    CanFrame f{};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(file_, IOCTL_CAN_RECEIVE, nullptr, 0, &f, sizeof f, &returned, nullptr))
        << "the file outlives its device";
    CloseDevice();
    // Compared after CloseDevice, because the file handle stays open across the unload.
    ExpectSame(before_);
}

// Calls the driver's entries without the device manager, so CAN_Deinit by itself has to get the
// blocked receiver out while the open is still in place.
TEST_F(CanLifecycleTest, DeinitDirectlyWithABlockedReceiver) {
    CanDeviceContext* ctx = InitDirect();
    ASSERT_NE(ctx, nullptr);
    auto open = CAN_Open(reinterpret_cast<DWORD_PTR>(ctx), 0, 0);
    ASSERT_NE(open, 0u);
    DWORD timeouts[2] = {INFINITE, 0};
    DWORD returned = 0;
    ASSERT_TRUE(CAN_IOControl(open, IOCTL_CAN_SET_TIMEOUTS, reinterpret_cast<PBYTE>(timeouts), 8, nullptr, 0,
                              &returned));
    CanFrame status{};
    // Takes the status frame queued by the open; with it still there, the receive in the thread
    // would return at once.
    ASSERT_TRUE(CAN_IOControl(open, IOCTL_CAN_RECEIVE, nullptr, 0, reinterpret_cast<PBYTE>(&status), 32, &returned));
    std::thread receiver([&] {
        CanFrame f{};
        DWORD n = 0;
        CAN_IOControl(open, IOCTL_CAN_RECEIVE, nullptr, 0, reinterpret_cast<PBYTE>(&f), 32, &n);
    });
    ASSERT_TRUE(Eventually([] { return platform::clock::TimedWaiters() >= 1; }));
    EXPECT_TRUE(CAN_Deinit(reinterpret_cast<DWORD_PTR>(ctx)));
    receiver.join();
    // No device manager cleans up here, so the test removes the Active key itself before
    // comparing.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\T1");
    ExpectSame(before_);
}

namespace {

// One refused step of the initialisation: skip is how many uses of the resource succeed before one
// is refused.
struct InitFailure {
    const char* name;
    platform::faults::Point point;
    uint32_t skip;
};

void PrintTo(const InitFailure& c, std::ostream* os) { *os << c.name; }

// The order of use inside CAN_Init decides which step a row hits. RegOpen with skip 0 refuses the
// Active key and with skip 1 the driver's own key; EventCreate with skip 2 refuses the third
// event. A change in that order moves the rows to other steps.
const InitFailure kInitFailures[] = {
    {"Allocation", platform::faults::Point::Alloc, 0},
    {"ActiveKey", platform::faults::Point::RegOpen, 0},
    {"KeyValue", platform::faults::Point::RegQuery, 0},
    {"DriverKey", platform::faults::Point::RegOpen, 1},
    {"FirstEvent", platform::faults::Point::EventCreate, 0},
    {"ThirdEvent", platform::faults::Point::EventCreate, 2},
    {"ReceiveMutex", platform::faults::Point::MutexCreate, 0},
    {"TransmitMutex", platform::faults::Point::MutexCreate, 1},
    {"ControllerMapping", platform::faults::Point::VirtualCopy, 0},
    {"GpioMapping", platform::faults::Point::VirtualCopy, 1},
    {"Thread", platform::faults::Point::ThreadCreate, 0},
    {"SystemInterruptRequest", platform::faults::Point::KernelIoControl, 0},
    {"InterruptBinding", platform::faults::Point::InterruptInitialize, 0},
};

class CanInitFailureTest : public CanLifecycleTest, public ::testing::WithParamInterface<InitFailure> {};

}  // namespace

TEST_P(CanInitFailureTest, FailsLeavingNothing) {
    const InitFailure c = GetParam();
    HKEY active;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\T1", 0, nullptr, 0, 0, nullptr, &active, nullptr),
              ERROR_SUCCESS);
    const char16_t key[] = u"Drivers\\BuiltIn\\Canlink";
    // The size is in bytes and includes the terminating null, as REG_SZ expects.
    RegSetValueExW(active, u"Key", 0, REG_SZ, reinterpret_cast<const BYTE*>(key), sizeof key);
    RegCloseKey(active);
    // Taken again here, so that the Active key just created belongs to the baseline.
    before_ = Leftovers::Now();
    // Armed only now, after the test's own registry calls, so that the skip count starts with
    // those of CAN_Init.
    platform::faults::Arm(c.point, c.skip);
    EXPECT_EQ(CAN_Init(u"Drivers\\Active\\T1", nullptr), 0u);
    // Without this, an initialisation failing for some other reason would pass as the intended
    // case.
    EXPECT_EQ(platform::faults::Hits(c.point), 1u) << "the fault was reached";
    platform::faults::DisarmAll();
    ExpectSame(before_);
    // And the driver loads once the fault is gone.
    ASSERT_TRUE(Activate());
}

INSTANTIATE_TEST_SUITE_P(Points, CanInitFailureTest, ::testing::ValuesIn(kInitFailures),
                         [](const ::testing::TestParamInfo<InitFailure>& info) { return std::string(info.param.name); });

namespace {

using platform::faults::Point;

// Every resource the initialisation takes.
const Point kInitResources[] = {Point::Alloc,       Point::RegOpen,      Point::RegQuery,
                                Point::EventCreate, Point::MutexCreate,  Point::VirtualCopy,
                                Point::ThreadCreate, Point::KernelIoControl, Point::InterruptInitialize};

class CanInitFaultLoop : public CanLifecycleTest, public ::testing::WithParamInterface<Point> {};

}  // namespace

// Each use of the resource refused in turn, once and from then on: a refused
// initialisation leaves nothing behind, one that carries on unloads cleanly.
TEST_P(CanInitFaultLoop, EachUseRefusedLeavesNothing) {
    // Carries the result from body to check, which must know whether there is a driver to unload.
    DWORD_PTR context = 0;
    support::FaultLoop loop;
    // Writes the Active key that CAN_Init reads to find the driver's settings. A failing ASSERT_EQ
    // in here leaves only the lambda, not the test.
    loop.prep = [&] {
        HKEY active;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\T1", 0, nullptr, 0, 0, nullptr, &active,
                                  nullptr),
                  ERROR_SUCCESS);
        const char16_t key[] = u"Drivers\\BuiltIn\\Canlink";
        RegSetValueExW(active, u"Key", 0, REG_SZ, reinterpret_cast<const BYTE*>(key), sizeof key);
        RegCloseKey(active);
    };
    loop.body = [&] {
        context = CAN_Init(u"Drivers\\Active\\T1", nullptr);
        return context != 0;
    };
    // A context means that the initialisation succeeded, possibly in spite of a refusal, so it is
    // unloaded before the leftovers are judged.
    loop.check = [&](const support::FaultRun&) {
        if (context != 0) {
            EXPECT_TRUE(CAN_Deinit(context));
        }
        context = 0;
    };
    for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {GetParam()})) {
        EXPECT_TRUE(r.Clean()) << r;
        // If nothing had been refused, a clean result would prove nothing about this resource.
        EXPECT_GT(r.refused, 0u) << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Resources, CanInitFaultLoop, ::testing::ValuesIn(kInitResources),
                         [](const ::testing::TestParamInfo<Point>& info) {
                             return std::string(support::Name(info.param));
                         });

TEST_F(CanLifecycleTest, FailedRegisterTestFailsActivation) {
    // Far more than the eleven writes the driver spends on one mode change.
    platform::hw::Can().SetModeChangeWrites(100);  // never enters reset mode
    EXPECT_FALSE(Activate());
    platform::hw::Can().SetModeChangeWrites(1);
    ExpectSame(before_);
}

TEST_F(CanLifecycleTest, ModeChangeTakesAtMostElevenWrites) {
    ASSERT_TRUE(Open());
    TakeStatusFrame();
    // Reading this register takes the controller into reset mode and back, so the difference in
    // the write count is the cost of two mode changes: 1 + 1 when the first write takes.
    auto modeWritesOfARegisterRead = [&] {
        uint32_t before = Controller().ModeWrites();
        DWORD index = 13, value = 0;
        EXPECT_TRUE(Io(IOCTL_CAN_READ_REGISTER, &index, sizeof index, &value, sizeof value));
        return Controller().ModeWrites() - before;
    };
    EXPECT_EQ(modeWritesOfARegisterRead(), 2u);
    Controller().SetModeChangeWrites(11);
    EXPECT_EQ(modeWritesOfARegisterRead(), 11u + 11u) << "the eleventh write takes";
    Controller().SetModeChangeWrites(12);
    // With twelve needed, entering reset mode is abandoned after eleven writes. The controller is
    // then still in operating mode, so the way back is satisfied by a single write: 12 in all, not
    // 22.
    EXPECT_EQ(modeWritesOfARegisterRead(), 11u + 1u) << "given up after eleven; operating mode at once";
    EXPECT_FALSE(Controller().InResetMode());
}
