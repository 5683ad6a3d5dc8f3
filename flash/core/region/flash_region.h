// A flash region cut into equal erase units: open and close through the
// kernel flash service, geometry checks, and byte ranges of a unit through
// the split layout (S data bytes, S gap bytes, ...).
#pragma once

#include <windows.h>

#include "flash_device.h"
#include "fs_status.h"
#include "volume_context.h"

struct FlashGeometrySummary {
    DWORD unitSize;
    WORD unitCount;
    WORD writeGranule;
    WORD splitStride;
};

// `summary` may be null.
FsStatus OpenFlashRegion(VolumeContext* ctx, LPCWSTR regionName, FlashGeometrySummary* summary);
FsStatus CloseFlashRegion(VolumeContext* ctx);

// Byte range at logical `offset` of the range that starts at `base` in a
// physical unit. Split unless `plain` is 1 or the region has no stride.
FsStatus ReadUnitData(VolumeContext* ctx, WORD unit, DWORD base, WORD offset, WORD length,
                      void* buffer, BOOL plain);
FsStatus WriteUnitData(VolumeContext* ctx, WORD unit, DWORD base, WORD offset, WORD length,
                       const void* buffer, BOOL plain);
FsStatus EraseUnit(VolumeContext* ctx, WORD unit);

// While `keep` is set, the calling thread's reads are kept in one block and
// served again until a program or erase touches their bytes; any change
// made by another thread drops them all. A block that cannot be had, or is
// full, leaves the reads to the flash.
void KeepRegionReads(VolumeContext* ctx, BOOL keep);

// Offset from the range's base of logical byte k under stride S.
inline DWORD SplitOffset(DWORD k, WORD stride) {
    if (stride == 0) return k;
    return 2 * k - (k & (DWORD(stride) - 1));
}

inline bool IsPowerOfTwo(DWORD v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Whether fragments of size F fit a unit of size U under stride S: S is 0 or a
// power of two of at most F/4, at least one fragment, n below 0xFFFF, and the
// header and every status byte end below the first fragment. STATUS_SUCCESS
// or STATUS_INVALID_ARGUMENT.
FsStatus CheckFragmentGeometry(DWORD unitSize, DWORD fragmentSize, WORD splitStride);

// Checks F against the open region and sets the layout to {F/2, F, F}.
FsStatus SetFragmentLayout(VolumeContext* ctx, WORD fragmentSize);
void ClearFragmentLayout(VolumeContext* ctx);
