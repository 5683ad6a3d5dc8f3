// The command core of the NOR drivers: every command sequence once, run over
// a bus attachment that says how the chips sit on the bus. The 16-bit driver
// is the core over one x16 chip (flash16.cpp), the 32-bit driver the core over
// a pair of them side by side (flash32.cpp); where the two drivers differ, the
// core says so at the step.
#pragma once

#include <windows.h>

#include "flash_chip.h"
#include "nor_commands.h"

// How the chips sit on the bus.
struct NorBus {
    DWORD width;                         // bytes in a bus word, two for each chip
    void (*put)(BYTE* at, DWORD value);  // one bus word
    DWORD (*get)(BYTE* at);
    bool (*ready)(DWORD status);         // every chip on the bus is ready
};

extern const NorBus kNorBus16;  // one chip
extern const NorBus kNorBus32;  // a pair, the low chip on bits 0-15

// One driver: its bus, its chip record and the state beside it.
struct NorDevice {
    const NorBus* bus;
    FlashChip chip = {};
    BYTE* base = nullptr;  // the current chip base
    DWORD bufferWords = 16;  // the write buffer, in bus words
    DWORD id = 0;          // identified at initialisation
    bool told = false;     // the identification message is printed once
};

// The pair: two chips, each command in both halves of the bus word.
inline bool NorPair(const NorDevice* d) { return d->bus->width == 4; }
// A chip's value as every chip on the bus gets it.
inline DWORD NorEach(const NorDevice* d, DWORD chipValue) {
    DWORD value = 0;
    for (DWORD chip = 0; chip < d->bus->width / 2; ++chip) value |= chipValue << (16 * chip);
    return value;
}

FlashChip* NorInit(NorDevice* d, BYTE* base, const FlashChipOps& ops);
void NorReset(NorDevice* d);
DWORD NorIdentify(NorDevice* d, BYTE* base);
int NorReidentify(NorDevice* d);
DWORD NorEnterIdMode(NorDevice* d, BYTE* address);
FlashChip* NorSetBase(NorDevice* d, BYTE* address);
void NorRestoreBase(NorDevice* d);
DWORD NorReadConfiguration(NorDevice* d, DWORD flag);
DWORD NorReadStatus(NorDevice* d);
DWORD NorReadLockState(NorDevice* d, BYTE* block);
int NorUnlockBlock(NorDevice* d, BYTE* block);
int NorEraseBlock(NorDevice* d, BYTE* block);
int NorEraseRange(NorDevice* d, BYTE* first, BYTE* last);
int NorProgramWord(NorDevice* d, BYTE* address, DWORD value);
int NorProgramOtherWidth(NorDevice* d, BYTE* address, DWORD value);
int NorProgram(NorDevice* d, const BYTE* source, BYTE* destination, DWORD length);
int NorBufferedProgram(NorDevice* d, const BYTE* source, BYTE* destination, DWORD length);

// The chips each driver takes (nor_ids.cpp): the size table and the ids it
// erases and programs.
void NorSetGeometry(NorDevice* d, DWORD id);
bool NorCanErase(const NorDevice* d, DWORD id);
bool NorCanBuffer(const NorDevice* d, DWORD id);
bool NorCanProgram(const NorDevice* d, DWORD id);

// The slots of the chip record of the driver that owns device D.
template <NorDevice* D>
FlashChipOps NorSlots() {
    return FlashChipOps{
        [] { return NorReidentify(D); },
        [](BYTE* base) { return NorIdentify(D, base); },
        [](BYTE* address) { return NorEnterIdMode(D, address); },
        [] { return 0; },
        [](BYTE* address) { return NorSetBase(D, address); },
        [] { NorRestoreBase(D); },
        [](DWORD flag) { return NorReadConfiguration(D, flag); },
        [](BYTE* block) { return NorEraseBlock(D, block); },
        [](BYTE* first, BYTE* last) { return NorEraseRange(D, first, last); },
        [](const BYTE* source, BYTE* destination, DWORD length) { return NorProgram(D, source, destination, length); },
        [] { return NorReadStatus(D); },
        [](BYTE* address, DWORD value) { return NorProgramWord(D, address, value); },
        [](BYTE* address, DWORD value) { return NorProgramOtherWidth(D, address, value); },
        [](BYTE* block) { return NorReadLockState(D, block); },
        [](BYTE* block) { return NorUnlockBlock(D, block); },
    };
}
