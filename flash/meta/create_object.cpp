// Creation of a file or directory: reservation, value record, header, the
// parent's entry, commit and, for a directory, its first chunk of data. A
// failure at any step takes back what the steps before it made.
#include "directory_entry.h"
#include "meta_io.h"
#include "names.h"
#include "object_header.h"
#include "value_record.h"

namespace {

struct Creation {
    ObjectId record = kNoObject;
    ObjectId header = kNoObject;
    bool entryAdded = false;
    ObjectId parentData = kNoObject;
    DWORD parentSize = 0;
    ObjectId data = kNoObject;
    ObjectId parent = kNoObject;  // its id in force
};

// Undoes a creation: the entry and its cache word first, so that no lookup
// reaches the object, then the object's fragments. An entry that cannot be
// removed keeps its header, marked deleted: the repair walk finishes that
// delete, and no entry names a discarded fragment meanwhile.
void Undo(VolumeContext* ctx, const Creation& c) {
    if (c.entryAdded) {
        FsStatus removed = RemoveDirectoryEntry(ctx, &c.parentData, &c.header, c.parentSize);
        if (removed != STATUS_SUCCESS && removed != STATUS_METADATA_CHANGED) {
            MarkHeaderDeleted(ctx, &c.header);
            return;
        }
    }
    if (!IsNone(c.header)) {
        MarkHeaderDeleted(ctx, &c.header);
        ObjectId data = c.data;
        if (IsNone(data)) ReadSlotEntry(ctx, &data, &c.header, SLOT_DIRECTORY_DATA);
        if (!IsNone(data)) DeleteObject(ctx, &data, 0);
    }
    if (!IsNone(c.record)) DiscardFragment(ctx, &c.record);
    if (!IsNone(c.header)) DiscardObjectHeader(ctx, &c.header);
}

FsStatus MustChange(FsStatus status) { return status == STATUS_SUCCESS ? STATUS_FAILURE : status; }

FsStatus ParentNumber(VolumeContext* ctx, const ObjectId* parent, DWORD* number) {
    *number = 0;
    if (SameId(*parent, Meta(ctx)->rootId)) return STATUS_SUCCESS;
    return ReadHeaderBytes(ctx, number, parent, HEADER_OFFSET_OWN_NUMBER, 4);
}

// The make-room walk on the parent, which may rewrite the parent's header
// and data: the ids an undo needs are read again afterwards.
FsStatus MakeRoom(VolumeContext* ctx, Creation* c) {
    DirectoryDataStep step{DATA_STEP_MAKE_ROOM, {0, 0, 0}, 0};
    FsStatus status = CompactObjectChain(ctx, &c->parent, &step, COMPACT_DATA_WALK);
    ObjectId data;
    DWORD size = 0;
    FsStatus reread = ReadDirectoryData(ctx, &c->parent, &data, &size);
    if (reread == STATUS_SUCCESS) {
        c->parentData = data;
        c->parentSize = size;
    }
    return status != STATUS_SUCCESS ? status : reread;
}

FsStatus Create(VolumeContext* ctx, Creation* c, const WCHAR* name, const ObjectId* parent,
                DWORD attributes, BYTE type) {
    MetadataState* m = Meta(ctx);
    const bool root = IsNone(*parent);
    FILETIME created;
    FsStatus status = CreateValueRecord(ctx, &c->record, &created);
    if (status != STATUS_SUCCESS) return status;

    DWORD parentNumber = 0;
    if (!root) {
        status = ParentNumber(ctx, parent, &parentNumber);
        if (status != STATUS_SUCCESS) return status;
    }
    DWORD own = 0;
    if (!root) own = m->sequence == 0 ? 1 : m->sequence;  // 0 names the root alone
    status = WriteObjectHeader(ctx, name, &c->header, &created, own, parentNumber, attributes, type);
    if (status != STATUS_SUCCESS) return status;
    m->sequence = own + 1;

    BYTE recordType = type == OBJECT_TYPE_DIRECTORY ? SLOT_DIRECTORY_RECORD : SLOT_FILE_RECORD;
    status = WriteSlotEntry(ctx, &c->header, &c->record, recordType, TRUE);
    if (status != STATUS_METADATA_CHANGED) return MustChange(status);

    if (!root) {
        DWORD hash = 0;
        status = HashPathComponent(name, &hash);
        if (status == STATUS_SUCCESS)
            status = ReadDirectoryData(ctx, parent, &c->parentData, &c->parentSize);
        if (status != STATUS_SUCCESS) return status;
        status = AddDirectoryEntry(ctx, &c->parentData, &c->header, hash, c->parentSize);
        if (status == STATUS_NO_SUCH_ENTRY) {
            // No free entry (an earlier make-room walk failed): make room
            // now; a directory that cannot grow is full.
            status = MakeRoom(ctx, c);
            if (status == STATUS_SUCCESS)
                status = AddDirectoryEntry(ctx, &c->parentData, &c->header, hash, c->parentSize);
            if (status == STATUS_NO_SUCH_ENTRY) status = STATUS_MEDIUM_FULL;
        }
        if (status != STATUS_METADATA_CHANGED) return MustChange(status);
        c->entryAdded = true;
    }

    if (root) {
        status = CommitObjectHeader(ctx, &c->header, HEADER_ORDER_HEADER_FIRST);
        if (status == STATUS_SUCCESS) status = CommitValueRecord(ctx, &c->record);
    } else {
        status = CommitValueRecord(ctx, &c->record);
        if (status == STATUS_SUCCESS)
            status = CommitObjectHeader(ctx, &c->header, HEADER_ORDER_EXTENSION_FIRST);
    }
    if (status != STATUS_SUCCESS) return status;

    if (type == OBJECT_TYPE_DIRECTORY) {
        ObjectRef ref{c->header, SLOT_DIRECTORY_DATA};
        DWORD written = 0;
        status = WriteObject(ctx, &ref, &c->data, nullptr, Layout(ctx).chunk, 0, 0, &written,
                             nullptr, nullptr, STORE_MODE_IMMEDIATE, 0);
        if (status != STATUS_METADATA_CHANGED) return MustChange(status);
    }
    // Every add leaves the parent a free entry.
    return root ? STATUS_SUCCESS : MakeRoom(ctx, c);
}

}  // namespace

FsStatus CreateObjectInDirectory(VolumeContext* ctx, const WCHAR* name, ObjectId* header,
                                 const ObjectId* parent, DWORD attributes, BYTE type) {
    if (!MetaReady(ctx) || name == nullptr || header == nullptr || parent == nullptr)
        return STATUS_INVALID_ARGUMENT;
    if (type != OBJECT_TYPE_FILE && type != OBJECT_TYPE_DIRECTORY) return STATUS_INVALID_ARGUMENT;
    size_t characters = wcsnlen(name, MAX_NAME_CHARACTERS + 1);
    if (characters > MAX_NAME_CHARACTERS) return STATUS_NAME_TOO_LONG;
    const bool root = IsNone(*parent);
    if (!root && characters == 0) return STATUS_INVALID_ARGUMENT;

    DWORD reserved = 0;
    FsStatus status = ReserveFragments(ctx, DWORD(characters), type, &reserved);
    if (status != STATUS_SUCCESS) return status;
    Creation c;
    c.parent = *parent;
    status = Create(ctx, &c, name, parent, attributes, type);
    if (status != STATUS_SUCCESS) {
        Undo(ctx, c);
    } else {
        *header = c.header;
        if (root) Meta(ctx)->rootId = c.header;
    }
    FsStatus released = ReleaseReservation(ctx, reserved);
    return status != STATUS_SUCCESS ? status : released;
}
