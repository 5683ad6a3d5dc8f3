// The delete of a file by path, in the order that lets the repair walk
// finish it after a power loss: the header marked, data and value record
// deleted, the entry unlinked.
#include "directory_entry.h"
#include "medium.h"
#include "meta_io.h"
#include "object_header.h"
#include "namespace_ops.h"
#include "open_files.h"
#include "value_record.h"

FsStatus RemoveObject(VolumeContext* ctx, const WCHAR* path, BYTE type) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (path == nullptr) return STATUS_MISSING_PATH;
    if (type == OBJECT_TYPE_DIRECTORY) return RemoveDirectoryObject(ctx, path);
    if (type != OBJECT_TYPE_FILE) return STATUS_INVALID_ARGUMENT;
    ObjectId parent, object;
    status = PathToObject(ctx, path, &parent, &object);
    BYTE found = 0;
    if (status == STATUS_SUCCESS) status = ReadObjectType(ctx, &found, &object);
    if (status != STATUS_SUCCESS) return status;
    if (found != type) return STATUS_BAD_OBJECT_TYPE;

    status = CheckOpenSharing(ctx, &object, nullptr, SHARING_T_READ_WRITE, SHARING_NEW_SHARE);
    if (status == STATUS_SUCCESS || status == STATUS_SHARING_VIOLATION) return STATUS_FILE_IS_OPEN;
    if (status != STATUS_NOT_OPEN) return status;
    // A delete retried after a failure does not measure what it already
    // began to discard.
    bool begun = false;
    DWORD size = 0;
    status = ReadDeleteBegun(ctx, &object, &begun);
    if (status == STATUS_SUCCESS && !begun) status = GetObjectSize(ctx, &object, &size);
    if (status == STATUS_SUCCESS && !begun) status = MarkHeaderDeleted(ctx, &object);
    ObjectId record = kNoObject;
    if (status == STATUS_SUCCESS) status = ReadValueRecordId(ctx, &record, &object);
    WORD lastBytes = 0;
    BYTE depth = 0;
    if (status == STATUS_SUCCESS) status = ReadRecordState(ctx, &lastBytes, &depth, &record);
    if (status == STATUS_SUCCESS) status = DeleteSlotObject(ctx, &object, depth, SLOT_FILE_DATA);
    if (status == STATUS_SUCCESS) status = DeleteSlotObject(ctx, &object, 0, SLOT_FILE_RECORD);
    if (status == STATUS_SUCCESS) status = UnlinkObject(ctx, &parent, &object);
    if (status == STATUS_METADATA_CHANGED) {
        DirectoryDataStep trim{DATA_STEP_TRIM, {0, 0, 0}, 0};
        status = CompactObjectChain(ctx, &parent, &trim, COMPACT_DATA_WALK);
    }
    status = Settled(status);
    if (status == STATUS_SUCCESS && KickReclaimThread(ctx) != STATUS_SUCCESS)
        OutputDebugStringW(u"QORFSD: reclaim thread not signalled after a delete\r\n");
    return status;
}
