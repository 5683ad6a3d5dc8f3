// The physical bus, the board profiles' words, and the NOR chip models'
// command state machine.
#include <ceddk.h>
#include <oal_ioctl.h>

#include <memory>

#include "hw_fixture.h"
#include "platform/faults.h"
#include "platform/board_profile.h"
#include "platform/clock.h"
#include "platform/flash_model.h"
#include "platform/hwsvc.h"
#include "platform/modules.h"

namespace {

using PhysicalTest = HwTest;

// A physical window of `size` bytes at `pa` (page aligned), through the kernel copy.
struct Window {
    // Reserves address space and then maps the physical range onto it. A failure of either step
    // leaves ok false instead of throwing, so a test checks ok before it reads, or expects it to
    // be false when a mapping should be refused.
    Window(uint32_t pa, uint32_t size) : size(size) {
        base = static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
        // With PAGE_PHYSICAL, VirtualCopy takes the physical address divided by 256, so 0x48000000
        // is passed as 0x480000. The null test comes first so that a failed reservation is never
        // mapped onto.
        ok = base != nullptr &&
             VirtualCopy(base, reinterpret_cast<LPVOID>(uintptr_t(pa >> 8)), size, PAGE_READWRITE | PAGE_PHYSICAL);
    }
    ~Window() {
        // This depends on base and not on ok, because the reservation exists even when VirtualCopy
        // refused the mapping. MEM_RELEASE requires a size of 0.
        if (base != nullptr) VirtualFree(base, 0, MEM_RELEASE);
    }
    // Offsets are in bytes and are added before the cast to a register pointer. Nothing checks
    // them against size, so the caller must stay inside the window.
    ULONG Word(uint32_t offset) { return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + offset)); }
    void SetWord(uint32_t offset, ULONG v) { WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + offset), v); }
    USHORT Half(uint32_t offset) { return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + offset)); }
    void SetHalf(uint32_t offset, USHORT v) { WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + offset), v); }
    BYTE* base;
    uint32_t size;
    bool ok;
};

TEST_F(PhysicalTest, DefaultBoardIsAPxa270WithAPair) {
    Window ctrl(0x48000000u, 0x1000);
    ASSERT_TRUE(ctrl.ok);
    // 0xDEADDEAD is what this same word reads under the other profile below, so the check tells
    // the two boards apart.
    EXPECT_NE(ctrl.Word(8), 0xDEADDEADu);
    EXPECT_EQ(ctrl.Word(8) & 0x8, 0u);  // 32-bit boot width
    EXPECT_TRUE(platform::hw::BoardFlash().Pair());
    EXPECT_EQ(platform::hw::BoardFlash().Size(), 32u << 20);
    platform::hw::ApplyBoardProfile(platform::hw::Pxa3xxProfile());
    // The range is mapped afresh after the profile change, so the word comes from a mapping made
    // under the new board.
    Window again(0x48000000u, 0x1000);
    EXPECT_EQ(again.Word(8), 0xDEADDEADu);
    Window ram(0x48100000u, 0x1000);
    EXPECT_EQ(ram.Word(0), platform::hw::Pxa3xxProfile().ramWord);
    EXPECT_EQ(platform::hw::FlashPhysicalBase(), 0x10000000u);
}

TEST_F(PhysicalTest, ScratchPadWritesAreLogged) {
    Window pm(0x40F00000u, 0x1000);
    ASSERT_TRUE(pm.ok);
    pm.SetWord(8, 0);
    // The write at offset 4 must not show up in the log: only the 0 and the 7 written at offset 8
    // are expected, in that order.
    pm.SetWord(4, 5);
    pm.SetWord(8, 7);
    EXPECT_EQ(platform::hw::PsprWrites(), (std::vector<uint32_t>{0, 7}));
    EXPECT_EQ(pm.Word(8), 7u);
}

