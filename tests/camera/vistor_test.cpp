// Vistor: the reset pulse through its own GPIO window, the sequence with its
// pauses in virtual time, and the 16-bit registers.
#include <atomic>
#include <thread>

#include "camera_fixture.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/hw.h"

namespace camera_test {
namespace {

using K = platform::hw::I2cEvent::Kind;
// The GPIO line on which these tests look for the reset pulse.
constexpr int kPin = 106;

class VistorTest : public CameraTest {
protected:
    // The base SetUp runs first. The GPIO logs are cleared last, so the history and change counts
    // the tests read start after the board and the driver are in place: exactly two level changes
    // after a good Init, none after a failed one.
    void SetUp() override {
        CameraTest::SetUp();
        Board(Plugin::Vistor);
        Load(Plugin::Vistor);
        gpio.ClearLogs();  // the line's pull-up
    }
};

TEST_F(VistorTest, InitPulsesTheResetPinThenWritesItsSequenceWithPauses) {
    // Cleared so that the first logged event is one that Init itself caused, which the unit reset
    // check near the end relies on.
    unit.ClearLogs();
    EXPECT_EQ(Init(), 1u);
    // 500 ms low, then high; an output with the plain GPIO function.
    auto pin = gpio.History(kPin);
    ASSERT_EQ(pin.size(), 2u);
    EXPECT_FALSE(pin[0].level);
    EXPECT_TRUE(pin[1].level);
    // An exact comparison works because the pause elapses on the virtual clock: 500 ms is 500'000
    // µs.
    EXPECT_EQ(pin[1].timeUs - pin[0].timeUs, 500'000u);
    EXPECT_TRUE(gpio.IsOutput(kPin));
    EXPECT_EQ(gpio.AlternateFunction(kPin), 0);

    auto w = Sensor().Writes();
    // The times are dropped here, since the expected sequence holds only register and value pairs;
    // the pauses are checked separately on w.
    std::vector<Write> got;
    for (auto& x : w) got.emplace_back(x.reg, x.value);
    EXPECT_EQ(got, InitWrites(Plugin::Vistor));
    // Asserted before w[10], w[11] and w[13] are indexed. The long pause falls between the 11th
    // and the 12th write, and its upper bound leaves 10 ms for the transfers themselves.
    ASSERT_EQ(w.size(), 14u);
    EXPECT_GE(w[0].timeUs, pin[1].timeUs) << "after the pulse";
    EXPECT_GE(w[11].timeUs - w[10].timeUs, 3'000'000u) << "the 3000 ms pause";
    EXPECT_LT(w[11].timeUs - w[10].timeUs, 3'010'000u);
    // No write follows the last pause, so it is measured from the 14th write to the time at which
    // Init has returned.
    EXPECT_GE(platform::clock::NowMicroseconds() - w[13].timeUs, 100'000u) << "the 100 ms pause at the end";
    EXPECT_LT(platform::clock::NowMicroseconds() - w[13].timeUs, 110'000u);
    // The 16-bit registers went out as register, high byte, low byte.
    EXPECT_EQ(Sensor().Reg(0xD4), 0x2132);
    EXPECT_EQ(Sensor().Reg(0xC1), 0x6E00);
    EXPECT_EQ(unit.Events().front().kind, K::UnitReset);
    EXPECT_EQ(driver.DeInit(), 1u);
    ExpectNothingHeld(Plugin::Vistor);
}

TEST_F(VistorTest, ResetPinChangesWaitForTheGpioMutex) {
    // A named mutex is shared by name, so this handle and the driver's refer to one object. Init
    // has to run on a second thread, because a mutex lets the thread that owns it straight in
    // again.
    HANDLE gpioMutex = CreateMutexW(nullptr, FALSE, u"GPIO--MUTEX");
    ASSERT_EQ(WaitForSingleObject(gpioMutex, 0), WAIT_OBJECT_0);
    // 99 is neither of Init's results, 0 and 1, so it marks the call as still running.
    std::atomic<DWORD> result{99};
    std::thread init([&] { result = driver.Init(); });
    // Waits until a thread sits in a timed wait. Without this the two checks below could pass
    // merely because Init had not got that far.
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    EXPECT_FALSE(gpio.IsOutput(kPin)) << "direction untouched while another deliverable holds the mutex";
    EXPECT_EQ(gpio.ChangeCount(kPin), 0u);
    ReleaseMutex(gpioMutex);
    // With the mutex free, Init still has its pauses to sit out, and these end only when virtual
    // time moves. The loop jumps to the next deadline when one lies ahead, and otherwise yields so
    // that the Init thread can run.
    while (result == 99u) {
        uint64_t now = platform::clock::NowMicroseconds(), next = platform::clock::NextDeadline();
        if (platform::clock::TimedWaiters() > 0 && next != UINT64_MAX && next > now)
            platform::clock::Advance(next - now);
        else
            std::this_thread::yield();
    }
    init.join();
    EXPECT_EQ(result.load(), 1u);
    CloseHandle(gpioMutex);
}

TEST_F(VistorTest, SixteenBitRegisterInOneTransferAndReadByRepeatedStart) {
    ASSERT_EQ(Init(), 1u);
    unit.ClearLogs();
    EXPECT_EQ(driver.Set(CAMERA_TYPE_REGISTER, 0x90, 0x1234), TRUE);
    EXPECT_EQ(Sensor().Reg(0x90), 0x1234);
    auto ev = unit.Events();
    std::vector<std::pair<K, int>> got;
    for (auto& e : ev) got.emplace_back(e.kind, e.byte);
    // 0x1234 travels as 0x12 and then 0x34 in one transfer. 0x24 is the address octet for writing;
    // the read below repeats the start with 0x25, the same address with the read bit set.
    std::vector<std::pair<K, int>> want = {{K::Start, 0}, {K::Address, 0x24}, {K::Write, 0x90},
                                           {K::Write, 0x12}, {K::Write, 0x34}, {K::Stop, 0}};
    EXPECT_EQ(got, want);

    unit.ClearLogs();
    DWORD value = 0;
    ASSERT_TRUE(driver.Get(0x90, &value));
    EXPECT_EQ(value, 0x1234u);
    ev = unit.Events();
    got.clear();
    for (auto& e : ev) got.emplace_back(e.kind, e.byte);
    want = {{K::Start, 0}, {K::Address, 0x24}, {K::Write, 0x90}, {K::RepeatedStart, 0}, {K::Address, 0x25},
            {K::Read, 0x12}, {K::Read, 0x34}, {K::Stop, 0}};
    EXPECT_EQ(got, want);
    ASSERT_EQ(ev.size(), 8u);
    EXPECT_TRUE(ev[5].ack) << "the high byte is acknowledged";
    EXPECT_FALSE(ev[6].ack) << "the low byte is not";

    // Below 0x80 a register holds 8 bits.
    EXPECT_EQ(driver.Set(CAMERA_TYPE_REGISTER, 0x20, 0x1234), TRUE);
    // Only the low byte of 0x1234 is kept. The variable read into next still holds 0x1234 from
    // before, so getting 0x34 also shows that its upper bits are overwritten.
    EXPECT_EQ(Sensor().Reg(0x20), 0x34);
    ASSERT_TRUE(driver.Get(0x20, &value));
    EXPECT_EQ(value, 0x34u);
}

struct SizeCase {
    DWORD width, height;
    int value;  // of register 2; -1: nothing written
};

class VistorResolution : public VistorTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(VistorResolution, SetsRegister2) {
    ASSERT_EQ(Init(), 1u);
    // Both logs are emptied after Init: the sensor's shows the one write of an accepted size, the
    // unit's shows that a refused size causes no bus traffic at all. 640x240 is refused although
    // its width occurs in the table, so width and height have to match together.
    Sensor().ClearLog();
    unit.ClearLogs();
    const SizeCase& c = GetParam();
    EXPECT_EQ(driver.Set(CAMERA_TYPE_RESOLUTION, c.width, c.height), c.value >= 0 ? TRUE : FALSE);
    if (c.value >= 0) {
        EXPECT_EQ(Writes(Sensor()), (std::vector<Write>{{2, c.value}}));
    } else {
        EXPECT_TRUE(unit.Events().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VistorResolution,
                         testing::Values(SizeCase{640, 480, 4}, SizeCase{320, 240, 5}, SizeCase{160, 120, 6},
                                         SizeCase{352, 288, 7}, SizeCase{176, 144, 8}, SizeCase{128, 96, 9},
                                         SizeCase{800, 600, -1}, SizeCase{640, 240, -1}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST_F(VistorTest, UnmappableWindowReturns0WithNothingMapped) {
    // Armed for one failure only, which is why the second Init below succeeds without disarming
    // anything.
    platform::faults::Arm(platform::faults::Point::VirtualCopy, 0, 1);
    EXPECT_EQ(Init(), 0u);
    EXPECT_EQ(gpio.ChangeCount(kPin), 0u);
    EXPECT_TRUE(unit.Events().empty());
    ExpectNothingHeld(Plugin::Vistor);
    EXPECT_EQ(Init(), 1u) << "the next InitCamera works";
    EXPECT_EQ(driver.DeInit(), 1u);
    ExpectNothingHeld(Plugin::Vistor);
}

}  // namespace
}  // namespace camera_test
