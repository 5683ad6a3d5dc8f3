// The volume-state record: one state byte per mount (mounted, then closed
// cleanly) and, per byte, the object sequence counter saved at the clean
// close. Bytes and counters only ever lose bits, so every step is a program.
#pragma once

#include <windows.h>

#include "fs_status.h"
#include "meta_state.h"

#define VOLUME_STATE_FREE 0xFFu
#define VOLUME_STATE_MOUNTED 0xFCu  // pair 0x03 cleared
#define VOLUME_STATE_CLOSED 0xF0u   // pair 0x0C cleared as well
#define VOLUME_STATE_NO_COUNTER 0xFFFFFFFFu

// A new record whose first byte already records this mount.
FsStatus CreateVolumeStateRecord(VolumeContext* ctx, ObjectId* out, const ObjectId* hint);
// Records this mount in the next byte; a full record is replaced by a new
// one (its id comes back) and the old one discarded.
FsStatus MarkVolumeMounted(VolumeContext* ctx, ObjectId* record);
// Saves the object sequence counter, then marks the mount closed cleanly.
FsStatus MarkVolumeClosed(VolumeContext* ctx, const ObjectId* record);
// The state bytes judged without a write: STATUS_FILE_CORRUPT for bytes no
// mount and close leave.
FsStatus CheckVolumeStateBytes(VolumeContext* ctx, const ObjectId* record);
// Completes a torn last byte and tells whether the last mount ended without
// a clean close; after a clean close the sequence counter is restored.
FsStatus CheckVolumeState(VolumeContext* ctx, const ObjectId* record, BYTE* unclean);