TEST_F(PhysicalTest, UnownedBytesReadOnesAndCount) {
    // Starts the count from zero, so that only this test's reads are in the total checked at the
    // end.
    platform::hw::ClearOpenBusReads();
    Window w(0x60000000u, 0x2000);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.Word(0x10), 0xFFFFFFFFu);
    EXPECT_EQ(w.Half(0x1000), 0xFFFFu);
    w.SetWord(0x10, 0);  // dropped
    EXPECT_EQ(w.Word(0x10), 0xFFFFFFFFu);
    // Two word reads and one half-word read make 3: an access counts once whatever its width, and
    // the dropped write does not count.
    EXPECT_EQ(platform::hw::OpenBusReads(), 3u);
}

TEST_F(PhysicalTest, OneAddressCanRefuseItsMapping) {
    // The armed address lies inside the window, not at its start: 0x48000000 to 0x48000FFF
    // contains 0x48000008, so the whole mapping is refused, while the window at 0x48100000 misses
    // it.
    platform::faults::ArmAddress(platform::faults::Point::PhysicalMap, 0x48000008u);
    Window w(0x48000000u, 0x1000);
    EXPECT_FALSE(w.ok);
    Window other(0x48100000u, 0x1000);
    EXPECT_TRUE(other.ok);
    // A window wrapping past 4 GB onto the address fails too.
    platform::faults::ArmAddress(platform::faults::Point::PhysicalMap, 0x00000010u);
    // 0xFFFFF000 plus 0x2000 passes 4 GB by 0x1000 bytes, so the second page covers 0 to 0xFFF and
    // with it the armed 0x10.
    Window wrap(0xFFFFF000u, 0x2000);
    EXPECT_FALSE(wrap.ok);
    platform::faults::Disarm(platform::faults::Point::PhysicalMap);
    Window fine(0x48000000u, 0x1000);
    EXPECT_TRUE(fine.ok);
}

TEST_F(PhysicalTest, SystemInfoGivesThePageSize) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwPageSize, 4096u);
}

TEST_F(PhysicalTest, RebootIsRecordedAndRestartsTheBoard) {
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(platform::hw::Reboots(), 1);
    EXPECT_EQ(platform::hw::Restarts(), 1);
}

// ---- NOR chips ----

class ChipTest : public HwTest {
protected:
    // Sets up a single chip, so that each 16-bit access is one command or one data word for it.
    // The window is mapped last, once the profile is in place, and covers the first 1 MB of flash
    // at physical address 0.
    void SetUp() override {
        HwTest::SetUp();
        auto p = platform::hw::Pxa27xProfile();
        p.pair = false;
        p.chip = platform::hw::GeometryForDevice(0x881B);  // parameter blocks at the bottom
        p.chip.bufferExponent = 6;
        platform::hw::ApplyBoardProfile(p);
        window_ = std::make_unique<Window>(0, 0x100000);
        ASSERT_TRUE(window_->ok);
    }
    void TearDown() override {
        // Unmaps the flash before the base fixture tears down, while the board it was mapped from
        // is still set up.
        window_.reset();
        HwTest::TearDown();
    }
    platform::hw::NorChip& Chip() { return platform::hw::BoardFlash().Chip(0); }
    Window& Flash() { return *window_; }
    std::unique_ptr<Window> window_;
};

// Identifier words are numbered in 16-bit units from the start of a block, so word 2, the lock
// state, is at byte 4 and word 0x2A is at byte 0x54. The window takes byte offsets, hence the
// doubling.
TEST_F(ChipTest, IdentifierWordsByOffsetInTheBlock) {
    Chip().SetLocked(5, true);
    Flash().SetHalf(0, 0xFF90);
    EXPECT_EQ(Flash().Half(0), 0x0089);
    EXPECT_EQ(Flash().Half(2), 0x881B);
    EXPECT_EQ(Flash().Half(0x2A * 2), 6);
    EXPECT_EQ(Flash().Half(6), 0);
    // Block 5 is the second main block, after four 32 KB ones.
    EXPECT_EQ(Flash().Half(0x40000 + 4), 1);
    // 0x8000 starts block 1, which was not locked. It reads 0 while block 5 reads 1, so the lock
    // word belongs to the block addressed and not to the chip.
    EXPECT_EQ(Flash().Half(0x8000 + 4), 0);
    EXPECT_EQ(Flash().Half(0x8000 + 2), 0x881B);
    EXPECT_FALSE(platform::hw::BoardFlash().InReadArray());
    Flash().SetHalf(0, 0xFFFF);
    EXPECT_TRUE(platform::hw::BoardFlash().InReadArray());
}

