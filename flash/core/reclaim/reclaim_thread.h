// The background reclaim thread of a volume: woken by the file operations
// that leave dirty fragments, it reclaims the dirtiest unit while at least
// 21 % of its fragments are dirty.
#pragma once

#include "fs_status.h"
#include "volume_context.h"

#define RECLAIM_THREAD_PRIORITY 5
#define RECLAIM_THREAD_MIN_PERCENT 21u

FsStatus StartReclaimThread(VolumeContext* ctx);
// Tells the thread to stop and joins it; without a thread it only closes the
// semaphores. STATUS_THREAD_FAILED when the thread cannot be ended,
// STATUS_SEMAPHORE_FAILED for a semaphore failure.
FsStatus StopReclaimThread(VolumeContext* ctx);
