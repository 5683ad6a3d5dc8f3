// Models what NOR flash cells do to their bytes: program clears bits, erase
// sets them, and a cut operation does only part of either.
#include "nor_cells.h"

#include <bit>
#include <cstring>
#include <random>

namespace platform::flash {

namespace {

// mt19937's output is fixed by the standard, so a seed tears the same bits on
// every host; the distributions are not, so raw words are used.
class TearBits {
public:
    explicit TearBits(uint32_t seed) : engine_(seed) {}
    uint8_t Next() {
        if (left_ == 0) {
            word_ = static_cast<uint32_t>(engine_());
            left_ = 4;
        }
        uint8_t b = static_cast<uint8_t>(word_);
        word_ >>= 8;
        --left_;
        return b;
    }

private:
    std::mt19937 engine_;
    uint32_t word_ = 0;
    int left_ = 0;
};

}  // namespace

uint32_t FirstBitSet(const uint8_t* cells, const uint8_t* data, uint32_t length) {
    uint32_t i = 0;
    // Eight bytes at a time; the first byte with such a bit is the lowest
    // set byte of the little-endian word.
    for (; i + 8 <= length; i += 8) {
        uint64_t c = 0, d = 0;
        std::memcpy(&c, cells + i, 8);
        std::memcpy(&d, data + i, 8);
        if (const uint64_t set = d & ~c; set != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return i + static_cast<uint32_t>(std::countr_zero(set)) / 8;
            break;
        }
    }
    for (; i < length; ++i) {
        if ((data[i] & ~cells[i]) != 0) return i;
    }
    return length;
}

void ProgramCells(uint8_t* cells, const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) cells[i] &= data[i];
}

void TearProgramCells(uint8_t* cells, const uint8_t* data, uint32_t length, uint32_t seed) {
    TearBits bits(seed);
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t clearing = static_cast<uint8_t>(cells[i] & ~data[i]);
        cells[i] &= static_cast<uint8_t>(~(clearing & bits.Next()));
    }
}

uint32_t PrefixLength(uint32_t length, uint32_t seed) {
    if (length < 2) return 0;
    std::mt19937 engine(seed);
    return 1 + static_cast<uint32_t>(engine()) % (length - 1);
}

void EraseCells(uint8_t* cells, uint32_t length) { std::memset(cells, 0xFF, length); }

void TearEraseCells(uint8_t* cells, uint32_t length, uint32_t seed) {
    TearBits bits(seed);
    for (uint32_t i = 0; i < length; ++i) cells[i] |= bits.Next();
}

uint32_t HashBytes(const uint8_t* data, uint32_t length) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < length; ++i) {
        h ^= data[i];
        h *= 16777619u;
    }
    return h;
}

}  // namespace platform::flash
