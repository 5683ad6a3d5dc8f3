// Init and Deinit of "FGS1:": every platform call of Init failing in turn,
// once and from then on, leaves nothing behind, a second Init is refused, Init after Deinit works;
// and the capture thread's page step passes each page once and no page that
// a bus error, an overrun or a lost interrupt has spoilt.
#include <cstring>
#include <functional>

#include "capture_fixture.h"
#include "fgs_fixture.h"
#include "support/fault_loop.h"

namespace {

using namespace fgs_test;

class FgsLifecycle : public FgsBoard {
protected:
    void ExpectClean() {
        EXPECT_EQ(TheSensorDevice()->instance, 0u);
        EXPECT_EQ(platform::interrupts::BoundCount(), 0u);
        ExpectNothingLeft();
    }
};

struct Sweep {
    const char* name;
    Point point;
};

class FgsInitFaults : public FgsLifecycle, public ::testing::WithParamInterface<Sweep> {};

TEST_P(FgsInitFaults, EachCallFailingLeavesNothingBehind) {
    ASSERT_TRUE(Activate());  // the board library keeps its GPIO mutex from the first use on
    Deactivate();
    bool up = false;
    int failures = 0;
    support::FaultLoop loop;
    loop.body = [&] { return up = Activate(); };
    loop.check = [&](const support::FaultRun& run) {
        if (up) Deactivate();
        up = false;
        if (run.refusals != 0 && !run.ok) failures++;
        EXPECT_EQ(TheSensorDevice()->instance, 0u);
    };
    for (const support::FaultLoopResult& result : support::RunFaultLoops(loop, {GetParam().point})) {
        EXPECT_TRUE(result.Clean()) << result;
        EXPECT_GT(result.refused, 0u) << result;
    }
    EXPECT_GT(failures, 0);
    ExpectClean();
    // And then Init works.
    ASSERT_TRUE(Activate());
    EXPECT_EQ(Device().instance, 1u);
}

const Sweep kSweeps[] = {
    {"Alloc", Point::Alloc},
    {"EventCreate", Point::EventCreate},
    {"ThreadCreate", Point::ThreadCreate},
    {"RegOpen", Point::RegOpen},
    {"RegQuery", Point::RegQuery},
    {"KernelIoControl", Point::KernelIoControl},
    {"InterruptInitialize", Point::InterruptInitialize},
    {"TranslateBus", Point::TranslateBus},
    {"MapIoSpace", Point::MapIoSpace},
    {"AllocPhysMem", Point::AllocPhysMem},
    {"MsgQueueCreate", Point::MsgQueueCreate},
    {"RamFileCreate", Point::RamFileCreate},
    {"MappingCreate", Point::MappingCreate},
    {"MapView", Point::MapView},
};

INSTANTIATE_TEST_SUITE_P(Points, FgsInitFaults, ::testing::ValuesIn(kSweeps),
                         [](const ::testing::TestParamInfo<Sweep>& i) { return std::string(i.param.name); });

TEST_F(FgsLifecycle, SecondInitRefusedThenInitAfterDeinit) {
    ASSERT_TRUE(Activate());
    SensorDevice before = Device();
    DWORD error = 0;
    DWORD_PTR again = Call([] { return DWORD(FGS_Init(u"Drivers\\Active\\01", nullptr)); }, &error);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(Device().instance, before.instance);
    EXPECT_EQ(Device().view, before.view);
    Deactivate();
    ExpectClean();
    ASSERT_TRUE(Activate());
    EXPECT_EQ(Device().instance, 1u);
    ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
    WCHAR name[16] = {};
    ASSERT_TRUE(Control(IOCTL_FGS_GET_SHARED_NAME, nullptr, 0, name, 32).ok);
    EXPECT_EQ(std::u16string(name), u"MSN_1_ORV");
}

TEST_F(FgsLifecycle, NoChipOrASilentOneFailsCleanly) {
    model_->SetSilent(true);
    EXPECT_FALSE(Activate());
    ExpectClean();
    model_->SetSilent(false);
    model_->SetDumpByte(59, 12);  // id 10: no class
    EXPECT_FALSE(Activate());
    ExpectClean();
}

TEST_F(FgsLifecycle, SettingsThatMakeInitFail) {
    // Each change made through a key closed again before the driver loads,
    // so that nothing of the test's own is open when the leftovers are taken.
    auto edit = [](const std::function<void(HKEY)>& change) {
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, 0, &key), ERROR_SUCCESS);
        change(key);
        RegCloseKey(key);
    };
    edit([](HKEY key) { RegDeleteValueW(key, u"PausePowerOff"); });
    EXPECT_FALSE(Activate());
    ExpectClean();
    edit([](HKEY key) {
        SetDword(key, u"PausePowerOff", 3);
        const char16_t two[] = u"41000000\0" u"41700000\0";
        RegSetValueExW(key, u"MemBase", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(two), sizeof two);
        RegSetValueExW(key, u"MemLen", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(u"40\0" u"40\0"), 14);
    });
    EXPECT_FALSE(Activate());
    ExpectClean();
    edit([](HKEY key) {
        RegDeleteValueW(key, u"MemBase");
        RegDeleteValueW(key, u"MemLen");
    });
    EXPECT_FALSE(Activate());
    ExpectClean();
}

