// Open files: path resolution, the sharing rules, create and open, and the
// handle operations close, read, write, seek and end of file. Every handle
// operation takes the volume's context with the record, so that a record
// that is no longer in the open list is refused without being read.
#pragma once

#include <windows.h>

#include "meta_format.h"
#include "object_header.h"
#include "open_records.h"
#include "volume_engine.h"

// An open of a file whose delete has begun.
#define STATUS_ACCESS_DENIED 0xF000u

// Either output may be null.
FsStatus PathToObject(VolumeContext* ctx, const WCHAR* path, ObjectId* parent, ObjectId* object);

// Sharing check operation codes (T).
#define SHARING_T_READ_WRITE 0u
#define SHARING_T_NONE 1u
#define SHARING_T_READ 2u
#define SHARING_T_WRITE 3u

#define SHARING_NEW_SHARE 0u   // mode 0: T is the new open's share code (or a handle check)
#define SHARING_NEW_ACCESS 1u  // mode 1: T is the access the new open needs

// With a record: the handle check (the record must be in the open list and
// have the access T needs), STATUS_SUCCESS or STATUS_BAD_HANDLE. Without: the
// records of the object against the new open, STATUS_SUCCESS (some open
// record, no conflict), STATUS_NOT_OPEN (none) or STATUS_SHARING_VIOLATION.
FsStatus CheckOpenSharing(VolumeContext* ctx, const ObjectId* object, const OpenFileRecord* record,
                          BYTE t, BYTE mode);

#define EXISTENCE_UNKNOWN (-1)
#define EXISTENCE_ABSENT 0
#define EXISTENCE_PRESENT 1

struct OpenRequest {
    DWORD attributes;     // given to a created object
    BYTE disposition;     // 0-13
    BYTE share;           // share code
    DWORD openKind;       // OPEN_KIND_HANDLE
    BYTE deferredWrite;   // 1: writes are committed by the flush
    BYTE objectType;      // OBJECT_TYPE_FILE or OBJECT_TYPE_DIRECTORY
    signed char existence;
    const ObjectId* parent;  // with existence known: the resolved path
    const ObjectId* object;
};

// STATUS_SUCCESS (created) or STATUS_OPENED_EXISTING (the file existed) with
// the record of the new handle; a directory gets no record.
FsStatus OpenObject(VolumeContext* ctx, const WCHAR* path, OpenFileRecord** record,
                    const OpenRequest* request);

// The file data slot type every caller passes to the handle operations.
#define OPEN_FILE_SLOT SLOT_FILE_DATA

// Always frees the record; a failure to write the times is the status.
FsStatus CloseOpenFile(VolumeContext* ctx, OpenFileRecord* record);
FsStatus ReadOpenFile(VolumeContext* ctx, void* buffer, OpenFileRecord* record, DWORD* count,
                      BYTE slotType);
FsStatus WriteOpenFile(VolumeContext* ctx, OpenFileRecord* record, const void* buffer,
                       DWORD* count, BYTE slotType);
#define SEEK_FROM_BEGIN 0u
#define SEEK_FROM_CURRENT 1u
#define SEEK_FROM_END 2u
// Runs without the volume lock; `position` (may be null) gets the new position.
FsStatus SeekOpenFile(VolumeContext* ctx, OpenFileRecord* record, DWORD distance, DWORD method,
                      BYTE slotType, DWORD* position);
// Moves the end of file to the handle's position; `size` (may be null)
// gets the new size.
FsStatus SetOpenFileEnd(VolumeContext* ctx, OpenFileRecord* record, DWORD* size, BYTE slotType);

// The delete of a closed file by path: STATUS_FILE_IS_OPEN while it is open.
FsStatus RemoveObject(VolumeContext* ctx, const WCHAR* path, BYTE type);
