// The last step of a delete: the parent's entry and its cache word go while
// the header and its name extension are still live (the removal reads the
// child's name), and only then the header. A discarded fragment can be
// reclaimed and reused at once, so no entry may outlive its header.
#include "directory_entry.h"
#include "fragment_state.h"
#include "meta_io.h"
#include "object_header.h"
#include "value_record.h"

// The discard of a header whose first discard stopped part-way: a name
// extension already discarded (or since reclaimed) is passed over.
static FsStatus FinishDiscard(VolumeContext* ctx, const ObjectId* header, WORD nameLength) {
    if (nameLength > OBJECT_NAME_FIELD) {
        ObjectId extension;
        FsStatus status = ChunkRead(ctx, &extension, header, HEADER_OFFSET_NAME, sizeof(extension));
        BYTE kind = 0, state = 0;
        if (status == STATUS_SUCCESS) status = GetFragmentStatus(ctx, &extension, &kind, &state);
        if (status == STATUS_SUCCESS && StateInUse(state)) status = DiscardFragment(ctx, &extension);
        if (status != STATUS_SUCCESS) return status;
    }
    return DiscardFragment(ctx, header);
}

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
        return FinishDiscard(ctx, header, h.nameLength);
    if (removed != STATUS_SUCCESS && removed != STATUS_METADATA_CHANGED) return removed;
    status = DiscardObjectHeader(ctx, header);
    return status != STATUS_SUCCESS ? status : removed;
}