// ---- The capture thread's page step, without threads -------------------------

class CapturePages : public capture_test::CaptureHardware {
protected:
    void SetUp() override {
        CaptureHardware::SetUp();
        StartUp();
        event_ = StartDmaCapture(&device_, 256, 1);
        ASSERT_NE(event_, nullptr);
    }
    // The page the step passes on after an event, or nullptr.
    BYTE* Take() { return TakeCompletedPage(&device_); }
    bool Event() { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
    BYTE* Page(int i) { return hw_.captureMemory + i * hw_.pageSize + 16; }
    static bool Filled(const BYTE* p, BYTE v) {
        for (int i = 0; i < 256; i++)
            if (p[i] != v) return false;
        return true;
    }
    HANDLE event_ = nullptr;
};

TEST_P(CapturePages, EachPageOnceAndNoSpoiltOne) {
    platform::hw::DmaModel& dma = platform::hw::Dma();
    const int ch = int(device_.dmaChannel);
    Feed(256, 0x11);
    ASSERT_TRUE(Event());
    ASSERT_EQ(Take(), Page(0));
    Feed(256, 0x22);
    ASSERT_TRUE(Event());
    ASSERT_EQ(Take(), Page(1));
    EXPECT_TRUE(Filled(Page(1), 0x22));

    // A lost interrupt costs its own page only.
    dma.DropNextInterrupt(ch);
    Feed(256, 0x33);
    EXPECT_FALSE(Event());
    Feed(256, 0x44);
    ASSERT_TRUE(Event());
    ASSERT_EQ(Take(), Page(1));
    EXPECT_TRUE(Filled(Page(1), 0x44));

    // A bus error: that page is not passed on, the ring goes on.
    dma.InjectBusError(ch);
    Feed(256, 0x55);
    ASSERT_TRUE(Event());
    EXPECT_EQ(Take(), nullptr);
    while (Event()) EXPECT_EQ(Take(), nullptr);
    Feed(256, 0x66);
    ASSERT_TRUE(Event());
    BYTE* next = Take();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(Filled(next, 0x66));

    // An overrun tears the page being filled: it is dropped, the next is whole.
    dma.SetStalled(true);
    std::vector<uint8_t> burst(40, 0x77);
    Ssp().Feed(burst.data(), burst.size());
    dma.SetStalled(false);
    Feed(256 - 16, 0x77);
    ASSERT_TRUE(Event());
    EXPECT_EQ(Take(), nullptr);
    Feed(256, 0x88);
    ASSERT_TRUE(Event());
    next = Take();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(Filled(next, 0x88));

    // A stray event passes nothing on.
    SetEvent(event_);
    ASSERT_TRUE(Event());
    EXPECT_EQ(Take(), nullptr);
}

TEST_P(CapturePages, NothingWhileCaptureIsStopped) {
    Feed(256, 0x11);
    StartDmaCapture(&device_, 0, 1);
    EXPECT_EQ(Take(), nullptr);
}

// The worker takes a page's message later than the capture thread took the
// page; a capture begun or stopped in between (a mode change) may have
// cleared it, so such a page answers nothing.
TEST_P(CapturePages, APageIsStaleOnceAnotherCaptureBegan) {
    Feed(256, 0x11);
    ASSERT_TRUE(Event());
    DWORD generation = 0;
    ASSERT_EQ(TakeCompletedPage(&device_, nullptr, nullptr, &generation), Page(0));
    EXPECT_TRUE(CaptureStillCurrent(&device_, generation));
    StartDmaCapture(&device_, 0, 1);  // the stop clears both pages
    EXPECT_FALSE(CaptureStillCurrent(&device_, generation));
    ASSERT_NE(StartDmaCapture(&device_, 256, 1), nullptr);
    EXPECT_FALSE(CaptureStillCurrent(&device_, generation));
    Feed(256, 0x22);
    ASSERT_TRUE(Event());
    DWORD again = 0;
    ASSERT_EQ(TakeCompletedPage(&device_, nullptr, nullptr, &again), Page(0));
    EXPECT_TRUE(CaptureStillCurrent(&device_, again));
    EXPECT_TRUE(Filled(Page(0), 0x22));
}

INSTANTIATE_TEST_SUITE_P(Ports, CapturePages, ::testing::Values(0, 1, 2), capture_test::PortName);

}  // namespace
