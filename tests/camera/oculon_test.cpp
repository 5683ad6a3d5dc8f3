// Oculon: the expander written whole, its seven writes, register 0x14 per
// resolution; the whole sequence under one hold of the lock.
#include <atomic>
#include <thread>

#include "board_io.h"
#include "camera_fixture.h"
#include "platform/clock.h"

namespace camera_test {
namespace {

using K = platform::hw::I2cEvent::Kind;

class OculonTest : public CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        Board(Plugin::Oculon);
        Load(Plugin::Oculon);
    }
    void TearDown() override {
        i2c_Close();  // the test's own copy
        CameraTest::TearDown();
    }
};

TEST_F(OculonTest, InitReleasesResetAfter100msThenWrites) {
    EXPECT_EQ(Init(), 1u);
    auto latch = Expander().Writes();
    ASSERT_EQ(latch.size(), 2u);
    EXPECT_EQ(latch[0].value, 0xF4);
    EXPECT_EQ(latch[1].value, 0xE4);
    EXPECT_GE(latch[1].timeUs - latch[0].timeUs, 100'000u);
    EXPECT_LT(latch[1].timeUs - latch[0].timeUs, 101'000u);
    EXPECT_EQ(Writes(Sensor()), InitWrites(Plugin::Oculon));
    EXPECT_EQ(driver.DeInit(), 1u);
    ExpectNothingHeld(Plugin::Oculon);
}

// Another deliverable asks for the bus while Oculon sleeps between its
// expander writes: it waits until the whole sequence is done.
TEST_F(OculonTest, WholeSequenceUnderOneHold) {
    auto& other = unit.AddRegisterFile(0x30);
    std::atomic<DWORD> result{99};
    std::thread init([&] { result = driver.Init(); });
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));  // Oculon's 100 ms sleep
    std::thread intruder([&] {
        EXPECT_EQ(I2cLock(), TRUE);
        i2c_SetSlaveAddr(0x60, 0);
        i2c_WriteByte(0x01);
        i2c_WriteByte(0x77);
        i2c_StopSeq();
        I2cUnLock();
    });
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(2));  // the other copy waits for the lock
    // Only Oculon's sleep is moved on: the other copy must get the lock
    // from Oculon's release, not from its own time-out.
    while (result == 99u) {
        uint64_t now = platform::clock::NowMicroseconds(), next = platform::clock::NextDeadline();
        if (platform::clock::TimedWaiters() >= 2 && next != UINT64_MAX && next > now)
            platform::clock::Advance(next - now);
        else
            std::this_thread::yield();
    }
    init.join();
    intruder.join();
    EXPECT_EQ(result.load(), 1u);
    EXPECT_EQ(other.Reg(1), 0x77);
    auto ev = unit.Events();
    size_t intruderAt = 0, lastSensorAt = 0;
    for (size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].kind != K::Address) continue;
        if (ev[i].byte == 0x60) intruderAt = i;
        if (ev[i].byte == 0x42) lastSensorAt = i;
    }
    EXPECT_GT(intruderAt, lastSensorAt) << "nothing interleaves with the sequence";
    EXPECT_LT(platform::clock::NowMicroseconds(), 1'000'000u) << "the lock was given, not timed out";
}

struct SizeCase {
    DWORD width, height;
    int value;  // of register 0x14; -1: nothing written
};

class OculonResolution : public OculonTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(OculonResolution, SetsRegister14) {
    ASSERT_EQ(Init(), 1u);
    Sensor().ClearLog();
    unit.ClearLogs();
    const SizeCase& c = GetParam();
    EXPECT_EQ(driver.Set(CAMERA_TYPE_RESOLUTION, c.width, c.height), c.value >= 0 ? TRUE : FALSE);
    if (c.value >= 0) {
        EXPECT_EQ(Writes(Sensor()), (std::vector<Write>{{0x14, c.value}}));
    } else {
        EXPECT_TRUE(unit.Events().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, OculonResolution,
                         testing::Values(SizeCase{640, 480, 0x04}, SizeCase{320, 240, 0x24},
                                         SizeCase{352, 288, -1}, SizeCase{320, 480, -1}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace camera_test
