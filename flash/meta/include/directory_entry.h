// Directory data: entries naming a directory's children, chained to newer
// ids through overflow copies in the same chunk.
#pragma once

#include <windows.h>

#include "fs_status.h"
#include "meta_format.h"
#include "meta_state.h"

#define ENTRY_INDEX_NONE 0xFFFFFFFFu
// Entry indexes fit the name cache's 16 bits.
#define DIRECTORY_ENTRY_LIMIT 65536u

// Entries the data of `size` bytes holds.
DWORD DirectoryEntryCount(VolumeContext* ctx, DWORD size);
FsStatus FindFreeDirectoryEntry(VolumeContext* ctx, const ObjectId* data, DWORD size,
                                DWORD* offset);
FsStatus AddDirectoryEntry(VolumeContext* ctx, const ObjectId* data, const ObjectId* child,
                           DWORD hash, DWORD size);
FsStatus ReadDirectoryEntry(VolumeContext* ctx, ObjectId* child, DWORD* hash, const ObjectId* data,
                            DWORD size, DWORD index);
FsStatus FindDirectoryEntry(VolumeContext* ctx, const ObjectId* child, const DWORD* hash,
                            DWORD* index, const ObjectId* data, DWORD size);
FsStatus RemoveDirectoryEntry(VolumeContext* ctx, const ObjectId* data, const ObjectId* child,
                              DWORD size);
