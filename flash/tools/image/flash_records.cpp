// The records the boot loader finds in flash: the boot bitmap's, the
// operating system's, and the boot loader's own.
#include <ceddk.h>

#include "board_detect.h"
#include "flash_layout.h"
#include "image_header.h"
#include "tool_settings.h"

namespace {

constexpr DWORD kNone = 0xFFFFFFFFu;

// A record at `offset` whose data of `length` bytes ends inside the OS area.
bool InsideOsArea(ULONGLONG offset, DWORD length) {
    const MemLayout* l = GetMemLayout();
    return offset + 20 + length <= ULONGLONG(l->osStart) + l->osSize;
}

}  // namespace

DWORD FindBootBitmap(DWORD offset, DWORD* length) {
    const DWORD bytes = ReadFlashWord(offset + 12);
    if (ReadFlashWord(offset + 4) != BITMAP_RECORD_MAGIC || !InsideOsArea(offset, bytes)) {
        Say(VERB_ERROR, "No Boot-Bitmap found\r\n");
        return kNone;
    }
    if (length != nullptr) {
        *length = bytes;
        Say(VERB_INFO, "Got Bitmap: start[0x%x], len[%d]\r\n", unsigned(offset + 20), int(bytes));
    } else {
        Say(VERB_INFO, "Got Bitmap: start[0x%x]\r\n", unsigned(offset + 20));
    }
    return offset + 20;
}

DWORD FindOsImage(DWORD offset, DWORD* length) {
    ULONGLONG record = offset;
    if (ReadFlashWord(offset + 4) == BITMAP_RECORD_MAGIC) {
        Say(VERB_INFO, "Found boot-bitmap, searching OS\r\n");
        const DWORD bitmap = ReadFlashWord(offset + 12);
        const int blockSize = GetFlashBlockSize();
        if (!InsideOsArea(offset, bitmap) || blockSize <= 0) {
            Say(VERB_ERROR, "No OS-Image found\r\n");
            return kNone;
        }
        const ULONGLONG bs = ULONGLONG(blockSize);
        record = (ULONGLONG(offset) + bitmap + 24) / bs * bs + bs;
    }
    const DWORD bytes = record < 0xFFFFFFFFull - 20 ? ReadFlashWord(DWORD(record) + 12) : 0;
    if (record >= 0xFFFFFFFFull - 20 || ReadFlashWord(DWORD(record) + 4) != OS_RECORD_MAGIC ||
        !InsideOsArea(record, bytes)) {
        Say(VERB_ERROR, "No OS-Image found\r\n");
        return kNone;
    }
    Settings().osUnzippedLength = GetRamSize() - ReadFlashWord(DWORD(record) + 8);
    const DWORD data = DWORD(record) + 20;
    if (length != nullptr) {
        *length = bytes;
        Say(VERB_INFO, "Got OS: start[0x%x], len[%d], lenunzipped[%d]\r\n", unsigned(data), int(bytes),
            int(Settings().osUnzippedLength));
    } else {
        Say(VERB_INFO, "Got OS: start[0x%x], lenunzipped[%d]\r\n", unsigned(data), int(Settings().osUnzippedLength));
    }
    return data;
}

BYTE* GetBootLoaderRecord(BYTE* flashBase) {
    if (flashBase == nullptr) return nullptr;
    const ULONG magic = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(flashBase + 20));
    return magic == OS_RECORD_MAGIC ? flashBase : nullptr;
}
