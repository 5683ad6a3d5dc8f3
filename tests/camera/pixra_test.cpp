// Pixra: power and reset through the port expander, read and written back
// whole; its sequence; power-down at the end.
#include "camera_fixture.h"
#include "platform/clock.h"

namespace camera_test {
namespace {

using K = platform::hw::I2cEvent::Kind;

class PixraTest : public CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        Board(Plugin::Pixra);
        Load(Plugin::Pixra);
    }
};

TEST_F(PixraTest, InitHoldsResetThroughTheExpanderThenWritesItsSequence) {
    Expander().Write(0x69);  // powered down; the board's other lines: kept
    Expander().ClearLog();
    EXPECT_FALSE(Sensor().Answering());
    EXPECT_EQ(Init(), 1u);
    auto latch = Expander().Writes();
    ASSERT_EQ(latch.size(), 2u);
    EXPECT_EQ(latch[0].value, (0x69 & 0xE7) | 0x10);
    EXPECT_EQ(latch[1].value, 0x69 & 0xE7);
    EXPECT_GE(latch[1].timeUs - latch[0].timeUs, 100'000u);
    EXPECT_LT(latch[1].timeUs - latch[0].timeUs, 101'000u);
    EXPECT_EQ(Writes(Sensor()), InitWrites(Plugin::Pixra));
    EXPECT_GE(Sensor().Writes().front().timeUs, latch[1].timeUs);
    // The expander is read first: address with the read flag, one byte, NAK.
    auto ev = unit.Events();
    ASSERT_GE(ev.size(), 5u);
    EXPECT_EQ(ev[0].kind, K::UnitReset);
    EXPECT_EQ(ev[2].kind, K::Address);
    EXPECT_EQ(ev[2].byte, 0x4F);
    EXPECT_EQ(ev[3].kind, K::Read);
    EXPECT_FALSE(ev[3].ack);
    EXPECT_EQ(ev[4].kind, K::Stop);

    EXPECT_EQ(driver.DeInit(), 1u);
    EXPECT_EQ(Expander().Latch(), (0x69 & 0xE7) | 0x08) << "powered down";
    EXPECT_FALSE(Sensor().Answering());
    ExpectNothingHeld(Plugin::Pixra);
}

TEST_F(PixraTest, NoResolutions) {
    ASSERT_EQ(Init(), 1u);
    unit.ClearLogs();
    EXPECT_EQ(driver.Set(CAMERA_TYPE_RESOLUTION, 640, 480), FALSE);
    EXPECT_TRUE(unit.Events().empty());
}

TEST_F(PixraTest, UnreadableExpanderIsNotWritten) {
    DetachExpander();
    EXPECT_EQ(Init(), 0u);
    EXPECT_TRUE(Expander().Writes().empty());
    EXPECT_TRUE(Writes(Sensor()).empty());
    EXPECT_EQ(driver.DeInit(), 1u);
    EXPECT_TRUE(Expander().Writes().empty());
    ExpectNothingHeld(Plugin::Pixra);
}

}  // namespace
}  // namespace camera_test
