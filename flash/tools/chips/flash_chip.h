// The chip record of a NOR flash driver and its table of operations. The rest
// of the tool reaches a chip only through this record.
#pragma once

#include <windows.h>

struct FlashChip;

struct FlashChipOps {
    int (*Reidentify)();                                       // 0
    DWORD (*Identify)(BYTE* base);                             // 1: device id
    DWORD (*EnterIdMode)(BYTE* address);                       // 2: manufacturer; stays in id mode
    int (*Constant)();                                         // 3: 0
    FlashChip* (*SetBase)(BYTE* address);                      // 4
    void (*RestoreBase)();                                     // 5
    DWORD (*ReadConfiguration)(DWORD flag);                    // 6
    int (*EraseBlock)(BYTE* block);                            // 7
    int (*EraseRange)(BYTE* first, BYTE* last);                // 8: every block holding a byte of [first, last]
    int (*Program)(const BYTE* source, BYTE* destination, DWORD length);  // 9
    DWORD (*ReadStatus)();                                     // 10
    int (*ProgramWord)(BYTE* address, DWORD value);            // 11: one bus word
    int (*ProgramOtherWidth)(BYTE* address, DWORD value);      // 12
    DWORD (*ReadLockState)(BYTE* block);                       // 13
    int (*UnlockBlock)(BYTE* block);                           // 14
};

// Words 0-11 of the record; the addresses are pointer-sized here.
struct FlashChip {
    DWORD deviceId;         // 32-bit driver: both chips' codes, low chip in bits 0-15
    DWORD manufacturer;
    DWORD constantResult;   // result of slot 3
    DWORD chipSize;         // bytes, both chips together
    DWORD mainBlockSize;
    DWORD allOnes;          // 0xFFFF
    DWORD zero;
    DWORD paramBlockCount;  // 0 or 4
    DWORD paramBlockSize;   // the main block size when there are none
    DWORD paramBottom;      // 1: the parameter blocks are at the bottom
    BYTE* initialBase;
    BYTE* currentBase;
    FlashChipOps ops;
};

// Block size at an address of a chip whose base is `base`.
DWORD ChipBlockSize(const FlashChip* chip, const BYTE* base, const BYTE* address);
// Start of the block of size `size` that holds `address`.
BYTE* ChipBlockStart(const BYTE* base, const BYTE* address, DWORD size);
// 1 when every 32-bit word in [start, end) is 0xFFFFFFFF.
int IsBlank(const BYTE* start, const BYTE* end);

FlashChip* Flash16Init(BYTE* base);
DWORD Flash16Identify(BYTE* base);
int Flash16EraseBlock(BYTE* block);
int Flash16EraseRange(BYTE* first, BYTE* last);
int Flash16Program(const BYTE* source, BYTE* destination, DWORD length);
int Flash16ProgramWord(BYTE* address, DWORD value);
int Flash16UnlockBlock(BYTE* block);
int Flash16BufferedProgram(const BYTE* source, BYTE* destination, DWORD length);

FlashChip* Flash32Init(BYTE* base);
DWORD Flash32Identify(BYTE* base);
int Flash32EraseBlock(BYTE* block);
int Flash32EraseRange(BYTE* first, BYTE* last);
int Flash32Program(const BYTE* source, BYTE* destination, DWORD length);
int Flash32ProgramWord(BYTE* address, DWORD value);
int Flash32UnlockBlock(BYTE* block);
int Flash32BufferedProgram(const BYTE* source, BYTE* destination, DWORD length);

// Forget what the drivers identified (program start).
void ResetFlash16();
void ResetFlash32();
