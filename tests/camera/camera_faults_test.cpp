// Faults on the bus, for every plug-in: the sensor or the expander missing,
// one register refusing, the bus hung, the lock never given. Each call
// fails, nothing hangs, nothing is written from a failed read, and once the
// fault clears the next InitCamera works.
#include <atomic>
#include <cstring>
#include <thread>

#include "board_io.h"
#include "camera_fixture.h"
#include "platform/clock.h"
#include "platform/kobjects.h"

namespace camera_test {
namespace {

// What InitCamera sleeps, by plug-in (microseconds).
uint64_t Sleeps(Plugin p) {
    switch (p) {
    case Plugin::Lensor: return 0;
    case Plugin::Pixra: case Plugin::Oculon: return 100'000;
    case Plugin::Optiva: return 200'000;
    case Plugin::Vistor: return 3'600'000;
    }
    return 0;
}

// A register each InitCamera writes, and the row it is first written in.
struct Target {
    int reg;
    size_t row;
};
Target NakTarget(Plugin p) {
    switch (p) {
    case Plugin::Lensor: return {0x11, 1};
    case Plugin::Pixra: return {0x13, 1};
    case Plugin::Optiva: return {0x1E, 1};
    case Plugin::Vistor: return {0x0E, 1};
    case Plugin::Oculon: return {0x11, 1};
    }
    return {};
}
Target HangTarget(Plugin p) {
    switch (p) {
    case Plugin::Lensor: return {0x15, 3};
    case Plugin::Pixra: return {0x12, 2};
    case Plugin::Optiva: return {0x14, 2};
    case Plugin::Vistor: return {0x02, 4};
    case Plugin::Oculon: return {0x12, 2};
    }
    return {};
}

class Faults : public CameraTest, public testing::WithParamInterface<Plugin> {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        Board(GetParam());
        Load(GetParam());
    }
    void TearDown() override {
        i2c_Close();  // the test's own copy
        CameraTest::TearDown();
    }
    // InitCamera fails within the plug-in's own sleeps (plus `slack`).
    void ExpectInitFails(uint64_t slack = 50'000) {
        uint64_t t0 = platform::clock::NowMicroseconds();
        EXPECT_EQ(Init(), 0u);
        EXPECT_LE(platform::clock::NowMicroseconds() - t0, Sleeps(GetParam()) + slack) << "nothing hangs";
    }
    void ExpectInitWorks() {
        Sensor().ClearLog();
        EXPECT_EQ(Init(), 1u) << "the next InitCamera works";
        EXPECT_EQ(Writes(Sensor()), InitWrites(GetParam()));
    }
};

TEST_P(Faults, SensorMissing) {
    DetachSensor();
    ExpectInitFails();
    DWORD value = 0x1234;
    EXPECT_FALSE(driver.Get(0x0A, &value));
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(driver.Set(CAMERA_TYPE_REGISTER, 0x20, 1), FALSE);
    unit.AttachDevice(Sensor().Address(), &Sensor());
    ExpectInitWorks();
}

TEST_P(Faults, OneRegisterRefusedLetsTheTableRunOn) {
    const Target t = NakTarget(GetParam());
    Sensor().NakRegister(t.reg);
    ExpectInitFails();
    std::vector<Write> rest;
    for (const Write& w : InitWrites(GetParam()))
        if (w.first != t.reg) rest.push_back(w);
    EXPECT_EQ(Writes(Sensor()), rest) << "every other row written";
    EXPECT_EQ(driver.Set(CAMERA_TYPE_REGISTER, t.reg, 1), FALSE);
    DWORD value = 0x1234;
    EXPECT_FALSE(driver.Get(t.reg, &value));
    EXPECT_EQ(value, 0x1234u);
    Sensor().NakRegister(-1);
    ExpectInitWorks();
}

TEST_P(Faults, HungBusStopsTheTableAtItsRow) {
    const Target t = HangTarget(GetParam());
    Sensor().HangAfterRegister(t.reg);
    ExpectInitFails(200'000);  // one wait for the byte that never completes
    const std::vector<Write> all = InitWrites(GetParam());
    EXPECT_EQ(Writes(Sensor()), std::vector<Write>(all.begin(), all.begin() + long(t.row)));
    Sensor().ReleaseBus();
    ExpectInitWorks();
}

TEST_P(Faults, LockNeverGiven) {
    ASSERT_EQ(I2cLock(), TRUE);  // another deliverable holds the bus
    unit.ClearLogs();
    ExpectInitFails(10'050'000);
    EXPECT_GE(platform::clock::NowMicroseconds(), 10'000'000u);
    EXPECT_TRUE(unit.Events().empty()) << "nothing sent without the lock";
    EXPECT_TRUE(Writes(Sensor()).empty());
    EXPECT_EQ(Run([&] { return driver.Set(CAMERA_TYPE_REGISTER, 0x20, 1); }), uint64_t{FALSE});
    EXPECT_EQ(Run([&] { return driver.DeInit(); }), 1u) << "DeInitCamera closes the access all the same";
    I2cUnLock();
    i2c_Close();
    ExpectNothingHeld(GetParam());
    ExpectInitWorks();
}

INSTANTIATE_TEST_SUITE_P(Plugins, Faults, testing::ValuesIn(kAllPlugins), PrintPlugin);

// Another deliverable asks for the bus while the plug-in sleeps inside its
// sequence: it waits until the whole sequence is done.
using Hold = Faults;

TEST_P(Hold, WholeSequenceUnderOneHold) {
    auto& other = unit.AddRegisterFile(0x30);
    std::atomic<DWORD> result{99};
    std::thread init([&] { result = driver.Init(); });
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    if (GetParam() == Plugin::Vistor) {
        // The reset pulse comes before the lock: on to the 3000 ms pause.
        platform::clock::Advance(500'000);
        while (platform::clock::TimedWaiters() == 0 || platform::clock::NextDeadline() <= 500'000)
            std::this_thread::yield();
    }
    // The plug-in sleeps under the lock now.
    std::thread intruder([&] {
        EXPECT_EQ(I2cLock(), TRUE);
        i2c_SetSlaveAddr(0x60, 0);
        i2c_WriteByte(0x01);
        i2c_WriteByte(0x77);
        i2c_StopSeq();
        I2cUnLock();
    });
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(2));  // the other copy waits for the lock
    // Only the plug-in's sleeps are moved on: the other copy must get the
    // lock from the plug-in's release, not from its own time-out.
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
    EXPECT_EQ(Writes(Sensor()), InitWrites(GetParam()));
    auto ev = unit.Events();
    size_t intruderAt = 0, lastSensorAt = 0;
    for (size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].kind != platform::hw::I2cEvent::Kind::Address) continue;
        if (ev[i].byte == 0x60) intruderAt = i;
        if (ev[i].byte == 0x42 || ev[i].byte == 0x24) lastSensorAt = i;
    }
    EXPECT_GT(intruderAt, lastSensorAt) << "nothing interleaves with the sequence";
    EXPECT_LT(platform::clock::NowMicroseconds(), 10'000'000u) << "the lock was given, not timed out";
}

INSTANTIATE_TEST_SUITE_P(Sleepers, Hold, testing::Values(Plugin::Pixra, Plugin::Vistor, Plugin::Oculon),
                         PrintPlugin);

// Every transfer of every plug-in's InitCamera is made holding the lock.
class LockWatch : public platform::hw::I2cDevice {
public:
    explicit LockWatch(platform::hw::I2cDevice* inner) : inner_(inner) {}
    bool Start(bool read) override {
        if (!platform::kobjects::MutexHeldByCaller(u"I2C--SEMAPHORE")) ++unlocked;
        ++starts;
        return inner_->Start(read);
    }
    bool Write(uint8_t byte) override { return inner_->Write(byte); }
    uint8_t Read(bool masterAcks) override { return inner_->Read(masterAcks); }
    void Stop() override { inner_->Stop(); }
    std::atomic<int> unlocked{0}, starts{0};

private:
    platform::hw::I2cDevice* inner_;
};

TEST_P(Faults, EveryTransferHoldsTheLock) {
    LockWatch watch(&Sensor());
    unit.AttachDevice(Sensor().Address(), &watch);
    EXPECT_EQ(Init(), 1u);
    EXPECT_GT(watch.starts.load(), 0);
    EXPECT_EQ(watch.unlocked.load(), 0);
    DWORD value;
    EXPECT_TRUE(driver.Get(0x0A, &value));
    EXPECT_EQ(watch.unlocked.load(), 0);
    unit.AttachDevice(Sensor().Address(), &Sensor());
}

// A read-modify-write whose read failed writes nothing.
struct ReadFault {
    DWORD type, option;
    int refused;   // the register whose read fails
    int transfers;  // the reads made, each with one start
};

class LensorReadFault : public CameraTest, public testing::WithParamInterface<ReadFault> {};

TEST_P(LensorReadFault, WritesNothing) {
    const ReadFault& c = GetParam();
    Board(Plugin::Lensor);
    Load(Plugin::Lensor);
    ASSERT_EQ(Init(), 1u);
    Sensor().ClearLog();
    unit.ClearLogs();
    Sensor().NakRegister(c.refused);
    Sensor().SetReg(0x12, 0x4F);
    EXPECT_EQ(driver.Set(c.type, c.option), FALSE);
    EXPECT_TRUE(Writes(Sensor()).empty());
    int starts = 0;
    for (const auto& e : unit.Events()) starts += e.kind == platform::hw::I2cEvent::Kind::Start;
    EXPECT_EQ(starts, c.transfers) << "no write transfer after the failed read";
    Sensor().NakRegister(-1);
    DetachSensor();
    EXPECT_EQ(driver.Set(c.type, c.option), FALSE);
    EXPECT_EQ(Sensor().Reg(0x12), 0x4F) << "0xFF from a failed read never becomes a value";
}

INSTANTIATE_TEST_SUITE_P(Controls, LensorReadFault,
                         testing::Values(ReadFault{4, 1, 0x40, 2}, ReadFault{4, 3, 0x12, 1}, ReadFault{6, 0, 0x12, 1}),
                         [](const auto& info) {
                             return "Type" + std::to_string(info.param.type) + "Option" +
                                    std::to_string(info.param.option);
                         });

}  // namespace
}  // namespace camera_test
