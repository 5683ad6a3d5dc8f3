// The last step of a delete: the parent's entry and its cache word go while
// the header and its name extension are still live (the removal reads the
// child's name), and only then the header. A discarded fragment can be
// reclaimed and reused at once, so no entry may outlive its header.
#include "directory_entry.h"
#include "meta_io.h"
#include "object_header.h"
#include "value_record.h"

FsStatus UnlinkObject(VolumeContext* ctx, const ObjectId* parent, const ObjectId* header) {
    if (!MetaReady(ctx) || header == nullptr) return STATUS_INVALID_ARGUMENT;
    ObjectHeader h;
    FsStatus status = ChunkRead(ctx, &h, header, 0, HEADER_OFFSET_NAME);
    if (status != STATUS_SUCCESS) return status;
    ObjectId directory = kNoObject;
    if (parent != nullptr && !IsNone(*parent)) {
        directory = *parent;
    } else {
        status = FindHeaderByNumber(ctx, &directory, h.parentNumber);
        if (status != STATUS_SUCCESS) return status;
    }
    ObjectId data;
    DWORD size = 0;
    status = ReadDirectoryData(ctx, &directory, &data, &size);
    if (status != STATUS_SUCCESS) return status;
    FsStatus removed = RemoveDirectoryEntry(ctx, &data, header, size);
    // A retry after the entry went but the discard failed: a header marked
    // deleted that no entry names is finished.
    if (removed == STATUS_NO_SUCH_ENTRY && h.deleteMark != 0xFF)
        return FinishHeaderDiscard(ctx, header);
    if (removed != STATUS_SUCCESS && removed != STATUS_METADATA_CHANGED) return removed;
    status = DiscardObjectHeader(ctx, header);
    return status != STATUS_SUCCESS ? status : removed;
}
