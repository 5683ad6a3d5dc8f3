// The check of an image file before an update: the header's checksum against
// the byte sum of what the file holds.
#include <cstdio>
#include <cstring>

#include "flash_layout.h"
#include "image_header.h"
#include "tool_settings.h"

namespace {

constexpr DWORD kBlock = 0x40000;

// The file's size as the file system reports it, or 0.
DWORD FileSize(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return 0;
    long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    std::fclose(f);
    return size > 0 ? DWORD(size) : 0;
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
    DWORD stored = 0, total = 0;
    ImageSum sum{};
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
        const int blockSize = GetFlashBlockSize();
        if (!BeginImageSum(block, blockSize > 0 ? DWORD(blockSize) : 0, &sum)) failed = true;
    }
    DWORD position = 0;  // file offset of block[0]
    while (!failed) {
        total += DWORD(got);
        const DWORD skip = position == 0 ? IMAGE_HEADER_SIZE : 0;  // the header is summed already
        AddImageSum(&sum, position + skip, block + skip, DWORD(got) - skip);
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
        unsigned(s.imageSize), static_cast<unsigned long>(stored), static_cast<unsigned long>(sum.sum),
        stored == sum.sum ? "OK" : "FAILED");
    return stored == sum.sum ? 0 : -1;
}
