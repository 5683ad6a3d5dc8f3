// The unit transfer: a logical unit's live fragments move from its physical
// unit (the source) into the spare in four phases recorded in the two units'
// status words, so that a power loss at any point is finished by the next
// mount; and the resumption of a transfer that a mount or a failure left.
#pragma once

#include <windows.h>

#include "fs_status.h"
#include "volume_context.h"

// Starting phase 0 is a new transfer. With `updateTable` the unit-table
// entries of the logical unit and the spare are switched at the end of the
// copy (not at mount, where the table is built afterwards).
FsStatus TransferUnit(VolumeContext* ctx, WORD logicalUnit, WORD sparePhysical,
                      WORD sourcePhysical, DWORD startPhase, BOOL updateTable);
// Copies the allocated and valid fragments of the source into the spare, at
// the same indexes, with their kinds and (completed) states.
FsStatus CopyValidFragments(VolumeContext* ctx, WORD sparePhysical, WORD sourcePhysical);

// Where an interrupted transfer stands, judged from the two status words and
// the partner records, without writing anything; STATUS_BAD_UNIT_HEADER when the two units
// do not show one transfer.
struct ResumePlan {
    DWORD phase;      // phase to start at
    WORD logicalUnit; // the unit being transferred
    BOOL wipeSpare;   // the copy restarts on a wiped and renewed spare
};
FsStatus PlanResume(VolumeContext* ctx, WORD sparePhysical, WORD spareWord, WORD sourcePhysical,
                    WORD sourceWord, ResumePlan* plan);

// Finishes the transfer that the two status words show (mount-time: the
// table is not touched).
FsStatus ResumeTransfer(VolumeContext* ctx, WORD sparePhysical, WORD spareWord,
                        WORD sourcePhysical, WORD sourceWord);
// The same while the medium is mounted: a copy that restarts switches the
// table entries at its end.
FsStatus ResumeTransferMounted(VolumeContext* ctx, WORD sparePhysical, WORD spareWord,
                               WORD sourcePhysical, WORD sourceWord);

// The mirroring check of the unit table's writers: STATUS_COPIED_BY_RECLAIM
// when the logical unit is being copied and the copy has reached the fragment.
FsStatus CheckFragmentCopied(VolumeContext* ctx, WORD logicalUnit, WORD fragment);

// Transfer mutex (STATUS_MUTEX_FAILED when it cannot be taken or released).
FsStatus AcquireTransferMutex(VolumeContext* ctx);
FsStatus ReleaseTransferMutex(VolumeContext* ctx, FsStatus result);
// Reclaim mutex, likewise; held around whole reclaims and resumes.
FsStatus AcquireReclaimMutex(VolumeContext* ctx);
FsStatus ReleaseReclaimMutex(VolumeContext* ctx, FsStatus result);
