// The rules a medium's geometry must pass, for a format and for every header
// a mount finds: the format settings against the device, and a header's
// medium parameters against the device and the same rules.
#pragma once

#include "fs_status.h"
#include "medium_settings.h"
#include "unit_format.h"
#include "volume_context.h"

#define MEDIUM_MIN_FRAGMENT_SIZE 1024u
#define MEDIUM_MIN_OVERHEAD 10u
#define MEDIUM_DEFAULT_GRANULE 1024u

// The parameters a format writes for the open region, or
// STATUS_INVALID_ARGUMENT when the settings do not make a usable medium of it.
FsStatus BuildMediumParameters(const VolumeContext* ctx, const FormatSettings* settings,
                               MediumParameters* out);
// Whether a header's parameters describe a medium this region can carry, as a
// format would have made it.
bool MediumParametersUsable(const VolumeContext* ctx, const MediumParameters* medium);
