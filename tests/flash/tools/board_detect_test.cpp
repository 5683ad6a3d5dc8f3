// Board detection, board values and the layout over the board profiles, and
// the board library's entries with each fallback.
#include <oal_ioctl.h>

#include <thread>

#include "platform/board_models.h"
#include "platform/faults.h"
#include "platform/modules.h"
#include "tools_fixture.h"

namespace {

using platform::hw::BoardProfile;

// Checks what board detection, sizing, mapping and the flash layout report on simulated boards.
// The usual path is ApplyBoardProfile, BindBoardEntries, DetectBoard and then MapFlash, with the
// queries for width, RAM, clock and layout after the step they draw on. The tables kBoards and
// kRam feed the parameterized tests, while the DetectTest cases arm mapping faults, swap profiles
// or take entries out of the board library. Counters kept by the simulated platform (mappings,
// resets, delays) show which path a call took.
struct BoardCase {
    const char* name;
    BoardProfile profile;
    DWORD flags, width, ram;
    ULONGLONG clock;
    DWORD flashSize, banks, osStart, osSize, fsStart, fsSize, registryStart;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure
// instead of its raw bytes.
void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

// The stock profile is a pair on a 32-bit bus. One 32 MB chip on 16 bits keeps the total at 32 MB,
// so the two PXA27x rows of kBoards differ in bus width and layout but not in flash size.
BoardProfile Pxa27x16With32MB() {
    BoardProfile p = platform::hw::Pxa27xProfile();
    p.bootWidth16 = true;
    p.pair = false;
    p.chip = platform::hw::GeometryForDevice(0x001D);
    return p;
}

BoardProfile StrongArm64MBPair() {
    BoardProfile p = platform::hw::StrongArmProfile();
    p.chip = platform::hw::GeometryForDevice(0x001D);
    return p;
}

BoardProfile Pxa3xxRam(uint32_t word) {
    BoardProfile p = platform::hw::Pxa3xxProfile();
    p.ramWord = word;
    return p;
}

// In each row the file area ends where the registry starts, and the registry takes the last
// 0x80000 bytes: 0xA00000 + 0x580000 = 0xF80000 = 0x1000000 - 0x80000. The OS area runs up to the
// file area except in the StrongARM row, where it ends at 0x1100000 and the files start at
// 0x2000000. The bank count does not follow from the flash size: the 32 MB rows expect four 16 MB
// banks.
const BoardCase kBoards[] = {
    {"Pxa3xx16MB", platform::hw::Pxa3xxProfile(), 0x20, 16, 64u << 20, 806000000ull, 0x1000000, 1, 0x60000,
     0x9A0000, 0xA00000, 0x580000, 0xF80000},
    {"Pxa3xxRam256MB", Pxa3xxRam(0xC9), 0x20, 16, 256u << 20, 806000000ull, 0x1000000, 1, 0x60000, 0x9A0000,
     0xA00000, 0x580000, 0xF80000},
    {"Pxa27x16Bit32MB", Pxa27x16With32MB(), 0x1C, 16, 64u << 20, 604500000ull, 0x2000000, 4, 0x60000, 0x10A0000,
     0x1100000, 0xE80000, 0x1F80000},
    {"Pxa27x32BitPair32MB", platform::hw::Pxa27xProfile(), 0x1C, 32, 64u << 20, 604500000ull, 0x2000000, 4,
     0x80000, 0x1080000, 0x1100000, 0xE80000, 0x1F80000},
    {"StrongArm32BitPair64MB", StrongArm64MBPair(), 0x02, 32, 32u << 20, 0, 0x4000000, 4, 0x80000, 0x1080000,
     0x2000000, 0x1F80000, 0x3F80000},
};

class BoardTest : public ToolsTest, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(BoardTest, FlagsWidthRamClockAndLayout) {
    const BoardCase& c = GetParam();
    platform::hw::ApplyBoardProfile(c.profile);
    BindBoardEntries();
    EXPECT_EQ(DetectBoard(), c.flags);
    EXPECT_EQ(GetBootWidth(), c.width);
    EXPECT_EQ(GetRamSize(), c.ram);
    // Uses the flags that DetectBoard stored above, so detection has to come first.
    EXPECT_EQ(GetCpuFrequency(BoardFlags()), c.clock);
    BYTE* bank0 = MapFlash(1);
    ASSERT_NE(bank0, nullptr);
    const MemLayout* l = GetMemLayout();
    EXPECT_EQ(l->busWidth, c.width);
    EXPECT_EQ(FlashSize(), c.flashSize);
    EXPECT_EQ(l->flashSize, c.flashSize);
    EXPECT_EQ(l->banks, c.banks);
    EXPECT_EQ(l->osStart, c.osStart);
    EXPECT_EQ(l->osSize, c.osSize);
    EXPECT_EQ(l->fsStart, c.fsStart);
    EXPECT_EQ(l->fsSize, c.fsSize);
    EXPECT_EQ(l->registryStart, c.registryStart);
    EXPECT_EQ(l->registrySize, 0x80000u);
    // The banks must lie end to end in one address range, since a flash offset is added to the
    // first bank's pointer.
    for (DWORD k = 0; k < l->banks; ++k) EXPECT_EQ(l->bankBase[k], bank0 + k * 0x1000000u);
    EXPECT_EQ(l->chip[0], GetFlashChip());
    // Offset 0 of the flash is physical 0 (or 0x10000000 on PXA3xx).
    Fill(0, 4, 0x11);
    // Four equal bytes read as the same word on either bus width and in either byte order.
    EXPECT_EQ(ReadFlashWord(0), 0x11111111u);
    EXPECT_EQ(UnmapFlash(), 0);
    EXPECT_EQ(GetFlashChip(), nullptr);
    // Mapped again after an unmap, with the same layout.
    ASSERT_NE(MapFlash(1), nullptr);
    EXPECT_EQ(GetMemLayout()->fsStart, c.fsStart);
    EXPECT_EQ(GetMemLayout()->registryStart, c.registryStart);
    UnmapFlash();
    EXPECT_TRUE(platform::hwsvc::LiveMappings().size() == 1);  // the memory controller's page only
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Profiles, BoardTest, ::testing::ValuesIn(kBoards),
                         [](const auto& info) { return std::string(info.param.name); });

struct RamCase {
    const char* name;
    bool pxa3xx;
    uint32_t word;
    DWORD ram;
};

void PrintTo(const RamCase& c, std::ostream* os) { *os << c.name; }

// The same word means different sizes on the two controllers: 0 is 4 MB on the PXA27x profile and
// 32 MB on the PXA3xx one. 0xA8 and 0xAA differ only in bit 1, which doubles 32 MB to 64 MB.
const RamCase kRam[] = {
    {"Xscale0", false, 0, 4u << 20},         {"Xscale88", false, 0x88, 16u << 20},
    {"XscaleA8", false, 0xA8, 32u << 20},     {"Xscale4000", false, 0x4000, 64u << 20},
    {"XscaleDoubled", false, 0xAA, 64u << 20}, {"Pxa3xx0", true, 0, 32u << 20},
    {"Pxa3xxBit2", true, 0x4, 16u << 20},
};

class RamTest : public ToolsTest, public ::testing::WithParamInterface<RamCase> {};

TEST_P(RamTest, SizeFromTheControllerWord) {
    BoardProfile p = GetParam().pxa3xx ? platform::hw::Pxa3xxProfile() : platform::hw::Pxa27xProfile();
    p.ramWord = GetParam().word;
    platform::hw::ApplyBoardProfile(p);
    BindBoardEntries();
    // GetRamSize takes no board flags, so detection runs first even though its result is not
    // looked at.
    DetectBoard();
    EXPECT_EQ(GetRamSize(), GetParam().ram);
}

INSTANTIATE_TEST_SUITE_P(Words, RamTest, ::testing::ValuesIn(kRam),
                         [](const auto& info) { return std::string(info.param.name); });

using DetectTest = ToolsTest;

TEST_F(DetectTest, ClockTakesSixtyFourBitsAndRaisesSmallFactors) {
    BoardProfile p = platform::hw::Pxa3xxProfile();
    p.clockWord = 0xF1F;  // 15 x 31 x 13 MHz passes 2^32
    platform::hw::ApplyBoardProfile(p);
    BindBoardEntries();
    // The product is 6,045,000,000. Cut to 32 bits it would be 1,750,032,704, so the ull keeps the
    // expected value whole as well.
    EXPECT_EQ(GetCpuFrequency(DetectBoard()), 15ull * 31 * 13000000);
    BoardProfile q = platform::hw::Pxa27xProfile();
    q.clockWord = 0x10;  // L 16, N 0 -> 2
    platform::hw::ApplyBoardProfile(q);
    // 13 MHz x 16 x 2 / 2 = 208 MHz: N counts in halves, and the raised 2 stands for a factor of
    // one. Without the raise the clock would come out as 0. Detection is not repeated for the new
    // profile because the flags are passed in.
    EXPECT_EQ(GetCpuFrequency(BOARD_PXA2XX), 208000000ull);
    EXPECT_EQ(GetCpuFrequency(BOARD_STRONGARM), 0u);
    platform::faults::ArmAddress(platform::faults::Point::PhysicalMap, 0x4130000Cu);
    // The same call gave 208 MHz a moment ago, so a 0 here also shows that the clock word is
    // mapped again for each query and not remembered.
    EXPECT_EQ(GetCpuFrequency(BOARD_PXA2XX), 0u);
}

TEST_F(DetectTest, SerialIoBaseDecidesStrongArmAndItsController) {
    platform::hw::ApplyBoardProfile(platform::hw::StrongArmProfile());
    BindBoardEntries();
    Settings().verbosity = VERB_FILE;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DetectBoard(), BOARD_STRONGARM);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dw = 0xa8050000\n\r");
    // Bit 2 at 0xA0000010 gives a 16-bit bus.
    ASSERT_TRUE(platform::hw::SetPhysicalWord(0xA0000010u, 0x4));
    // DetectBoard is not run again after the word changes, so the width is not something detection
    // fixes.
    EXPECT_EQ(GetBootWidth(), 16u);
}

TEST_F(DetectTest, MissingSerialEntryGoesOnToTheMemoryController) {
    BindBoardEntries();
    Settings().verbosity = VERB_FILE;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DetectBoard(), BOARD_PXA2XX);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Registry Entry for serial not found\n\r");
}

