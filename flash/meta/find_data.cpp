// FindData: what the find and information entry points report of an object.
#include <cstring>

#include "meta_io.h"
#include "names.h"
#include "object_header.h"
#include "open_records.h"
#include "value_record.h"

static_assert(FIND_NAME_CHARACTERS * sizeof(WCHAR) == MAX_NAME_CHARACTERS * 2u,
              "every stored name fits");

FsStatus FillFindData(VolumeContext* ctx, FindData* find, const OpenFileRecord* record,
                      const ObjectId* header) {
    if (!MetaReady(ctx) || find == nullptr || header == nullptr) return STATUS_INVALID_ARGUMENT;
    std::memset(find, 0, sizeof(*find));
    FsStatus status = ReadAttributes(ctx, &find->attributes, header);
    if (status != STATUS_SUCCESS) return status;
    // A file whose delete has begun is listed with no bytes: its tree may be
    // partly gone, and a listing must not end at it.
    bool begun = false;
    if (record != nullptr) {
        find->size = record->size;
    } else {
        status = ReadDeleteBegun(ctx, header, &begun);
        if (status == STATUS_SUCCESS && !begun) status = GetObjectSize(ctx, header, &find->size);
        if (status != STATUS_SUCCESS) return status;
    }
    BYTE created[8];
    status = ReadHeaderBytes(ctx, created, header, 4, sizeof(created));
    if (status != STATUS_SUCCESS) return status;
    find->creationTime = GetFileTime(created);
    BYTE type = 0;
    status = ReadObjectType(ctx, &type, header);
    if (status != STATUS_SUCCESS) return status;
    if (TimeStampEnabled(ctx)) {
        ObjectTimes times{};
        status = ReadObjectTimes(ctx, &times, header);
        // A log without a current entry reports no times.
        if (status != STATUS_SUCCESS && status != STATUS_NO_SUCH_ENTRY) return status;
        find->accessTime = times.accessTime;
        find->writeTime = times.writeTime;
    }
    if (type == OBJECT_TYPE_DIRECTORY)
        find->position = FIND_DIRECTORY_MARKER;
    else
        find->position = record != nullptr ? record->position : 0;
    if (SameId(*header, Meta(ctx)->rootId)) return STATUS_SUCCESS;
    // Stored names are at most 256 characters; a longer length is a damaged
    // header and reads as one.
    WORD bytes = 0;
    status = ReadObjectNameLength(ctx, header, &bytes);
    const DWORD capacity = FIND_NAME_CHARACTERS * sizeof(WCHAR);
    if (status == STATUS_SUCCESS) status = ReadObjectName(ctx, find->name, capacity, header, bytes);
    if (status != STATUS_SUCCESS) {
        find->name[0] = 0;
        return status;
    }
    find->name[bytes / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}
