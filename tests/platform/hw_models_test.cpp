// The GPIO, OS-timer and I2C-unit models, driven through their registers.
#include <ceddk.h>
#include <windows.h>

#include "hw_fixture.h"
#include "platform/clock.h"

namespace {

using platform::hw::I2cEvent;
using platform::hw::I2cUnitModel;

// Maps a board block for the test and releases it at the end.
class Window {
public:
    // Reserves address space and then maps the block into it. A constructor cannot return the
    // result, so it is kept in ok_ for the test to check.
    Window(uint32_t kernel, uint32_t size) {
        base_ = static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
        ok_ = VirtualCopy(base_, reinterpret_cast<LPVOID>(uintptr_t{kernel}), size,
                          PAGE_READWRITE | PAGE_NOCACHE);
    }
    // Releasing the reservation also takes down the window, so no separate unmapping is needed.
    ~Window() { VirtualFree(base_, 0, MEM_RELEASE); }
    bool ok() const { return ok_; }
    // Offsets are in bytes from the start of the block, and every access is 32 bits wide.
    ULONG Read(uint32_t off) { return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base_ + off)); }
    void Write(uint32_t off, ULONG v) { WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base_ + off), v); }

private:
    // Owned by this object: reserved in the constructor, released in the destructor.
    BYTE* base_;
    bool ok_;
};

// ---- GPIO --------------------------------------------------------------------

using GpioModelTest = HwTest;

TEST_F(GpioModelTest, SetAndClearChangeOnlyTheBitsWritten) {
    Window w(platform::hw::kGpioBase, 4096);
    ASSERT_TRUE(w.ok());
    auto& gpio = platform::hw::Gpio();
    w.Write(0x10, 0xFFFFFFFF);  // bank 1 all outputs
    // Bank 1 starts at pin 32, so bits 0 and 8 are pins 32 and 40.
    w.Write(0x1C, 0x00000101);  // GPSR1
    EXPECT_EQ(w.Read(0x04), 0x101u);
    // Only bit 4 is written, yet the earlier bits stay: 0x101 becomes 0x111. The clear register
    // then takes out bit 0 and leaves 0x110.
    w.Write(0x1C, 0x00000010);
    EXPECT_EQ(w.Read(0x04), 0x111u);
    w.Write(0x28, 0x00000001);  // GPCR1
    EXPECT_EQ(w.Read(0x04), 0x110u);
    // Pins are numbered across the banks: 40 is 32 + 8 and 36 is 32 + 4.
    EXPECT_TRUE(gpio.Level(40));
    EXPECT_TRUE(gpio.Latch(36));
    EXPECT_EQ(w.Read(0x1C), 0u) << "set register reads 0";
}

TEST_F(GpioModelTest, LevelIsLatchForOutputsAndDrivenLevelForInputs) {
    Window w(platform::hw::kGpioBase, 4096);
    auto& gpio = platform::hw::Gpio();
    // Bank 3 starts at pin 96, which puts pin 100 at bit 4. The reads are masked because another
    // pin of the bank is high as well.
    gpio.DriveInput(100, true);
    // Pin 108 of the same bank idles high: the CAN controller's interrupt line.
    EXPECT_EQ(w.Read(0x100) & 0x10u, 0x10u) << "pin 100 is bit 4 of GPLR3";
    w.Write(0x118, 0x10);  // latch high but still an input
    // The latch is now 1 and the outside level 0, so the level read tells which of the two the
    // model reports for an input.
    gpio.DriveInput(100, false);
    EXPECT_EQ(w.Read(0x100) & 0x10u, 0u);
    // Changes nothing but the direction. The latch set earlier comes through without another write
    // to the set register.
    w.Write(0x10C, 0x10);  // now an output: the latch shows
    EXPECT_EQ(w.Read(0x100) & 0x10u, 0x10u);
    EXPECT_TRUE(gpio.IsOutput(100));
    gpio.DriveInput(100, false);
    EXPECT_TRUE(gpio.Level(100)) << "an output ignores the outside level";
}

