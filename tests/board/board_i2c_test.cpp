// The polled I2C bus master against the I2C unit model and its devices.
#include <windows.h>

#include <atomic>
#include <thread>

#include "board_fixture.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "support/fault_loop.h"

namespace {

using platform::hw::I2cEvent;
using platform::hw::I2cUnitModel;
using K = I2cEvent::Kind;

constexpr int kDev = 0x21;        // 7-bit address of the register file
// The address byte as it travels on the wire: 0x21 << 1 = 0x42. Bit 0 is left for the direction,
// so a read sends 0x43.
constexpr int kDevByte = kDev << 1;

// Drops the bytes and ACK bits but keeps order and count, so index i in the result is still event
// i. Tests compare the whole sequence first and then look at single events.
std::vector<K> Kinds(const std::vector<I2cEvent>& events) {
    std::vector<K> kinds;
    for (const I2cEvent& e : events) kinds.push_back(e.kind);
    return kinds;
}

class I2cTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        platform::clock::UseVirtualTime();
        ASSERT_EQ(i2c_Reset(), TRUE);
        // Cleared last, so the events and register writes a test reads come from its own calls and
        // not from this reset.
        unit.ClearLogs();
    }
    I2cUnitModel& unit = platform::hw::I2cUnit();
};

TEST_F(I2cTest, ResetEnablesTheUnit) {
    unit.ClearLogs();
    // Set by hand, so that the zero below proves the reset clears the flag.
    i2c_buserr = 1;
    EXPECT_EQ(i2c_Reset(), TRUE);
    EXPECT_EQ(i2c_buserr, 0u);
    EXPECT_EQ(unit.ResetPulses(), 1u);
    EXPECT_TRUE(unit.UnitEnabled());
    EXPECT_TRUE(unit.ClockEnabled());
    // The reset bit has to be low again after the pulse; a unit still held in reset could not run
    // a transfer.
    EXPECT_EQ(unit.Icr() & I2cUnitModel::kUnitReset, 0u);
    EXPECT_EQ(unit.Isar(), 0u);
}

TEST_F(I2cTest, WriteAndReadARegister) {
    auto& dev = unit.AddRegisterFile(kDev);
    EXPECT_EQ(i2c_WriteReg(kDevByte, 0x12, 0xA7), 1);
    EXPECT_EQ(dev.Reg(0x12), 0xA7);
    dev.SetReg(0x30, 0x5C);
    EXPECT_EQ(i2c_ReadReg(kDevByte, 0x30), 0x5C);
    EXPECT_EQ(i2c_buserr, 0u);
    auto ev = unit.Events();
    // Events 0 to 4 are the write: address, register number, value. Events 5 to 11 are the read:
    // it first writes the register number, then turns the bus round with a repeated start, so no
    // stop separates the two halves.
    std::vector<K> want = {K::Start, K::Address, K::Write, K::Write, K::Stop,
                           K::Start, K::Address, K::Write, K::RepeatedStart, K::Address, K::Read,
                           K::Stop};
    EXPECT_EQ(Kinds(ev), want);
    EXPECT_EQ(ev[1].byte, kDevByte);
    EXPECT_EQ(ev[2].byte, 0x12);
    EXPECT_EQ(ev[3].byte, 0xA7);
    EXPECT_EQ(ev[9].byte, kDevByte | 1);
    EXPECT_FALSE(ev[10].ack) << "one byte, answered with NAK";
    EXPECT_TRUE(ev[10].icr & I2cUnitModel::kReceive) << "bit 11 set before a receive";
    EXPECT_FALSE(ev[2].icr & I2cUnitModel::kReceive) << "bit 11 clear before a transmit";
    EXPECT_FALSE(unit.TransferOpen());
}

