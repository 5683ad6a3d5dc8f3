// Oculon: the expander written whole, its seven writes, register 0x14 per
// resolution.
#include "camera_fixture.h"
#include "platform/clock.h"

namespace camera_test {
namespace {

using K = platform::hw::I2cEvent::Kind;

// Follows Oculon from releasing the sensor's reset through the expander to its size requests,
// which rewrite a single register. The fixture only loads the plug-in; each test calls Init
// itself, either to watch its timing or to clear the logs after it.
class OculonTest : public CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        Board(Plugin::Oculon);
        Load(Plugin::Oculon);
    }
};

TEST_F(OculonTest, InitReleasesResetAfter100msThenWrites) {
    EXPECT_EQ(Init(), 1u);
    auto latch = Expander().Writes();
    ASSERT_EQ(latch.size(), 2u);
    EXPECT_EQ(latch[0].value, 0xF4);
    EXPECT_EQ(latch[1].value, 0xE4);
    // From 0xF4 to 0xE4 only bit 4 falls, the reset line. The upper bound leaves 1 ms for the bus
    // traffic around the 100 ms wait, too little for a second wait.
    EXPECT_GE(latch[1].timeUs - latch[0].timeUs, 100'000u);
    EXPECT_LT(latch[1].timeUs - latch[0].timeUs, 101'000u);
    EXPECT_EQ(Writes(Sensor()), InitWrites(Plugin::Oculon));
    EXPECT_EQ(driver.DeInit(), 1u);
    ExpectNothingHeld(Plugin::Oculon);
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

// The two accepted sizes differ in bit 5 of the register. 320x480 has a known width and a known
// height, but not as a pair, so it is refused.
INSTANTIATE_TEST_SUITE_P(Sizes, OculonResolution,
                         testing::Values(SizeCase{640, 480, 0x04}, SizeCase{320, 240, 0x24},
                                         SizeCase{352, 288, -1}, SizeCase{320, 480, -1}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace camera_test
