// What the entries read and change of one object: its find data and
// attributes, an open file's size, attributes, creation time and times; and
// the flush of a handle.
#include <cstring>

#include "directory_entry.h"
#include "meta_io.h"
#include "names.h"
#include "namespace_ops.h"
#include "object_header.h"
#include "open_file_steps.h"
#include "repair.h"
#include "unit_format.h"
#include "value_record.h"

namespace {

// An empty path passes as well, since the loop finds no character to reject: "" names the root
// just as a path made only of separators does. The caller rules out null before it gets here.
bool NamesRoot(const WCHAR* path) {
    for (; *path != 0; path++)
        if (!IsComponentEnd(*path)) return false;
    return true;
}

// The object an information call is about, and its parent (none for the
// root, and for a handle whose parent is not known).
FsStatus ResolveTarget(VolumeContext* ctx, const ObjectTarget* target, ObjectId* object,
                       ObjectId* parent) {
    // The sources are tried in a fixed order: an open record, a path that names the root, a path
    // lookup, then ids the caller already holds. Both outputs start as none, so the parent stays
    // none in a branch that does not learn it.
    MetadataState* m = Meta(ctx);
    *object = kNoObject;
    *parent = kNoObject;
    // The callers read target->record and target->object after a success without testing target
    // again, so null has to end here.
    if (target == nullptr) return STATUS_INVALID_ARGUMENT;
    FsStatus status = STATUS_SUCCESS;
    if (target->record != nullptr) {
        // SHARING_T_NONE asks for no access right, only that the record is still in the open list.
        // A closed handle gives STATUS_BAD_HANDLE before any field of its record is read.
        status = HandleCheck(ctx, target->record, SHARING_T_NONE);
        if (status != STATUS_SUCCESS) return status;
        // A header rewrite puts a new id into the open records, so both ids are copied under the
        // mutex of that list.
        if (WaitForSingleObject(m->openFilesMutex, INFINITE) != WAIT_OBJECT_0)
            return STATUS_MUTEX_WAIT_FAILED;
        *object = target->record->file;
        *parent = target->record->parent;
        if (!ReleaseMutex(m->openFilesMutex)) return STATUS_MUTEX_RELEASE_FAILED;
    } else if (target->path == nullptr || NamesRoot(target->path)) {
        // The root has no parent, which is why only the object is set. A volume whose root id is
        // none has nothing to name.
        if (IsNone(m->rootId)) return STATUS_FILE_NOT_FOUND;
        *object = m->rootId;
    } else if (target->resolve == OBJECT_RESOLVE || target->object == nullptr) {
        status = PathToObject(ctx, target->path, parent, object);
        // A missing object still has its parent, where a create puts it.
        if (target->parent != nullptr) *target->parent = *parent;
        // On this path target->object keeps its old value, while target->parent has already been
        // set for a create.
        if (status != STATUS_SUCCESS) return status;
    } else {
        *object = *target->object;
        if (target->parent != nullptr) *parent = *target->parent;
    }
    // The ids go back to the caller, who can pass them in again without OBJECT_RESOLVE and so skip
    // the path lookup.
    if (target->object != nullptr) *target->object = *object;
    if (target->parent != nullptr) *target->parent = *parent;
    return STATUS_SUCCESS;
}

// Runs work with the mutex of the open list held and releases it whatever work returns. An error
// from work wins over a failed release, so the caller sees the first cause.
template <typename F>
FsStatus UnderOpenFiles(VolumeContext* ctx, F work) {
    MetadataState* m = Meta(ctx);
    if (WaitForSingleObject(m->openFilesMutex, INFINITE) != WAIT_OBJECT_0)
        return STATUS_MUTEX_WAIT_FAILED;
    FsStatus status = work();
    if (!ReleaseMutex(m->openFilesMutex) && status == STATUS_SUCCESS)
        status = STATUS_MUTEX_RELEASE_FAILED;
    return status;
}

// Both lists are updated even if the first update fails, since a search left with the old id would
// point at a discarded header. The first error is the one reported.
FsStatus ReplaceInRecords(VolumeContext* ctx, const ObjectId* newId, const ObjectId* oldId) {
    FsStatus status = ReplaceIdInOpenFiles(ctx, newId, oldId, nullptr);
    FsStatus searches = ReplaceIdInSearches(ctx, newId, oldId);
    return status != STATUS_SUCCESS ? status : searches;
}

// For steps that must write something. STATUS_METADATA_CHANGED becomes success, a plain
// STATUS_SUCCESS (nothing was changed) becomes STATUS_FAILURE, and a real error passes through as
// it is.
FsStatus MustChange(FsStatus status) {
    return status == STATUS_METADATA_CHANGED ? STATUS_SUCCESS
                                             : status == STATUS_SUCCESS ? STATUS_FAILURE : status;
}

FsStatus RewriteHeader(VolumeContext* ctx, ObjectId* object, bool root, BYTE* head, BYTE type,
                              ObjectId* directoryId, ObjectId* parentDataId, DWORD parentSize);

// The header rewritten with a new creation time (part of the header). The
// name extension stays shared by the two headers, so only the old header's
// own fragment goes.
FsStatus RewriteCreationTime(VolumeContext* ctx, ObjectId* object, const ObjectId* parent,
                             const FILETIME* creation) {
    MetadataState* m = Meta(ctx);
    // The root is named by no directory entry, so the parent lookup and the extra fragments below
    // concern other objects only.
    const bool root = SameId(*object, m->rootId);
    BYTE head[HEADER_OFFSET_ATTRIBUTES];
    FsStatus status = ReadHeaderBytes(ctx, head, object, 0, sizeof(head));
    if (status != STATUS_SUCCESS) return status;
    const BYTE type = head[HEADER_OFFSET_TYPE];
    // Only the copy in memory changes here; the header on the volume keeps its old time until
    // RewriteHeader switches over to the new fragment.
    PutFileTime(head + 4, *creation);
    ObjectId parentData = kNoObject;
    DWORD parentSize = 0;
    ObjectId directory = parent != nullptr ? *parent : kNoObject;
    if (!root) {
        DWORD number = 0;
        std::memcpy(&number, head + HEADER_OFFSET_PARENT_NUMBER, sizeof(number));
        // Without a known parent, as with some handles, the parent number stored in the object's
        // own header leads to the directory. Returning on failure needs no clean-up, as there is
        // no reservation and no copy yet.
        if (IsNone(directory)) status = FindHeaderByNumber(ctx, &directory, number);
        if (status == STATUS_SUCCESS) status = ReadDirectoryData(ctx, &directory, &parentData, &parentSize);
        if (status != STATUS_SUCCESS) return status;
    }
    // Room for the copy and for the compaction of the parent's chunk (its
    // value record renewed, the chunk rewritten) that a repair finishes when
    // a cut falls after the entry names the copy: on a volume without it the
    // rewrite is refused rather than left for a repair that cannot finish.
    DWORD need = 1;
    if (!root) {
        DWORD chunkRewrite = 0;
        status = CountFragmentsForWrite(ctx, &chunkRewrite, parentSize, Layout(ctx).chunk, 0, 0);
        if (status != STATUS_SUCCESS) return status;
        // If the chunk rewrite takes 2 fragments, need is 1 + 1 + 2 = 4: the header copy, the
        // value record and the chunk. The root needs just the 1 for its copy.
        need += 1 + chunkRewrite;
    }
    DWORD reserved = 0;
    status = ReserveFragmentCount(ctx, need, &reserved);
    if (status != STATUS_SUCCESS) return status;
    status = RewriteHeader(ctx, object, root, head, type, &directory, &parentData, parentSize);
    // The reservation is given back on failure too, and the error of the rewrite takes precedence
    // over one from the release.
    FsStatus released = ReleaseReservation(ctx, reserved);
    return status == STATUS_SUCCESS ? released : status;
}

// Builds a full copy in a new fragment, switches to it, and only then discards the old header. For
// the root, directoryId and parentDataId are none and parentSize is 0, and they go unused. On
// success *object holds the new id.
FsStatus RewriteHeader(VolumeContext* ctx, ObjectId* object, bool root, BYTE* head, BYTE type,
                              ObjectId* directoryId, ObjectId* parentDataId, DWORD parentSize) {
    MetadataState* m = Meta(ctx);
    ObjectId& directory = *directoryId;
    ObjectId& parentData = *parentDataId;
    ObjectId copy;
    FsStatus status =
        AllocateMetaFragment(ctx, &copy, object, root ? FRAGMENT_KIND_ROOT : FRAGMENT_KIND_HEADER);
    if (status != STATUS_SUCCESS) return status;
    // The copy does not inherit the counter of the old header: both bytes are set to 0xFF before
    // the head is programmed.
    head[HEADER_OFFSET_COUNTER] = head[HEADER_OFFSET_COUNTER + 1] = 0xFF;
    // The fragment is already allocated, so a bad type is carried in status rather than returned
    // at once; the common failure branch below then discards the copy.
    if (type != OBJECT_TYPE_FILE && type != OBJECT_TYPE_DIRECTORY) status = STATUS_BAD_OBJECT_TYPE;
    if (status == STATUS_SUCCESS) status = ChunkProgram(ctx, head, &copy, 0, HEADER_OFFSET_ATTRIBUTES);
    DWORD attributes = 0;
    if (status == STATUS_SUCCESS) status = ReadAttributes(ctx, &attributes, object);
    // head ends where the attributes begin, so they are read from the old header and appended to
    // the copy. A fresh copy has to change by this, hence MustChange.
    if (status == STATUS_SUCCESS) status = MustChange(AppendAttributes(ctx, &copy, attributes));
    BYTE name[OBJECT_NAME_FIELD];
    if (status == STATUS_SUCCESS) status = ReadHeaderBytes(ctx, name, object, HEADER_OFFSET_NAME, sizeof(name));
    if (status == STATUS_SUCCESS) status = ChunkProgram(ctx, name, &copy, HEADER_OFFSET_NAME, sizeof(name));
    if (status == STATUS_SUCCESS) status = CarryHeaderSlots(ctx, object, &copy, type);
    DWORD chunk = 0;
    if (status == STATUS_SUCCESS) {
        if (root) {
            // For the root, committing the copy is the switch. For the others the switch is the
            // parent's entry naming the copy, and the commit waits until the old header is gone.
            status = CommitFragment(ctx, &copy);
        } else {
            status = MustChange(UpdateDirectoryEntry(ctx, &chunk, &parentData, &copy, object, parentSize));
        }
    }
    // Until this point the old header is still the valid one, so dropping the copy is enough and
    // *object stays as it was.
    if (status != STATUS_SUCCESS) {
        DiscardFragment(ctx, &copy);
        return status;
    }
    // Kept aside because *object is overwritten below, while the records still have to be searched
    // for the old id.
    const ObjectId old = *object;
    if (root) {
        status = DiscardFragment(ctx, &old);
        m->rootId = copy;
    } else {
        status = DiscardFragment(ctx, &old);
        if (status == STATUS_SUCCESS) status = CommitFragment(ctx, &copy);
    }
    *object = copy;
    // Done even if the discard or commit failed: the switch has happened, so the records in memory
    // must follow to the copy. The earlier error is still the one returned.
    FsStatus replaced = ReplaceInRecords(ctx, &copy, &old);
    if (status == STATUS_SUCCESS) status = replaced;
    if (status == STATUS_SUCCESS && !root) {
        // The entry update reported in chunk which part of the directory's data it touched, and
        // the compaction is pointed at that chunk. The root has no entry and skips this.
        DirectoryDataStep compact{DATA_STEP_COMPACT, {0, 0, 0}, chunk};
        status = Settled(CompactObjectChain(ctx, &directory, &compact, COMPACT_DATA_WALK));
    }
    return status;
}

}  // namespace