TEST_F(DetectTest, ControllerPageThatCannotBeMappedFailsDetection) {
    BindBoardEntries();
    // Armed after the entries are bound and before detection, so the mapping that fails is the one
    // DetectBoard makes. Its result then carries no board flag at all.
    platform::faults::ArmAddress(platform::faults::Point::PhysicalMap, 0x48000008u);
    EXPECT_EQ(DetectBoard(), 0u);
}

TEST_F(DetectTest, MapFlashRefusesASecondMapAndBadDevices) {
    platform::hw::ApplyBoardProfile(platform::hw::Pxa27xProfile());
    BindBoardEntries();
    DetectBoard();
    // Only 1 and 2 are device numbers. A refused number must leave nothing mapped, or the
    // MapFlash(2) below would be refused as a second map.
    EXPECT_EQ(MapFlash(0), nullptr);
    EXPECT_EQ(MapFlash(3), nullptr);
    ASSERT_NE(MapFlash(2), nullptr);
    // The layout's chip table counts from 0, so device 2 fills entry 1.
    EXPECT_EQ(GetMemLayout()->chip[1], GetFlashChip());
    EXPECT_EQ(MapFlash(1), nullptr);
}

TEST_F(DetectTest, AcceptedIdWithoutSizeFailsMapFlash) {
    Boot(Board16(0x8820));
    EXPECT_EQ(GetFlashChip(), nullptr);
    // The one mapping left is the memory controller's page, which detection keeps until
    // ReleaseBoardDetection.
    EXPECT_EQ(platform::hwsvc::LiveMappings().size(), 1u);  // the bank window went back
}

