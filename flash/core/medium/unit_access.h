// Pieces of the fragment access that the allocation shares; the caller
// holds a unit-table lock that keeps the table entries in place.
#pragma once

#include "fs_status.h"
#include "volume_context.h"

FsStatus SetStateMirroredLocked(VolumeContext* ctx, WORD logicalUnit, WORD fragment, BYTE state);
// After a state move that failed, which may still have reached the flash (a
// failure reported after the program, a stop between its pairs, or in the
// repeat on the spare): the unit's byte made whole as the mount would make
// it, and the state it now holds. False when the byte cannot be settled.
bool SettleStateLocked(VolumeContext* ctx, WORD logicalUnit, WORD fragment, BYTE* state);
FsStatus FindFragmentLocked(VolumeContext* ctx, WORD physical, WORD start, BYTE kind, BYTE state,
                            WORD* fragment);