TEST_F(I2cTest, ByteLevelReadWithAck) {
    auto& dev = unit.AddRegisterFile(kDev);
    dev.SetReg(0, 1);
    dev.SetReg(1, 2);
    EXPECT_EQ(I2cLock(), TRUE);
    EXPECT_EQ(i2c_SetSlaveAddr(kDevByte, 0), 1);
    // Sets the register file's pointer to 0. The two reads below then return registers 0 and 1,
    // since the pointer moves on by itself.
    EXPECT_EQ(i2c_WriteByte(0), 1);
    // The transfer is still open here, so this address step begins with a repeated start instead
    // of a new start.
    EXPECT_EQ(i2c_SetSlaveAddr(kDevByte, 1), 1);
    // The argument is the answer to the device: 1 acknowledges and asks for more, 0 refuses after
    // the last byte. The return value is the data.
    EXPECT_EQ(i2c_ReadByte(1), 1);
    EXPECT_EQ(i2c_ReadByte(0), 2);
    i2c_StopSeq();
    EXPECT_EQ(I2cUnLock(), TRUE);
    auto ev = unit.Events();
    std::vector<K> want = {K::Start, K::Address, K::Write, K::RepeatedStart, K::Address,
                           K::Read, K::Read, K::Stop};
    ASSERT_EQ(Kinds(ev), want);
    EXPECT_TRUE(ev[5].ack) << "more bytes follow";
    EXPECT_FALSE(ev[6].ack);
    EXPECT_TRUE(unit.Icr() & I2cUnitModel::kMa) << "MA stays set until the next address";
}

TEST_F(I2cTest, MissingDeviceFailsFastAndNextTransferSucceeds) {
    auto& dev = unit.AddRegisterFile(kDev);
    dev.SetReg(7, 0x42);
    uint64_t t0 = platform::clock::NowMicroseconds();
    // 0x90 is the address byte of 7-bit address 0x48, where no device is attached.
    EXPECT_EQ(i2c_ReadReg(0x90, 1), 0xFF);
    EXPECT_LT(platform::clock::NowMicroseconds() - t0, 1000u) << "no 100 ms time-out";
    auto ev = unit.Events();
    // Both halves of the read are tried. The first fails at its address, so the register number is
    // never sent, and the stop makes the second half open with a plain start.
    std::vector<K> want = {K::Start, K::Address, K::Stop, K::Start, K::Address, K::Stop};
    EXPECT_EQ(Kinds(ev), want);
    EXPECT_EQ(ev[1].byte, 0x90);
    EXPECT_FALSE(ev[1].ack);
    EXPECT_EQ(ev[4].byte, 0x91);
    EXPECT_FALSE(ev[4].ack);
    EXPECT_EQ(i2c_buserr, 1u);

    // The next transfer sends a stop, clears the flag and goes through.
    EXPECT_EQ(i2c_ReadReg(kDevByte, 7), 0x42);
    EXPECT_EQ(i2c_buserr, 0u);
}

TEST_F(I2cTest, WriteToMissingDeviceFailsItsDataBytesAtOnce) {
    EXPECT_EQ(I2cLock(), TRUE);
    // i2c_SetSlaveAddr has three results: 1 when the device acknowledged, 0 when it answered with
    // NAK, and -1 when the wait timed out.
    EXPECT_EQ(i2c_SetSlaveAddr(0x90, 0), 0);
    EXPECT_EQ(i2c_buserr, 1u);
    // With i2c_buserr set, the byte calls give up before touching the unit, so the log below holds
    // neither a write nor a read.
    EXPECT_EQ(i2c_WriteByte(1), -1);
    EXPECT_EQ(i2c_ReadByte(0), 0xFF);
    i2c_StopSeq();
    I2cUnLock();
    EXPECT_EQ(Kinds(unit.Events()), (std::vector<K>{K::Start, K::Address, K::Stop}));
}

TEST_F(I2cTest, NakOnADataByteLeavesTheFlagClear) {
    // Start is not overridden, so the address is still acknowledged and only the data bytes are
    // refused.
    struct NakData : platform::hw::I2cDevice {
        bool Write(uint8_t) override { return false; }
        uint8_t Read(bool) override { return 0; }
    } dev;
    unit.AttachDevice(0x30, &dev);
    I2cLock();
    EXPECT_EQ(i2c_SetSlaveAddr(0x60, 0), 1);
    // 0 means the byte went out and was refused, while -1 would mean it was not sent. Only a
    // failed address step or a time-out sets i2c_buserr in these tests.
    EXPECT_EQ(i2c_WriteByte(0x11), 0);
    EXPECT_EQ(i2c_buserr, 0u);
    EXPECT_EQ(i2c_WriteByte(0x12), 0) << "not refused: the flag stays clear";
    i2c_StopSeq();
    I2cUnLock();
    // The device lives on this test's stack, so the unit must let go of it before the test
    // returns.
    unit.DetachDevice(0x30);
}

