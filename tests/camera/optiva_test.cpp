// Optiva: power through GPIO 55 and 104 around its sleeps, its table, the
// widths that rewrite it, power-down at the end.
#include "camera_fixture.h"
#include "lensor.h"
#include "platform/clock.h"
#include "platform/hw.h"

namespace camera_test {
namespace {

// Checks how Optiva powers its sensor through two pins, writes its table and sends that table
// again on a size request. The fixture loads the plug-in without calling Init, so the first test
// can time the pin changes from the start. Init raises pin 55 between two waits, and DeInit lowers
// it and raises 104.
class OptivaTest : public CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        Board(Plugin::Optiva);
        Load(Plugin::Optiva);
    }
};

TEST_F(OptivaTest, InitPowersUpBetweenItsSleepsThenWritesItsTable) {
    // Counted after loading and before Init, so the difference checked later is Init's own.
    int windows = platform::hw::MappedWindows();
    EXPECT_EQ(Init(), 1u);
    auto supply = gpio.History(55), powerDown = gpio.History(104);
    ASSERT_EQ(supply.size(), 1u);
    EXPECT_TRUE(supply[0].level);
    EXPECT_EQ(supply[0].timeUs, 100'000u) << "after the first 100 ms";
    EXPECT_TRUE(gpio.IsOutput(55));
    EXPECT_TRUE(gpio.IsOutput(104));
    EXPECT_FALSE(gpio.Level(104));
    // The history holds level changes only; an empty one together with the low level above means
    // that 104 never went high.
    EXPECT_TRUE(powerDown.empty()) << "low from the start";
    auto w = Sensor().Writes();
    EXPECT_EQ(Writes(Sensor()), InitWrites(Plugin::Optiva));
    ASSERT_FALSE(w.empty());
    EXPECT_GE(w.front().timeUs, 200'000u) << "after the second 100 ms";
    EXPECT_EQ(platform::hw::MappedWindows(), windows + 2) << "the GPIO window released; the I2C unit and timer stay";

    EXPECT_EQ(driver.DeInit(), 1u);
    EXPECT_FALSE(gpio.Level(55));
    EXPECT_TRUE(gpio.Level(104));
    // Either pin alone would silence the sensor, so the two levels are checked one by one as well.
    EXPECT_FALSE(Sensor().Answering());
    ExpectNothingHeld(Plugin::Optiva);
}

struct WidthCase {
    DWORD width;
    bool rewrites;
};

class OptivaResolution : public OptivaTest, public testing::WithParamInterface<WidthCase> {};

TEST_P(OptivaResolution, RewritesItsTableOrNothing) {
    ASSERT_EQ(Init(), 1u);
    Sensor().ClearLog();
    unit.ClearLogs();
    const WidthCase& c = GetParam();
    // The height stays at 480 throughout, so the width alone decides.
    EXPECT_EQ(driver.Set(CAMERA_TYPE_RESOLUTION, c.width, 480), c.rewrites ? TRUE : FALSE);
    if (c.rewrites) {
        EXPECT_EQ(Writes(Sensor()), InitWrites(Plugin::Optiva));
    } else {
        EXPECT_TRUE(unit.Events().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, OptivaResolution,
                         testing::Values(WidthCase{640, true}, WidthCase{800, true}, WidthCase{176, false},
                                         WidthCase{320, false}, WidthCase{352, false}),
                         [](const auto& info) { return std::to_string(info.param.width); });

TEST_F(OptivaTest, SharesLensorsNameAndTakesItsPlace) {
    EXPECT_EQ(Init(), 1u) << "Optiva answers as Lensor.dll: its pins came up";
    // The first module is unloaded before the other is installed under the same name, so the next
    // load binds Lensor's code.
    driver.Unload();
    lensor::InstallModule();  // the board ships Lensor instead
    ASSERT_TRUE(driver.Load(u"Lensor.dll"));
    // Drops the change Optiva made to pin 55, so that the count below covers Lensor's Init only.
    gpio.ClearLogs();
    EXPECT_EQ(Init(), 1u);
    EXPECT_EQ(gpio.ChangeCount(55), 0u) << "Lensor has no power lines";
}

}  // namespace
}  // namespace camera_test
