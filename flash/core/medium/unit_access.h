// Pieces of the fragment access that the allocation shares; the caller
// holds a unit-table lock that keeps the table entries in place.
#pragma once

#include "fs_status.h"
#include "volume_context.h"

FsStatus SetStateMirroredLocked(VolumeContext* ctx, WORD logicalUnit, WORD fragment, BYTE state);
FsStatus FindFragmentLocked(VolumeContext* ctx, WORD physical, WORD start, BYTE kind, BYTE state,
                            WORD* fragment);
