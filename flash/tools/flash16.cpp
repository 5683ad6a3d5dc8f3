// The 16-bit NOR driver: one x16 chip of the Intel command set on a 16-bit
// bus. Every operation ends in read-array mode and reports a failure that the
// status register shows (SR.1, 3, 4, 5) as -1, after clearing it.
#include <ceddk.h>

#include <cstring>

#include "board_services.h"
#include "flash_chip.h"
#include "flash_layout.h"
#include "tool_settings.h"

namespace {

// Drives the chip by command writes: after a command, reads give status or ids until 0xFF brings
// the array back. Flash16Init must run first, since the other routines work from g_base and
// g_chip. Erasing, and programming a run of bytes, identify the chip again each time, which
// refreshes geometry and buffer size, and refuse a code that Accepted does not list; programming a
// single word skips that check. Erasing a range unlocks its blocks on the way, while programming
// unlocks nothing. Success is 0, or 1 where the write buffer was used, so callers must test for
// -1.
constexpr USHORT kReady = 0x80;

FlashChip g_chip;
BYTE* g_base = nullptr;
DWORD g_bufferWords = 16;
DWORD g_id = 0;
bool g_told = false;

void Cmd(BYTE* at, BYTE command) {
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(at), USHORT(0xFF00 + command));
}
void Put(BYTE* at, USHORT value) { WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(at), value); }
USHORT Get(BYTE* at) { return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(at)); }

bool Accepted(DWORD id) {
    switch (id & 0xFFFF) {
        case 0x0016: case 0x0017: case 0x0018: case 0x001D:
        case 0x8801: case 0x8802: case 0x8803: case 0x881B: case 0x881C:
        case 0x8820: case 0x8821: case 0x891C: case 0x8922:
            return true;
        default:
            return false;
    }
}

// The bus word of `source` at byte `index`; bytes past `length` read 0xFF.
USHORT SourceWord(const BYTE* source, DWORD index, DWORD length) {
    BYTE b[2] = {0xFF, 0xFF};
    // Needs index < length, as the subtraction is unsigned. With length 5 and index 4 one byte is
    // copied and the high byte stays 0xFF, which programs no bits and so leaves that flash byte as
    // it was.
    std::memcpy(b, source + index, length - index >= 2 ? 2 : 1);
    return USHORT(b[0] | (b[1] << 8));
}

// A command that failed or ran out of time: clear its status, back to read array.
int Failed(BYTE* at) {
    // Error bits stay set in the status register until 0x50 clears them; left there, they would
    // make the next operation look failed.
    Cmd(at, 0x50);
    Cmd(g_base, 0xFF);
    return -1;
}

DWORD BlockSize(const BYTE* address) { return ChipBlockSize(&g_chip, g_base, address); }

int Reidentify() {
    Flash16Identify(g_base);
    return 0;
}

// Leaves the chip in identifier mode: reads give ids, not data, until someone writes 0xFF.
DWORD EnterIdMode(BYTE* address) {
    Cmd(address, 0xFF);
    Cmd(address, 0x90);
    g_chip.manufacturer = Get(address);
    return g_chip.manufacturer;
}

int Constant() { return 0; }

FlashChip* SetBase(BYTE* address) {
    g_base = address;
    g_chip.currentBase = address;
    return &g_chip;
}

// Matters only when the holder of the FlashChip has changed currentBase, because SetBase sets both
// pointers alike.
void RestoreBase() { g_base = g_chip.currentBase; }

DWORD ReadConfiguration(DWORD flag) { return flag; }

DWORD ReadStatus() {
    Cmd(g_base, 0xFF);
    Cmd(g_base, 0x70);
    USHORT status = Get(g_base);
    Cmd(g_base, 0xFF);
    return status;
}

// Low half first, then the high half two bytes on. If the second write fails, the first stays
// programmed.
int ProgramOtherWidth(BYTE* address, DWORD value) {
    if (Flash16ProgramWord(address, value & 0xFFFF) == -1) return -1;
    return Flash16ProgramWord(address + 2, value >> 16);
}

DWORD ReadLockState(BYTE* block) {
    Cmd(block, 0xFF);
    Cmd(block, 0x90);
    g_id = Get(block + 2);  // kept as the current id
    DWORD lock = Get(block + 4);
    Cmd(block, 0xFF);
    return lock;
}

