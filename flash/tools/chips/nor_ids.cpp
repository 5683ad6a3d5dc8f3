// The chips each NOR driver takes: the size table by device code, and the
// codes it erases and programs. A pair's id word holds both chips' codes and
// counts only when they are equal.
#include "nor_core.h"

namespace {

struct SizeRow {
    WORD device;
    DWORD size;  // bytes of one chip
    bool paramBlocks;
};

// Main blocks of 128 KB a chip; four parameter blocks of 32 KB at the bottom where marked.
const SizeRow kSizes[] = {
    {0x0016, 4u << 20, false},  {0x0017, 8u << 20, false},  {0x8801, 8u << 20, false},
    {0x0018, 16u << 20, false}, {0x8802, 16u << 20, false}, {0x881B, 16u << 20, true},
    {0x8821, 16u << 20, true},  {0x001D, 32u << 20, false}, {0x8803, 32u << 20, false},
    {0x881C, 32u << 20, true},  {0x891C, 32u << 20, true},  {0x8922, 32u << 20, true},
};
constexpr DWORD kMainBlock = 128u << 10;
constexpr DWORD kParamBlock = 32u << 10;
constexpr DWORD kParamBlocks = 4;

// The pair whose high chip gives no code: 2 MB in blocks of 8 KB.
constexpr DWORD kSmallPairId = 0x0000A6A6u;

// The 16-bit driver erases and programs these, buffered.
const WORD kSingleIds[] = {0x0016, 0x0017, 0x0018, 0x001D, 0x8801, 0x8802, 0x8803,
                           0x881B, 0x881C, 0x8820, 0x8821, 0x891C, 0x8922};
// The pair erases these; programs the buffered ones through the write buffer
// and the word-only ones word by word.
const WORD kPairEraseIds[] = {0x0015, 0x0016, 0x0017, 0x0018, 0x001D, 0x00D4, 0x8801, 0x8802,
                              0x8803, 0x881B, 0x881C, 0x8821, 0x88C4, 0x88C5, 0x891C, 0x8922};
const WORD kPairBufferedIds[] = {0x0016, 0x0017, 0x0018, 0x001D, 0x8801, 0x8802,
                                 0x8803, 0x881B, 0x881C, 0x8821, 0x891C, 0x8922};
const WORD kPairWordOnlyIds[] = {0x0015, 0x00D4, 0x88C4, 0x88C5};

// Every chip on the bus gives the same code, one of `codes`.
template <size_t N>
bool Listed(const NorDevice* d, DWORD id, const WORD (&codes)[N]) {
    for (WORD code : codes)
        if (NorEach(d, code) == id) return true;
    return false;
}

}  // namespace

void NorSetGeometry(NorDevice* d, DWORD id) {
    const DWORD chips = d->bus->width / 2;
    FlashChip& c = d->chip;
    c.chipSize = 0;
    c.mainBlockSize = kMainBlock * chips;
    c.paramBlockCount = 0;
    if (NorPair(d) && id == kSmallPairId) {
        c.chipSize = 2u << 20;
        c.mainBlockSize = 8u << 10;
    }
    for (const SizeRow& row : kSizes) {
        if (NorEach(d, row.device) != id) continue;
        c.chipSize = row.size * chips;
        c.paramBlockCount = row.paramBlocks ? kParamBlocks : 0;
    }
    c.paramBlockSize = c.paramBlockCount != 0 ? kParamBlock * chips : c.mainBlockSize;
    c.paramBottom = c.paramBlockCount != 0 ? 1 : 0;
}

bool NorCanErase(const NorDevice* d, DWORD id) {
    return NorPair(d) ? Listed(d, id, kPairEraseIds) : Listed(d, id, kSingleIds);
}

bool NorCanBuffer(const NorDevice* d, DWORD id) {
    return NorPair(d) ? Listed(d, id, kPairBufferedIds) : Listed(d, id, kSingleIds);
}

bool NorCanProgram(const NorDevice* d, DWORD id) {
    return NorCanBuffer(d, id) || (NorPair(d) && Listed(d, id, kPairWordOnlyIds));
}
