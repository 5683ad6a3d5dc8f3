// Block arithmetic shared by both drivers.
#include "flash_chip.h"

// Finds the size of the block at an address, and that block's start, from its offset to the base.
DWORD ChipBlockSize(const FlashChip* chip, const BYTE* base, const BYTE* address) {
    if (chip->paramBlockCount == 0) return chip->mainBlockSize;
    const ULONG_PTR offset = ULONG_PTR(address - base);
    const ULONG_PTR params = ULONG_PTR(chip->paramBlockCount) * chip->paramBlockSize;
    if (chip->paramBottom ? offset < params : offset >= chip->chipSize - params) return chip->paramBlockSize;
    return chip->mainBlockSize;
}

// Rounding by one size works because the parameter blocks together fill a whole main block: 4 x 32
// KB = 128 KB.
BYTE* ChipBlockStart(const BYTE* base, const BYTE* address, DWORD size) {
    const ULONG_PTR offset = ULONG_PTR(address - base);
    return const_cast<BYTE*>(base) + (offset / size) * size;
}