// Four parameter blocks of 32 KB fill exactly one main block of 128 KB. An unlisted id gives size
// 0 but keeps a nonzero block size, which ChipBlockStart divides by.
void SetSize(DWORD id) {
    DWORD size = 0;
    bool params = false;
    switch (id & 0xFFFF) {
        case 0x0016: size = 4u << 20; break;
        case 0x0017: case 0x8801: size = 8u << 20; break;
        case 0x0018: case 0x8802: size = 16u << 20; break;
        case 0x881B: case 0x8821: size = 16u << 20; params = true; break;
        case 0x001D: case 0x8803: size = 32u << 20; break;
        case 0x881C: case 0x891C: case 0x8922: size = 32u << 20; params = true; break;
        default: break;
    }
    g_chip.chipSize = size;
    g_chip.mainBlockSize = 128u << 10;
    g_chip.paramBlockCount = params ? 4 : 0;
    g_chip.paramBlockSize = params ? 32u << 10 : g_chip.mainBlockSize;
    g_chip.paramBottom = params ? 1 : 0;
}

}  // namespace

DWORD Flash16Identify(BYTE* base) {
    Cmd(base, 0xFF);
    Cmd(base, 0x90);
    g_chip.manufacturer = Get(base);
    g_id = Get(base + 2);
    g_chip.deviceId = g_id;
    // The low four bits work as a power of two in bytes: 5 is 32 bytes or 16 words, 6 is 32 words,
    // 10 is 512. Another value keeps the size already held.
    switch (Get(base + 0x2A * 2) & 0xF) {
        case 5: g_bufferWords = 16; break;
        case 6: g_bufferWords = 32; break;
        case 10: g_bufferWords = 512; break;
        default: break;
    }
    Cmd(base, 0xFF);
    SetSize(g_id);
    // Erase and program identify on each call, so without this flag the line would be printed over
    // and over.
    if (!g_told) {
        g_told = true;
        Say(VERB_INFO, "Flash16 Id:0x%x Size:0x%x Wb%d b%d,0x%x,0x%x\n\r", unsigned(g_id & 0xFFFF),
            unsigned(g_chip.chipSize), int(g_bufferWords), int(g_chip.paramBlockCount),
            unsigned(g_chip.paramBlockSize), unsigned(g_chip.mainBlockSize));
    }
    return g_id;
}

FlashChip* Flash16Init(BYTE* base) {
    g_chip = FlashChip{};
    g_chip.mainBlockSize = 128u << 10;
    g_chip.allOnes = 0xFFFF;
    g_chip.initialBase = base;
    g_chip.currentBase = base;
    g_base = base;
    g_chip.ops = FlashChipOps{Reidentify, Flash16Identify, EnterIdMode, Constant, SetBase,
                              RestoreBase, ReadConfiguration, Flash16EraseBlock, Flash16EraseRange,
                              Flash16Program, ReadStatus, Flash16ProgramWord, ProgramOtherWidth,
                              ReadLockState, Flash16UnlockBlock};
    // Comes last, because it writes ids and geometry into the g_chip that was emptied above.
    Flash16Identify(base);
    return &g_chip;
}

// Programming can only turn 1 bits into 0, so the word must be erased first unless the new value
// just clears more bits. The block must be unlocked.
int Flash16ProgramWord(BYTE* address, DWORD value) {
    Cmd(address, 0x40);
    Put(address, USHORT(value));
    USHORT status = 0;
    for (int poll = 0; poll < 50000; ++poll) {
        DelayMicroseconds(1);
        status = Get(address);
        if (status & kReady) break;
    }
    if (!(status & kReady) || (status & FLASH_SR_ERRORS)) return Failed(address);
    // Without the return to read array, a following blank check or compare would read status
    // instead of data.
    Cmd(g_base, 0xFF);
    return 0;
}

// Bit 0 of the lock word means locked; a block without it returns at once. Otherwise waits up to
// about 1.2 s (1200 polls of 1 ms), then reads the status afresh for errors.
int Flash16UnlockBlock(BYTE* block) {
    if ((ReadLockState(block) & 1) == 0) return 0;
    Cmd(block, 0x60);
    Cmd(block, 0xD0);
    USHORT status = Get(block);
    for (int poll = 0; poll < 1200 && !(status & kReady); ++poll) {
        DelayMicroseconds(1000);
        status = Get(block);
    }
    if (!(status & kReady)) return Failed(block);
    status = USHORT(ReadStatus());
    if (status & FLASH_SR_ERRORS) return Failed(block);
    Cmd(block, 0x50);
    Cmd(block, 0xFF);
    return 0;
}

// Does not unlock: on a locked block the erase fails, so Flash16EraseRange calls
// Flash16UnlockBlock first. Waits up to about 50 s.
int Flash16EraseBlock(BYTE* block) {
    if (!Accepted(Flash16Identify(g_base))) return -1;
    Cmd(block, 0xFF);
    Cmd(block, 0x50);
    Cmd(block, 0x20);
    Cmd(block, 0xD0);
    USHORT status = Get(block);
    for (int poll = 0; poll < 50000 && !(status & kReady); ++poll) {
        DelayMicroseconds(1000);
        status = Get(block);
    }
    // An erase left suspended did not erase the block.
    if (!(status & kReady) || (status & (FLASH_SR_ERRORS | 0x40))) return Failed(block);
    Cmd(g_base, 0xFF);
    return 0;
}

