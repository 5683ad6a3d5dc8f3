// The 32-bit NOR driver: two identical x16 chips of the Intel command set side
// by side on a 32-bit bus (the low chip on bits 0-15); every command reaches
// both, and a state holds only when both chips show it. Every operation ends
// in read-array mode and reports a failure that either chip's status shows
// (SR.1, 3, 4, 5) as -1, after clearing it.
#include <ceddk.h>

#include <cstring>

#include "board_services.h"
#include "flash_chip.h"
#include "flash_layout.h"
#include "tool_settings.h"

namespace {

// Runs both chips in step: each command, count and status mask is the 16-bit value repeated in
// both halves of the bus word. Flash32Init must run first; it sets g_base and the table of
// operations and stores in g_id the id that later decides what may be erased or programmed.
// Flash32EraseRange unlocks and erases block by block, while Flash32Program chooses between single
// words and the write buffer and expects unlocked, erased blocks. Success is 0, or 1 from the
// buffered path, so callers must test for -1.
constexpr ULONG kReady = 0x00800080u;
constexpr ULONG kSuspended = 0x00400040u;
// Multiplying by 0x10001 copies the error bits into the upper half, so a nonzero AND means that at
// least one chip failed.
constexpr ULONG kErrors = FLASH_SR_ERRORS * 0x10001u;
constexpr ULONG kLocked = 0x00010001u;

FlashChip g_chip;
BYTE* g_base = nullptr;
DWORD g_bufferWords = 16;
// Set by Flash32Init alone: Flash32Identify and Reidentify refresh g_chip but not this, so a
// changed chip needs a new initialisation before erase and program judge it rightly.
DWORD g_id = 0;  // identified at initialisation
bool g_told = false;

void Cmd(BYTE* at, BYTE command) {
    // Command 0x90 goes out as 0xFF90FF90, one copy for each chip.
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(at), 0xFF00FF00u + command * 0x10001u);
}
void Put(BYTE* at, ULONG value) { WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(at), value); }
ULONG Get(BYTE* at) { return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(at)); }
// The comparison with the full mask matters: 0x00800000 is nonzero but shows only the high chip
// ready.
bool BothReady(ULONG status) { return (status & kReady) == kReady; }

// Both halves equal and the code in `list`.
bool Listed(DWORD id, const DWORD* list, size_t n) {
    // Two different codes are refused. So is 0x0000A6A6, to which SetSize does give a geometry:
    // that pair is neither erased nor programmed.
    if ((id >> 16) != (id & 0xFFFF)) return false;
    for (size_t i = 0; i < n; ++i)
        if (list[i] == (id & 0xFFFF)) return true;
    return false;
}

const DWORD kEraseIds[] = {0x0015, 0x0016, 0x0017, 0x0018, 0x001D, 0x00D4, 0x8801, 0x8802,
                           0x8803, 0x881B, 0x881C, 0x8821, 0x88C4, 0x88C5, 0x891C, 0x8922};
const DWORD kBufferedIds[] = {0x0016, 0x0017, 0x0018, 0x001D, 0x8801, 0x8802,
                              0x8803, 0x881B, 0x881C, 0x8821, 0x891C, 0x8922};
// Together with kBufferedIds this holds the same codes as kEraseIds. A new chip therefore goes
// into kEraseIds and into one of the other two.
const DWORD kWordOnlyIds[] = {0x0015, 0x00D4, 0x88C4, 0x88C5};

bool CanErase(DWORD id) { return Listed(id, kEraseIds, sizeof kEraseIds / sizeof kEraseIds[0]); }
bool CanBuffer(DWORD id) { return Listed(id, kBufferedIds, sizeof kBufferedIds / sizeof kBufferedIds[0]); }
bool CanProgram(DWORD id) {
    return CanBuffer(id) || Listed(id, kWordOnlyIds, sizeof kWordOnlyIds / sizeof kWordOnlyIds[0]);
}

// The bus word of `source` at byte `index`; bytes past `length` read 0xFF.
ULONG SourceWord(const BYTE* source, DWORD index, DWORD length) {
    BYTE b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Needs index < length. With length 6 and index 4, two bytes are copied and the upper two stay
    // 0xFF, which leaves those flash bytes unchanged.
    const DWORD left = length - index;
    std::memcpy(b, source + index, left >= 4 ? 4 : left);
    return ULONG(b[0]) | ULONG(b[1]) << 8 | ULONG(b[2]) << 16 | ULONG(b[3]) << 24;
}

