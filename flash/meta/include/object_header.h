// Object headers and their slot lists, the object layout, the store's tree
// callback, the engine mutexes and the file-time helpers.
#pragma once

#include <windows.h>

#include "fs_status.h"
#include "meta_format.h"
#include "meta_state.h"
#include "tree_callback.h"

#define SLOT_DIRECTORY_DATA 0u
#define SLOT_FILE_RECORD 2u
#define SLOT_DIRECTORY_RECORD 3u
#define SLOT_FILE_DATA 5u
#define SLOT_FILE_EXTRA 7u
#define SLOT_DIRECTORY_EXTRA 8u

#define HEADER_ORDER_EXTENSION_FIRST 0u
#define HEADER_ORDER_HEADER_FIRST 1u


FsStatus ComputeObjectLayout(VolumeContext* ctx, DWORD chunk);

FsStatus WriteObjectHeader(VolumeContext* ctx, const WCHAR* name, ObjectId* out,
                           const FILETIME* creationTime, DWORD ownNumber, DWORD parentNumber,
                           DWORD attributes, BYTE type);
FsStatus CommitObjectHeader(VolumeContext* ctx, const ObjectId* header, BYTE order);
FsStatus DiscardObjectHeader(VolumeContext* ctx, const ObjectId* header);
// The discard of a header whose earlier discard may have stopped part-way:
// a name extension no longer in use (discarded, or since reclaimed) is
// passed over.
FsStatus FinishHeaderDiscard(VolumeContext* ctx, const ObjectId* header);
FsStatus AppendAttributes(VolumeContext* ctx, const ObjectId* header, DWORD attributes);
FsStatus ReadAttributes(VolumeContext* ctx, DWORD* attributes, const ObjectId* header);
// id none deletes the newest live slot.
FsStatus WriteSlotEntry(VolumeContext* ctx, const ObjectId* header, const ObjectId* id, BYTE type,
                        BOOL skipClaim);
FsStatus ReadSlotEntry(VolumeContext* ctx, ObjectId* out, const ObjectId* header, BYTE type);
// STATUS_FILE_CORRUPT unless the id in force in each slot list of a header of
// that object type names a store fragment of the medium. `inForce` (may be
// null) gets those ids: data, value record, name extension (none for a list
// without a live slot, and for a directory's extension).
#define SLOT_IDS_IN_FORCE 3u
FsStatus CheckSlotIds(VolumeContext* ctx, const ObjectId* header, BYTE objectType, ObjectId* inForce);
FsStatus MarkHeaderDeleted(VolumeContext* ctx, const ObjectId* header);
// Whether the header's delete mark says a delete has begun (any value but
// alive: a mark cut short reads as begun, as the repair walk takes it).
FsStatus ReadDeleteBegun(VolumeContext* ctx, const ObjectId* header, bool* begun);
FsStatus DeleteSlotObject(VolumeContext* ctx, const ObjectId* header, BYTE depth, BYTE type);
FsStatus ClearSlotList(VolumeContext* ctx, const ObjectId* header, BYTE type);
// Removes the header's entry from its parent (none: found by the parent
// number) and then discards the header; the removal's result (STATUS_SUCCESS,
// or STATUS_METADATA_CHANGED when the parent's data may be trimmed) or a
// status.
FsStatus UnlinkObject(VolumeContext* ctx, const ObjectId* parent, const ObjectId* header);
FsStatus FindHeaderByNumber(VolumeContext* ctx, ObjectId* out, DWORD number);
FsStatus ReadObjectType(VolumeContext* ctx, BYTE* type, const ObjectId* header);
// Reads `length` bytes of a header (split access, one chunk).
FsStatus ReadHeaderBytes(VolumeContext* ctx, void* buffer, const ObjectId* header, DWORD offset,
                         DWORD length);

// The store's tree callback: exactly one of newRoot, markStep and shapeStep
// given, as the hooks of kMetaTreeHooks take them one by one.
FsStatus OnNodeRelocated(VolumeContext* ctx, const ObjectRef* ref, const FragmentAddress* newRoot,
                         const BYTE* markStep, const BYTE* shapeStep, WORD lastChunkBytes,
                         BYTE depth);
// The hooks the metadata layer opens the object store with.
extern const TreeHooks kMetaTreeHooks;

FsStatus CloseEngineMutexes(VolumeContext* ctx);

FsStatus GetCurrentFileTime(FILETIME* out);
FILETIME SetFileTimeParts(FILETIME* out, DWORD low, DWORD high);
FILETIME CopyFileTime(FILETIME* out, FILETIME time);
