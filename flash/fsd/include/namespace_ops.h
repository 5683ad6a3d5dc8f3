// The engine's namespace operations: delete and move, object information,
// attributes and times, searches, space figures, flush and the volume
// controls. Like the open-file operations they check the context and that
// the engine is open, and return engine statuses.
#pragma once

#include <windows.h>

#include "open_files.h"
#include "qorfsd.h"

// Which object an information call is about: an open handle's file, or a
// path (empty: the root) resolved here when `resolve` is set, else the ids
// given.
#define OBJECT_RESOLVE 0xFFu
struct ObjectTarget {
    const WCHAR* path;             // with record null
    const OpenFileRecord* record;  // a handle check T = 1 is made on it
    BYTE resolve;                  // OBJECT_RESOLVE, or take *object as it is
    ObjectId* object;              // in/out (may be null with a record)
    ObjectId* parent;              // out (may be null)
};

FsStatus GetObjectInfo(VolumeContext* ctx, const ObjectTarget* target, FindData* find);
FsStatus GetObjectAttributes(VolumeContext* ctx, const ObjectTarget* target, DWORD* attributes);
FsStatus GetOpenFileSize(VolumeContext* ctx, OpenFileRecord* record, DWORD* size);

// The times to write: last write and last access; `hasWrite` 0 when only
// the access time is meant.
struct TimePair {
    FILETIME writeTime;
    FILETIME accessTime;
    BOOL hasWrite;
};
// Attributes, creation time and times are each optional (null).
FsStatus SetObjectInfo(VolumeContext* ctx, const ObjectTarget* target, const DWORD* attributes,
                       const FILETIME* creation, const TimePair* times);

// Deletes a file (type 0) or an empty directory (type 1).
FsStatus RemoveObject(VolumeContext* ctx, const WCHAR* path, BYTE type);
FsStatus RemoveDirectoryObject(VolumeContext* ctx, const WCHAR* path);
// Gives the object the last component of `newPath` as its name under the
// new parent; `newId` gets its new header.
FsStatus MoveObject(VolumeContext* ctx, const ObjectId* oldParent, const ObjectId* newParent,
                    const ObjectId* object, ObjectId* newId, const WCHAR* newPath);
// The fragments a move of the object to a name of `nameCharacters`
// reserves, taken ahead by a caller that must not fail half-way.
FsStatus ReserveMoveFragments(VolumeContext* ctx, const ObjectId* object, DWORD nameCharacters,
                              DWORD* reserved);

#define FIND_FIRST 0u
#define FIND_NEXT 1u
#define FIND_PREVIOUS 2u
#define FIND_ONE 3u
// Searches: kind 0 creates *search (kept in the list until CloseSearch,
// also when nothing matched).
FsStatus FindFile(VolumeContext* ctx, const WCHAR* path, SearchRecord** search, FindData* find,
                  BYTE kind);
FsStatus CloseSearch(SearchRecord* search);
// A search whose directory was removed: it stays listed, ended.
bool SearchEnded(const SearchRecord* search);

FsStatus FlushHandle(VolumeContext* ctx, OpenFileRecord* record);
WORD GetReclaimThreshold(VolumeContext* ctx);

#define VOLUME_CONTROL_RECLAIM 0u
#define VOLUME_CONTROL_RECLAIM_STATE 1u
#define VOLUME_CONTROL_STATISTICS 2u
#define VOLUME_STATISTICS_SIZE 48u
// `engineId` names the volume's engine in the statistics (code 2).
FsStatus VolumeControl(VolumeContext* ctx, void* buffer, DWORD size, DWORD* returned, DWORD code,
                       DWORD engineId);

#define STATUS_DIRECTORY_NOT_EMPTY 0xF001u

// Carries the data and value-record slots of an object over to its new
// header.
FsStatus CarryHeaderSlots(VolumeContext* ctx, const ObjectId* from, const ObjectId* to, BYTE type);
FsStatus MoveObjectHolding(VolumeContext* ctx, const ObjectId* oldParent, const ObjectId* newParent,
                           const ObjectId* object, ObjectId* newId, const WCHAR* newPath,
                           DWORD held);