// Programming ANDs the data into the cells: erased 0xFFFF becomes 0x0F0F, and then 0x0F0F & 0xFFF0
// leaves 0x0F00. Every check of cell contents is preceded by 0xFFFF, since reads return status
// until then.
TEST_F(ChipTest, ProgramOnlyClearsBitsAndStatusStaysUntilReadArray) {
    Flash().SetHalf(0x100, 0xFF40);
    Flash().SetHalf(0x100, 0x0F0F);
    EXPECT_EQ(Flash().Half(0x100), 0x80);  // status, wherever read
    EXPECT_EQ(Flash().Half(0x5000), 0x80);
    Flash().SetHalf(0x100, 0xFF40);
    Flash().SetHalf(0x100, 0xFFF0);
    Flash().SetHalf(0, 0xFFFF);
    EXPECT_EQ(Flash().Half(0x100), 0x0F00);
    EXPECT_EQ(Chip().Counts(0).programs, 2u);
    // Erase sets the block back to ones.
    Flash().SetHalf(0x100, 0xFF20);
    // Erase takes two writes, the 0x20 setup and this 0xD0 confirm.
    Flash().SetHalf(0x100, 0xFFD0);
    Flash().SetHalf(0, 0xFFFF);
    EXPECT_EQ(Flash().Half(0x100), 0xFFFF);
    EXPECT_EQ(Chip().Counts(0).erases, 1u);
}

TEST_F(ChipTest, LockedBlockRefusesWithSr1) {
    Chip().SetLocked(0, true);
    Flash().SetHalf(0x10, 0xFF40);
    Flash().SetHalf(0x10, 0x0000);
    // Ready (0x80), program error (0x10) and block locked (0x02) together give 0x92. The error
    // bits stay until the 0x50 command clears them.
    EXPECT_EQ(Flash().Half(0x10), 0x80 | 0x10 | 0x02);
    Flash().SetHalf(0x10, 0xFF50);
    EXPECT_EQ(Flash().Half(0x10), 0x80);
    Flash().SetHalf(0x10, 0xFF60);
    Flash().SetHalf(0x10, 0xFFD0);  // clear the lock
    Flash().SetHalf(0x10, 0xFF40);
    Flash().SetHalf(0x10, 0x1234);
    Flash().SetHalf(0, 0xFFFF);
    // This also shows that the refused write left the cells alone: had 0x0000 gone in, programming
    // could not have set the bits of 0x1234 again.
    EXPECT_EQ(Flash().Half(0x10), 0x1234);
}

// A buffered program is the 0xE8 setup, the word count less one, the address and data pairs, then
// the 0xD0 confirm. Block 0 ends at 0x7FFF, so the third word, at 0x8000, falls in block 1.
TEST_F(ChipTest, BufferedProgramStaysInsideItsBlock) {
    // 32-byte buffer: up to 16 words; a word in the next block is refused.
    Flash().SetHalf(0x7FFC, 0xFFE8);
    Flash().SetHalf(0x7FFC, 2);  // three words
    Flash().SetHalf(0x7FFC, 1);
    Flash().SetHalf(0x7FFE, 2);
    Flash().SetHalf(0x8000, 3);
    Flash().SetHalf(0x7FFC, 0xFFD0);
    // Both error bits, 0x20 and 0x10, are set together, which marks a bad command sequence and not
    // a plain program failure.
    EXPECT_EQ(Flash().Half(0) & 0x30, 0x30);
    Flash().SetHalf(0, 0xFF50);
    Flash().SetHalf(0, 0xFFFF);
    // The first word was inside the block, yet it is still erased: one stray word makes the chip
    // refuse the buffer.
    EXPECT_EQ(Flash().Half(0x7FFC), 0xFFFF);
    Flash().SetHalf(0x200, 0xFFE8);
    Flash().SetHalf(0x200, 1);
    Flash().SetHalf(0x200, 0xAAAA);
    Flash().SetHalf(0x202, 0x5555);
    Flash().SetHalf(0x200, 0xFFD0);
    Flash().SetHalf(0, 0xFFFF);
    EXPECT_EQ(Flash().Half(0x200), 0xAAAA);
    EXPECT_EQ(Flash().Half(0x202), 0x5555);
}

