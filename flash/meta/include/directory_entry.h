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
// Chains the child's new header id to its entry through a free overflow copy
// of the entry's chunk; `chunk` (may be null) gets the entry's chunk index.
FsStatus UpdateDirectoryEntry(VolumeContext* ctx, DWORD* chunk, const ObjectId* data,
                              const ObjectId* newId, const ObjectId* oldId, DWORD size);
FsStatus MarkDirectoryEntryMoved(VolumeContext* ctx, const ObjectId* data, DWORD size,
                                 DWORD index);

// ---- Compaction -------------------------------------------------------------

#define DATA_STEP_MAKE_ROOM 0u
#define DATA_STEP_TRIM 1u
#define DATA_STEP_COMPACT 2u

struct DirectoryDataStep {
    BYTE action;
    BYTE unused[3];
    DWORD chunk;
};

struct ChunkEntryNode {
    ChunkEntryNode* next;
    ObjectId child;  // current id
    DWORD hash;
    DWORD position;  // within the chunk
};

#define COMPACT_HEADER_WALK 0u
#define COMPACT_DATA_WALK 1u

FsStatus HeaderNeedsCompaction(VolumeContext* ctx, const ObjectId* header, BOOL* due);
// Writes the header into a new fragment and, for an object other than the
// root, chains it in the parent's data (d, s); `chunk` gets the entry's
// chunk. STATUS_SUCCESS for the root, STATUS_METADATA_CHANGED otherwise.
FsStatus CopyObjectHeader(VolumeContext* ctx, const ObjectId* header, ObjectId* copy,
                          const ObjectId* parentData, DWORD parentSize, DWORD* chunk);
FsStatus CollectChunkEntries(VolumeContext* ctx, ChunkEntryNode** list, const ObjectId* data,
                             DWORD size, DWORD chunk);
void FreeChunkEntryList(ChunkEntryNode* list);
// Rewrites chunk j with its entries in use only, each at its position. The
// list's nodes are consumed (freed) as they are written.
FsStatus CompactDirectoryChunk(VolumeContext* ctx, ChunkEntryNode** list, ObjectId* data,
                               const ObjectId* header, DWORD size, DWORD chunk);
FsStatus SetDirectoryDataSize(VolumeContext* ctx, const ObjectId* header, const ObjectId* data,
                              DWORD oldSize, DWORD newSize);
// The chunk of the last entry in use (0 when none); an entry naming no
// object is damage (STATUS_FAILURE).
FsStatus FindLastEntryChunk(VolumeContext* ctx, const ObjectId* data, DWORD size, DWORD* chunk);
FsStatus PlanDirectoryDataStep(VolumeContext* ctx, const ObjectId* data, DWORD size,
                               DirectoryDataStep* step, BOOL* due);
// One step of the walks. A header rewrite when the header is due:
// STATUS_SUCCESS for the root or when nothing was due (`copy` none),
// STATUS_METADATA_CHANGED with the parent whose entry chunk `chunk` was
// chained; a data step as the repair walk queued it, on the directory's data
// as it now is (only a growth is planned again): STATUS_METADATA_CHANGED when
// the directory's header changed.
FsStatus RewriteHeaderIfDue(VolumeContext* ctx, const ObjectId* header, ObjectId* copy,
                            ObjectId* parent, DWORD* chunk);
FsStatus RunDirectoryDataStep(VolumeContext* ctx, const ObjectId* directory,
                              const DirectoryDataStep* step);
FsStatus CompactObjectChain(VolumeContext* ctx, ObjectId* object, const DirectoryDataStep* step,
                            BYTE mode);
