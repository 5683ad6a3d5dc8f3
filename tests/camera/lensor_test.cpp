// Lensor: its tables per resolution, and the image controls kept in shadows
// that always equal the sensor's registers.
#include "camera_fixture.h"

namespace camera_test {
namespace {

// Compares the register writes that Lensor's size and control requests cause with the exact
// sequences expected. The fixture initialises the plug-in and clears the sensor's log, so a test
// sees only the writes of its own requests. Controls build on the state left by earlier ones,
// while a size table resets the sensor and the shadows with it. Every test ends by checking that
// shadows and registers agree, also after a refused or broken-off write.
class LensorTest : public CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        Board(Plugin::Lensor);
        Load(Plugin::Lensor);
        ASSERT_EQ(Init(), 1u);
        Sensor().ClearLog();
    }
    // The shadows as the plug-in holds them: each control of types 7, 9,
    // 10, 12 and 15 with an option that changes nothing writes its shadow
    // unchanged. They must equal the sensor's registers before the probe.
    void ExpectShadowsMatchSensor() {
        // Type 10 is probed with option 3 because its option 2 is a real setting; for the other
        // four, option 2 changes nothing. The registers below stand in the same order as the
        // probes.
        const std::pair<DWORD, DWORD> probes[] = {{7, 2}, {9, 2}, {10, 3}, {12, 2}, {15, 2}};
        const int regs[] = {0x1E, 0x3B, 0x74, 0x13, 0x41};
        int before[5];
        // Read before probing: each probe writes its shadow to the register, which would hide any
        // difference.
        for (int i = 0; i < 5; ++i) before[i] = Sensor().Reg(uint8_t(regs[i]));
        Sensor().ClearLog();
        for (auto [type, option] : probes) EXPECT_EQ(driver.Set(type, option), TRUE);
        auto w = Writes(Sensor());
        ASSERT_EQ(w.size(), 5u);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(w[i], Write(regs[i], before[i])) << "shadow of register " << regs[i];
        Sensor().ClearLog();
    }
};

struct ResolutionCase {
    DWORD width, height;
    const char* file;  // nullptr: nothing written
};

class LensorResolution : public LensorTest, public testing::WithParamInterface<ResolutionCase> {};

TEST_P(LensorResolution, WritesItsTableOrNothing) {
    const ResolutionCase& c = GetParam();
    // A control first, so that a reset of the shadows shows.
    ASSERT_EQ(driver.Set(7, 1), TRUE);
    // The default is 0x01 and type 7 sets bit 4. A table must bring the register back to 0x01,
    // while a refused size must leave both it and the shadow at 0x11.
    ASSERT_EQ(Sensor().Reg(0x1E), 0x11);
    Sensor().ClearLog();
    unit.ClearLogs();
    BOOL ok = driver.Set(CAMERA_TYPE_RESOLUTION, c.width, c.height);
    if (c.file == nullptr) {
        EXPECT_EQ(ok, FALSE);
        EXPECT_TRUE(Writes(Sensor()).empty());
        EXPECT_TRUE(unit.Events().empty());
    } else {
        EXPECT_EQ(ok, TRUE);
        EXPECT_EQ(Writes(Sensor()), TableFile("lensor", c.file));
        // The I2C unit is reset before the table's first row goes out; a refused size does not
        // even get that far.
        EXPECT_EQ(unit.Events().front().kind, platform::hw::I2cEvent::Kind::UnitReset);
        EXPECT_EQ(Sensor().Reg(0x1E), 0x01) << "the table's reset loaded the default";
    }
    ExpectShadowsMatchSensor();
}

