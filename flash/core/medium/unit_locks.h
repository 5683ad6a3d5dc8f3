// Locks of the unit table: a mutex that orders allocations, a reader
// semaphore of 16 units and a writer semaphore of 8 units; the exclusive lock
// takes the mutex and then every unit of both.
#pragma once

#include "fs_status.h"
#include "volume_context.h"

#define UNIT_TABLE_READER_UNITS 16
#define UNIT_TABLE_WRITER_UNITS 8

// Creates the three locks unless they exist.
FsStatus CreateUnitTableLocks(VolumeContext* ctx);
// Closes them; the caller holds the exclusive lock or knows no one uses them.
void CloseUnitTableLocks(VolumeContext* ctx);

FsStatus AcquireTableMutex(VolumeContext* ctx);
// Returns `result`, or the release's failure in its place.
FsStatus ReleaseTableMutex(VolumeContext* ctx, FsStatus result);
FsStatus AcquireReader(VolumeContext* ctx);
FsStatus ReleaseReader(VolumeContext* ctx, FsStatus result);
FsStatus AcquireWriter(VolumeContext* ctx);
FsStatus ReleaseWriter(VolumeContext* ctx, FsStatus result);

// Waits for every running read and write to end and keeps new ones out.
FsStatus LockUnitTable(VolumeContext* ctx);
FsStatus UnlockUnitTable(VolumeContext* ctx);
