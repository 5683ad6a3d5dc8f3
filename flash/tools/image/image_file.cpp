// The file layer: plain C streams, or one gz file in compressed mode.
#include "image_file.h"

#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "tool_settings.h"

namespace {

gzFile g_gz = nullptr;
IMAGEFILE g_open = nullptr;  // what CheckImageFile left open

bool Compressed() { return Settings().compressed; }

// size * count in bytes for one gz call, or -1 when it does not fit an int.
long GzBytes(size_t size, size_t count) {
    if (size != 0 && count > size_t(INT_MAX) / size) return -1;
    return long(size * count);
}

}  // namespace

IMAGEFILE ImageOpen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    if (std::strchr(mode, 'r') != nullptr && !Compressed()) {
        if (FILE* probe = std::fopen(path, "rb")) {
            unsigned char head[9];
            size_t got = std::fread(head, 1, sizeof head, probe);
            std::fclose(probe);
            if (got == sizeof head && head[0] == 0x1F && head[1] == 0x8B) {
                Settings().compressed = true;
                std::printf("File seems to be compressed\n\rforcing deflation mode....\n\r");
            }
        }
    }
    if (!Compressed()) return std::fopen(path, mode);
    if (g_gz != nullptr) return nullptr;  // one gz file at a time
    g_gz = gzopen(path, std::strcmp(mode, "wb") == 0 ? "wb9f" : mode);
    return g_gz;
}

long ImageRead(void* buffer, size_t size, size_t count, IMAGEFILE file) {
    if (buffer == nullptr) return -1;
    if (!Compressed()) {
        if (file == nullptr) return -1;
        FILE* f = static_cast<FILE*>(file);
        size_t got = std::fread(buffer, size, count, f);
        if (got < count && std::ferror(f)) return -1;
        return long(got);
    }
    long bytes = GzBytes(size, count);
    if (g_gz == nullptr || bytes < 0) return -1;
    return gzread(g_gz, buffer, unsigned(bytes));
}

long ImageWrite(const void* buffer, size_t size, size_t count, IMAGEFILE file) {
    if (buffer == nullptr) return -1;
    if (!Compressed()) {
        if (file == nullptr) return -1;
        return long(std::fwrite(buffer, size, count, static_cast<FILE*>(file)));
    }
    long bytes = GzBytes(size, count);
    if (g_gz == nullptr || bytes < 0) return -1;
    if (bytes == 0) return 0;
    int put = gzwrite(g_gz, buffer, unsigned(bytes));
    return put <= 0 ? -1 : put;
}

bool ImageEof(IMAGEFILE file) {
    if (!Compressed()) return file == nullptr || std::feof(static_cast<FILE*>(file)) != 0;
    return g_gz == nullptr || gzeof(g_gz) != 0;
}

bool ImageError(IMAGEFILE file) {
    if (!Compressed()) return file == nullptr || std::ferror(static_cast<FILE*>(file)) != 0;
    if (g_gz == nullptr) return true;
    int error = Z_OK;
    gzerror(g_gz, &error);
    return error != Z_OK && error != Z_STREAM_END;
}

int ImageSeek(IMAGEFILE file, long offset, int origin) {
    if (!Compressed()) return file == nullptr ? -1 : std::fseek(static_cast<FILE*>(file), offset, origin);
    if (g_gz == nullptr) return -1;
    return gzseek(g_gz, offset, origin) < 0 ? -1 : 0;
}

int ImageClose(IMAGEFILE file) {
    if (file != nullptr && file == g_open) g_open = nullptr;
    if (!Compressed()) return file == nullptr ? -1 : std::fclose(static_cast<FILE*>(file));
    if (g_gz == nullptr) return -1;
    int rc = gzclose(g_gz);
    g_gz = nullptr;
    return rc == Z_OK ? 0 : -1;
}

void ImageRememberOpen(IMAGEFILE file) { g_open = file; }

void ImageCloseOpen() {
    if (g_open != nullptr) ImageClose(g_open);
    g_open = nullptr;
}

void FatalError(int error, const char* text) {
    Say(VERB_ERROR, "ERROR(%d): %s\n\r", error, text);
    Say(VERB_ERROR, "Enter Key to exit !");
    std::fflush(stdout);
    if (!Settings().quiet) (void)std::getchar();
    ImageCloseOpen();
    FreeArgs();
    EndProgram(-error);
}