FsStatus GetObjectInfo(VolumeContext* ctx, const ObjectTarget* target, FindData* find) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (find == nullptr) return STATUS_INVALID_ARGUMENT;
    ObjectId object, parent;
    status = ResolveTarget(ctx, target, &object, &parent);
    if (status != STATUS_SUCCESS) return status;
    const OpenFileRecord* record = target->record;
    // record is null unless the target is a handle, so FillFindData is given an open record only
    // in that case.
    return UnderOpenFiles(ctx, [&] { return FillFindData(ctx, find, record, &object); });
}

FsStatus GetObjectAttributes(VolumeContext* ctx, const ObjectTarget* target, DWORD* attributes) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (attributes == nullptr) return STATUS_INVALID_ARGUMENT;
    ObjectId object, parent;
    status = ResolveTarget(ctx, target, &object, &parent);
    if (status != STATUS_SUCCESS) return status;
    return UnderOpenFiles(ctx, [&] { return ReadAttributes(ctx, attributes, &object); });
}

// The size comes from the open record in memory, not from the header on the volume. The handle is
// checked first, so a closed one is refused before its size is read.
FsStatus GetOpenFileSize(VolumeContext* ctx, OpenFileRecord* record, DWORD* size) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (record == nullptr) return STATUS_BAD_HANDLE;
    if (size == nullptr) return STATUS_INVALID_ARGUMENT;
    status = HandleCheck(ctx, record, SHARING_T_NONE);
    if (status != STATUS_SUCCESS) return status;
    return UnderOpenFiles(ctx, [&] {
        *size = record->size;
        return STATUS_SUCCESS;
    });
}