TEST_F(GpioModelTest, AlternateFunctionFields) {
    Window w(platform::hw::kGpioBase, 4096);
    auto& gpio = platform::hw::Gpio();
    // Each pin has two bits, and each register serves 16 pins. Pin 40 is number 8 of its bank, so
    // its field starts at bit 16, and 3 << 16 is 0x30000. Pin 127 is the last one of the upper
    // half, with its field at bits 30 and 31.
    w.Write(0x5C, 0x00030000);  // GAFR1 low: pin 40 (bit 8) function 3
    w.Write(0x70, 0x80000000);  // GAFR3 high: pin 127 function 2
    EXPECT_EQ(gpio.AlternateFunction(40), 3);
    EXPECT_EQ(gpio.AlternateFunction(127), 2);
    EXPECT_EQ(gpio.AlternateFunction(41), 0);
    EXPECT_EQ(w.Read(0x5C), 0x00030000u);
}

TEST_F(GpioModelTest, HistoryRecordsEachLevelChange) {
    Window w(platform::hw::kGpioBase, 4096);
    auto& gpio = platform::hw::Gpio();
    // With virtual time the clock moves only as the test directs, so the times in the history can
    // be compared exactly.
    platform::clock::UseVirtualTime();
    w.Write(0x0C, 0x4);  // pin 2 output, low
    for (int i = 0; i < 3; ++i) {
        w.Write(0x18, 0x4);
        platform::clock::Advance(100);
        w.Write(0x18, 0x4);  // already high: no change
        w.Write(0x24, 0x4);
        platform::clock::Advance(100);
    }
    // Each of the three rounds gives one rise and one fall. The repeated set adds no entry.
    EXPECT_EQ(gpio.ChangeCount(2), 6u);
    auto h = gpio.History(2);
    ASSERT_EQ(h.size(), 6u);
    EXPECT_TRUE(h[0].level);
    EXPECT_FALSE(h[1].level);
    EXPECT_EQ(h[0].timeUs, 0u);
    // Entry 2 is the rise of the second round, after two advances of 100.
    EXPECT_EQ(h[2].timeUs, 200u);
    EXPECT_EQ(gpio.ChangeCount(3), 0u);
    // The write log, unlike the history, keeps writes that change nothing: one for the direction
    // and three in each round, 1 + 3 * 3 = 10.
    EXPECT_EQ(gpio.Writes().size(), 10u);
    gpio.ClearLogs();
    EXPECT_EQ(gpio.ChangeCount(2), 0u);
}

TEST_F(GpioModelTest, OtherOffsetsArePlainStorageAndResetClears) {
    Window w(platform::hw::kGpioBase, 4096);
    w.Write(0x30, 0xA5A5);  // GRER0
    EXPECT_EQ(w.Read(0x30), 0xA5A5u);
    w.Write(0x0C, 1);
    platform::hw::ResetBoard();
    EXPECT_EQ(w.Read(0x30), 0u);
    EXPECT_EQ(w.Read(0x0C), 0u);
}

// ---- OS timer ----------------------------------------------------------------

using OsTimerModelTest = HwTest;

TEST_F(OsTimerModelTest, VirtualReadsStepTheClock) {
    platform::clock::UseVirtualTime();
    Window w(platform::hw::kOsTimerBase, 128);
    auto& t = platform::hw::OsTimer();
    // Set after the switch to virtual time, so the counter starts from an exact value.
    t.SetCounter(1000);
    EXPECT_EQ(t.Counter(), 1000u);
    EXPECT_EQ(w.Read(0x10), 1000u);
    // A register read returns the count and steps it afterwards, so the first read gives 1000
    // itself and the second 1001.
    EXPECT_EQ(w.Read(0x10), 1001u);
    EXPECT_EQ(t.Counter(), 1002u) << "Counter() does not step";
    for (int i = 0; i < 11; ++i) w.Read(0x10);
    EXPECT_EQ(t.Counter(), 1013u);
    // 13 ticks = 4 us: the clock followed in whole microseconds.
    EXPECT_EQ(platform::clock::NowMicroseconds(), 4u);
}

