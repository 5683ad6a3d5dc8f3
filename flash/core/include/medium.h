// The medium: a flash region brought up as erase units with headers, either
// formatted or mounted (an interrupted unit transfer finished), with the unit
// table built and the reclaim machinery running; and the reclaims that the
// allocation, the control code and the file operations ask for.
#pragma once

#include <windows.h>

#include "fragment_address.h"
#include "fs_status.h"
#include "medium_settings.h"
#include "volume_context.h"

#define MOUNT_INFO_MAX_COPIES 2

// Filled by the mount scan and handed up to the object store.
struct MediumMountInfo {
    WORD splitChunkSize;   // F/2 with a split layout, else F
    WORD plainChunkSize;   // F
    WORD overhead;
    BYTE volumeStateCount;  // valid volume-state copies found (0 to 2)
    BYTE rootCount;         // valid root-header copies found (0 to 2)
    FragmentAddress volumeStates[MOUNT_INFO_MAX_COPIES];
    FragmentAddress roots[MOUNT_INFO_MAX_COPIES];  // in the order found
    // In: an unfinished transfer is left for FinishMountTransfer, so that a
    // medium the volume's checks refuse is refused before any unit is
    // erased. Until then the unit table maps the logical unit to the unit
    // that holds it whole (the source before the copy ends, else the spare).
    BOOL deferTransfer;
};

// Formats the medium when `format` is given, else mounts it; then builds the
// unit table and starts the background reclaim thread. `settings` may be null
// (threshold 20). On any failure the medium is closed again.
FsStatus OpenMedium(VolumeContext* ctx, LPCWSTR regionName, const FormatSettings* format,
                    const VolumeSettings* settings, MediumMountInfo* info);
// Finishes the transfer that a mount with deferTransfer left unfinished;
// nothing when there is none. A reclaim finishes it first as well.
FsStatus FinishMountTransfer(VolumeContext* ctx);
// Stops the thread, frees the table and closes the region; every step runs
// even when an earlier one failed. Returns STATUS_SUCCESS, or the first failure.
FsStatus CloseMedium(VolumeContext* ctx);

FsStatus GetFragmentParameters(VolumeContext* ctx, WORD* fragmentSize, WORD* overhead);
// `phase` nonzero while a unit transfer is unfinished.
FsStatus GetReclaimState(VolumeContext* ctx, DWORD* phase);

// Transfers the logical unit when it has a dirty fragment. After a transfer
// failed and could not be finished, reclaims are refused with STATUS_MEDIUM_FULL until
// the medium is mounted again.
FsStatus ReclaimUnit(VolumeContext* ctx, WORD logicalUnit);
// Transfers the dirtiest unit when its dirty share exceeds the threshold.
FsStatus ReclaimIfDirty(VolumeContext* ctx);

// Starts one burst of the background thread (and the thread itself again
// when it has ended on a failure).
FsStatus KickReclaimThread(VolumeContext* ctx);

struct ReclaimThreadStatistics {
    FsStatus firstError;  // first failure of the background thread since the open; 0 none
    DWORD bursts;         // bursts finished
    DWORD reclaims;       // units reclaimed by the thread
};
FsStatus GetReclaimThreadStatistics(VolumeContext* ctx, ReclaimThreadStatistics* out);
