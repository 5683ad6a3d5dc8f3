// The settings a volume's mount hands to the medium: the format settings
// (only when the medium is to be formatted) and the volume settings, of which
// the medium uses the reclaim threshold.
#pragma once

#include <cstddef>

#include <wintypes.h>

#pragma pack(push, 1)

struct FormatSettings {
    WORD FragmentGranularity;       // fragment size F in bytes
    WORD FragmentOverheadPerBlock;  // fragments per erase unit kept in reserve
};

struct VolumeSettings {
    WORD MaxOpenFiles;
    WORD MaxPathLength;
    BYTE TimeStampEnabled;
    BYTE UserReclaimThreshold;  // dirty percentage above which ReclaimIfDirty reclaims
};

#pragma pack(pop)

static_assert(sizeof(FormatSettings) == 4);
static_assert(offsetof(FormatSettings, FragmentOverheadPerBlock) == 2);
static_assert(sizeof(VolumeSettings) == 6);
static_assert(offsetof(VolumeSettings, TimeStampEnabled) == 4);
static_assert(offsetof(VolumeSettings, UserReclaimThreshold) == 5);