TEST_F(OsTimerModelTest, CounterFollowsClockAdvance) {
    platform::clock::UseVirtualTime();
    auto& t = platform::hw::OsTimer();
    t.SetCounter(0);
    platform::clock::Advance(1000);
    // The counter runs at 3.25 ticks per microsecond: 1000 us make 3250 ticks.
    EXPECT_EQ(t.Counter(), 3250u);
    platform::clock::Advance(3);  // 1003 us -> floor(3259.75)
    EXPECT_EQ(t.Counter(), 3259u);
}

TEST_F(OsTimerModelTest, TicksPerReadAndWrap) {
    platform::clock::UseVirtualTime();
    Window w(platform::hw::kOsTimerBase, 128);
    auto& t = platform::hw::OsTimer();
    // Each read now steps by 1000. From 0xFFFFFC00, which is 1024 below the wrap, the second read
    // is 24 below it and the third is 976 past it, or 0x3D0.
    t.SetTicksPerRead(1000);
    t.SetCounter(0xFFFFFC00u);
    EXPECT_EQ(w.Read(0x10), 0xFFFFFC00u);
    EXPECT_EQ(w.Read(0x10), 0xFFFFFFE8u);
    EXPECT_EQ(w.Read(0x10), 0x3D0u) << "wrapped";
    // The clock keeps running forward across the wrap: 3000 / 3.25 is 923.07, cut to 923.
    EXPECT_EQ(platform::clock::NowMicroseconds(), 923u);  // 3000 ticks
}

TEST_F(OsTimerModelTest, JumpOnReadSkipsAhead) {
    platform::clock::UseVirtualTime();
    Window w(platform::hw::kOsTimerBase, 128);
    auto& t = platform::hw::OsTimer();
    t.SetCounter(10);
    // Adds 1000 at the second read, on top of the normal step: 10, then 11 + 1000, then 1012. The
    // jump happens once and stays in the count.
    t.JumpOnRead(2, 1000);
    EXPECT_EQ(w.Read(0x10), 10u);
    EXPECT_EQ(w.Read(0x10), 1011u);
    EXPECT_EQ(w.Read(0x10), 1012u);
    EXPECT_EQ(t.Oscr0Reads(), 3u);
}

TEST_F(OsTimerModelTest, RealTimeCounts) {
    Window w(platform::hw::kOsTimerBase, 128);
    ULONG a = w.Read(0x10);
    Sleep(5);
    ULONG b = w.Read(0x10);
    // The unsigned difference holds even if the counter wraps between the reads. The bound is
    // loose: 5 ms at 3.25 ticks per microsecond come to about 16,250 ticks.
    EXPECT_GE(b - a, 5u * 3u);
    w.Write(0x10, 77);  // writing OSCR0 sets it
    // Allows 1 ms, or 3250 ticks, between the write and the read. A count below 77 would turn into
    // a huge unsigned number and fail too.
    EXPECT_LT(w.Read(0x10) - 77u, 3250u);
    w.Write(0x00, 0x1234);  // OSMR0: storage
    EXPECT_EQ(w.Read(0x00), 0x1234u);
}

TEST_F(OsTimerModelTest, SwitchingToVirtualTimeKeepsTheCounter) {
    auto& t = platform::hw::OsTimer();
    t.SetCounter(500000);
    platform::clock::UseVirtualTime();  // the clock starts again at 0
    // Real time runs between SetCounter and the switch, so the count is only bounded: up to one
    // second, 3,250,000 ticks, may have passed. From here on v is exact.
    uint32_t v = t.Counter();
    EXPECT_GE(v, 500000u);
    EXPECT_LT(v, 500000u + 3250000u);
    platform::clock::Advance(2);
    // 2 us are 6.5 ticks, of which the 6 whole ones show.
    EXPECT_EQ(t.Counter(), v + 6);
}

