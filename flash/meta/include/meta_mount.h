// The metadata's mount over a store the caller has open: the one sequence
// the volume engine and the power-cut campaign both run.
#pragma once

#include "fs_status.h"
#include "medium.h"
#include "meta_state.h"
#include "volume_context.h"

// Chunk sizes and the object layout; one copy each of the volume-state
// record and the root kept (a second copy given up); after an unclean close
// the repair walk and the counter + 1, after a clean one the sweep of
// unfinished fragments; the mount recorded when `recordMount` (a check's
// second mount leaves it out); a volume without a state record gets one,
// then its root; open records left from an earlier mount freed; the name
// cache filled. `stateId` receives the volume-state record.
// STATUS_BAD_CHUNK_SIZE for a chunk size that is no power of two,
// STATUS_FAILURE for a root without a state record.
FsStatus MountMetadata(VolumeContext* ctx, const MediumMountInfo* info, bool recordMount, ObjectId* stateId);

// Every open and search record freed (a mount's start, a dropped volume),
// the open count back to 0.
void FreeLeftoverRecords(MetadataState* m);
