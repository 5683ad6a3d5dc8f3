// The flash memory layout, the mapping of the flash in 16 MB banks, and the
// helpers through which the tool reaches flash by offset.
#pragma once

#include <windows.h>

#include "flash_chip.h"

// 30 words on the device; the bank bases and chip records are pointer-sized here.
struct MemLayout {
    DWORD devices;     // 0
    DWORD busWidth;    // 1
    DWORD banks;       // 2
    DWORD flashSize;   // 3
    DWORD bootStart, bootSize;          // 4, 5
    DWORD osStart, osSize;              // 6, 7
    DWORD fsStart, fsSize;              // 8, 9
    DWORD registryStart, registrySize;  // 10, 11
    DWORD reservedStart, reservedSize;  // 12, 13
    BYTE* bankBase[4];                  // 14-17
    DWORD unused[8];                    // 18-25
    FlashChip* chip[4];                 // 26-29
};

// Results of the range helpers besides the driver's.
#define FLASH_NO_CHIP (-101)
#define FLASH_OUT_OF_RANGE (-102)

// Virtual base of bank 0, or 0.
BYTE* MapFlash(int device);
int UnmapFlash();
FlashChip* GetFlashChip();
MemLayout* GetMemLayout();
DWORD FlashSize();

// Virtual address of a flash offset, or 0 past the mapped flash.
BYTE* FlashAddress(DWORD offset);
// The 32-bit word at a flash offset (all ones past the mapped flash).
DWORD ReadFlashWord(DWORD offset);

int UnlockFlashBlock(DWORD offset);
int EraseFlashRange(DWORD start, DWORD end);  // end exclusive
int GetFlashBlockSize();
int ProgramFlashRange(const BYTE* buffer, DWORD offset, DWORD length);
// 0 same, 1 programming alone reaches the data, 3 erase and program.
int CompareFlash(const BYTE* buffer, DWORD offset, DWORD length);
int CompareWords(const BYTE* buffer, const BYTE* flash, DWORD count);
int CompareWord(DWORD wanted, DWORD current);
void HexDump(const BYTE* address, DWORD count);

// Unmaps and forgets the layout (program start).
void ResetFlashLayout();
