// On-flash records of an erase unit: the 56-byte unit header with its medium
// parameters and partner records, the unit status word and the fragment
// status byte. Little-endian, packed; the code that reads and writes them
// lives in unit_header.cpp and fragment_status.cpp.
#pragma once

#include <cstddef>

#include <wintypes.h>

#pragma pack(push, 1)

// Geometry of the medium; in every unit header and kept in RAM.
struct MediumParameters {
    DWORD unitSize;          // U
    WORD unitCount;
    WORD lastUnitIndex;      // unit count - 1, also the number of logical data units
    WORD fragmentSize;       // F
    WORD fragmentsPerUnit;   // n = U / F - 1
    WORD overhead;           // reserved fragments per unit
    WORD splitStride;        // 0 = plain layout
};

// Names the other unit of a transfer.
struct PartnerRecord {
    DWORD eraseCount;
    WORD physicalUnit;
    WORD reserved;           // 0xFFFF
};

struct UnitHeader {
    DWORD magic;             // UNIT_MAGIC
    WORD version;            // UNIT_FORMAT_VERSION, written, never compared
    WORD reserved6;          // 0xFFFF
    MediumParameters medium;
    DWORD eraseCount;
    WORD ownUnit;            // physical unit number of this unit
    WORD headerCheck;        // 0xFFFF - sum of bytes 0..29
    WORD logicalUnit;        // 0xFFFF = none (the spare)
    WORD logicalCheck;       // 0xFFFF - sum of the two bytes at 32
    PartnerRecord sourceRecord;  // written into a spare during a transfer
    PartnerRecord spareRecord;   // written into a source during a transfer
    WORD reserved52;         // 0xFFFF, never written
    WORD statusWord;         // UNIT_STATUS_*
};

#pragma pack(pop)

static_assert(sizeof(MediumParameters) == 16);
static_assert(offsetof(MediumParameters, unitSize) == 0);
static_assert(offsetof(MediumParameters, unitCount) == 4);
static_assert(offsetof(MediumParameters, lastUnitIndex) == 6);
static_assert(offsetof(MediumParameters, fragmentSize) == 8);
static_assert(offsetof(MediumParameters, fragmentsPerUnit) == 10);
static_assert(offsetof(MediumParameters, overhead) == 12);
static_assert(offsetof(MediumParameters, splitStride) == 14);

static_assert(sizeof(PartnerRecord) == 8);
static_assert(offsetof(PartnerRecord, eraseCount) == 0);
static_assert(offsetof(PartnerRecord, physicalUnit) == 4);
static_assert(offsetof(PartnerRecord, reserved) == 6);

static_assert(sizeof(UnitHeader) == 56);
static_assert(offsetof(UnitHeader, magic) == 0);
static_assert(offsetof(UnitHeader, version) == 4);
static_assert(offsetof(UnitHeader, reserved6) == 6);
static_assert(offsetof(UnitHeader, medium) == 8);
static_assert(offsetof(UnitHeader, eraseCount) == 24);
static_assert(offsetof(UnitHeader, ownUnit) == 28);
static_assert(offsetof(UnitHeader, headerCheck) == 30);
static_assert(offsetof(UnitHeader, logicalUnit) == 32);
static_assert(offsetof(UnitHeader, logicalCheck) == 34);
static_assert(offsetof(UnitHeader, sourceRecord) == 36);
static_assert(offsetof(UnitHeader, spareRecord) == 44);
static_assert(offsetof(UnitHeader, reserved52) == 52);
static_assert(offsetof(UnitHeader, statusWord) == 54);

#define UNIT_MAGIC 0xF0F0F0F0u
#define UNIT_FORMAT_VERSION 0x1000u
#define UNIT_HEADER_SIZE 56u
#define UNIT_HEADER_FIXED_SIZE 32u    // bytes 0..31, written in one piece
#define UNIT_HEADER_CHECKED_SIZE 30u  // bytes covered by the header check
#define UNIT_HEADER_ERASE_COUNT_OFFSET 24u
#define UNIT_HEADER_LOGICAL_OFFSET 32u
#define UNIT_HEADER_SOURCE_RECORD_OFFSET 36u
#define UNIT_HEADER_SPARE_RECORD_OFFSET 44u
#define UNIT_HEADER_STATUS_OFFSET 54u
#define UNIT_NONE 0xFFFFu

// Unit status word: eight 2-bit pairs, 11 = not yet, 00 = done.
#define UNIT_STATUS_BLANK 0xFFFFu
#define UNIT_STATUS_SPARE 0xFFFCu
#define UNIT_STATUS_IN_USE 0xF000u
#define UNIT_STATUS_SOURCE_STARTED 0xC000u
#define UNIT_STATUS_SOURCE_MARKED 0x0000u
#define UNIT_STATUS_SPARE_COPYING 0xFFF0u
#define UNIT_STATUS_SPARE_COPIED 0xFFC0u
#define UNIT_STATUS_SPARE_WIPING 0xFF00u
#define UNIT_STATUS_SPARE_WIPED 0xFC00u

// Fragment status byte: bits 7-6 the kind, bits 5-0 the state in three pairs.
#define FRAGMENT_KIND_MASK 0xC0u
#define FRAGMENT_STATE_MASK 0x3Fu
#define FRAGMENT_KIND_STORE 0xC0u
#define FRAGMENT_KIND_HEADER 0x80u
#define FRAGMENT_KIND_VOLUME_STATE 0x40u
#define FRAGMENT_KIND_ROOT 0x00u
// States: 0x3F free -> 0x3C allocated -> 0x30 valid -> 0x00 obsolete; an
// allocated fragment may also go straight to obsolete. A move clears one
// pair at a time, the deciding (highest) pair first; only the erase of the
// unit sets the bits again.
#define FRAGMENT_FREE 0x3Fu
#define FRAGMENT_ALLOCATED 0x3Cu
#define FRAGMENT_VALID 0x30u
#define FRAGMENT_OBSOLETE 0x00u
// The pair each move clears, and the high bits that decide a state.
#define FRAGMENT_PAIR_ALLOCATED 0x03u
#define FRAGMENT_PAIR_VALID 0x0Cu
#define FRAGMENT_PAIR_OBSOLETE 0x30u
#define FRAGMENT_PAIR_HIGH_BITS 0x2Au