TEST_F(I2cTest, HungBusTimesOut) {
    unit.AddRegisterFile(kDev);
    unit.SetHung(true);
    uint64_t t0 = platform::clock::NowMicroseconds();
    I2cLock();
    EXPECT_EQ(i2c_SetSlaveAddr(kDevByte, 0), -1);
    EXPECT_EQ(i2c_buserr, 1u);
    // 100001 tests, each followed by a 1 us wait.
    EXPECT_GE(platform::clock::NowMicroseconds() - t0, 100'000u);
    EXPECT_EQ(i2c_WriteByte(0), -1);
    i2c_StopSeq();
    I2cUnLock();

    // 0xFF is also a possible register value, so i2c_buserr is what tells a failed read from a
    // real one.
    EXPECT_EQ(i2c_ReadReg(kDevByte, 3), 0xFF);
    EXPECT_EQ(i2c_buserr, 1u);
    // The result is 1 even on a hung bus; the failure shows only in i2c_buserr.
    EXPECT_EQ(i2c_WriteReg(kDevByte, 3, 4), 1);
    EXPECT_EQ(i2c_buserr, 1u);

    // The switch off and a reset: the bus works again.
    unit.SetHung(false);
    EXPECT_EQ(i2c_Reset(), TRUE);
    EXPECT_EQ(i2c_WriteReg(kDevByte, 3, 4), 1);
    EXPECT_EQ(i2c_ReadReg(kDevByte, 3), 4);
}

TEST_F(I2cTest, ReceiveThatNeverCompletesTimesOut) {
    // A device that stretches the clock for ever on a read: the address goes
    // through, the receive hangs.
    unit.AddRegisterFile(kDev);
    I2cLock();
    EXPECT_EQ(i2c_SetSlaveAddr(kDevByte | 1, 0), 1);
    // Hung only after the address was acknowledged, so the time-out falls in the receive and not
    // in the address step.
    unit.SetHung(true);
    EXPECT_EQ(i2c_ReadByte(0), 0xFF);
    EXPECT_EQ(i2c_buserr, 1u);
    i2c_StopSeq();
    I2cUnLock();
}

TEST_F(I2cTest, StatusFlagsAreClearedOneByOne) {
    unit.AddRegisterFile(kDev);
    // A stray receive flag pending before the address step: clearing ITE
    // must not clear it (writing back the value read would).
    unit.RaiseStatus(I2cUnitModel::kIrf);
    // Raises a second flag during the address step, which still succeeds but has to clear that
    // flag as well.
    unit.LoseArbitrationOnNextStart();
    I2cLock();
    EXPECT_EQ(i2c_SetSlaveAddr(kDevByte, 0), 1);
    EXPECT_TRUE(unit.Isr() & I2cUnitModel::kIrf) << "the stray flag stays";
    EXPECT_FALSE(unit.Isr() & I2cUnitModel::kAld);
    EXPECT_FALSE(unit.Isr() & I2cUnitModel::kIte);
    auto writes = unit.IsrWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], I2cUnitModel::kIte);
    EXPECT_EQ(writes[1], I2cUnitModel::kAld);
    i2c_StopSeq();
    I2cUnLock();

    unit.ClearLogs();
    EXPECT_EQ(i2c_WriteReg(kDevByte, 1, 2), 1);
    EXPECT_EQ(i2c_ReadReg(kDevByte, 1), 2);
    // Compared for equality, not by bit: writing two flags at once, such as kIte | kIrf, would
    // fail here.
    for (uint32_t w : unit.IsrWrites())
        EXPECT_TRUE(w == I2cUnitModel::kIte || w == I2cUnitModel::kIrf || w == I2cUnitModel::kAld)
            << std::hex << w;
}

TEST_F(I2cTest, LockTimesOutAfter10sAndTheTransferStillRuns) {
    auto& dev = unit.AddRegisterFile(kDev);
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {  // another deliverable, holding the bus
        // The same name opens the same mutex object. It must be held by another thread, because a
        // Windows mutex lets its owner in again at once.
        HANDLE m = CreateMutexW(nullptr, FALSE, u"I2C--SEMAPHORE");
        WaitForSingleObject(m, INFINITE);
        held = true;
        while (!release) std::this_thread::yield();
        ReleaseMutex(m);
        CloseHandle(m);
    });
    while (!held) std::this_thread::yield();
    // -1 stands for "I2cLock has not returned yet"; it differs from both TRUE and FALSE.
    std::atomic<int> locked{-1};
    std::thread caller([&] {
        locked = I2cLock();
        i2c_SetSlaveAddr(kDevByte, 0);
        i2c_WriteByte(0x08);
        i2c_WriteByte(0x99);
        i2c_StopSeq();
        I2cUnLock();
    });
    // The clock may move only once the caller is blocked. Advancing earlier would start its 10 s
    // from a later time, and the sums below would no longer hold.
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    platform::clock::Advance(9'999'000);
    EXPECT_EQ(locked.load(), -1) << "still waiting";
    // 9,999,000 + 1,001 = 10,000,001 us, just past the 10 s limit; the check above was 1 ms short
    // of it.
    platform::clock::Advance(1'001);
    caller.join();
    EXPECT_EQ(locked.load(), 0);
    EXPECT_EQ(dev.Reg(0x08), 0x99) << "the transfer ran without the lock";
    // Released only after the checks, so the bus was held by the other thread during the whole
    // transfer.
    release = true;
    holder.join();
}