int Failed(BYTE* at) {
    // The clear reaches both chips, so neither carries old error bits into the next operation,
    // even if only one failed.
    Cmd(at, 0x50);
    Cmd(g_base, 0xFF);
    return -1;
}

DWORD BlockSize(const BYTE* address) { return ChipBlockSize(&g_chip, g_base, address); }

// Polls the status at `at` until both chips are ready: up to `polls` times,
// `us` apart.
ULONG WaitReady(BYTE* at, int polls, DWORD us) {
    // Reads once before any delay, so a finished operation costs no wait. The result is the last
    // status, not a verdict: callers must still test BothReady.
    ULONG status = Get(at);
    for (int poll = 0; poll < polls && !BothReady(status); ++poll) {
        DelayMicroseconds(us);
        status = Get(at);
    }
    return status;
}

int Reidentify() {
    DWORD verbosity = Settings().verbosity;
    // Verbosity is 0 during the identification so that its line stays silent, and is put back
    // afterwards.
    Settings().verbosity = 0;
    Flash32Identify(g_base);
    Settings().verbosity = verbosity;
    return 0;
}

// Leaves both chips in identifier mode, so 0xFF must follow before data can be read. Only the low
// chip's code is kept.
DWORD EnterIdMode(BYTE* address) {
    Cmd(address, 0xFF);
    Cmd(address, 0x90);
    g_chip.manufacturer = Get(address) & 0xFFFF;
    return g_chip.manufacturer;
}

int Constant() { return 0; }

FlashChip* SetBase(BYTE* address) {
    g_base = address;
    g_chip.currentBase = address;
    return &g_chip;
}

void RestoreBase() { g_base = g_chip.currentBase; }

// Sets rather than reads: in the Intel command set 0x60 then 0x03 loads the read configuration
// register from the address lines, not the data. The offset 0x20000 is word address 0x8000 on this
// bus, so a nonzero flag sets bit 15.
DWORD ReadConfiguration(DWORD flag) {
    Cmd(g_base, 0xFF);
    Cmd(g_base, 0x60);
    Cmd(flag ? g_base + 0x20000 : g_base, 0x03);
    return 0;
}

DWORD ReadStatus() {
    Cmd(g_base, 0xFF);
    Cmd(g_base, 0x70);
    ULONG status = Get(g_base);
    Cmd(g_base, 0xFF);
    return status;
}

// Programs 16 bits by rewriting the 32-bit word around them; the other half gets its own present
// value, which changes nothing in it. For an address ending in 6 and value 0x1234, the word at 4
// keeps its low half and takes 0x1234 on top. The chips must be in read-array mode, or `now` would
// not be data.
int ProgramOtherWidth(BYTE* address, DWORD value) {
    BYTE* word = reinterpret_cast<BYTE*>(reinterpret_cast<ULONG_PTR>(address) & ~ULONG_PTR{3});
    ULONG now = Get(word);
    if (reinterpret_cast<ULONG_PTR>(address) & 2)
        now = (now & 0x0000FFFFu) | (value & 0xFFFF) << 16;
    else
        now = (now & 0xFFFF0000u) | (value & 0xFFFF);
    return Flash32ProgramWord(word, now);
}

DWORD ReadLockState(BYTE* block) {
    Cmd(block, 0xFF);
    Cmd(block, 0x90);
    Get(block + 4);  // the device ids, as the chips give them there
    DWORD lock = Get(block + 8);
    Cmd(block, 0xFF);
    return lock;
}

// Sizes are for the pair, twice one chip's: 4 MB chips give 8 MB, 128 KB blocks give 256 KB. The
// whole id is matched, so unequal halves find no size apart from the first case.
void SetSize(DWORD id) {
    DWORD size = 0, block = 256u << 10;
    bool params = false;
    switch (id) {
        case 0x0000A6A6u: size = 2u << 20; block = 8u << 10; break;
        case 0x00160016u: size = 8u << 20; break;
        case 0x00170017u: case 0x88018801u: size = 16u << 20; break;
        case 0x00180018u: case 0x88028802u: size = 32u << 20; break;
        case 0x881B881Bu: case 0x88218821u: size = 32u << 20; params = true; break;
        case 0x001D001Du: case 0x88038803u: size = 64u << 20; break;
        case 0x881C881Cu: case 0x891C891Cu: case 0x89228922u: size = 64u << 20; params = true; break;
        default: break;
    }
    g_chip.chipSize = size;
    g_chip.mainBlockSize = block;
    g_chip.paramBlockCount = params ? 4 : 0;
    g_chip.paramBlockSize = params ? 64u << 10 : block;
    g_chip.paramBottom = params ? 1 : 0;
}

}  // namespace

