// Steps the handle operations share.
#pragma once

#include <atomic>

#include "open_files.h"

// The handle check of an operation: the record must be in the open list and
// have the access T needs.
inline FsStatus HandleCheck(VolumeContext* ctx, const OpenFileRecord* record, BYTE t) {
    if (record == nullptr) return STATUS_BAD_HANDLE;
    return CheckOpenSharing(ctx, nullptr, record, t, SHARING_NEW_SHARE);
}

// A seek stores the position without the volume lock.
inline std::atomic_ref<DWORD> Position(OpenFileRecord* record) {
    return std::atomic_ref<DWORD>(record->position);
}

// Both times of the handle become now.
FsStatus StampHandle(OpenFileRecord* record, bool write);

// Writes `length` bytes at `offset` (data null: an erased gap) in as many
// store calls as it takes; the size grows and the times are stamped as
// bytes land. Stops at a full volume with STATUS_MEDIUM_FULL; `done` has the bytes
// written either way.
FsStatus WriteFileData(VolumeContext* ctx, OpenFileRecord* record, const BYTE* data, DWORD length,
                       DWORD offset, DWORD* done);

// The times of a handle that goes away (a pending flush first).
FsStatus WriteHandleTimes(VolumeContext* ctx, OpenFileRecord* record);

// The background reclaim is only asked: a failed signal does not undo the
// operation that asked.
void NudgeReclaim(VolumeContext* ctx);
