// The sensor and port-expander models and their wiring, through the test's
// own copy of the board library; the I2C unit's events in virtual time.
#include "board_io.h"
#include "camera_fixture.h"
#include "platform/clock.h"

namespace camera_test {
namespace {

using platform::hw::CameraSensorModel;
using platform::hw::PortExpanderModel;
using platform::hw::SensorConfig;

// Exercises the simulated sensor and port expander straight through the board library's I2C and
// GPIO calls, with no plug-in loaded. The sensor tests keep their models as locals, attach them to
// the shared bus unit by address, wire their power and reset lines, then see whether the sensor
// acknowledges its address. They detach the models before the body ends, because the unit holds
// pointers and outlives them. The fixture resets the bus and clears its logs first, so event
// counts start from nothing.
class ModelTest : public CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        ASSERT_EQ(i2c_Reset(), TRUE);
        unit.ClearLogs();
    }
    void TearDown() override {
        i2c_Close();
        CameraTest::TearDown();
    }
    // Takes the address byte as sent on the bus, the 7-bit address shifted left: 0x42 for a device
    // attached at 0x21. The stop is sent and the lock released before the result is judged, so a
    // refused address leaves neither behind.
    static bool Acks(int deviceByte) {
        I2cLock();
        int r = i2c_SetSlaveAddr(deviceByte, 0);
        i2c_StopSeq();
        I2cUnLock();
        return r == 1;
    }
};

