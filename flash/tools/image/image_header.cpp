// The dump's header: kind, addresses, board parameters, checksum and, for a
// boot bitmap, the table that the boot loader reads.
#include "image_header.h"

#include <cstring>

#include "board_detect.h"
#include "flash_layout.h"
#include "tool_settings.h"

DWORD HeaderWord(const BYTE* header, DWORD offset) {
    return DWORD(header[offset]) | DWORD(header[offset + 1]) << 8 | DWORD(header[offset + 2]) << 16 |
           DWORD(header[offset + 3]) << 24;
}

void SetHeaderWord(BYTE* header, DWORD offset, DWORD value) {
    header[offset] = BYTE(value);
    header[offset + 1] = BYTE(value >> 8);
    header[offset + 2] = BYTE(value >> 16);
    header[offset + 3] = BYTE(value >> 24);
}

namespace {

// The id's last eight characters, where a boot bitmap's table lies.
const char* const kIdTail = &IMAGE_TOOL_ID[HEADER_BITMAP_COUNT_OFFSET - HEADER_ID_OFFSET];

// Appends one entry of one value word; returns the next offset.
DWORD AddParam(BYTE* h, DWORD at, DWORD id, DWORD value) {
    SetHeaderWord(h, at, (id << 16) + 1);
    SetHeaderWord(h, at + 4, value);
    return at + 8;
}

const char* ProcessorName(DWORD flags) {
    if (flags & BOARD_PXA3XX) return "PXA320";
    if (flags & BOARD_PXA27X) return "PXA270";
    return "PXA255";
}

DWORD ProcessorValue(DWORD flags) {
    if (flags & BOARD_PXA3XX) return 320;
    if (flags & BOARD_PXA27X) return 270;
    return 255;
}

void AddParams(BYTE* h, DWORD paramcheck) {
    const DWORD flags = BoardFlags();
    DWORD at = HEADER_PARAM_ENTRIES_OFFSET, entries = 0;
    if (paramcheck & PARAMCHECK_BIT(PARAM_FLASHSIZE)) {
        Say(VERB_PARAMS, "Add to Header: FLASHSIZE = %d MB\r\n", int(FlashSize() >> 20));
        at = AddParam(h, at, PARAM_FLASHSIZE, FlashSize());
        ++entries;
    }
    if (paramcheck & PARAMCHECK_BIT(PARAM_RAMSIZE)) {
        const DWORD ram = GetRamSize();
        Say(VERB_PARAMS, "Add to Header: RAMSIZE = %d MB\r\n", int(ram >> 20));
        at = AddParam(h, at, PARAM_RAMSIZE, ram);
        ++entries;
    }
    if ((paramcheck & PARAMCHECK_BIT(PARAM_PROCESSOR)) && (flags & (BOARD_PXA3XX | BOARD_PXA2XX))) {
        Say(VERB_PARAMS, "Add to Header: PROCESSOR = %s\r\n", ProcessorName(flags));
        at = AddParam(h, at, PARAM_PROCESSOR, ProcessorValue(flags));
        ++entries;
    }
    if ((paramcheck & PARAMCHECK_BIT(PARAM_FREQUENCY)) && (flags & (BOARD_PXA27X | BOARD_PXA3XX))) {
        const ULONGLONG hz = GetCpuFrequency(flags);
        Say(VERB_PARAMS, "Add to Header: FREQUENCY = %d MHz\r\n", int(hz / 1000000));
        at = AddParam(h, at, PARAM_FREQUENCY, DWORD(hz));
        ++entries;
    }
    OSVERSIONINFOW version;
    version.dwOSVersionInfoSize = sizeof version;
    if ((paramcheck & PARAMCHECK_BIT(PARAM_CEVERSION)) && GetVersionExW(&version)) {
        Say(VERB_PARAMS, "Add to Header: OS-Version = %d.%d\r\n", int(version.dwMajorVersion),
            int(version.dwMinorVersion));
        at = AddParam(h, at, PARAM_CEVERSION, (version.dwMajorVersion << 16) + (version.dwMinorVersion & 0xFFFF));
        ++entries;
    }
    SetHeaderWord(h, at, PARAM_LIST_END);
    SetHeaderWord(h, HEADER_PARAM_COUNT_OFFSET, entries);
}

DWORD ByteSum(const BYTE* bytes, DWORD length) {
    DWORD sum = 0;
    for (DWORD i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

}  // namespace

DWORD WriteImageHeader(IMAGEFILE file, DWORD* flashAddress, DWORD length, DWORD dataSum, int* result) {
    ToolSettings& s = Settings();
    BYTE h[IMAGE_HEADER_SIZE];
    ImageHeader* header = reinterpret_cast<ImageHeader*>(h);
    std::memset(h, 0, sizeof h);
    std::memcpy(header->Magic, IMAGE_MAGIC, IMAGE_MAGIC_LENGTH);
    header->ImageLength = length;
    int kind;
    if (s.bitmapImage) {
        header->LoadAddress = LOAD_BOOT_BITMAP;
        header->StartAddress = LOAD_BOOT_BITMAP;
        kind = KIND_BOOT_BITMAP;
    } else if (s.osImage) {
        header->OsFlag = 1;
        header->LoadAddress = LOAD_OS;
        header->StartAddress = 0xFFFFFFFFu;
        header->OsUnzippedLength = s.osUnzippedLength;
        kind = KIND_OS;
    } else {
        header->LoadAddress = LOAD_DIRECT;
        header->StartAddress = *flashAddress;
        kind = KIND_DIRECT;
    }
    header->BootType = SHORT(kind + int(s.bootFlags & 0xE0));
    if (kind != KIND_BOOT_BITMAP && s.paramcheck != 0) AddParams(h, s.paramcheck);
    std::memcpy(h + HEADER_ID_OFFSET, IMAGE_TOOL_ID, IMAGE_ID_LENGTH);
    const DWORD checksum = ByteSum(h, sizeof h) + dataSum;
    header->Checksum = checksum;

    DWORD advance = 0;
    if (kind == KIND_BOOT_BITMAP) {
        const DWORD n = ReadFlashWord(*flashAddress);
        if (n > IMAGE_BITMAP_MAX_WORDS) {
            Say(VERB_ERROR, "Boot-Bitmap table too long (%u)\r\n", unsigned(n));
            *result = -1;
            return 0;
        }
        // The count is stored even when it is 0: a reader must never take
        // the id's characters for one.
        std::memset(h + HEADER_BITMAP_WORDS_OFFSET, 0, IMAGE_HEADER_SIZE - HEADER_BITMAP_WORDS_OFFSET);
        SetHeaderWord(h, HEADER_BITMAP_COUNT_OFFSET, n);
        for (DWORD i = 0; i < n; ++i)
            SetHeaderWord(h, HEADER_BITMAP_WORDS_OFFSET + 4 * i, ReadFlashWord(*flashAddress + 4 + 4 * i));
        advance = 4 * n + 4;
    }
    if (ImageWrite(h, 1, sizeof h, file) != long(sizeof h)) {
        *result = -1;
        return checksum;
    }
    if (kind == KIND_BOOT_BITMAP) {
        BYTE word[4];
        SetHeaderWord(word, 0, IMAGE_BITMAP_WORD);
        if (ImageWrite(word, 1, sizeof word, file) != long(sizeof word)) {
            *result = -1;
            return checksum;
        }
        *flashAddress += advance;
    }
    *result = 0;
    return checksum;
}

int ReadBitmapTable(const BYTE* header, DWORD blockSize, DWORD* count, DWORD* words) {
    // An older dump left the id's last characters here when it had no table.
    if (std::memcmp(header + HEADER_BITMAP_COUNT_OFFSET, kIdTail, 8) == 0) {
        *count = 0;
        return 0;
    }
    const DWORD n = HeaderWord(header, HEADER_BITMAP_COUNT_OFFSET);
    if (n > IMAGE_BITMAP_MAX_WORDS) return -1;
    if (blockSize != 0 && 24 + 4 * n > blockSize) return -1;
    for (DWORD i = 0; i < n; ++i) words[i] = HeaderWord(header, HEADER_BITMAP_WORDS_OFFSET + 4 * i);
    *count = n;
    return 0;
}

bool BeginImageSum(BYTE* h, DWORD blockSize, ImageSum* sum) {
    *sum = ImageSum{0, false, 0};
    if ((reinterpret_cast<ImageHeader*>(h)->BootType & KIND_MASK) != KIND_BOOT_BITMAP) {
        sum->sum = ByteSum(h, IMAGE_HEADER_SIZE);
        return true;
    }
    DWORD n = 0, words[IMAGE_BITMAP_MAX_WORDS];
    if (ReadBitmapTable(h, blockSize, &n, words) != 0) return false;
    const DWORD length = reinterpret_cast<ImageHeader*>(h)->ImageLength;
    if (length < 4 + 4 * n) return false;
    BYTE table[4 + 4 * IMAGE_BITMAP_MAX_WORDS];
    SetHeaderWord(table, 0, n);
    for (DWORD i = 0; i < n; ++i) SetHeaderWord(table, 4 + 4 * i, words[i]);
    std::memcpy(h + HEADER_BITMAP_COUNT_OFFSET, kIdTail, 8);
    std::memset(h + HEADER_PARAM_COUNT_OFFSET, 0, IMAGE_HEADER_SIZE - HEADER_PARAM_COUNT_OFFSET);
    sum->bitmap = true;
    sum->sum = ByteSum(h, IMAGE_HEADER_SIZE) + ByteSum(table, 4 + 4 * n);
    sum->bitmapData = length - 4 - 4 * n;
    return true;
}

void AddImageSum(ImageSum* sum, ULONGLONG position, const BYTE* bytes, DWORD length) {
    if (!sum->bitmap) {
        sum->sum += ByteSum(bytes, length);
        return;
    }
    // Past the header and the word after it, the first bitmapData bytes.
    const ULONGLONG dataStart = IMAGE_HEADER_SIZE + 4;
    for (DWORD i = 0; i < length && sum->bitmapData != 0; ++i) {
        if (position + i < dataStart) continue;
        sum->sum += bytes[i];
        --sum->bitmapData;
    }
}
