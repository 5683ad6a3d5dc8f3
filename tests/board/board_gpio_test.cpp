// GPIO routines and register mapping of the board library.
#include <ceddk.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "board_fixture.h"
#include "platform/clock.h"
#include "platform/faults.h"

namespace {

using Write = platform::hw::GpioModel::RegisterWrite;

// The tests call the board library against simulated register blocks and check what reached the
// hardware, mostly through the GPIO model's write log, because the order of writes matters as well
// as the final pin state. HasWrite serves where order is not at issue. MapGpioRegs supplies the
// window the pin routines take, and the fixture unmaps it after the test, while a successful
// VirtualAllocCopy has to be released by the test itself. The mutex tests add threads, and where a
// time-out counts, a virtual clock that moves only when advanced.
bool HasWrite(const std::vector<Write>& writes, uint32_t offset, uint32_t value) {
    for (const Write& w : writes)
        if (w.offset == offset && w.value == value) return true;
    return false;
}

using MapTest = BoardTest;

// The low 12 bits of the address are zero, so no extra page is needed and the returned pointer is
// the reservation's own base.
TEST_F(MapTest, AlignedAddressReservesExactlySize) {
    BYTE* p = static_cast<BYTE*>(VirtualAllocCopy(8192, "Failed alloc I2C-space", 0xA6500000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u) << "the base itself";
    EXPECT_EQ(platform::hw::ReservedBytes(p), 8192u);
    VirtualFree(p, 0, MEM_RELEASE);
}

TEST_F(MapTest, UnalignedAddressReservesSizePlusPageAndReturnsBasePlusOffset) {
    // A block large enough for the page the copy starts at plus size + 4096.
    struct Block : platform::hw::RegisterModel {
        uint32_t Read(uint32_t, int) override { return 0; }
        void Write(uint32_t offset, uint32_t value, int) override {
            lastOffset = offset;
            lastValue = value;
        }
        uint32_t lastOffset = 0, lastValue = 0;
    } block;
    // The copy starts at page 0xB0001000 and takes 4 + 4096 bytes, ending at offset 0x2004, well
    // within the 16384 bytes attached.
    platform::hw::Attach(0xB0000000u, 16384, &block);
    BYTE* p = static_cast<BYTE*>(VirtualAllocCopy(4, "a register", 0xB00016A0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & 0xFFF, 0x6A0u);
    // The additional page leaves room for the offset into the first page, which can be up to 4095.
    EXPECT_EQ(platform::hw::ReservedBytes(p), 4u + 4096u);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p), 0x2A);
    EXPECT_EQ(block.lastOffset, 0x16A0u) << "the pointer reaches the address asked for";
    EXPECT_EQ(block.lastValue, 0x2Au);
    // MEM_RELEASE needs the base of the reservation and a size of zero, so the page offset is
    // taken off the pointer first.
    VirtualFree(p - 0x6A0, 0, MEM_RELEASE);
    // The block is a local of this test and must be detached before it goes out of scope, since
    // the fixture's clean-up runs later.
    platform::hw::Detach(&block);

    // The I2C block's last page cannot hold size + 4096 more: refused, and
    // nothing is left reserved.
    EXPECT_EQ(VirtualAllocCopy(4, "ISAR", 0xA65016A0), nullptr);
}

TEST_F(MapTest, FailedCopyReleasesTheReservation) {
    // The count must be the same after both failures, so a reservation made before a failing copy
    // has to be given back.
    int before = platform::hw::Reservations();
    // The timer owns 128 bytes: a page from its base cannot be copied.
    EXPECT_EQ(VirtualAllocCopy(16, "OST", 0xA6C00010), nullptr);
    EXPECT_EQ(VirtualAllocCopy(16, "nothing there", 0x90000000), nullptr);
    EXPECT_EQ(platform::hw::Reservations(), before);
}

TEST_F(MapTest, GpioWindowIsCachedAndReleased) {
    PVOID a = MapGpioRegs();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(MapGpioRegs(), a);
    // Counted while the window is mapped, so the unmapping must lower it by exactly one.
    int windows = platform::hw::MappedWindows();
    EXPECT_EQ(UnmapBoardRegs(), TRUE);
    EXPECT_EQ(platform::hw::MappedWindows(), windows - 1);
    EXPECT_NE(MapGpioRegs(), nullptr) << "mapped again";
}

TEST_F(MapTest, FailedMappingCachesNothing) {
    // The fault hits the first mapping and is spent by the second call, which shows that a null
    // result is not cached.
    platform::faults::Arm(platform::faults::Point::VirtualCopy);
    EXPECT_EQ(MapGpioRegs(), nullptr);
    EXPECT_NE(MapGpioRegs(), nullptr) << "the next call tries again";
}

using GpioTest = BoardTest;

TEST_F(GpioTest, Pin40) {
    PVOID regs = MapGpioRegs();
    auto& gpio = platform::hw::Gpio();
    // Function 3 on pin 40 and pin 41 beforehand: only pin 40's field goes.
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<BYTE*>(regs) + 0x5C), 0x000F0000);
    // Drops the preparatory write from the log, so index 0 is the first write of the routine under
    // test.
    gpio.ClearLogs();
    // The third argument is the direction, 1 for output, and the fourth the level. Pin 40 is bit 8
    // of bank 1 (40 - 32), so its mask is 0x100 and its two-bit function field starts at bit 16.
    SetGpioMode(regs, 40, 1, 1);
    auto writes = gpio.Writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].offset, 0x5Cu);
    EXPECT_EQ(writes[0].value, 0x000C0000u) << "bits 16-17 of GAFR1 low cleared";
    // The level goes to the latch before the pin becomes an output. In the other order the pin
    // would first drive the old latch value, and the change count would show the glitch.
    EXPECT_EQ(writes[1].offset, 0x1Cu);
    EXPECT_EQ(writes[1].value, 0x100u) << "GPSR1";
    EXPECT_EQ(writes[2].offset, 0x10u);
    EXPECT_EQ(writes[2].value, 0x100u) << "bit 8 of GPDR1 set";
    EXPECT_TRUE(gpio.IsOutput(40));
    EXPECT_TRUE(gpio.Level(40));
    EXPECT_EQ(gpio.AlternateFunction(40), 0);
    EXPECT_EQ(gpio.AlternateFunction(41), 3);
    EXPECT_EQ(gpio.ChangeCount(40), 1u) << "came up high: latch set before direction";

    gpio.ClearLogs();
    // An input request still writes the latch, here through the clear register, before the
    // direction bit is dropped.
    SetGpioMode(regs, 40, 0, 0);
    writes = gpio.Writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1].offset, 0x28u);
    EXPECT_EQ(writes[1].value, 0x100u) << "GPCR1";
    EXPECT_EQ(writes[2].offset, 0x10u);
    EXPECT_EQ(writes[2].value, 0u) << "bit 8 of GPDR1 cleared";
    EXPECT_FALSE(gpio.IsOutput(40));
}