TEST_F(ModelTest, EventsCarryThePlatformTime) {
    unit.AddRegisterFile(0x30);
    platform::clock::Advance(1'000);
    i2c_WriteReg(0x60, 1, 2);
    platform::clock::Advance(250'000);
    i2c_WriteReg(0x60, 1, 3);
    auto ev = unit.Events();
    // Each register write makes five events, so ev[4] ends the first transfer and ev[5] starts the
    // second.
    ASSERT_EQ(ev.size(), 10u);
    EXPECT_GE(ev[0].timeUs, 1'000u);
    EXPECT_GE(ev[5].timeUs - ev[4].timeUs, 250'000u) << "the pause shows between the transfers";
    EXPECT_LT(ev[4].timeUs - ev[0].timeUs, 1'000u);
}

TEST_F(ModelTest, SensorAnswersOnlyPoweredAndOutOfReset) {
    SensorConfig config;
    config.defaults[0x0A] = 0x4C;
    CameraSensorModel sensor(config);
    PortExpanderModel expander;
    unit.AttachDevice(0x21, &sensor);
    unit.AttachDevice(0x27, &expander);
    auto wiring = platform::hw::WireToExpander(expander, sensor);
    EXPECT_FALSE(Acks(0x42)) << "powered down: the expander's lines start high";
    i2c_Reset();
    I2cLock();
    i2c_SetSlaveAddr(0x4E, 0);
    i2c_WriteByte(0xF7);  // powered, in reset
    i2c_StopSeq();
    I2cUnLock();
    EXPECT_FALSE(Acks(0x42)) << "in reset";
    i2c_Reset();
    I2cLock();
    i2c_SetSlaveAddr(0x4E, 0);
    // 0xF7 cleared only bit 3; 0xE7 clears bit 4 as well, which takes the sensor out of reset.
    i2c_WriteByte(0xE7);
    i2c_StopSeq();
    I2cUnLock();
    EXPECT_TRUE(Acks(0x42));
    EXPECT_EQ(i2c_ReadReg(0x42, 0x0A), 0x4C);
    // A register write; the soft reset (0x12 bit 7) brings the defaults back.
    i2c_WriteReg(0x42, 0x0A, 0x11);
    EXPECT_EQ(sensor.Reg(0x0A), 0x11);
    i2c_WriteReg(0x42, 0x12, 0x80);
    EXPECT_EQ(sensor.Reg(0x0A), 0x4C);
    auto w = sensor.Writes();
    // The register read in between logs no write; only the change to 0x0A and the soft reset
    // count.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].reg, 0x12);
    unit.DetachDevice(0x21);
    unit.DetachDevice(0x27);
}

TEST_F(ModelTest, SixteenBitRegistersAndTheResetPulse) {
    SensorConfig config;
    config.address7 = 0x12;
    config.wideFrom = 0x80;
    config.defaults[0x90] = 0xBEEF;
    CameraSensorModel sensor(config);
    unit.AttachDevice(0x12, &sensor);
    auto wiring = platform::hw::WireResetPin(gpio, sensor, 106);
    EXPECT_TRUE(gpio.Level(106)) << "pulled up";
    EXPECT_FALSE(Acks(0x24)) << "no pulse yet";
    PVOID regs = MapGpioRegs();
    // The pin starts high, yet that is not enough: the sensor wants to see it low and then high
    // again.
    SetGpioModeLocked(regs, 106, 1, 0);
    EXPECT_FALSE(Acks(0x24)) << "held low";
    SetGpioLevel(regs, 106, 1);
    UnmapBoardRegs();
    EXPECT_TRUE(Acks(0x24));
    I2cLock();
    i2c_SetSlaveAddr(0x24, 0);
    i2c_WriteByte(0x90);
    i2c_SetSlaveAddr(0x24, 1);
    // The two reads run left to right, as separate declarators do, so the high byte comes first.
    int high = i2c_ReadByte(1), low = i2c_ReadByte(0);
    i2c_StopSeq();
    I2cUnLock();
    EXPECT_EQ(high << 8 | low, 0xBEEF);
    unit.DetachDevice(0x12);
}

TEST_F(ModelTest, SupplyPins) {
    CameraSensorModel sensor{SensorConfig{}};
    unit.AttachDevice(0x21, &sensor);
    auto wiring = platform::hw::WireSupplyPins(gpio, sensor, 55, 104);
    PVOID regs = MapGpioRegs();
    SetGpioModeLocked(regs, 104, 1, 1);
    SetGpioModeLocked(regs, 55, 1, 1);
    EXPECT_FALSE(Acks(0x42)) << "104 high: powered down";
    // Pin 55 is still high here, so the sensor answers; it needs 55 high and 104 low together.
    SetGpioModeLocked(regs, 104, 1, 0);
    EXPECT_TRUE(Acks(0x42));
    SetGpioModeLocked(regs, 55, 1, 0);
    EXPECT_FALSE(Acks(0x42));
    UnmapBoardRegs();
    unit.DetachDevice(0x21);
}

TEST_F(ModelTest, RefusedRegisterAndHungBus) {
    CameraSensorModel sensor{SensorConfig{}};
    unit.AttachDevice(0x21, &sensor);
    auto wiring = platform::hw::WireAlwaysOn(sensor);
    sensor.NakRegister(0x20);
    I2cLock();
    EXPECT_EQ(i2c_SetSlaveAddr(0x42, 0), 1);
    EXPECT_EQ(i2c_WriteByte(0x20), 0);
    EXPECT_EQ(i2c_WriteByte(0x55), 0) << "the rest of the transfer is refused";
    i2c_StopSeq();
    I2cUnLock();
    EXPECT_TRUE(sensor.Writes().empty());
    sensor.NakRegister(-1);
    sensor.HangAfterRegister(0x30);
    I2cLock();
    EXPECT_EQ(i2c_SetSlaveAddr(0x42, 0), 1);
    EXPECT_EQ(i2c_WriteByte(0x30), 1);
    EXPECT_EQ(i2c_WriteByte(0x55), -1) << "the clock is held";
    i2c_StopSeq();
    I2cUnLock();
    // The held clock has to be let go and the unit reset before the write to the same register can
    // go through.
    sensor.ReleaseBus();
    i2c_Reset();
    i2c_WriteReg(0x42, 0x30, 0x66);
    EXPECT_EQ(sensor.Reg(0x30), 0x66);
    unit.DetachDevice(0x21);
}

}  // namespace
}  // namespace camera_test
