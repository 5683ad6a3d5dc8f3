// Board detection: the serial port's registry entry, then the word that only
// a PXA3xx board has at 0x48000008; boot width, RAM and clock from the
// memory controller and the clock unit.
#include "board_detect.h"

#include <ceddk.h>

#include "board_services.h"
#include "tool_settings.h"

namespace {

constexpr DWORD kPage = 0x1000;
constexpr DWORD kStrongArmSerial = 0xA8050000u;

// Holds this default until DetectBoard or SetBoardFlags changes it.
DWORD g_flags = BOARD_PXA3XX;
BYTE* g_memCtrl = nullptr;  // held for the RAM size

DWORD Word(const BYTE* page, DWORD offset) {
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(const_cast<BYTE*>(page) + offset));
}

// One word of a page mapped for the read only; false when it cannot be mapped.
bool ReadPhysicalWord(DWORD physical, DWORD* value) {
    // Maps the whole page around the address: 0x41340004 maps 0x41340000 and reads at offset 4.
    BYTE* page = static_cast<BYTE*>(BoardMapIoSpace(physical & ~(kPage - 1), 0, kPage, 0));
    if (page == nullptr) return false;
    *value = Word(page, physical & (kPage - 1));
    BoardUnmapIoSpace(page, kPage);
    return true;
}

}  // namespace

DWORD BoardFlags() { return g_flags; }
void SetBoardFlags(DWORD flags) { g_flags = flags; }

// Returns 0 for a match and 1 otherwise, a missing or malformed entry included.
int CheckSerialIoBase() {
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof value, type = 0;
    bool found = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Serial", 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (found) {
        found = RegQueryValueExW(key, u"IoBase", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) ==
                    ERROR_SUCCESS &&
                type == REG_DWORD && size == sizeof value;
        RegCloseKey(key);
    }
    if (!found) {
        Say(VERB_FILE, "Registry Entry for serial not found\n\r");
        return 1;
    }
    Say(VERB_FILE, "dw = 0x%x\n\r", unsigned(value));
    return value == kStrongArmSerial ? 0 : 1;
}

// The registry goes first, so a StrongARM board never has 0x48000008 read. If that page cannot be
// mapped, the result is 0 and the flags stay as they were.
DWORD DetectBoard() {
    if (CheckSerialIoBase() == 0) {
        g_flags = BOARD_STRONGARM;
        return g_flags;
    }
    DWORD marker = 0;
    if (!ReadPhysicalWord(0x48000008u, &marker)) return 0;
    g_flags = marker == 0xDEADDEADu ? BOARD_PXA3XX : BOARD_PXA2XX;
    return g_flags;
}

// Width in bits, or 0 when the mapping fails. It relies on the current flags and drops the page of
// an earlier call before mapping anew.
DWORD GetBootWidth() {
    if (g_memCtrl != nullptr) {
        BoardUnmapIoSpace(g_memCtrl, kPage);
        g_memCtrl = nullptr;
    }
    if (g_flags & BOARD_PXA3XX) {
        g_memCtrl = static_cast<BYTE*>(BoardMapIoSpace(0x48100000u, 0, kPage, 0));
        return g_memCtrl != nullptr ? 16 : 0;
    }
    if (g_flags & BOARD_STRONGARM) {
        Say(VERB_INFO, "Sa1110 Memctrlr...");
        g_memCtrl = static_cast<BYTE*>(BoardMapIoSpace(0xA0000000u, 0, kPage, 0));
        if (g_memCtrl == nullptr) return 0;
        return (Word(g_memCtrl, 0x10) & 0x4) ? 16 : 32;
    }
    Say(VERB_INFO, "Xscale Memctrlr...");
    g_memCtrl = static_cast<BYTE*>(BoardMapIoSpace(0x48000000u, 0, kPage, 0));
    if (g_memCtrl == nullptr) return 0;
    return (Word(g_memCtrl, 8) & 0x8) ? 16 : 32;
}

// Reads the page GetBootWidth left mapped, so after a change of flags GetBootWidth must run again
// first.
DWORD GetRamSize() {
    if (g_memCtrl == nullptr && GetBootWidth() == 0) return 0;
    const DWORD w = Word(g_memCtrl, 0);
    DWORD e;
    if (g_flags & BOARD_PXA3XX) {
        // The exponent is a sum of field widths: 0x48 gives 23 + 1 + 2 + 2 = 28, which is 256
        // MByte.
        e = 23 + ((w >> 3) & 3) + ((w >> 5) & 3) + ((w & 0x4) ? 1 : 2);
    } else {
        // Here 0x48 gives 2 + 1 + 2 + 11 + 9 = 25, or 32 MByte; bit 0x2 doubles that below.
        e = ((w & 0x4) ? 1 : 2) + ((w & 0x80) ? 2 : 1) + ((w >> 5) & 3) + 11 +
            ((w & 0x4000) ? 12 : ((w >> 3) & 3) + 8);
    }
    // At most 2^31: every field at its largest.
    DWORD ram = DWORD(1) << e;
    if (!(g_flags & BOARD_PXA3XX) && (w & 0x2)) ram <<= 1;
    Say(VERB_INFO, "RamSize %d MByte\n\r", int(ram >> 20));
    return ram;
}

// Goes by the flags passed in, not the detected ones; 0 means no known clock.
ULONGLONG GetCpuFrequency(DWORD flags) {
    DWORD w = 0;
    if (flags & BOARD_PXA3XX) {
        if (!ReadPhysicalWord(0x41340004u, &w)) return 0;
        // 0x210 gives 2 * 16 * 13 MHz = 416 MHz.
        return ULONGLONG((w >> 8) & 0xF) * (w & 0x1F) * 13000000ull;
    }
    if (flags & BOARD_PXA27X) {
        if (!ReadPhysicalWord(0x4130000Cu, &w)) return 0;
        ULONGLONG l = w & 0x1F, n = (w >> 7) & 0xF;
        if (l < 2) l = 2;
        if (n < 2) n = 2;
        // `n` counts halves, so the division comes last: n = 3 and l = 16 give 312 MHz, where
        // halving 3 first would give 208.
        return n * l * 13000000ull / 2;
    }
    return 0;
}

// The cleared pointer makes a later GetRamSize map the page again.
void ReleaseBoardDetection() {
    if (g_memCtrl != nullptr) BoardUnmapIoSpace(g_memCtrl, kPage);
    g_memCtrl = nullptr;
    g_flags = BOARD_PXA3XX;
}
