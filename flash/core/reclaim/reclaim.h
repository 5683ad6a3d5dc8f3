// Set-up and teardown of a volume's reclaim state, shared by the open, the
// mount-time resume and the close of the medium.
#pragma once

#include <windows.h>

#include "fs_status.h"
#include "medium_settings.h"
#include "volume_context.h"

// Creates the reclaim and transfer mutexes (or takes them), resets the
// transfer state and the threshold (20 without settings), fills the unit
// table's hooks and, with `startThread`, starts the background thread.
FsStatus InitReclaim(VolumeContext* ctx, const VolumeSettings* settings, BOOL startThread);
// Stops the thread and closes the mutexes; the state is as before the open.
FsStatus CloseReclaim(VolumeContext* ctx);
