// The RAM unit table: which physical unit holds each logical unit, and its
// free, dirty and next-free counts. Built at mount by scanning the fragment
// status bytes; every access holds a reader or writer unit so that a unit
// transfer can take the whole table exclusively.
#pragma once

#include <windows.h>

#include "fragment_address.h"
#include "fs_status.h"
#include "medium.h"
#include "volume_context.h"

// Usable free: without the flag a unit keeps (overhead - dirty) free
// fragments in reserve. Reclaimable dirty: without the flag, what exceeds
// the overhead.
WORD UsableFreeCount(WORD freeCount, WORD dirtyCount, WORD overhead, BOOL raw);
WORD ReclaimableDirtyCount(WORD dirtyCount, WORD overhead, BOOL raw);

FsStatus UnitTableInit(VolumeContext* ctx, WORD unitCount, WORD fragmentsPerUnit, WORD overhead);
FsStatus UnitTableFree(VolumeContext* ctx);
// Builds the entry of a logical unit (UNIT_NONE: the spare) from a physical
// unit's status bytes, repairing torn ones. `info` may be null.
FsStatus ScanUnit(VolumeContext* ctx, WORD logicalUnit, WORD physicalUnit, MediumMountInfo* info);
// After all scans: every entry placed once and every physical unit used once,
// else the medium is not recognised (STATUS_MEDIUM_UNRECOGNISED).
FsStatus UnitTableCheckComplete(VolumeContext* ctx);
// A status byte as the mount scan left it (torn pairs completed, half-written
// records retired): STATUS_NOT_FOUND once dropped. Bytes change after the
// scan: a store fragment it found valid stays so until the mount discards
// one (a transfer copies it as it is); any other byte must be read again.
FsStatus ScannedStatus(VolumeContext* ctx, WORD logicalUnit, WORD fragment, BYTE* statusByte);
void DropScannedStatus(VolumeContext* ctx);
// The entry counted again from the unit's status bytes, after the mount took
// fragments that their bytes said free back in use.
FsStatus RecountUnitEntry(VolumeContext* ctx, WORD logicalUnit);
// The caller holds the table exclusively.
FsStatus RebuildUnitEntry(VolumeContext* ctx, WORD logicalUnit, WORD newSparePhysical,
                          WORD newPhysical);

// Reader-side queries. A logical unit of UNIT_NONE names the spare.
FsStatus GetPhysicalUnit(VolumeContext* ctx, WORD logicalUnit, WORD* physicalUnit);
FsStatus GetUnitDirtyCount(VolumeContext* ctx, WORD logicalUnit, BOOL raw, WORD* count);
FsStatus GetUnitFreeCount(VolumeContext* ctx, WORD logicalUnit, BOOL raw, WORD* count);
// raw 1: n; else n - overhead.
FsStatus GetFragmentsPerUnit(VolumeContext* ctx, BOOL raw, WORD* count);
FsStatus FindDirtiestUnit(VolumeContext* ctx, WORD* logicalUnit);
FsStatus GetChunkSize(VolumeContext* ctx, BOOL plain, WORD* chunkSize);
FsStatus CheckFragmentAddress(VolumeContext* ctx, const FragmentAddress* address);

// Whether a status byte (torn pairs completed) matches a kind and a state;
// 0xFF is any kind, a state with all high bits set any state, but any kind
// together with 0xFF matches nothing.
bool FragmentStatusMatches(BYTE statusByte, BYTE kind, BYTE state);

// Fragment access by logical unit; reads hold a reader unit, writes a writer
// unit and are repeated on the spare while a transfer has copied the fragment.
FsStatus UnitReadStatus(VolumeContext* ctx, WORD logicalUnit, WORD fragment, BYTE* kind,
                        BYTE* state);
// STATUS_NOT_FOUND when no fragment from `start` on matches.
FsStatus UnitFindFragment(VolumeContext* ctx, WORD logicalUnit, WORD start, BYTE kind, BYTE state,
                          WORD* fragment);
FsStatus UnitReadBytes(VolumeContext* ctx, WORD logicalUnit, WORD fragment, WORD offset,
                       WORD length, void* buffer, BOOL plain);
FsStatus UnitSetState(VolumeContext* ctx, WORD logicalUnit, WORD fragment, BYTE state);
FsStatus UnitSetKind(VolumeContext* ctx, WORD logicalUnit, WORD fragment, BYTE kind);
FsStatus UnitWriteBytes(VolumeContext* ctx, WORD logicalUnit, WORD fragment, WORD offset,
                        WORD length, const void* buffer, BOOL plain);

// Allocation in one unit under the table mutex: hands out the next free
// fragment and moves it to FRAGMENT_ALLOCATED in the same hold, which the
// exclusive lock excludes. STATUS_UNIT_ONLY_DIRTY when only reclaimable dirty fragments are
// left (their count in `reclaimable`), STATUS_MEDIUM_FULL when nothing is left.
FsStatus AllocateInUnit(VolumeContext* ctx, WORD logicalUnit, BOOL raw, WORD* fragment,
                        WORD* reclaimable);
// Round robin over the units from the hint's unit (preferred, may use its
// reserve) or the last allocation's; reclaims in the caller's thread when a
// pass finds nothing. The fragment comes back in FRAGMENT_ALLOCATED.
FsStatus AllocateFragment(VolumeContext* ctx, const FragmentAddress* hint, FragmentAddress* out);
