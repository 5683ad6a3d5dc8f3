// Resource faults through the fault loop: every mapping, mutex creation and
// wait InitCamera and a register write make is refused in turn. A call that
// meets a refusal may fail, never report a success it did not have, and
// after DeInitCamera nothing is left: no handle, window or reservation.
#include "camera_fixture.h"
#include "platform/hw.h"
#include "support/fault_loop.h"
#include "support/leftovers.h"

namespace camera_test {
namespace {

using platform::faults::Point;

class Resources : public CameraTest, public testing::WithParamInterface<Plugin> {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        Board(GetParam());
        Load(GetParam());
        // One whole round first: "GPIO--MUTEX" is opened once and kept as
        // long as the module, not per call.
        ASSERT_EQ(Init(), 1u);
        ASSERT_EQ(driver.DeInit(), 1u);
    }
};

TEST_P(Resources, EveryRefusalFailsCleanly) {
    int windows = 0, reservations = 0;
    support::FaultLoop loop;
    loop.prep = [&] {
        Sensor().ClearLog();
        Sensor().SetReg(0x33, 0);
        windows = platform::hw::MappedWindows();
        reservations = platform::hw::Reservations();
    };
    loop.body = [&] { return Init() == 1 && driver.Set(CAMERA_TYPE_REGISTER, 0x33, 0x5A) == TRUE; };
    loop.check = [&](const support::FaultRun& run) {
        if (run.ok) {
            // A success is the sensor's whole sequence and the write.
            std::vector<Write> want = InitWrites(GetParam());
            want.emplace_back(0x33, 0x5A);
            EXPECT_EQ(Writes(Sensor()), want);
        }
        EXPECT_EQ(driver.DeInit(), 1u);
        EXPECT_EQ(platform::hw::MappedWindows(), windows) << "windows left mapped";
        EXPECT_EQ(platform::hw::Reservations(), reservations) << "reservations left";
    };
    for (const support::FaultLoopResult& result :
         support::RunFaultLoops(loop, {Point::VirtualCopy, Point::MutexCreate, Point::Wait})) {
        EXPECT_TRUE(result.Clean()) << result;
        EXPECT_GT(result.refused, 0u) << support::Name(result.point) << " never used";
    }
}

INSTANTIATE_TEST_SUITE_P(Plugins, Resources, testing::ValuesIn(kAllPlugins), PrintPlugin);

}  // namespace
}  // namespace camera_test