DWORD Flash32Identify(BYTE* base) {
    Cmd(base, 0xFF);
    Cmd(base, 0xFF);
    Cmd(base, 0x90);
    g_chip.manufacturer = Get(base) & 0xFFFF;
    const DWORD id = Get(base + 4);
    g_chip.deviceId = id;
    // Read from the low chip only. As each chip takes half of every bus word, its word count
    // serves as the count of bus words too.
    switch (Get(base + 0x2A * 4) & 0xF) {
        case 5: g_bufferWords = 16; break;
        case 6: g_bufferWords = 32; break;
        case 10: g_bufferWords = 512; break;
        default: break;
    }
    Cmd(base, 0xFF);
    SetSize(id);
    if (!g_told) {
        g_told = true;
        Say(VERB_INFO, "Flash32 Id:0x%x Wb%d b%d,0x%x,0x%x\n\r", unsigned(id & 0xFFFF), int(g_bufferWords),
            int(g_chip.paramBlockCount), unsigned(g_chip.paramBlockSize), unsigned(g_chip.mainBlockSize));
    }
    return id;
}

FlashChip* Flash32Init(BYTE* base) {
    const DWORD lastSize = g_chip.chipSize != 0 ? g_chip.chipSize : 16u << 20;
    g_chip = FlashChip{};
    g_chip.chipSize = lastSize;
    g_chip.mainBlockSize = 256u << 10;
    g_chip.allOnes = 0xFFFF;
    g_chip.initialBase = base;
    g_chip.currentBase = base;
    g_base = base;
    g_chip.ops = FlashChipOps{Reidentify, Flash32Identify, EnterIdMode, Constant, SetBase,
                              RestoreBase, ReadConfiguration, Flash32EraseBlock, Flash32EraseRange,
                              Flash32Program, ReadStatus, Flash32ProgramWord, ProgramOtherWidth,
                              ReadLockState, Flash32UnlockBlock};
    // Runs after g_chip is emptied and refilled, since it writes the ids and geometry there.
    g_id = Flash32Identify(base);
    return &g_chip;
}

// `value` carries the low chip's word in bits 0-15 and the high chip's above. Checks neither id
// nor lock, and can only clear bits.
int Flash32ProgramWord(BYTE* address, DWORD value) {
    Cmd(address, 0x40);
    Put(address, value);
    ULONG status = 0;
    for (int poll = 0; poll < 50000; ++poll) {
        DelayMicroseconds(1);
        status = Get(address);
        if (BothReady(status)) break;
    }
    if (!BothReady(status) || (status & kErrors)) return Failed(address);
    Cmd(g_base, 0xFF);
    return 0;
}

int Flash32UnlockBlock(BYTE* block) {
    // Either chip's half of the block may be locked.
    if ((ReadLockState(block) & kLocked) == 0) return 0;
    Cmd(block, 0x60);
    Cmd(block, 0xD0);
    ULONG status = WaitReady(block, 1200, 1000);
    if (!BothReady(status)) return Failed(block);
    // Reads the status again through 0x70 before judging the errors of either chip.
    status = ReadStatus();
    if (status & kErrors) return Failed(block);
    Cmd(block, 0x50);
    Cmd(block, 0xFF);
    return 0;
}

// Trusts g_id from initialisation and does not unlock the block. Each wait lasts up to about 5 s.
int Flash32EraseBlock(BYTE* block) {
    if (!CanErase(g_id)) return -1;
    Cmd(block, 0xFF);
    Cmd(block, 0x50);
    Cmd(block, 0x20);
    Cmd(block, 0xD0);
    ULONG status = WaitReady(block, 5000, 1000);
    if (!BothReady(status)) return Failed(block);
    status = Get(block);
    // Bit 6 in either half means a suspended erase. If a second read still shows it, 0xD0 resumes
    // the erase and the wait starts again.
    if (status & kSuspended) {
        status = Get(block);
        if (status & kSuspended) {
            Cmd(block, 0xFF);
            Get(block);
            Cmd(block, 0xD0);
            status = WaitReady(block, 5000, 1000);
            if (!BothReady(status)) return Failed(block);
        }
    }
    if (status & kErrors) return Failed(block);
    Cmd(block, 0x50);
    Cmd(g_base, 0xFF);
    return 0;
}

