// The format of a medium: every unit wiped and given a fresh header, the
// last one as the spare.
#pragma once

#include "fs_status.h"
#include "medium_settings.h"
#include "volume_context.h"

// STATUS_INVALID_ARGUMENT, with nothing erased, when the settings do not make a
// usable medium of the open region. The watchdog kicker runs for the length of
// the format.
FsStatus FormatMedium(VolumeContext* ctx, const FormatSettings* settings);