// Attributes, creation time and times are each optional and applied in that order, each finished
// before the next begins. An error in a later part leaves the earlier ones in force. The object id
// can change along the way, so each part works on the current one.
FsStatus SetObjectInfo(VolumeContext* ctx, const ObjectTarget* target, const DWORD* attributes,
                       const FILETIME* creation, const TimePair* times) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    ObjectId object, parent;
    status = ResolveTarget(ctx, target, &object, &parent);
    if (status != STATUS_SUCCESS) return status;
    if (attributes != nullptr) {
        status = MustChange(AppendAttributes(ctx, &object, *attributes));
        if (status == STATUS_SUCCESS)
            status = Settled(CompactObjectChain(ctx, &object, nullptr, COMPACT_HEADER_WALK));
        if (status != STATUS_SUCCESS) return status;
        // A rewrite of the header replaced the id in the records.
        if (target->record != nullptr) ResolveTarget(ctx, target, &object, &parent);
    }
    if (creation != nullptr) {
        // A parent of none is passed as null, which makes the rewrite find the directory through
        // the number in the header.
        status = RewriteCreationTime(ctx, &object, IsNone(parent) ? nullptr : &parent, creation);
        if (status != STATUS_SUCCESS) return status;
    }
    // On a volume with time stamps turned off the times are ignored and the call still succeeds.
    if (times != nullptr && TimeStampEnabled(ctx)) {
        ObjectTimes pair{times->writeTime, times->accessTime};
        status = WriteObjectTimes(ctx, &pair, &object, times->hasWrite);
        // Unlike the attributes, times may report plain success without a change; the header is
        // compacted only when something was written.
        if (status == STATUS_METADATA_CHANGED)
            status = Settled(CompactObjectChain(ctx, &object, nullptr, COMPACT_HEADER_WALK));
        if (status != STATUS_SUCCESS) return status;
    }
    // Set once more at the end because the rewrite for the creation time gives the object a new id
    // after ResolveTarget stored the first one.
    if (target->object != nullptr) *target->object = object;
    return STATUS_SUCCESS;
}

// Needs write access: a handle opened only for reading gets STATUS_BAD_HANDLE, the same answer as
// a closed one.
FsStatus FlushHandle(VolumeContext* ctx, OpenFileRecord* record) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (record == nullptr) return STATUS_BAD_HANDLE;
    // Writes are never held back: the check is all there is to do.
    return HandleCheck(ctx, record, SHARING_T_WRITE);
}
