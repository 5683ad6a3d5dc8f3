// CRC-32/MPEG-2: polynomial 0x04C11DB7, most significant bit first, register
// started at 0xFFFFFFFF, no reflection and no final XOR. A register carries
// on from one range to the next.
#pragma once

#include <cstdint>

#include "byte_cursor.h"

namespace ridgemx {

// Entry i: i in the top byte, put through 8 shift-and-XOR steps.
void Crc32BuildTable(uint32_t (&table)[256]);
void Crc32Init(uint32_t* reg);
// Returns the new register value and stores it in the register.
uint32_t Crc32UpdateBytes(const uint32_t (&table)[256], uint32_t* reg, const void* bytes, uint32_t count);
// Over count bytes of the cursor's buffer from `offset`; the cursor's
// position is kept. A range outside the buffer leaves the register as it is.
uint32_t Crc32Update(const uint32_t (&table)[256], uint32_t* reg, ByteCursor* c, uint32_t offset, uint32_t count);

}  // namespace ridgemx
