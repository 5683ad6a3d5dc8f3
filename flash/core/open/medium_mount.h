// The mount of a medium: every unit header is read and judged before anything
// is written; then torn status words are completed and an interrupted unit
// transfer is finished.
#pragma once

#include "fs_status.h"
#include "unit_format.h"
#include "volume_context.h"

// Fills `medium` (and the context's copy) with the parameters all headers
// agree on, and `logicalOf` (one entry per unit) with the logical number in
// each unit's header once the mount's repairs are done. STATUS_MEDIUM_UNRECOGNISED when the medium holds no usable header (blank or another
// format) or, inconsistent, holds nothing stored yet (an interrupted format);
// STATUS_BAD_UNIT_HEADER when a recognisable medium with stored fragments is inconsistent.
FsStatus MountMedium(VolumeContext* ctx, MediumParameters* medium, WORD* logicalOf, BOOL deferTransfer);