TEST_F(GpioTest, Pin127ReachesBank3AndPin128ChangesNothing) {
    PVOID regs = MapGpioRegs();
    auto& gpio = platform::hw::Gpio();
    // Pin 127 is bit 31 of bank 3 (127 - 96), and its function field is the top two bits of the
    // bank's upper register. Bank 3 has its set, clear and direction registers at 0x118, 0x124 and
    // 0x10C, apart from those of the lower banks.
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<BYTE*>(regs) + 0x70), 0xC0000000);
    gpio.ClearLogs();
    SetGpioMode(regs, 127, 1, 0);
    auto writes = gpio.Writes();
    EXPECT_TRUE(HasWrite(writes, 0x70, 0));
    EXPECT_TRUE(HasWrite(writes, 0x124, 0x80000000));
    EXPECT_TRUE(HasWrite(writes, 0x10C, 0x80000000));
    EXPECT_TRUE(gpio.IsOutput(127));
    EXPECT_EQ(gpio.AlternateFunction(127), 0);

    gpio.ClearLogs();
    // Valid pins are 0 to 127. One past either end must not turn into a register offset, so the
    // log stays empty and a read gives 0.
    SetGpioMode(regs, 128, 1, 1);
    SetGpioMode(regs, -1, 1, 1);
    SetGpioModeLocked(regs, 128, 1, 1);
    SetGpioLevel(regs, 128, 1);
    EXPECT_EQ(GetGpioLevel(regs, 128), 0);
    EXPECT_TRUE(gpio.Writes().empty());
}

TEST_F(GpioTest, Pin100LevelAndRead) {
    PVOID regs = MapGpioRegs();
    auto& gpio = platform::hw::Gpio();
    gpio.ClearLogs();
    // Pin 100 is bit 4 of bank 3, hence 0x10. Setting a level is a single write, because the set
    // and clear registers leave zero bits alone and need no read first.
    SetGpioLevel(regs, 100, 1);
    auto writes = gpio.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 0x118u);
    EXPECT_EQ(writes[0].value, 0x10u) << "GPSR3";
    SetGpioLevel(regs, 100, 0);
    // The log was not cleared in between, so the second call's write is at index 1.
    EXPECT_EQ(gpio.Writes()[1].offset, 0x124u);
    EXPECT_EQ(gpio.Writes()[1].value, 0x10u);

    // An input: GetGpioLevel tests bit 4 of GPLR3.
    EXPECT_EQ(GetGpioLevel(regs, 100), 0);
    gpio.DriveInput(100, true);
    EXPECT_EQ(GetGpioLevel(regs, 100), 1);
    // The neighbour goes high as this pin goes low, so a read that tested the wrong bit or the
    // whole register would fail.
    gpio.DriveInput(99, true);
    gpio.DriveInput(100, false);
    EXPECT_EQ(GetGpioLevel(regs, 100), 0);
    EXPECT_EQ(GetGpioLevel(regs, 99), 1);
}