// ---- I2C unit ----------------------------------------------------------------

class I2cModelTest : public HwTest {
protected:
    // The platform is reset first, so the window is mapped onto a fresh board.
    void SetUp() override {
        HwTest::SetUp();
        w = std::make_unique<Window>(platform::hw::kI2cBase, 8192);
        ASSERT_TRUE(w->ok());
    }
    void TearDown() override {
        // The window goes before the platform is reset, the reverse of SetUp.
        w.reset();
        HwTest::TearDown();
    }
    // One byte step as the library does it.
    void Step(uint32_t idbr, uint32_t icrBits) {
        // The data register must be loaded before the control write, because setting TB is what
        // starts the byte. When receiving, the unit fills the register itself, so idbr is ignored.
        if (!(icrBits & I2cUnitModel::kReceive)) w->Write(I2cUnitModel::kIdbr, idbr);
        w->Write(I2cUnitModel::kIcr, I2cUnitModel::kIue | I2cUnitModel::kScle | icrBits | I2cUnitModel::kTb);
    }
    std::unique_ptr<Window> w;
};

TEST_F(I2cModelTest, WriteAndReadARegisterFileDevice) {
    auto& unit = platform::hw::I2cUnit();
    auto& dev = unit.AddRegisterFile(0x21);
    // The address byte is the 7-bit address shifted left, with the low bit set for a read: 0x21
    // gives 0x42 to write and 0x43 to read.
    Step(0x42, I2cUnitModel::kStart);
    EXPECT_EQ(w->Read(I2cUnitModel::kIsr) & (I2cUnitModel::kIte | I2cUnitModel::kIsrAckNak),
              I2cUnitModel::kIte);
    EXPECT_EQ(unit.Icr() & I2cUnitModel::kTb, 0u) << "TB clears when the byte is done";
    // Clears the status by writing a 1 to it, so that the next byte can be told from this one.
    w->Write(I2cUnitModel::kIsr, I2cUnitModel::kIte);
    // The first data byte after the address selects the register. Each later one is stored and
    // moves the pointer on, so 0x9C goes to register 5 and 0x9D to 6.
    Step(0x05, 0);  // register pointer
    Step(0x9C, 0);  // register 5
    Step(0x9D, 0);  // register 6
    // MA without TB ends the transfer without sending another byte; the event log shows it as
    // Stop.
    w->Write(I2cUnitModel::kIcr, I2cUnitModel::kIue | I2cUnitModel::kMa);
    EXPECT_EQ(dev.Reg(5), 0x9C);
    EXPECT_EQ(dev.Reg(6), 0x9D);
    EXPECT_FALSE(unit.TransferOpen());

    Step(0x42, I2cUnitModel::kStart);
    // Sends only the register pointer. The pointer outlasts the repeated start, so the read that
    // follows returns register 6.
    Step(0x06, 0);
    Step(0x43, I2cUnitModel::kStart);  // repeated start, read
    // ACKNAK makes the master refuse the byte, which is how a reader ends its last one. The event
    // therefore has ack false although the read succeeded.
    Step(0, I2cUnitModel::kReceive | I2cUnitModel::kAckNak);
    EXPECT_TRUE(w->Read(I2cUnitModel::kIsr) & I2cUnitModel::kIrf);
    EXPECT_EQ(w->Read(I2cUnitModel::kIdbr), 0x9Du);
    w->Write(I2cUnitModel::kIcr, I2cUnitModel::kIue | I2cUnitModel::kMa);

    auto ev = unit.Events();
    using K = I2cEvent::Kind;
    std::vector<K> kinds;
    for (auto& e : ev) kinds.push_back(e.kind);
    // A step with START leaves two events, the start and the address. That puts the first address
    // at index 1, the read address at 10 and the byte read at 11.
    std::vector<K> want = {K::Start, K::Address, K::Write, K::Write, K::Write, K::Stop,
                           K::Start, K::Address, K::Write, K::RepeatedStart, K::Address, K::Read,
                           K::Stop};
    EXPECT_EQ(kinds, want);
    EXPECT_EQ(ev[1].byte, 0x42);
    EXPECT_TRUE(ev[1].ack);
    EXPECT_EQ(ev[10].byte, 0x43);
    EXPECT_EQ(ev[11].byte, 0x9D);
    EXPECT_FALSE(ev[11].ack) << "the master answered NAK";
    EXPECT_TRUE(ev[11].icr & I2cUnitModel::kReceive);
}

