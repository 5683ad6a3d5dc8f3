// The two NOR drivers by name, each the command core (nor_core.cpp) over its
// bus attachment, and the block arithmetic they share.
#include "flash_chip.h"

#include <ceddk.h>

#include "nor_core.h"

namespace {

// Each driver is one static device that keeps the current base, the identified geometry and the
// write buffer size between calls, which is why the functions below take bare addresses. Init
// comes first: it stores the base and identifies the chip, and erasing and programming rely on
// both. The core in turn calls the block arithmetic at the end to find block bounds and skip blank
// blocks.
NorDevice g_x16{&kNorBus16};
NorDevice g_x32{&kNorBus32};

}  // namespace

// The device is a template argument because the record's slots are plain function pointers, with
// no room for a device parameter.
FlashChip* Flash16Init(BYTE* base) { return NorInit(&g_x16, base, NorSlots<&g_x16>()); }
FlashChip* Flash32Init(BYTE* base) { return NorInit(&g_x32, base, NorSlots<&g_x32>()); }
DWORD Flash16Identify(BYTE* base) { return NorIdentify(&g_x16, base); }
DWORD Flash32Identify(BYTE* base) { return NorIdentify(&g_x32, base); }
int Flash16EraseBlock(BYTE* block) { return NorEraseBlock(&g_x16, block); }
int Flash32EraseBlock(BYTE* block) { return NorEraseBlock(&g_x32, block); }
int Flash16EraseRange(BYTE* first, BYTE* last) { return NorEraseRange(&g_x16, first, last); }
int Flash32EraseRange(BYTE* first, BYTE* last) { return NorEraseRange(&g_x32, first, last); }
int Flash16Program(const BYTE* source, BYTE* destination, DWORD length) {
    return NorProgram(&g_x16, source, destination, length);
}
int Flash32Program(const BYTE* source, BYTE* destination, DWORD length) {
    return NorProgram(&g_x32, source, destination, length);
}
int Flash16ProgramWord(BYTE* address, DWORD value) { return NorProgramWord(&g_x16, address, value); }
int Flash32ProgramWord(BYTE* address, DWORD value) { return NorProgramWord(&g_x32, address, value); }
int Flash16UnlockBlock(BYTE* block) { return NorUnlockBlock(&g_x16, block); }
int Flash32UnlockBlock(BYTE* block) { return NorUnlockBlock(&g_x32, block); }
// Success is 1 here but 0 from Flash16Program, so test for -1 to detect failure.
int Flash16BufferedProgram(const BYTE* source, BYTE* destination, DWORD length) {
    return NorBufferedProgram(&g_x16, source, destination, length);
}
int Flash32BufferedProgram(const BYTE* source, BYTE* destination, DWORD length) {
    return NorBufferedProgram(&g_x32, source, destination, length);
}
void ResetFlash16() { NorReset(&g_x16); }
void ResetFlash32() { NorReset(&g_x32); }

DWORD ChipBlockSize(const FlashChip* chip, const BYTE* base, const BYTE* address) {
    if (chip->paramBlockCount == 0) return chip->mainBlockSize;
    const ULONG_PTR offset = ULONG_PTR(address - base);
    const ULONG_PTR params = ULONG_PTR(chip->paramBlockCount) * chip->paramBlockSize;
    // With four 0x8000 blocks, params is 0x20000: on a 0x1000000-byte chip they cover offsets
    // below 0x20000 at the bottom, or from 0xFE0000 up at the top.
    if (chip->paramBottom ? offset < params : offset >= chip->chipSize - params) return chip->paramBlockSize;
    return chip->mainBlockSize;
}

BYTE* ChipBlockStart(const BYTE* base, const BYTE* address, DWORD size) {
    const ULONG_PTR offset = ULONG_PTR(address - base);
    // Rounds the offset, not the address, so base itself need not be aligned to size. Offset
    // 0x2A000 with size 0x20000 gives base + 0x20000; size must not be zero.
    return const_cast<BYTE*>(base) + (offset / size) * size;
}

int IsBlank(const BYTE* start, const BYTE* end) {
    // The chip must be in read-array mode, or these reads return status or id values. An empty
    // range counts as blank.
    for (const BYTE* p = start; p + 4 <= end; p += 4)
        if (READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(const_cast<BYTE*>(p))) != 0xFFFFFFFFu) return 0;
    return 1;
}
