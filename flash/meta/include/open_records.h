// In-memory records of open handles and searches. The open-file list, its
// count and every field another handle can see change only under the
// open-files mutex; the search list and the searches' fields only under the
// search mutex. The two are taken one after the other, never together, so
// the callers that run without the volume lock (size query, seek, search
// close) stay safe while a rewrite replaces ids.
#pragma once

#include <windows.h>

#include "fs_status.h"
#include "meta_state.h"

#define SHARE_READ_WRITE 0u
#define SHARE_EXCLUSIVE 1u
#define SHARE_READ 2u
#define SHARE_WRITE 3u

#define ACCESS_READ 0u
#define ACCESS_WRITE 1u
#define ACCESS_READ_WRITE 2u
#define ACCESS_NONE 3u

#define OPEN_KIND_HANDLE 2u

struct OpenFileRecord {
    VolumeContext* ctx;
    OpenFileRecord* next;
    ObjectId file;
    ObjectId parent;
    ObjectId data;  // newest live root of the file's data, none without data
    DWORD size;
    DWORD position;
    FILETIME accessTime;
    FILETIME writeTime;
    BYTE share;
    BYTE access;
    BYTE openKind;
    BYTE written;
    BYTE pendingFlush;  // opened for deferred writes
    // Deferred writes: the data tree's size and the size and position at
    // the last flush, and the store's two write-state bytes.
    DWORD treeSize;
    DWORD flushedSize;
    DWORD flushedPosition;
    BYTE shapeBegun;
    BYTE rootCommitted;
};

struct SearchRecord {
    VolumeContext* ctx;
    SearchRecord* next;
    WCHAR* pattern;  // owned
    ObjectId directory;
    LONG position;   // entry last returned, -1 before the first
    DWORD dataSize;  // no entry beyond it is read
};

// One object as the find and information entry points describe it.
#define FIND_NAME_CHARACTERS 256u
#define FIND_DIRECTORY_MARKER 0xFFFFFFFFu

struct FindData {
    DWORD attributes;
    DWORD position;  // FIND_DIRECTORY_MARKER for a directory, else the handle's position or 0
    DWORD size;
    FILETIME creationTime;
    FILETIME writeTime;   // both zero with time stamps off
    FILETIME accessTime;
    WCHAR name[FIND_NAME_CHARACTERS + 1];  // terminated; the root's is empty
};

// Fills `find` for the header; `record` (may be null) is an open handle of
// it, whose size and position are taken.
FsStatus FillFindData(VolumeContext* ctx, FindData* find, const OpenFileRecord* record,
                      const ObjectId* header);

// Access class of a disposition code; false for a code that opens nothing.
bool AccessClassOf(DWORD disposition, BYTE* access);

FsStatus CreateOpenFileRecord(VolumeContext* ctx, OpenFileRecord** out, const ObjectId* file,
                              const ObjectId* parent, DWORD position, DWORD disposition,
                              BYTE share, BYTE openKind);
FsStatus FreeOpenFileRecord(OpenFileRecord* record);
// Every record of the old id takes the new one. With a new parent (a move)
// the records of the moved object take it too; without one (a header
// rewrite) the records whose parent is the old id take the new id.
FsStatus ReplaceIdInOpenFiles(VolumeContext* ctx, const ObjectId* newId, const ObjectId* oldId,
                              const ObjectId* newParent);
// Size, data root and both times of the record go to every record of the
// same file.
FsStatus SyncOpenFileRecords(OpenFileRecord* record);

FsStatus CreateSearchRecord(VolumeContext* ctx, SearchRecord** out, const WCHAR* pattern,
                            const ObjectId* directory, LONG position);
FsStatus FreeSearchRecord(SearchRecord* record);
FsStatus ReplaceIdInSearches(VolumeContext* ctx, const ObjectId* newId, const ObjectId* oldId);
// Every search of the directory gets the data's new size.
FsStatus SetSearchDataSize(VolumeContext* ctx, const ObjectId* directory, DWORD size);

// The size of the first open record of the header, else the stored size.
FsStatus GetObjectSize(VolumeContext* ctx, const ObjectId* header, DWORD* size);
// Commits a handle's deferred writes: the data tree, a pending cut, the
// shape and the mark of the transaction.
FsStatus FlushOpenFile(OpenFileRecord* record);