// `last` is inclusive and whole blocks go. With 128 KB blocks, offsets 0x21000 to 0x40000 erase
// the blocks at 0x20000 and 0x40000, including data outside the range. A failure stops the loop
// with earlier blocks already erased.
int Flash16EraseRange(BYTE* first, BYTE* last) {
    if (last < first) return 0;
    if (!Accepted(Flash16Identify(g_base))) return -1;
    BYTE* r = ChipBlockStart(g_base, first, BlockSize(first));
    do {
        // The size of the block at r, not of the one before it.
        const DWORD s = BlockSize(r);
        // A locked block refuses its erase and every later program.
        if (Flash16UnlockBlock(r) == -1) return -1;
        // A block that is already blank is skipped, which saves the time and wear of an erase.
        if (!IsBlank(r, r + s) && Flash16EraseBlock(r) == -1) return -1;
        r += s;
    } while (r <= last);
    return 0;
}

int Flash16BufferedProgram(const BYTE* source, BYTE* destination, DWORD length) {
    if (!Accepted(Flash16Identify(g_base))) return -1;
    // Rounds up, so 5 bytes make 3 words; SourceWord fills the last one.
    DWORD words = (length + 1) / 2;
    DWORD index = 0;  // bytes of source done
    Cmd(g_base, 0xFF);
    Cmd(g_base, 0x50);
    BYTE* previous = ChipBlockStart(g_base, destination, BlockSize(destination));
    while (words > 0) {
        Cmd(previous, 0x50);
        Cmd(previous, 0xFF);
        const DWORD s = BlockSize(destination);
        BYTE* p = ChipBlockStart(g_base, destination, s);
        previous = p;
        USHORT status = 0;
        // The request is repeated until the chip reports a free buffer; no data may be sent before
        // that.
        for (int poll = 0; poll < 20000; ++poll) {
            Cmd(p, 0xE8);
            status = Get(p);
            if (status & kReady) break;
            DelayMicroseconds(1);
        }
        if (!(status & kReady)) {
            Cmd(g_base, 0xFF);
            ReadStatus();
            return -1;
        }
        // One load takes the least of the buffer size, the words left and the room in the block.
        // At offset 0x1FFF0 of a 128 KB block 16 / 2 = 8 words fit, and the next pass starts in
        // the next block.
        DWORD count = g_bufferWords;
        if (words < count) count = words;
        const DWORD toBlockEnd = DWORD((p + s - destination) / 2);
        if (toBlockEnd < count) count = toBlockEnd;
        // The chip expects the count less one: 16 words are sent as 15.
        Put(p, USHORT(count - 1));
        for (DWORD i = 0; i < count; ++i) Put(destination + 2 * i, SourceWord(source, index + 2 * i, length));
        Cmd(p, 0xD0);
        status = 0;
        for (int poll = 0; poll < 26000; ++poll) {
            status = Get(p);
            if (status & kReady) break;
            DelayMicroseconds(1);
        }
        if (!(status & kReady)) {
            Cmd(g_base, 0xFF);
            ReadStatus();
            DelayMicroseconds(3000000);
            return -1;
        }
        if (status & FLASH_SR_ERRORS) return Failed(p);
        words -= count;
        index += 2 * count;
        destination += 2 * count;
    }
    Cmd(g_base, 0xFF);
    return 1;
}

// Up to 16 bytes go word by word. Longer data goes by word up to a 16-byte boundary and then
// through the buffer: 100 bytes to an address ending in 6 take 5 single words, then 90 buffered
// bytes.
int Flash16Program(const BYTE* source, BYTE* destination, DWORD length) {
    if (!Accepted(Flash16Identify(g_base))) return -1;
    if (length == 0) return 0;
    DWORD index = 0;
    if (length <= 16) {
        ReadStatus();
        for (; index < length; index += 2, destination += 2)
            if (Flash16ProgramWord(destination, SourceWord(source, index, length)) == -1) return -1;
        return 0;
    }
    while ((reinterpret_cast<ULONG_PTR>(destination) & 15) != 0 && index < length) {
        if (Flash16ProgramWord(destination, SourceWord(source, index, length)) == -1) return -1;
        index += 2;
        destination += 2;
    }
    // index moves in twos and can pass an odd length by one; length - index would then wrap to a
    // huge count.
    if (index >= length) return 0;
    return Flash16BufferedProgram(source + index, destination, length - index);
}

// The pointer Flash16Init returned still points at this g_chip, now emptied of its operations, so
// initialise again before using it.
void ResetFlash16() {
    g_chip = FlashChip{};
    g_base = nullptr;
    g_bufferWords = 16;
    g_id = 0;
    g_told = false;
}