TEST_F(I2cModelTest, MissingDeviceNaks) {
    auto& unit = platform::hw::I2cUnit();
    Step(0x90, I2cUnitModel::kStart);
    // ITE is set as well as the NAK bit: the byte was sent, only nobody answered. A driver that
    // checks ITE alone would miss the failure.
    EXPECT_EQ(w->Read(I2cUnitModel::kIsr) & (I2cUnitModel::kIte | I2cUnitModel::kIsrAckNak),
              I2cUnitModel::kIte | I2cUnitModel::kIsrAckNak);
    // The transfer is still open after the NAK, so this byte is logged too, again without an
    // acknowledge.
    Step(0x01, 0);
    auto ev = unit.Events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_FALSE(ev[1].ack);
    EXPECT_EQ(ev[2].kind, I2cEvent::Kind::Write);
    EXPECT_FALSE(ev[2].ack);
}

TEST_F(I2cModelTest, StatusIsWriteOneToClear) {
    auto& unit = platform::hw::I2cUnit();
    // Sets the bits directly, without a transfer, so that the clearing can be tested on its own.
    unit.RaiseStatus(I2cUnitModel::kAld | I2cUnitModel::kIte | I2cUnitModel::kIrf | I2cUnitModel::kIsrAckNak);
    // Writing 0 must clear nothing; under write-one-to-clear only bits written as 1 are affected.
    w->Write(I2cUnitModel::kIsr, 0);
    EXPECT_EQ(unit.Isr(), I2cUnitModel::kAld | I2cUnitModel::kIte | I2cUnitModel::kIrf | I2cUnitModel::kIsrAckNak);
    w->Write(I2cUnitModel::kIsr, I2cUnitModel::kIte);
    EXPECT_EQ(unit.Isr(), I2cUnitModel::kAld | I2cUnitModel::kIrf | I2cUnitModel::kIsrAckNak);
    w->Write(I2cUnitModel::kIsr, I2cUnitModel::kIsrAckNak);  // read-only bit
    EXPECT_TRUE(unit.Isr() & I2cUnitModel::kIsrAckNak);
    w->Write(I2cUnitModel::kIsr, I2cUnitModel::kAld | I2cUnitModel::kIrf);
    EXPECT_EQ(unit.Isr(), I2cUnitModel::kIsrAckNak);
    // Counts every write to the register, including the zero and the one aimed at the read-only
    // bit.
    EXPECT_EQ(unit.IsrWrites().size(), 4u);
}

TEST_F(I2cModelTest, HungBusGivesNoStatusUntilReset) {
    auto& unit = platform::hw::I2cUnit();
    unit.AddRegisterFile(0x21);
    unit.SetHung(true);
    Step(0x42, I2cUnitModel::kStart);
    EXPECT_EQ(w->Read(I2cUnitModel::kIsr), 0u);
    EXPECT_EQ(unit.Events().back().kind, I2cEvent::Kind::NoStatus);
    unit.SetHung(false);
    // Ending the hang does not finish the old byte. TB is still set from the first step, so
    // setting it again starts nothing.
    Step(0x42, I2cUnitModel::kStart);
    EXPECT_EQ(w->Read(I2cUnitModel::kIsr), 0u) << "TB still pending";
    // Recovery takes three writes in this order: the reset bit, then 0 to leave reset with the
    // unit off, then clock and unit enable. Only after that does a new step complete.
    w->Write(I2cUnitModel::kIcr, I2cUnitModel::kUnitReset);
    EXPECT_EQ(unit.ResetPulses(), 1u);
    w->Write(I2cUnitModel::kIcr, 0);
    EXPECT_FALSE(unit.UnitEnabled());
    w->Write(I2cUnitModel::kIcr, I2cUnitModel::kScle | I2cUnitModel::kIue);
    EXPECT_TRUE(unit.UnitEnabled());
    EXPECT_TRUE(unit.ClockEnabled());
    Step(0x42, I2cUnitModel::kStart);
    EXPECT_TRUE(w->Read(I2cUnitModel::kIsr) & I2cUnitModel::kIte);
}