// `last` is inclusive, and the blocks at both ends go whole. The id is checked only in
// Flash32EraseBlock, so a range that is already blank succeeds without that check.
int Flash32EraseRange(BYTE* first, BYTE* last) {
    if (last < first) return 0;
    BYTE* r = ChipBlockStart(g_base, first, BlockSize(first));
    do {
        // Taken anew for each block, as the step changes: with parameter blocks, r moves four
        // times by 64 KB and then by 256 KB.
        const DWORD s = BlockSize(r);
        if (Flash32UnlockBlock(r) == -1) return -1;
        if (!IsBlank(r, r + s) && Flash32EraseBlock(r) == -1) return -1;
        Cmd(r, 0x50);
        Cmd(r, 0xFF);
        r += s;
    } while (r <= last);
    return 0;
}

int Flash32BufferedProgram(const BYTE* source, BYTE* destination, DWORD length) {
    if (!CanBuffer(g_id)) return -1;
    DWORD words = (length + 3) / 4;
    DWORD index = 0;
    Cmd(g_base, 0xFF);
    Cmd(g_base, 0x50);
    BYTE* previous = ChipBlockStart(g_base, destination, BlockSize(destination));
    while (words > 0) {
        Cmd(previous, 0x50);
        Cmd(previous, 0xFF);
        const DWORD s = BlockSize(destination);
        BYTE* p = ChipBlockStart(g_base, destination, s);
        previous = p;
        ULONG status = 0;
        for (int poll = 0; poll < 20000; ++poll) {
            Cmd(p, 0xE8);
            status = Get(p);
            if (BothReady(status)) break;
            DelayMicroseconds(1);
        }
        if (!BothReady(status)) {
            Cmd(g_base, 0xFF);
            ReadStatus();
            return -1;
        }
        // Capped by the buffer, the words left and the block's end: at offset 0x3FFE0 of a 256 KB
        // block, 32 / 4 = 8 words fit.
        DWORD count = g_bufferWords;
        if (words < count) count = words;
        const DWORD toBlockEnd = DWORD((p + s - destination) / 4);
        if (toBlockEnd < count) count = toBlockEnd;
        // Both chips get the count less one: 16 words are sent as 0x000F000F.
        Put(p, (count - 1) * 0x10001u);
        for (DWORD i = 0; i < count; ++i) Put(destination + 4 * i, SourceWord(source, index + 4 * i, length));
        Cmd(p, 0xD0);
        status = 0;
        for (int poll = 0; poll < 26000; ++poll) {
            status = Get(p);
            if (BothReady(status)) break;
            DelayMicroseconds(1);
        }
        if (!BothReady(status)) {
            Cmd(g_base, 0xFF);
            ReadStatus();
            DelayMicroseconds(3000000);
            return -1;
        }
        // Checked after each load, so a failure stops here with the earlier loads already
        // programmed.
        if (status & kErrors) return Failed(p);
        words -= count;
        index += 4 * count;
        destination += 4 * count;
    }
    Cmd(g_base, 0xFF);
    return 1;
}

// Word-only chips and data up to 32 bytes go word by word. The rest goes by word to a 32-byte
// boundary, then through the buffer: 100 bytes to an address ending in 0x14 take 3 single words
// and 88 buffered bytes.
int Flash32Program(const BYTE* source, BYTE* destination, DWORD length) {
    if (!CanProgram(g_id)) return -1;
    if (length == 0) return 0;
    DWORD index = 0;
    if (CanBuffer(g_id) && length > 32) {
        while ((reinterpret_cast<ULONG_PTR>(destination) & 31) != 0 && index < length) {
            if (Flash32ProgramWord(destination, SourceWord(source, index, length)) == -1) return -1;
            index += 4;
            destination += 4;
        }
        // index moves in fours and may pass the length, where the subtraction below would wrap.
        if (index >= length) return 0;
        return Flash32BufferedProgram(source + index, destination, length - index);
    }
    ReadStatus();
    for (; index < length; index += 4, destination += 4)
        if (Flash32ProgramWord(destination, SourceWord(source, index, length)) == -1) return -1;
    return 0;
}

void ResetFlash32() {
    g_chip = FlashChip{};
    g_base = nullptr;
    g_bufferWords = 16;
    g_id = 0;
    g_told = false;
}
