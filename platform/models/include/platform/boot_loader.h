// The module's boot loader as far as the image tools' records go: what it
// starts from the flash as it stands.
#pragma once

#include <cstdint>

namespace platform::hw {

struct BootChoice {
    bool bootLoader = false;  // a BootLoaderRecord at flash offset 0
    int16_t major = 0, minor = 0;
    bool bitmap = false;  // a BitmapRecord at the OS area's start is shown
    uint32_t bitmapLength = 0;
    bool os = false;  // an OsRecord whose image lies inside the flash: the system starts
    uint32_t osRecord = 0;
    uint32_t ramOffset = 0, length = 0, execAddress = 0;
};

// Reads the records of the OS area at `osStart` (blocks of `blockSize`).
// Without a boot loader nothing starts; without a system the module stays
// in its boot loader.
BootChoice WhatTheModuleStarts(uint32_t osStart, uint32_t blockSize);

}  // namespace platform::hw