// 176x144 sends the same table as 352x288, and 640x481 shows that a known width with a wrong
// height is refused.
INSTANTIATE_TEST_SUITE_P(Sizes, LensorResolution,
                         testing::Values(ResolutionCase{640, 480, "640x480.txt"},
                                         ResolutionCase{320, 240, "320x240.txt"},
                                         ResolutionCase{352, 288, "352x288.txt"},
                                         ResolutionCase{176, 144, "352x288.txt"},
                                         ResolutionCase{800, 600, nullptr},
                                         ResolutionCase{640, 481, nullptr}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// The requests run in order on one plug-in, so the last write can carry bits set by earlier ones.
// The list needs at least one entry, because its last one is always sent.
struct ControlCase {
    const char* name;
    std::vector<std::pair<DWORD, DWORD>> requests;  // type, option; the last one is judged
    BOOL result;
    std::vector<Write> writes;  // of the last request
};

class LensorControl : public LensorTest, public testing::WithParamInterface<ControlCase> {};

TEST_P(LensorControl, ChangesOnlyItsBits) {
    const ControlCase& c = GetParam();
    // Bits the controls must keep: 0x12 bits 0-3 and 6, 0x40 bits 0, 1, 4-7.
    Sensor().SetReg(0x12, 0x4F);
    Sensor().SetReg(0x40, 0xF3);
    // Sends all but the last request as preparation. Adding to i rather than subtracting from the
    // unsigned size avoids a wrap to a huge count.
    for (size_t i = 0; i + 1 < c.requests.size(); ++i)
        ASSERT_EQ(driver.Set(c.requests[i].first, c.requests[i].second), TRUE);
    Sensor().ClearLog();
    unit.ClearLogs();
    EXPECT_EQ(driver.Set(c.requests.back().first, c.requests.back().second), c.result);
    EXPECT_EQ(Writes(Sensor()), c.writes);
    if (c.writes.empty()) {
        EXPECT_TRUE(unit.Events().empty()) << "nothing on the bus";
    }
    ExpectShadowsMatchSensor();
}

// Formats change bits 0 and 2 of 0x12 and bits 4 and 5 of 0x40: format 2 turns 0x4F into 0x4E and
// 0xF3 into 0xD3. Modes change bits 4 and 5 of 0x12, so mode 0 gives 0x6F. Controls sharing a
// register add up: type 9 sets bit 7 of 0x3B and type 11 bit 4, which makes 0x92 from 0x02.
const ControlCase kControls[] = {
    {"Format0", {{4, 0}}, TRUE, {{0x12, 0x4A}, {0x40, 0xC3}}},
    {"Format1", {{4, 1}}, TRUE, {{0x12, 0x4B}, {0x40, 0xC3}}},
    {"Format2", {{4, 2}}, TRUE, {{0x12, 0x4E}, {0x40, 0xD3}}},
    {"Format3", {{4, 3}}, TRUE, {{0x12, 0x4E}, {0x40, 0xF3}}},
    {"Format4", {{4, 4}}, TRUE, {{0x12, 0x4E}, {0x40, 0xC3}}},
    {"Format5", {{4, 5}}, FALSE, {}},
    {"Mode0", {{6, 0}}, TRUE, {{0x12, 0x6F}}},
    {"Mode1", {{6, 1}}, TRUE, {{0x12, 0x4F}}},
    {"Mode2", {{6, 2}}, TRUE, {{0x12, 0x5F}}},
    {"Mode3", {{6, 3}}, FALSE, {}},
    {"Type7On", {{7, 1}}, TRUE, {{0x1E, 0x11}}},
    {"Type7Off", {{7, 1}, {7, 0}}, TRUE, {{0x1E, 0x01}}},
    {"Type7Other", {{7, 1}, {7, 9}}, TRUE, {{0x1E, 0x11}}},
    {"Type8On", {{8, 1}}, TRUE, {{0x1E, 0x21}}},
    {"Type8Off", {{7, 1}, {8, 1}, {8, 0}}, TRUE, {{0x1E, 0x11}}},
    {"Type9On", {{9, 1}}, TRUE, {{0x3B, 0x82}}},
    {"Type9Off", {{9, 1}, {9, 0}}, TRUE, {{0x3B, 0x02}}},
    {"Type10Option0", {{10, 0}}, TRUE, {{0x74, 0x18}}},
    {"Type10Option1", {{10, 0}, {10, 1}}, TRUE, {{0x74, 0x19}}},
    {"Type10Option2", {{10, 2}}, TRUE, {{0x74, 0x1A}}},
    {"Type10Option3", {{10, 2}, {10, 3}}, TRUE, {{0x74, 0x1A}}},
    {"Type10Option4", {{10, 4}}, TRUE, {{0x74, 0x1B}}},
    {"Type11On", {{11, 1}}, TRUE, {{0x3B, 0x12}}},
    {"Type11WithType9", {{9, 1}, {11, 1}}, TRUE, {{0x3B, 0x92}}},
    {"Type12Off", {{12, 0}}, TRUE, {{0x13, 0xE5}}},
    {"Type12On", {{12, 0}, {12, 1}}, TRUE, {{0x13, 0xE7}}},
    {"Type13Off", {{13, 0}}, TRUE, {{0x13, 0xE3}}},
    {"Type14Off", {{14, 0}}, TRUE, {{0x13, 0xE6}}},
    {"Type15On", {{15, 1}}, TRUE, {{0x41, 0x3A}}},
    {"Type15Off", {{15, 1}, {15, 0}}, TRUE, {{0x41, 0x38}}},
    {"Type15ThenType12", {{15, 1}, {12, 0}}, TRUE, {{0x13, 0xE5}}},
    {"Type12ThenType15", {{12, 0}, {15, 1}}, TRUE, {{0x41, 0x3A}}},
};

INSTANTIATE_TEST_SUITE_P(Controls, LensorControl, testing::ValuesIn(kControls),
                         [](const auto& info) { return std::string(info.param.name); });

// The table cases judge only the last write; here both registers are read after both controls.
TEST_F(LensorTest, Type15ThenType12KeepsBothBits) {
    ASSERT_EQ(driver.Set(15, 1), TRUE);
    ASSERT_EQ(driver.Set(12, 0), TRUE);
    EXPECT_EQ(Sensor().Reg(0x41), 0x3A);
    EXPECT_EQ(Sensor().Reg(0x13), 0xE5);
    ExpectShadowsMatchSensor();
}

// If the shadow took the new bit in spite of the refused write, the closing probe would send 0x11
// where the sensor holds 0x01.
TEST_F(LensorTest, FailedControlWriteLeavesItsShadow) {
    Sensor().NakRegister(0x1E);
    EXPECT_EQ(driver.Set(7, 1), FALSE);
    // The refusal is lifted before the shadows are probed, since the probe writes 0x1E itself.
    Sensor().NakRegister(-1);
    EXPECT_EQ(Sensor().Reg(0x1E), 0x01);
    ExpectShadowsMatchSensor();
}

TEST_F(LensorTest, FailedTableKeepsTheShadowsAndFails) {
    ASSERT_EQ(driver.Set(9, 1), TRUE);
    Sensor().ClearLog();
    Sensor().HangAfterRegister(0x11);  // the second row: after the sensor's reset
    // Sent through Run because the plug-in waits while the clock is held, and virtual time has to
    // move on for that wait to end.
    EXPECT_EQ(Run([&] { return driver.Set(CAMERA_TYPE_RESOLUTION, 320, 240); }), uint64_t{FALSE});
    Sensor().ReleaseBus();
    // Only the first row arrived. It reset the sensor's 0x3B to 0x02, while the shadow still holds
    // 0x82 from the type 9 control.
    EXPECT_EQ(Writes(Sensor()), (std::vector<Write>{{0x12, 0x80}}));
    // The sensor's reset took 0x3B back to its default: the shadow follows
    // only a whole table, so the next table puts both in step again.
    EXPECT_EQ(Run([&] { return driver.Set(CAMERA_TYPE_RESOLUTION, 320, 240); }), uint64_t{TRUE});
    ExpectShadowsMatchSensor();
}

}  // namespace
}  // namespace camera_test
