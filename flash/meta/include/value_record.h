// Value records (the append-only logs of an object's times, size cuts,
// marks and data shape), object sizes, the fragment reservation and the
// creation of objects.
#pragma once

#include <windows.h>

#include "fs_status.h"
#include "meta_state.h"

#define LOG_TIME 0u
#define LOG_SIZE 1u
#define LOG_MARK 2u
#define LOG_SHAPE 3u

// Entry index from the end whose state byte passes the test of `state`.
FsStatus FindTimeEntry(VolumeContext* ctx, const ObjectId* record, BYTE state, DWORD* index);
FsStatus FindSizeEntry(VolumeContext* ctx, const ObjectId* record, BYTE state, DWORD* index);
FsStatus FindMarkEntry(VolumeContext* ctx, const ObjectId* record, BYTE state, DWORD* index);
FsStatus FindShapeEntry(VolumeContext* ctx, const ObjectId* record, BYTE state, DWORD* index);
FsStatus FindFreeTimeSlot(VolumeContext* ctx, const ObjectId* record, DWORD* index);
FsStatus FindFreeSizeSlot(VolumeContext* ctx, const ObjectId* record, DWORD* index);
FsStatus FindFreeMarkSlot(VolumeContext* ctx, const ObjectId* record, DWORD* index);
FsStatus FindFreeStateSlot(VolumeContext* ctx, const ObjectId* record, DWORD* index);
BYTE TimeStampEnabled(VolumeContext* ctx);

FsStatus CreateValueRecord(VolumeContext* ctx, ObjectId* record, FILETIME* time);
FsStatus CommitValueRecord(VolumeContext* ctx, const ObjectId* record);
FsStatus RenewValueRecord(VolumeContext* ctx, ObjectId* record, const ObjectId* header);
FsStatus PrepareValueRecord(VolumeContext* ctx, const ObjectId* header);
struct ObjectTimes {
    FILETIME writeTime;
    FILETIME accessTime;
};
FsStatus WriteObjectTimes(VolumeContext* ctx, const ObjectTimes* times, const ObjectId* header,
                          BOOL both);
FsStatus WriteStateSlot(VolumeContext* ctx, const ObjectId* record, DWORD index, BYTE step);
FsStatus ReadRecordState(VolumeContext* ctx, WORD* lastChunkBytes, BYTE* depth,
                         const ObjectId* record);
// The record in force of a header (type 2 or 3 by the header's type).
FsStatus ReadValueRecordId(VolumeContext* ctx, ObjectId* record, const ObjectId* header);
// The time entry in force.
FsStatus ReadObjectTimes(VolumeContext* ctx, ObjectTimes* times, const ObjectId* header);
FsStatus ReadObjectSize(VolumeContext* ctx, DWORD* size, const ObjectId* header);
// A directory's data object and size; a directory without data is empty
// (no object, size 0).
FsStatus ReadDirectoryData(VolumeContext* ctx, const ObjectId* header, ObjectId* data,
                           DWORD* size);
BYTE IsDirectoryHeader(VolumeContext* ctx, const ObjectId* header);

FsStatus CheckCreateSpace(VolumeContext* ctx, DWORD nameCharacters, BYTE directory);
FsStatus ReserveFragments(VolumeContext* ctx, DWORD nameCharacters, BYTE directory,
                          DWORD* reserved);
// `count` fragments promised, when the free ones cover them and every
// earlier promise.
FsStatus ReserveFragmentCount(VolumeContext* ctx, DWORD count, DWORD* reserved);
FsStatus ReleaseReservation(VolumeContext* ctx, DWORD reserved);

// `parent` none creates the root, whose id goes to the volume's root id.
FsStatus CreateObjectInDirectory(VolumeContext* ctx, const WCHAR* name, ObjectId* header,
                                 const ObjectId* parent, DWORD attributes, BYTE type);
