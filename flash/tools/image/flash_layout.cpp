// Layout selection and mapping of the flash.
#include "flash_layout.h"

#include <ceddk.h>

#include <cstdio>

#include "board_detect.h"
#include "board_services.h"
#include "tool_settings.h"

namespace {

constexpr DWORD kBank = 0x01000000u;

const MemLayout kLayout16 = {2, 16, 1, 0x01000000u, 0, 0x60000u, 0x60000u, 0x9A0000u,
                             0xA00000u, 0x580000u, 0xF80000u, 0x80000u, 0, 0,
                             {}, {0, 0x08000000u, 0, 0, 0xA1000000u, 0xA2000000u, 0, 0}, {}};
const MemLayout kLayout32 = {2, 32, 4, 0x02000000u, 0, 0x80000u, 0x80000u, 0x1080000u,
                             0x1100000u, 0xE80000u, 0x1F80000u, 0x80000u, 0, 0,
                             {}, {0, 0x08000000u, 0, 0, 0xA1000000u, 0xA2000000u, 0, 0}, {}};

MemLayout g_layout = kLayout16;
int g_device = -1;
FlashChip* g_chip = nullptr;
DWORD g_extra = 0;       // mapped below bank 0 on boards whose flash is at 0
BYTE* g_window = nullptr;
DWORD g_windowSize = 0;
DWORD g_flashSize = 0;

// An area that does not lie inside the identified flash is left empty.
void ClampArea(DWORD* start, DWORD* size) {
    if (ULONGLONG(*start) + *size > g_flashSize) {
        *start = 0;
        *size = 0;
    }
}

bool MapWindow(DWORD physical, DWORD size) {
    g_window = static_cast<BYTE*>(BoardMapIoSpace(physical, 0, size, 0));
    g_windowSize = g_window != nullptr ? size : 0;
    return g_window != nullptr;
}

void UnmapWindow() {
    if (g_window != nullptr) BoardUnmapIoSpace(g_window, g_windowSize);
    g_window = nullptr;
    g_windowSize = 0;
}

// Flash offsets [offset, offset + length) lie inside the mapped flash.
bool Inside(DWORD offset, ULONGLONG length) {
    ULONGLONG limit = ULONGLONG(g_layout.banks) * kBank;
    if (g_flashSize < limit) limit = g_flashSize;
    return ULONGLONG(offset) + length <= limit;
}

}  // namespace

BYTE* MapFlash(int device) {
    if (g_device != -1) return nullptr;
    const DWORD width = GetBootWidth();
    if (width == 0) return nullptr;
    Say(VERB_INFO, width == 16 ? "16Bit Bootwidth\n\r" : "32Bit Bootwidth\n\r");
    g_layout = width == 16 ? kLayout16 : kLayout32;
    if (device < 1 || DWORD(device) > g_layout.devices) return nullptr;

    const bool pxa3xx = (BoardFlags() & BOARD_PXA3XX) != 0;
    // Elsewhere the flash lies at physical 0 and the window starts 1 MB
    // below it, wrapping at 4 GB.
    const DWORD physical = pxa3xx ? 0x10000000u : 0xFFF00000u;
    g_extra = pxa3xx ? 0 : 0x100000u;
    if (!MapWindow(physical, g_extra + kBank)) return nullptr;
    BYTE* bank0 = g_window + g_extra;
    FlashChip* chip = g_layout.busWidth == 32 ? Flash32Init(bank0) : Flash16Init(bank0);
    g_flashSize = chip->chipSize;
    if (g_flashSize == 0) {  // an id the driver takes but cannot size
        UnmapWindow();
        return nullptr;
    }
    if (g_layout.busWidth == 16 && g_flashSize == 0x02000000u) {
        Say(VERB_INFO, " Found 32MByte Flash (16Bit)....\n\r");
        g_layout.devices = kLayout32.devices;
        g_layout.banks = kLayout32.banks;
        g_layout.fsStart = kLayout32.fsStart;
        g_layout.fsSize = kLayout32.fsSize;
        g_layout.registryStart = kLayout32.registryStart;
        g_layout.registrySize = kLayout32.registrySize;
        g_layout.flashSize = 0x02000000u;
        g_layout.osSize = kLayout32.fsStart - g_layout.osStart;
    }
    // The banks lie one after another: map the whole span at once and take
    // the chip's base there.
    if (g_layout.banks > 1) {
        UnmapWindow();
        if (!MapWindow(physical, g_extra + g_layout.banks * kBank)) return nullptr;
        bank0 = g_window + g_extra;
        chip->ops.SetBase(bank0);
        chip->initialBase = bank0;
    }
    for (DWORD k = 0; k < 4; ++k) g_layout.bankBase[k] = k < g_layout.banks ? bank0 + k * kBank : nullptr;
    if (g_flashSize == 0x04000000u) {
        Say(VERB_INFO, " Found 64MByte Flash....\n\r");
        g_layout.flashSize = 0x04000000u;
        g_layout.fsStart = 0x02000000u;
        g_layout.fsSize = 0x01F80000u;
        g_layout.registryStart += 0x02000000u;
    }
    ClampArea(&g_layout.bootStart, &g_layout.bootSize);
    ClampArea(&g_layout.osStart, &g_layout.osSize);
    ClampArea(&g_layout.fsStart, &g_layout.fsSize);
    ClampArea(&g_layout.registryStart, &g_layout.registrySize);
    ClampArea(&g_layout.reservedStart, &g_layout.reservedSize);
    g_device = device - 1;
    for (DWORD k = 0; k < 4; ++k) g_layout.chip[k] = nullptr;
    g_layout.chip[g_device] = chip;
    g_chip = chip;
    return bank0;
}

