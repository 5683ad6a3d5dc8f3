// The check of an image file before an update: the header's checksum against
// the byte sum of what the file holds.
#include <cstdio>
#include <cstring>

#include "flash_layout.h"
#include "image_header.h"
#include "tool_settings.h"

namespace {

constexpr DWORD kBlock = 0x40000;

DWORD ByteSum(const BYTE* bytes, DWORD length) {
    DWORD sum = 0;
    for (DWORD i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

// The file's size as the file system reports it, or 0.
DWORD FileSize(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return 0;
    long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    std::fclose(f);
    return size > 0 ? DWORD(size) : 0;
}

// What a boot-bitmap header summed when the dump wrote it: the header as it
// stood before the table, the count and table words, and the data that
// followed them in flash. `summed` gets the number of data bytes to add.
bool BitmapHeaderSum(BYTE* h, DWORD* sum, DWORD* summed) {
    DWORD n = 0, words[IMAGE_BITMAP_MAX_WORDS];
    const int blockSize = GetFlashBlockSize();
    if (ReadBitmapTable(h, blockSize > 0 ? DWORD(blockSize) : 0, &n, words) != 0) return false;
    const DWORD length = reinterpret_cast<ImageHeader*>(h)->ImageLength;
    if (length < 4 + 4 * n) return false;
    BYTE table[4 + 4 * IMAGE_BITMAP_MAX_WORDS];
    SetHeaderWord(table, 0, n);
    for (DWORD i = 0; i < n; ++i) SetHeaderWord(table, 4 + 4 * i, words[i]);
    std::memcpy(h + HEADER_BITMAP_COUNT_OFFSET, IMAGE_TOOL_ID + 24, 8);
    std::memset(h + HEADER_PARAM_COUNT_OFFSET, 0, IMAGE_HEADER_SIZE - HEADER_PARAM_COUNT_OFFSET);
    *sum = ByteSum(h, IMAGE_HEADER_SIZE) + ByteSum(table, 4 + 4 * n);
    *summed = length - 4 - 4 * n;
    return true;
}

}  // namespace

int CheckImageFile(const char* path) {
    ToolSettings& s = Settings();
    s.imageSize = FileSize(path);
    IMAGEFILE file = ImageOpen(path, "rb");
    if (file == nullptr) {
        char text[300];
        std::snprintf(text, sizeof text, "Cannot Open %s for read", path);
        FatalError(1, text);
    }
    ImageRememberOpen(file);
    Say(VERB_INFO, "FileSize of %s %d\r\n", path, int(s.imageSize));

    BYTE* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, kBlock));
    if (block == nullptr) {
        ImageCloseOpen();
        return -1;
    }
    DWORD stored = 0, sum = 0, total = 0;
    bool bitmap = false;
    DWORD bitmapData = 0;  // boot bitmap: data bytes still to add
    bool failed = false;
    long got = ImageRead(block, 1, kBlock, file);
    if (got < 0) failed = true;
    // Only bytes that were read are judged: a short file has no header.
    if (!failed && (got < IMAGE_HEADER_SIZE || std::memcmp(block, IMAGE_MAGIC, IMAGE_MAGIC_LENGTH) != 0)) {
        Say(VERB_INFO, "Image (%s) has no Header !\n\r", s.imageId);
        ImageCloseOpen();
        LocalFree(block);
        s.hasHeader = false;
        return 0;
    }
    if (!failed) {
        stored = HeaderWord(block, 320);
        SetHeaderWord(block, 320, 0);
        s.hasHeader = true;
        std::memcpy(s.imageId, block + HEADER_ID_OFFSET, IMAGE_ID_LENGTH);
        s.imageId[IMAGE_ID_LENGTH] = 0;
        Say(VERB_FILE, "\n\rImage Name (%s)\n\r", s.imageId);
        const int kind = reinterpret_cast<ImageHeader*>(block)->BootType & KIND_MASK;
        if (kind == KIND_BOOT_BITMAP) {
            bitmap = true;
            DWORD headerSum = 0;
            if (!BitmapHeaderSum(block, &headerSum, &bitmapData)) failed = true;
            sum = headerSum;
        }
    }
    DWORD position = 0;  // file offset of block[0]
    while (!failed) {
        total += DWORD(got);
        if (!bitmap) {
            sum += ByteSum(block, DWORD(got));
        } else {
            // Past the header and the word after it, the first bitmapData bytes.
            const DWORD dataStart = IMAGE_HEADER_SIZE + 4;
            for (DWORD i = 0; i < DWORD(got) && bitmapData != 0; ++i) {
                if (position + i < dataStart) continue;
                sum += block[i];
                --bitmapData;
            }
        }
        position += DWORD(got);
        if (got < long(kBlock)) break;
        got = ImageRead(block, 1, kBlock, file);
        if (got < 0) failed = true;
    }
    ImageCloseOpen();
    LocalFree(block);
    if (failed) {
        Say(VERB_ERROR, "Cannot read %s\n\r", path);
        return -1;
    }
    if (s.compressed) s.imageSize = total;
    Say(VERB_FILE, "File(%s)%d=0x%x Bytes\n\rCheck (0x%08lx,0x%08lx)->%s\n\r", s.imageId, int(s.imageSize),
        unsigned(s.imageSize), static_cast<unsigned long>(stored), static_cast<unsigned long>(sum),
        stored == sum ? "OK" : "FAILED");
    return stored == sum ? 0 : -1;
}
