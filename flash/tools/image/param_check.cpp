// The board-parameter check of an update: each selected entry of the header's
// list against the running board.
#include <cstdio>

#include "board_detect.h"
#include "flash_layout.h"
#include "image_header.h"
#include "tool_settings.h"

namespace {

// Shares the result word with the failed-parameter bits, so a caller can treat nonzero as refused
// and still print which it was.
constexpr DWORD kMalformed = 1;  // no parameter uses bit 0

// Whether one entry passes, with its message.
bool Passes(DWORD id, DWORD value) {
    // Read once here because both the processor and the frequency case test these bits.
    const DWORD flags = BoardFlags();
    switch (id) {
        case PARAM_FLASHSIZE:
            if (value == FlashSize()) {
                Say(VERB_PARAMS, "Check FLASHSIZE = %d MB is ok\r\n", int(value >> 20));
                return true;
            }
            Say(VERB_PARAMS, "Check FLASHSIZE failed (%d MB != %d MB)\r\n", int(value >> 20), int(FlashSize() >> 20));
            return false;
        case PARAM_RAMSIZE: {
            const DWORD ram = GetRamSize();
            if (value == ram) {
                Say(VERB_PARAMS, "Check RAMSIZE = %d MB is ok\r\n", int(value >> 20));
                return true;
            }
            Say(VERB_PARAMS, "Check RAMSIZE failed (%d MB != % d MB)\r\n", int(value >> 20), int(ram >> 20));
            return false;
        }
        case PARAM_CEVERSION: {
            OSVERSIONINFOW v;
            // GetVersionExW needs the structure size filled in before the call.
            v.dwOSVersionInfoSize = sizeof v;
            if (!GetVersionExW(&v)) {
                Say(VERB_PARAMS, "Check CEVERSION failed! none != %d.%d\r\n", int(value >> 16), int(value & 0xFFFF));
                return false;
            }
            // The entry packs the major version into the upper 16 bits and the minor into the
            // lower: 0x00050002 matches version 5.2.
            if (value == (v.dwMajorVersion << 16) + (v.dwMinorVersion & 0xFFFF)) {
                Say(VERB_PARAMS, "Check CEVERSION = %d.%d is ok\r\n", int(v.dwMajorVersion), int(v.dwMinorVersion));
                return true;
            }
            Say(VERB_PARAMS, "Check CEVERSION failed ( %d.%d != %d.%d)\r\n", int(v.dwMajorVersion),
                int(v.dwMinorVersion), int(value >> 16), int(value & 0xFFFF));
            return false;
        }
        case PARAM_PROCESSOR: {
            const char* name = nullptr;
            // A name is set only when the board flag and the number in the image agree, and the
            // null name stands for failure below. 255 belongs to the PXA255 alone, since the
            // StrongARM test takes values under 255.
            if ((flags & BOARD_PXA3XX) && value == 320) name = "PXA320";
            else if ((flags & BOARD_PXA27X) && value == 270) name = "PXA270";
            else if ((flags & (BOARD_PXA25X | BOARD_PXA25X_B)) && value == 255) name = "PXA255";
            else if ((flags & BOARD_STRONGARM) && value < 255) name = "StrongARM";
            if (name != nullptr) {
                Say(VERB_PARAMS, "Check PROCESSOR = %s is ok\r\n", name);
                return true;
            }
            Say(VERB_PARAMS, "Check PROCESSOR failed! ( PXA%d)\r\n", int(value));
            return false;
        }
        case PARAM_FREQUENCY:
        default: {
            const ULONGLONG hz = GetCpuFrequency(flags);
            // Any of the three bits in 0x0E lets every frequency pass. The message then shows the
            // image's value, not the measured one.
            if (value == hz || (flags & 0x0E)) {
                Say(VERB_PARAMS, "Check FREQUENCY = %d MHz is ok\r\n", int(value / 1000000));
                return true;
            }
            Say(VERB_PARAMS, "Check FREQUENCY failed! (%d MHz!= %d MHz)\r\n", int(value / 1000000),
                int(hz / 1000000));
            return false;
        }
    }
}

bool Known(DWORD id) {
    return id == PARAM_FLASHSIZE || id == PARAM_RAMSIZE || id == PARAM_CEVERSION || id == PARAM_PROCESSOR ||
           id == PARAM_FREQUENCY;
}

}  // namespace

// Walks the entry list and returns 0 for accepted, kMalformed for a list that breaks its layout,
// or the bits of the failed parameters.
DWORD ParamCheckRefused(const BYTE* header, DWORD paramcheck) {
    const int kind = reinterpret_cast<const ImageHeader*>(header)->BootType & KIND_MASK;
    if (kind == KIND_BOOT_BITMAP || paramcheck == 0) return 0;
    const DWORD count = HeaderWord(header, HEADER_PARAM_COUNT_OFFSET);
    DWORD at = HEADER_PARAM_ENTRIES_OFFSET, ok = 0, failed = 0;
    // Every entry must lie inside the header.
    for (DWORD i = 0; i < count; ++i) {
        // The four head bytes must fit before HeaderWord reads them.
        if (at + 4 > IMAGE_HEADER_SIZE) return kMalformed;
        const DWORD head = HeaderWord(header, at);
        // The head holds the id in bits 16 to 21 and the number of value words in the lower half:
        // 0x00020001 is id 2 with one word, so the next entry starts 8 bytes on.
        const DWORD id = (head >> 16) & 0x3F, words = head & 0xFFFF;
        if (ULONGLONG(at) + 4 + 4ull * words > IMAGE_HEADER_SIZE) return kMalformed;
        // Ids reach 63 but the mask has 32 bits. Larger ids get an empty bit and so are never
        // selected.
        const DWORD bit = id < 32 ? PARAMCHECK_BIT(id) : 0;
        if (Known(id) && (paramcheck & bit)) {
            // Only a known, selected entry needs a value. Others may be empty and are just stepped
            // over.
            if (words == 0) return kMalformed;
            if (Passes(id, HeaderWord(header, at + 4))) ok |= bit;
            else failed |= bit;
        }
        // Moves at least 4 bytes each time, so even a huge count ends at the header's size limit.
        at += 4 + 4 * words;
    }
    // Entries with the same id are alternatives, and one match is enough. With RAMSIZE entries of
    // 64 MB and 128 MB on a 128 MB board, the first sets the failed bit, the second the ok bit,
    // and nothing remains refused.
    return failed & ~ok;
}

// Returns to the update only when the image is accepted; a refusal ends in EndProgram.
void CheckImageParameters(const BYTE* header, HANDLE flashControl) {
    const DWORD refused = ParamCheckRefused(header, Settings().paramcheck);
    if (refused == 0) return;
    Say(VERB_ERROR, "Sorry Image Update not allowed (0x%x)\r\n", unsigned(refused));
    // Released before the message box, which waits for the user, so that others waiting for the
    // mutex are not held up meanwhile.
    if (flashControl != nullptr) ReleaseMutex(flashControl);
    if (Settings().verbosity & VERB_BOXES)
        MessageBoxW(nullptr, u"Not allowed to update with this image!", u"Romburn", MB_OK);
    FreeArgs();
    EndProgram(3);  // board parameters refused
}