TEST_F(I2cTest, LockIsRecursiveForItsOwner) {
    EXPECT_EQ(I2cLock(), TRUE);
    EXPECT_EQ(I2cLock(), TRUE);
    // Each successful lock needs its own unlock; the mutex is free only after the second.
    I2cUnLock();
    I2cUnLock();
}

TEST_F(I2cTest, CloseReleasesEverything) {
    int windows = platform::hw::MappedWindows();
    EXPECT_EQ(i2c_Close(), TRUE);
    // The two windows are the I2C unit's and the OS timer's. The count is relative, so other
    // mappings do not disturb it.
    EXPECT_EQ(platform::hw::MappedWindows(), windows - 2);
    EXPECT_EQ(i2c_Close(), TRUE);
}

using I2cUnmappedTest = BoardTest;

// Built on the plain board fixture, because the reset in I2cTest::SetUp would map the windows
// before the fault is armed.
TEST_F(I2cUnmappedTest, UnmappableWindowFailsAsATimeOut) {
    platform::clock::UseVirtualTime();
    platform::faults::Arm(platform::faults::Point::VirtualCopy, 0, -1);
    EXPECT_EQ(i2c_Open(), FALSE);
    EXPECT_EQ(i2c_Reset(), FALSE);
    EXPECT_EQ(i2c_buserr, 1u);
    EXPECT_EQ(I2cLock(), FALSE);
    EXPECT_EQ(i2c_SetSlaveAddr(kDevByte, 0), -1);
    EXPECT_EQ(i2c_WriteByte(1), -1);
    EXPECT_EQ(i2c_ReadByte(0), 0xFF);
    i2c_StopSeq();
    EXPECT_EQ(I2cUnLock(), TRUE);
    EXPECT_EQ(i2c_WriteReg(kDevByte, 1, 2), 1);
    EXPECT_EQ(i2c_ReadReg(kDevByte, 1), 0xFF);
    EXPECT_EQ(MapGpioRegs(), nullptr);
    EXPECT_EQ(AllocOSTimer(), nullptr);
    EXPECT_LT(platform::clock::NowMicroseconds(), 1000u) << "no polling";
    EXPECT_TRUE(platform::hw::I2cUnit().Events().empty());
    platform::faults::Disarm(platform::faults::Point::VirtualCopy);
    EXPECT_EQ(i2c_Reset(), TRUE) << "the next open maps it";
}

// Each mapping the open makes (the unit's window, then the timer's) refused
// in turn, once and from then on: the open fails and leaves nothing mapped or
// reserved; the next transfer opens it again.
TEST_F(I2cUnmappedTest, OpenLeavesNothingMappedWhenTheTimerFails) {
    platform::clock::UseVirtualTime();
    BOOL opened = FALSE;
    support::FaultLoop loop;
    loop.point = platform::faults::Point::VirtualCopy;
    // Stores the result as well as returning it, so that the check can see how the open ended.
    loop.body = [&] { return (opened = i2c_Open()) == TRUE; };
    loop.check = [&](const support::FaultRun& run) {
        if (run.met) {
            EXPECT_EQ(opened, FALSE);
        }
        // A run that opened must close again, or its mappings would still be there when the next
        // run starts.
        if (opened) {
            EXPECT_EQ(i2c_Close(), TRUE);
        }
    };
    for (support::FaultKind kind : support::kFaultKinds) {
        loop.kind = kind;
        const support::FaultLoopResult result = support::RunFaultLoop(loop);
        EXPECT_TRUE(result.Clean()) << result;
        // One refusal for each of the two mappings the open makes.
        EXPECT_EQ(result.refused, 2u) << result;
    }
    EXPECT_EQ(i2c_ReadReg(kDevByte, 1), 0xFF) << "I2cLock opens it now";
}

}  // namespace