TEST_F(GpioTest, LockedModeTakesAndReleasesTheMutex) {
    PVOID regs = MapGpioRegs();
    SetGpioModeLocked(regs, 5, 1, 1);
    EXPECT_TRUE(platform::hw::Gpio().IsOutput(5));
    // Another thread can take "GPIO--MUTEX" at once: it was released.
    std::thread other([] {
        // Creating a mutex under an existing name opens that same mutex. The check needs another
        // thread because a mutex can be taken again by the thread that owns it, which would hide a
        // missing release.
        HANDLE m = CreateMutexW(nullptr, FALSE, u"GPIO--MUTEX");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        ReleaseMutex(m);
        CloseHandle(m);
    });
    other.join();
}

TEST_F(GpioTest, LockedModeGoesAheadWhenTheMutexIsHeldPast30s) {
    PVOID regs = MapGpioRegs();
    SetGpioModeLocked(regs, 6, 0, 0);  // the module's handle exists from here
    platform::clock::UseVirtualTime();
    std::atomic<bool> held{false}, release{false};
    // A mutex belongs to the thread that took it, so this thread holds it throughout and releases
    // it itself.
    std::thread holder([&] {
        HANDLE m = CreateMutexW(nullptr, FALSE, u"GPIO--MUTEX");
        WaitForSingleObject(m, INFINITE);
        held = true;
        while (!release) std::this_thread::yield();
        ReleaseMutex(m);
        CloseHandle(m);
    });
    while (!held) std::this_thread::yield();
    std::thread caller([&] { SetGpioModeLocked(regs, 6, 1, 1); });
    // Time may advance only once the caller is blocked in its timed wait; otherwise its 30 s would
    // start from the already advanced clock.
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    EXPECT_FALSE(platform::hw::Gpio().IsOutput(6)) << "still waiting";
    // In microseconds: 29.999 s leaves the pin untouched, and the 1 ms added next completes the 30
    // s.
    platform::clock::Advance(29'999'000);
    EXPECT_FALSE(platform::hw::Gpio().IsOutput(6));
    platform::clock::Advance(1'000);
    caller.join();
    EXPECT_TRUE(platform::hw::Gpio().IsOutput(6)) << "changed after the 30 s time-out";
    EXPECT_TRUE(platform::hw::Gpio().Level(6));
    // Set after the caller has returned, so the time-out and not a released mutex let it go ahead.
    release = true;
    holder.join();
}

TEST_F(GpioTest, LockedModeWithoutMutexStillChangesThePin) {
    // A fresh copy of the library would create the mutex here; ours may have
    // it already, so make the wait fail instead.
    PVOID regs = MapGpioRegs();
    // Armed just before the locked call so that its wait on the mutex takes the fault.
    platform::faults::Arm(platform::faults::Point::Wait);
    SetGpioModeLocked(regs, 7, 1, 1);
    EXPECT_TRUE(platform::hw::Gpio().IsOutput(7));
    EXPECT_TRUE(platform::hw::Gpio().Level(7));
}

TEST_F(GpioTest, NullWindowIsIgnored) {
    platform::hw::Gpio().ClearLogs();
    SetGpioMode(nullptr, 3, 1, 1);
    SetGpioModeLocked(nullptr, 3, 1, 1);
    SetGpioLevel(nullptr, 3, 1);
    EXPECT_EQ(GetGpioLevel(nullptr, 3), 0);
    EXPECT_TRUE(platform::hw::Gpio().Writes().empty());
}

TEST_F(GpioTest, ToggleHistoryOnTheVirtualClock) {
    PVOID regs = MapGpioRegs();
    platform::clock::UseVirtualTime();
    // Output and low from the start, so the first toggle is a rise and the history holds just the
    // loop's changes.
    SetGpioModeLocked(regs, 12, 1, 0);
    for (int i = 0; i < 4; ++i) {
        SetGpioLevel(regs, 12, 1);
        platform::clock::Advance(200'000);
        SetGpioLevel(regs, 12, 0);
        platform::clock::Advance(200'000);
    }
    auto h = platform::hw::Gpio().History(12);
    ASSERT_EQ(h.size(), 8u);
    // Four rounds of two changes lie 200 ms apart, so first to last spans seven gaps, 1400 ms. The
    // final advance follows the last change and does not count.
    EXPECT_EQ(h[7].timeUs - h[0].timeUs, 1'400'000u);
}

TEST_F(GpioTest, CpuId) {
    EXPECT_EQ(ReadCpuId(), platform::hw::kDefaultCpuId);
    // Changed after a first read, so an id cached by the library would fail the next check.
    platform::hw::SetCpuId(0x69052D05);
    EXPECT_EQ(ReadCpuId(), 0x69052D05u);
    // A kernel that cannot answer gives an id no processor has.
    platform::faults::Arm(platform::faults::Point::KernelIoControl);
    EXPECT_EQ(ReadCpuId(), 0u);
}

}  // namespace
