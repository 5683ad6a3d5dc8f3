// The image update tool's three operations on a flash range: dump into an
// image file, update from one, erase. Each returns the program's exit code
// for its outcome (0 when it went through).
#pragma once

#include <windows.h>

// Exit codes of the tool.
#define EXIT_DONE 0
#define EXIT_USAGE 1
#define EXIT_IMAGE 2     // image refused before anything was written
#define EXIT_PARAMS 3    // board parameters of the image refused
#define EXIT_BOARD 4     // board detection or flash mapping failed
#define EXIT_CHIP 5      // the chip reported an error
#define EXIT_FILE 6      // the image file could not be read or written
#define EXIT_NO_RESET 7  // the board did not reset in time
#define EXIT_VERIFY 9    // the flash did not read back what was written

// Update kinds
#define UPDATE_WHOLE 0
#define UPDATE_DIRECT 1
#define UPDATE_OS 2
#define UPDATE_BITMAP 3
#define UPDATE_REFUSED (-1)

// The kind of the header (its BootType reduced to bits 0-4); builds the
// first block's record in `block` and may move *destination.
int ParseBootType(BYTE* header, BYTE* block, DWORD* destination);

int DumpPartition(const char* path, DWORD address, DWORD length);
// Writes the image file into the partition [start, start + length); the
// destination may move inside it (header target, boot bitmap in front).
int UpdatePartition(const char* path, DWORD start, DWORD length);
int ErasePartition(DWORD start, DWORD length);

// "Flash Control" as this run holds it: the handle stays open until the end.
HANDLE FlashControl();
void CloseFlashControl();
// Forgets the handle without closing it (program start).
void ForgetFlashControl();