TEST_F(I2cModelTest, DisabledUnitOrByteWithoutStartNeverCompletes) {
    auto& unit = platform::hw::I2cUnit();
    unit.AddRegisterFile(0x21);
    // Without a START there is no transfer for the byte to belong to, so it never finishes and no
    // status appears.
    Step(0x11, 0);  // no transfer open
    EXPECT_EQ(unit.Isr(), 0u);
    // The byte above is still pending, so the unit is reset before the second case; otherwise TB
    // alone could explain the missing status.
    w->Write(I2cUnitModel::kIcr, I2cUnitModel::kUnitReset);
    w->Write(I2cUnitModel::kIcr, 0);
    w->Write(I2cUnitModel::kIdbr, 0x42);
    w->Write(I2cUnitModel::kIcr, I2cUnitModel::kStart | I2cUnitModel::kTb);  // IUE clear
    EXPECT_EQ(unit.Isr(), 0u);
    EXPECT_EQ(unit.Events().back().kind, I2cEvent::Kind::NoStatus);
}

TEST_F(I2cModelTest, ArbitrationLossAndTestDevices) {
    struct NakSecond : platform::hw::I2cDevice {
        int n = 0;
        // Acknowledges every byte but the second, so the test can tell which byte was refused.
        bool Write(uint8_t) override { return ++n != 2; }
        uint8_t Read(bool) override { return 0x5A; }
    } dev;
    auto& unit = platform::hw::I2cUnit();
    unit.AttachDevice(0x30, &dev);
    // Applies to the next start only. The model reports ALD but keeps the transfer open, so the
    // two data bytes still reach the device.
    unit.LoseArbitrationOnNextStart();
    Step(0x60, I2cUnitModel::kStart);
    EXPECT_TRUE(unit.Isr() & I2cUnitModel::kAld);
    Step(1, 0);
    EXPECT_FALSE(unit.Isr() & I2cUnitModel::kIsrAckNak);
    Step(2, 0);
    EXPECT_TRUE(unit.Isr() & I2cUnitModel::kIsrAckNak);
    // The unit refers to dev, which is local to this test, so it is detached before it goes out of
    // scope.
    unit.DetachDevice(0x30);
    w->Write(I2cUnitModel::kIcr, I2cUnitModel::kIue | I2cUnitModel::kMa);
}

TEST_F(I2cModelTest, PowerOnState) {
    auto& unit = platform::hw::I2cUnit();
    unit.AddRegisterFile(0x10);
    // Gives the reset something to clear, together with the device added above.
    w->Write(I2cUnitModel::kIsar, 0x55);
    platform::hw::ResetBoard();
    // Clock and unit are enabled at power-on, so the step below works without any set-up.
    EXPECT_EQ(unit.Icr(), I2cUnitModel::kScle | I2cUnitModel::kIue);
    EXPECT_EQ(unit.Isar(), 0u);
    EXPECT_TRUE(unit.Events().empty());
    Step(0x20, I2cUnitModel::kStart);
    // 0x20 addresses the device added at 0x10. Event 1 is the address byte, and it would have been
    // acknowledged if the device had outlived the reset.
    EXPECT_FALSE(unit.Events()[1].ack) << "devices are gone";
}

}  // namespace
