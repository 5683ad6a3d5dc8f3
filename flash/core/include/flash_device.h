// What the layers above the storage core take from the flash device: the
// meaning of a kernel flash service's device status, and the geometry of a
// volume's open region.
#pragma once

#include <windows.h>

#include "fs_status.h"
#include "volume_context.h"

FsStatus DeviceStatusToStatus(DWORD deviceStatus);

FsStatus GetFlashGeometry(VolumeContext* ctx, DWORD* unitSize, WORD* unitCount);
