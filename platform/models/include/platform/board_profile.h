// Board profiles: the processor's registers that board detection reads at
// physical addresses, the power manager's scratch-pad register, and the NOR
// flash on its bus. The board starts as a PXA270 with a 32 MB pair of chips
// (id 0x00180018) on a 32-bit bus; ResetBoard brings that back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nor_chips.h"

namespace platform::hw {

enum class BoardKind { Pxa3xx, Pxa27x, StrongArm };

struct BoardProfile {
    BoardKind kind = BoardKind::Pxa27x;
    uint32_t ramWord = 0xC9;       // word 0 of the memory controller (64 MB here)
    bool bootWidth16 = false;      // PXA25x/27x: bit 3 at 0x48000008; StrongARM: bit 2 at 0xA0000010
    uint32_t clockWord = 0x19F;    // 0x41340004 (PXA3xx) or 0x4130000C
    uint32_t ioBase = 0x40100000;  // `IoBase` of "Drivers\BuiltIn\Serial"; 0: no value
    bool pair = true;              // two x16 chips on a 32-bit bus
    NorGeometry chip = GeometryForDevice(0x0018);
    std::string flashImage;        // host file of the chips' array; empty: memory
};

BoardProfile Pxa3xxProfile();     // 16-bit chip 0x0018 at 0x10000000, 0xDEADDEAD at 0x48000008
BoardProfile Pxa27xProfile();     // the default
BoardProfile StrongArmProfile();  // IoBase 0xA8050000, controller at 0xA0000000

// Physical addresses of the words the profiles hold.
constexpr uint32_t kMemCtrlPxa27x = 0x48000000u;
constexpr uint32_t kMemCtrlPxa3xx = 0x48100000u;
constexpr uint32_t kMemCtrlSa1110 = 0xA0000000u;
constexpr uint32_t kClockPxa3xx = 0x41340004u;
constexpr uint32_t kClockPxa27x = 0x4130000Cu;
constexpr uint32_t kPspr = 0x40F00008u;
constexpr uint32_t kPxa3xxMarker = 0xDEADDEADu;

// Puts the board's registers and flash in the profile's state (chips powered
// on, locks clear, array as the profile says). Writes `IoBase` to the registry
// when the profile has one (the board state's registry does that at boot).
void ApplyBoardProfile(const BoardProfile& profile);
BoardProfile CurrentBoardProfile();
uint32_t FlashPhysicalBase();  // 0x10000000 on PXA3xx, else 0

// A register word at a physical address of the profile's pages (for tests
// that change what detection reads); false when no page holds it.
bool SetPhysicalWord(uint32_t physicalAddress, uint32_t value);
// Writes to the power manager's scratch-pad register, oldest first.
std::vector<uint32_t> PsprWrites();

FlashBus& BoardFlash();

// Reboots asked of the kernel (KernelIoControl 0x0101003C).
int Reboots();
// Power-on of the board's models as after a reset: chips to read array,
// status clear; the flash keeps its bytes, windows stay mapped.
void RestartBoard();
// Restarts of the board so far (reboots and board-library resets).
int Restarts();

}  // namespace platform::hw
