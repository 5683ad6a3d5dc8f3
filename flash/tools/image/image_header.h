// The image file format: the optional 512-byte header in front of a flash
// partition's data, its board-parameter list, and the records the boot loader
// finds in flash.
#pragma once

#include <cstddef>

#include <windows.h>

#include "image_file.h"

#define IMAGE_MAGIC "BELKORBOOTBLOCK"
#define IMAGE_MAGIC_LENGTH 15
#define IMAGE_TOOL_ID "Duplitrans FlashUtility V#3.110 "
#define IMAGE_ID_LENGTH 32
#define IMAGE_HEADER_SIZE 512
#define IMAGE_BITMAP_WORD 0xE5364D42u
#define IMAGE_BITMAP_MAX_WORDS 40

// BootType kinds (bits 0-4) and boot flags (bits 5-7)
#define KIND_OS 3
#define KIND_BOOT_LOADER 4
#define KIND_BOOT_BITMAP 7
#define KIND_DIRECT 8
#define KIND_MASK 0x1F
#define BOOTFLAG_CONTINUE 0x20
#define BOOTFLAG_ERASE_FS 0x40
#define BOOTFLAG_ERASE_REGISTRY 0x80

// ParamEntry ids and their paramcheck bits
#define PARAM_FLASHSIZE 1
#define PARAM_RAMSIZE 2
#define PARAM_CEVERSION 3
#define PARAM_PROCESSOR 5
#define PARAM_FREQUENCY 6
#define PARAMCHECK_BIT(id) (1u << (id))
#define PARAM_LIST_END 0xFFFF0000u

#define LOAD_BOOT_BITMAP 0xA0100000u
#define LOAD_OS 0x00001000u
#define LOAD_DIRECT 0xC0100000u

#pragma pack(push, 1)
struct ImageHeader {
    char Magic[IMAGE_MAGIC_LENGTH];
    BYTE Zero15;
    DWORD LoadAddress;
    DWORD Zero20;
    DWORD StartAddress;
    DWORD ImageLength;
    DWORD OsUnzippedLength;
    DWORD OsFlag;
    BYTE Zero40[244];
    SHORT BootType;
    BYTE Zero286[34];
    DWORD Checksum;
    // 324: ImageId (32 characters). A boot bitmap's table count lies at 348
    // and its words from 352; other kinds have the ParamList count at 356
    // and its entries from 360.
    BYTE Tail[IMAGE_HEADER_SIZE - 324];
};
#pragma pack(pop)
static_assert(sizeof(ImageHeader) == IMAGE_HEADER_SIZE, "ImageHeader is 512 bytes");
static_assert(offsetof(ImageHeader, LoadAddress) == 16 && offsetof(ImageHeader, StartAddress) == 24 &&
                  offsetof(ImageHeader, ImageLength) == 28 && offsetof(ImageHeader, OsUnzippedLength) == 32 &&
                  offsetof(ImageHeader, OsFlag) == 36 && offsetof(ImageHeader, BootType) == 284 &&
                  offsetof(ImageHeader, Checksum) == 320 && offsetof(ImageHeader, Tail) == 324,
              "ImageHeader offsets");

#define HEADER_ID_OFFSET 324
#define HEADER_BITMAP_COUNT_OFFSET 348
#define HEADER_BITMAP_WORDS_OFFSET 352
#define HEADER_PARAM_COUNT_OFFSET 356
#define HEADER_PARAM_ENTRIES_OFFSET 360

#pragma pack(push, 1)
struct OsRecord {
    DWORD Zero;
    DWORD Magic;  // 0x31415926
    DWORD RamOffset;
    DWORD Length;
    DWORD ExecAddress;
};
struct BitmapRecord {
    DWORD Zero;
    DWORD Magic;  // 0x31415927
    DWORD StartAddress;
    DWORD Length;
    DWORD LoadAddress;
};
struct BootLoaderRecord {
    BYTE Head[20];
    DWORD Magic;  // 0x31415926
    SHORT VersionMajor;
    SHORT VersionMinor;
};
#pragma pack(pop)
static_assert(sizeof(OsRecord) == 20 && sizeof(BitmapRecord) == 20, "flash records are 20 bytes");
static_assert(offsetof(BootLoaderRecord, Magic) == 20 && offsetof(BootLoaderRecord, VersionMinor) == 26,
              "BootLoaderRecord offsets");

#define OS_RECORD_MAGIC 0x31415926u
#define BITMAP_RECORD_MAGIC 0x31415927u

// Little-endian words inside a header.
DWORD HeaderWord(const BYTE* header, DWORD offset);
void SetHeaderWord(BYTE* header, DWORD offset, DWORD value);

// Builds the dump's header and writes it (a boot bitmap's word after it too);
// for a boot bitmap advances *flashAddress past the table. Returns the
// checksum; *result is 0, or -1 when nothing could be written (a table of
// more than 40 words, a failed write).
DWORD WriteImageHeader(IMAGEFILE file, DWORD* flashAddress, DWORD length, DWORD dataSum, int* result);

// The boot-bitmap table of a header: 0 with n and the words, or -1 when it
// cannot be one (more than 40 words, or 24 + 4n past a block of
// `blockSize`, when that is not 0). An older header that still holds the
// id's characters at 348 has none (n = 0).
int ReadBitmapTable(const BYTE* header, DWORD blockSize, DWORD* count, DWORD* words);

// The checksum of an image file as its bytes go by. For every kind but the
// boot bitmap it is the byte sum of the file with the checksum field 0; a
// boot bitmap's dump summed the header before its table went in, the table
// and the data that followed it in flash.
struct ImageSum {
    DWORD sum;
    bool bitmap;
    DWORD bitmapData;  // boot bitmap: data bytes still to add
};
// From the 512 header bytes, the checksum field already 0 (the bitmap's
// table bytes of `header` are changed); false for a bitmap table that
// can't be one (ReadBitmapTable) or a length shorter than it.
bool BeginImageSum(BYTE* header, DWORD blockSize, ImageSum* sum);
// `length` bytes found at file offset `position` (past the header).
void AddImageSum(ImageSum* sum, ULONGLONG position, const BYTE* bytes, DWORD length);

// 0 when the checksum matches or there is no header, else -1.
int CheckImageFile(const char* path);

// The board-parameter check of an update: the paramcheck bits that failed
// and never passed (1 for a malformed list), 0 when the update may go on.
DWORD ParamCheckRefused(const BYTE* header, DWORD paramcheck);
// Runs the check; a refusal ends the program with 0 (after releasing
// `flashControl` when it is given).
void CheckImageParameters(const BYTE* header, HANDLE flashControl);

// Flash records by offset: -1 (0xFFFFFFFF) when none is there.
DWORD FindBootBitmap(DWORD offset, DWORD* length);
DWORD FindOsImage(DWORD offset, DWORD* length);
BYTE* GetBootLoaderRecord(BYTE* flashBase);
