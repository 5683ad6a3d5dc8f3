// Models what NOR flash cells do to their bytes: program clears bits, erase
// sets them, and a cut operation does only part of either.
#pragma once

#include <cstdint>

namespace platform::flash {

// Offset of the first byte where `data` has a 1 over a 0 in `cells`, or
// `length` when there is none.
uint32_t FirstBitSet(const uint8_t* cells, const uint8_t* data, uint32_t length);

// cells &= data.
void ProgramCells(uint8_t* cells, const uint8_t* data, uint32_t length);
// Clears a seeded half of the bits the program would clear.
void TearProgramCells(uint8_t* cells, const uint8_t* data, uint32_t length, uint32_t seed);

// How many leading bytes of an op of `length` bytes a prefix tear does:
// below `length`, at least 1 when `length` is 2 or more.
uint32_t PrefixLength(uint32_t length, uint32_t seed);

// cells = 0xFF.
void EraseCells(uint8_t* cells, uint32_t length);
// Sets a seeded half of the bits the erase would set.
void TearEraseCells(uint8_t* cells, uint32_t length, uint32_t seed);

// FNV-1a, for the operation log.
uint32_t HashBytes(const uint8_t* data, uint32_t length);

}  // namespace platform::flash