TEST_F(DetectTest, LayoutAreasPastTheFlashBecomeEmpty) {
    // A 16 MB pair on a 32-bit bus: the 32-bit layout's upper areas lie past it.
    ASSERT_NE(Boot(Board32(0x0017)), nullptr);
    const MemLayout* l = GetMemLayout();
    EXPECT_EQ(FlashSize(), 0x1000000u);
    // The OS area of the 32-bit rows in kBoards starts inside 16 MB, at 0x80000, but ends at
    // 0x1100000. An area that reaches past the flash is emptied, not cut to fit.
    EXPECT_EQ(l->osSize, 0u);
    EXPECT_EQ(l->fsSize, 0u);
    EXPECT_EQ(l->registrySize, 0u);
    EXPECT_EQ(l->bootSize, 0x80000u);
    // Half of this range is real flash, yet the whole call is refused.
    EXPECT_EQ(EraseFlashRange(0x1000000 - 0x40000, 0x1000000 + 0x40000), FLASH_OUT_OF_RANGE);
}

TEST_F(DetectTest, WholeBoardLibraryServesEveryEntry) {
    ASSERT_NE(Boot(platform::hw::Pxa27xProfile()), nullptr);
    EXPECT_GT(platform::hwsvc::MapCalls(), 0);
    EXPECT_TRUE(BoardRegistryEraseAvailable());
    platform::hwsvc::SetRegistryEraseResult(7);
    EXPECT_EQ(BoardRegistryErase(), 7);
    // The tool sleeps 1.1 s on the platform clock after asking for the reset.
    int reset = -1;
    // The reset sleeps until the test moves the clock, so it needs a thread of its own.
    std::thread tool([&] { reset = ResetAfterDelay(1); });
    // Waits until the sleeper is registered. Advancing earlier would let the sleep start after the
    // clock has moved, and join would then never return.
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    platform::clock::Advance(1100000);
    tool.join();
    EXPECT_EQ(reset, 1);
    EXPECT_EQ(platform::hw::Restarts(), 1);
    ASSERT_EQ(platform::hwsvc::Resets().size(), 1u);
    EXPECT_EQ(platform::hwsvc::Resets()[0].microseconds, 1000u);
    EXPECT_EQ(platform::hwsvc::Resets()[0].cold, 1u);
    DelayMicroseconds(250);
    EXPECT_EQ(platform::hwsvc::TimerAllocations(), 1);
    EXPECT_EQ(platform::hwsvc::DelayedMicroseconds(), 250u);
    EXPECT_TRUE(BoardKernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(platform::hw::Reboots(), 1);
    UnmapFlash();
    ReleaseBoardDetection();
    // The flash windows go back in UnmapFlash and the controller's page in ReleaseBoardDetection,
    // so the list is empty only after both.
    EXPECT_TRUE(platform::hwsvc::LiveMappings().empty());
    EXPECT_EQ(platform::hwsvc::BadUnmaps(), 0);
}

TEST_F(DetectTest, PartialBoardLibraryFallsBackPerEntry) {
    // Map without unmap: the pair falls back together; no reset, no registry erase.
    platform::hwsvc::Install(platform::hwsvc::kMapIoSpace | platform::hwsvc::kUdelay);
    // The fallback mapping takes address reservations. The count from before Boot is compared at
    // the end to show that each one was returned.
    const int reservations = platform::hw::Reservations();
    ASSERT_NE(Boot(platform::hw::Pxa27xProfile()), nullptr);
    EXPECT_EQ(platform::hwsvc::MapCalls(), 0);
    EXPECT_FALSE(BoardRegistryEraseAvailable());
    EXPECT_EQ(BoardRegistryErase(), -1);
    EXPECT_EQ(ResetAfterDelay(0), 0);
    EXPECT_TRUE(BoardKernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(platform::hw::Reboots(), 1);
    DelayMicroseconds(5);
    EXPECT_EQ(platform::hwsvc::DelayedMicroseconds(), 5u);
    // The whole library used one timer for its delay; with only the microsecond delay installed,
    // that entry serves the call alone.
    EXPECT_EQ(platform::hwsvc::TimerAllocations(), 0);
    UnmapFlash();
    ReleaseBoardDetection();
    EXPECT_EQ(platform::hw::Reservations(), reservations);
}

TEST_F(DetectTest, AbsentBoardLibraryUsesEveryFallback) {
    platform::hwsvc::Remove();
    // A null result is the normal answer for an absent library, and the calls below must still
    // work after it.
    ASSERT_EQ(BindBoardEntries(), nullptr);
    EXPECT_EQ(DetectBoard(), BOARD_PXA2XX);
    ASSERT_NE(MapFlash(1), nullptr);
    EXPECT_EQ(ResetAfterDelay(1), 0);
    EXPECT_FALSE(BoardRegistryEraseAvailable());
    // The busy loop does not move the platform clock.
    const uint64_t before = platform::clock::NowMicroseconds();
    DelayMicroseconds(100);
    EXPECT_EQ(platform::clock::NowMicroseconds(), before);
    // The driver still works on the fallback delay.
    const BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ProgramFlashRange(data, 0x40000, 8), 0);
    EXPECT_EQ(Chips(0x40000, 8), std::vector<uint8_t>(data, data + 8));
}

}  // namespace
