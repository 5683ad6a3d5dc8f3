// The fragment interface of the object store and the repair walk: fragments
// by FragmentAddress. Arguments are checked first: a missing pointer or a
// range beyond the chunk gives STATUS_INVALID_ARGUMENT, an invalid address
// STATUS_BAD_FRAGMENT_ADDRESS, a medium that is not open STATUS_NOT_MOUNTED;
// nothing is done then.
#pragma once

#include <windows.h>

#include "fragment_address.h"
#include "fs_status.h"
#include "volume_context.h"

// Allocates (state 0x3C) and then writes the kind. `hint` (null or none for no
// hint) names a related fragment whose unit is preferred. When the kind write
// fails, `out` still names the allocated fragment.
FsStatus FragmentAllocate(VolumeContext* ctx, FragmentAddress* out, const FragmentAddress* hint,
                          BYTE kind);
FsStatus FragmentCommit(VolumeContext* ctx, const FragmentAddress* address);
FsStatus FragmentDiscard(VolumeContext* ctx, const FragmentAddress* address);
// Torn state pairs come back completed; the medium is not changed.
FsStatus FragmentQuery(VolumeContext* ctx, const FragmentAddress* address, BYTE* kind, BYTE* state);
// Next fragment after `from` (null or none: from the start) in logical-unit
// order whose status matches; 0xFF is any kind or any state. STATUS_NOT_FOUND
// at the end.
FsStatus FragmentEnumerate(VolumeContext* ctx, const FragmentAddress* from, FragmentAddress* out,
                           BYTE kind, BYTE state);
FsStatus FragmentRead(VolumeContext* ctx, const FragmentAddress* address, WORD offset, WORD length,
                      void* buffer, BOOL plain);
FsStatus FragmentWrite(VolumeContext* ctx, const FragmentAddress* address, WORD offset, WORD length,
                       const void* data);
FsStatus FragmentWriteHead(VolumeContext* ctx, const FragmentAddress* address, WORD length,
                           const void* data, BOOL plain);
FsStatus FragmentCopy(VolumeContext* ctx, const FragmentAddress* destination,
                      const FragmentAddress* source, WORD offset, WORD length, BOOL plain);
// The whole chunk of the source with the range replaced by `data` (null: 0xFF).
FsStatus FragmentCopyPatched(VolumeContext* ctx, const FragmentAddress* destination,
                             const FragmentAddress* source, WORD offset, WORD length,
                             const void* data, BOOL plain);

// The status byte as the mount scan read it (torn pairs completed):
// STATUS_NOT_FOUND once the scan's bytes are dropped. Bytes change after the
// scan; only one that said valid still says so while the mount writes nothing.
FsStatus FragmentScannedStatus(VolumeContext* ctx, const FragmentAddress* address, BYTE* kind,
                               BYTE* state);
void FragmentDropScannedStatus(VolumeContext* ctx);
// From now on (or no longer) the calling thread's searches and queries of
// status bytes read a unit's bytes once for as long as the region does not
// change.
void FragmentKeepStatusBytes(VolumeContext* ctx, BOOL keep);
// The same for every read of the region (KeepRegionReads).
void FragmentKeepReads(VolumeContext* ctx, BOOL keep);
// A store fragment whose byte says free or allocated, taken back in use as
// valid; the unit's counts follow its bytes. Any other byte: STATUS_INVALID_ARGUMENT.
FsStatus FragmentTakeBack(VolumeContext* ctx, const FragmentAddress* address);

FsStatus FragmentCountFree(VolumeContext* ctx, DWORD* count);
FsStatus FragmentCountDirty(VolumeContext* ctx, DWORD* count);
FsStatus FragmentCountTotal(VolumeContext* ctx, DWORD* count);
