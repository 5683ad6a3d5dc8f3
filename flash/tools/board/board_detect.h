// Board detection and the processor's registers the image update tool reads:
// board kind, boot bus width, RAM size and core clock.
#pragma once

#include <windows.h>

#define BOARD_STRONGARM 0x02u
#define BOARD_PXA25X 0x04u
#define BOARD_PXA25X_B 0x08u
#define BOARD_PXA27X 0x10u
#define BOARD_PXA2XX 0x1Cu
#define BOARD_PXA3XX 0x20u

DWORD BoardFlags();
void SetBoardFlags(DWORD flags);

// 0 on a StrongARM board, else 1.
int CheckSerialIoBase();
// The board flags (2, 0x1C, 0x20), or 0 when the memory controller cannot be mapped.
DWORD DetectBoard();
// 16 or 32; maps and holds the memory controller's page. 0 when it cannot be mapped.
DWORD GetBootWidth();
DWORD GetRamSize();
// Core clock in Hz, or 0.
ULONGLONG GetCpuFrequency(DWORD flags);

// Releases the memory controller's page and forgets the board (program start and end).
void ReleaseBoardDetection();