int UnmapFlash() {
    UnmapWindow();
    for (BYTE*& b : g_layout.bankBase) b = nullptr;
    g_chip = nullptr;
    g_device = -1;
    return 0;
}

FlashChip* GetFlashChip() { return g_chip; }
MemLayout* GetMemLayout() { return &g_layout; }
DWORD FlashSize() { return g_flashSize; }

BYTE* FlashAddress(DWORD offset) {
    if (g_chip == nullptr || !Inside(offset, 1)) return nullptr;
    return g_layout.bankBase[offset >> 24] + (offset & 0xFFFFFFu);
}

DWORD ReadFlashWord(DWORD offset) {
    if (g_chip == nullptr || !Inside(offset, 4)) return 0xFFFFFFFFu;
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(FlashAddress(offset)));
}

int UnlockFlashBlock(DWORD offset) {
    if (g_chip == nullptr) return FLASH_NO_CHIP;
    if (!Inside(offset, 1)) return FLASH_OUT_OF_RANGE;
    return g_chip->ops.UnlockBlock(FlashAddress(offset));
}

int EraseFlashRange(DWORD start, DWORD end) {
    if (g_chip == nullptr) return FLASH_NO_CHIP;
    if (end == start) return 0;
    if (end < start || !Inside(start, end - start)) return FLASH_OUT_OF_RANGE;
    const DWORD last = end - 1;
    int result = 0;
    for (DWORD bank = start >> 24; bank <= last >> 24; ++bank) {
        const DWORD from = bank == start >> 24 ? start : bank * kBank;
        const DWORD to = bank == last >> 24 ? last : bank * kBank + kBank - 1;
        result = g_chip->ops.EraseRange(FlashAddress(from), FlashAddress(to));
        if (result < 0) return result;
    }
    return result;
}

int GetFlashBlockSize() { return g_chip == nullptr ? FLASH_NO_CHIP : int(g_chip->mainBlockSize); }

int ProgramFlashRange(const BYTE* buffer, DWORD offset, DWORD length) {
    if (g_chip == nullptr) return FLASH_NO_CHIP;
    if (length == 0) return 0;
    if (!Inside(offset, length)) return FLASH_OUT_OF_RANGE;
    int result = 0;
    while (length > 0) {
        DWORD chunk = kBank - (offset & (kBank - 1));
        if (chunk > length) chunk = length;
        result = g_chip->ops.Program(buffer, FlashAddress(offset), chunk);
        if (result < 0) return result;
        buffer += chunk;
        offset += chunk;
        length -= chunk;
    }
    return result;
}

int CompareFlash(const BYTE* buffer, DWORD offset, DWORD length) {
    if (g_chip == nullptr) return FLASH_NO_CHIP;
    if (length == 0) return 0;
    if (!Inside(offset, length)) return FLASH_OUT_OF_RANGE;
    int result = 0;
    while (length > 0) {
        DWORD chunk = kBank - (offset & (kBank - 1));
        if (chunk > length) chunk = length;
        result |= CompareWords(buffer, FlashAddress(offset), chunk);
        buffer += chunk;
        offset += chunk;
        length -= chunk;
    }
    return result;
}

int CompareWords(const BYTE* buffer, const BYTE* flash, DWORD count) {
    int result = 0;
    for (DWORD i = 0; i < count; i += 4) {
        const DWORD current = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(const_cast<BYTE*>(flash) + i));
        // Past the buffer's end the flash keeps what it holds.
        DWORD wanted = current;
        for (DWORD b = 0; b < 4 && i + b < count; ++b)
            wanted = (wanted & ~(0xFFu << (8 * b))) | DWORD(buffer[i + b]) << (8 * b);
        if (wanted != current) result |= CompareWord(wanted, current);
    }
    if (result & 2) result |= 1;
    return result;
}

int CompareWord(DWORD wanted, DWORD current) {
    if (wanted == 0 || current == 0xFFFFFFFFu) return 1;
    if (current == 0) return 2;
    int result = 0;
    if (current & ~wanted) result |= 1;
    if (wanted & ~current) result |= 2;
    return result;
}

void HexDump(const BYTE* address, DWORD count) {
    BYTE* p = const_cast<BYTE*>(address);
    while (count > 0) {
        std::printf("\n\r %08x ", unsigned(reinterpret_cast<ULONG_PTR>(p)));
        for (int w = 0; w < 4; ++w)
            std::printf("%08x ", unsigned(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p + 4 * w))));
        const DWORD n = count < 16 ? count : 16;
        for (DWORD i = 0; i < n; ++i) {
            const BYTE c = READ_REGISTER_UCHAR(p + i);
            if (c >= 0x20 && c <= 0x7F) std::printf("%c", c);
            else std::printf(".");
        }
        p += 16;
        count = count > 16 ? count - 16 : 0;
    }
}

void ResetFlashLayout() {
    UnmapFlash();
    g_layout = kLayout16;
    g_extra = 0;
    g_flashSize = 0;
    ResetFlash16();
    ResetFlash32();
}
