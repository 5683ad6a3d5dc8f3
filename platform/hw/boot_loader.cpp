// What the boot loader starts: its own record at offset 0, a boot bitmap at
// the OS area's start, and the system's record behind the bitmap or there.
#include "platform/boot_loader.h"

#include "platform/board_profile.h"
#include "platform/flash_model.h"

namespace platform::hw {
namespace {

bool Word(uint32_t offset, uint32_t* value) {
    uint8_t b[4];
    if (!flash::PeekChips(offset, b, 4)) return false;
    *value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

}  // namespace

BootChoice WhatTheModuleStarts(uint32_t osStart, uint32_t blockSize) {
    BootChoice c;
    const uint64_t size = BoardFlash().Size();
    uint32_t magic = 0, version = 0;
    if (!Word(20, &magic) || magic != 0x31415926u || !Word(24, &version)) return c;
    c.bootLoader = true;
    c.major = int16_t(version & 0xFFFF);
    c.minor = int16_t(version >> 16);
    if (blockSize == 0) return c;
    uint64_t record = osStart;
    if (Word(osStart + 4, &magic) && magic == 0x31415927u && Word(osStart + 12, &c.bitmapLength)) {
        c.bitmap = true;
        record = (uint64_t(osStart) + c.bitmapLength + 24) / blockSize * blockSize + blockSize;
    }
    if (record + 20 > size || !Word(uint32_t(record) + 4, &magic) || magic != 0x31415926u) return c;
    Word(uint32_t(record) + 8, &c.ramOffset);
    Word(uint32_t(record) + 12, &c.length);
    Word(uint32_t(record) + 16, &c.execAddress);
    c.osRecord = uint32_t(record);
    c.os = record + 20 + c.length <= size;
    return c;
}

}  // namespace platform::hw
