// The file layer of the image update tool: one image file at a time, through
// the C library's streams or, in compressed mode, zlib's gz functions.
#pragma once

#include <windows.h>

typedef void* IMAGEFILE;

// Opens `path`; a file opened for reading whose first two bytes are 1F 8B
// switches compressed mode on for the rest of the run. 0 on failure.
IMAGEFILE ImageOpen(const char* path, const char* mode);
// Bytes (plain: items of `size`) read or written, -1 on an error.
long ImageRead(void* buffer, size_t size, size_t count, IMAGEFILE file);
long ImageWrite(const void* buffer, size_t size, size_t count, IMAGEFILE file);
bool ImageEof(IMAGEFILE file);
// True after a read error, a gzip stream cut short or corrupt among them.
bool ImageError(IMAGEFILE file);
int ImageSeek(IMAGEFILE file, long offset, int origin);
int ImageClose(IMAGEFILE file);

// The file CheckImageFile has open, if any; FatalError closes it.
void ImageRememberOpen(IMAGEFILE file);
void ImageCloseOpen();

// With verbosity 4 prints the error, waits for a key unless quiet, closes the
// image file still open, frees the arguments and ends with -error.
[[noreturn]] void FatalError(int error, const char* text);