TEST_F(ChipTest, BusyTimesRunOnThePlatformClock) {
    // With virtual time the erase progresses only through Advance, so the 1000 microsecond limit
    // can be tested exactly: still busy after 999, ready after one more.
    platform::clock::UseVirtualTime();
    auto g = Chip().Geometry();
    g.eraseUs = 1000;
    // The geometry edited above is a local copy, so it has to be handed back before the erase
    // starts.
    Chip().SetGeometry(g);
    Flash().SetHalf(0, 0xFF20);
    Flash().SetHalf(0, 0xFFD0);
    EXPECT_EQ(Flash().Half(0) & 0x80, 0);
    platform::clock::Advance(999);
    EXPECT_EQ(Flash().Half(0) & 0x80, 0);
    platform::clock::Advance(1);
    EXPECT_EQ(Flash().Half(0) & 0x80, 0x80);
}

// Replaces the single chip with the pair. A 32-bit access carries one 16-bit lane for each chip,
// so commands are doubled, as in 0xFF40FF40, and chip 0 is the low half.
TEST_F(ChipTest, PairAnswersPerChipOnItsHalf) {
    platform::hw::ApplyBoardProfile(platform::hw::Pxa27xProfile());
    Window pair(0, 0x100000);
    platform::hw::BoardFlash().Chip(1).Faults().programFails = true;
    pair.SetWord(0x40, 0xFF40FF40u);
    pair.SetWord(0x40, 0x12345678u);
    EXPECT_EQ(pair.Word(0x40), 0x00900080u);  // the high chip failed
    pair.SetWord(0, 0xFFFFFFFFu);
    // Chip 0 took 0x5678, while the failing chip 1 kept its erased 0xFFFF, so one chip's failure
    // does not hold back the other.
    EXPECT_EQ(pair.Word(0x40), 0xFFFF5678u);
    uint8_t cells[4];
    ASSERT_TRUE(platform::flash::PeekChips(0x40, cells, 4));
    EXPECT_EQ(cells[0], 0x78);
    EXPECT_EQ(cells[2], 0xFF);
}

// ---- hwsvc_app ----

TEST_F(PhysicalTest, BoardLibraryEntriesAreRemovableAndUnmapIsChecked) {
    platform::hwsvc::Install(platform::hwsvc::kAllEntries & ~platform::hwsvc::kErasePersistantRegistry);
    HMODULE m = LoadLibraryW(u"HWSVC_APP.DLL");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetProcAddressW(m, u"ErasePersistantRegistry"), nullptr);
    auto map = reinterpret_cast<PVOID (*)(DWORD, DWORD, DWORD, DWORD)>(GetProcAddressW(m, u"OEM_MmMapIoSpace"));
    auto unmap = reinterpret_cast<void (*)(PVOID, DWORD)>(GetProcAddressW(m, u"OEM_MmUnmapIoSpace"));
    ASSERT_NE(map, nullptr);
    ASSERT_NE(unmap, nullptr);
    // The address is not page aligned, and the returned pointer leads straight to the register at
    // 0x48000008, not to the start of its page.
    BYTE* p = static_cast<BYTE*>(map(0x48000008u, 0, 4, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p)) & 0x8, 0u);
    unmap(p, 8);  // not the size it was mapped with
    EXPECT_EQ(platform::hwsvc::BadUnmaps(), 1);
    unmap(p, 4);
    EXPECT_TRUE(platform::hwsvc::LiveMappings().empty());
    // The export is withdrawn after the library was loaded, and the lookup through the existing
    // handle already misses it.
    platform::modules::SetExportAbsent(u"hwsvc_app.dll", "udelay", true);
    EXPECT_EQ(GetProcAddressW(m, u"udelay"), nullptr);
    platform::faults::ArmAddress(platform::faults::Point::PhysicalMap, 0x41300000u);
    // The library's mapping call meets the same physical mapping fault as VirtualCopy and reports
    // it as a null pointer.
    EXPECT_EQ(map(0x41300000u, 0, 0x1000, 0), nullptr);
    FreeLibrary(m);
}

}  // namespace
