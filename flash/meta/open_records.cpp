// Open-file and search records. Flash is read outside the mutexes; the
// lists and the fields other handles see change only while one is held.
#include "open_records.h"

#include "meta_io.h"
#include "object_header.h"
#include "value_record.h"

namespace {

// Keeps two linked lists in the metadata state, one of open files and one of searches, each under
// its own mutex. Creating a record reads flash first and then links the record at the head of its
// list; freeing unlinks it under the mutex and gives back its memory afterwards. Records of one
// file share size, data id and times through SyncOpenFileRecords, and a new record takes size and
// times from an existing one. The Replace functions move records to an object's new id. A Hold
// that succeeds is paired with one Let.
FsStatus Hold(HANDLE mutex) {
    return WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0 ? STATUS_SUCCESS
                                                                 : STATUS_MUTEX_WAIT_FAILED;
}

// A failure of the work itself comes first; a failed release after it.
FsStatus Let(HANDLE mutex, FsStatus status) {
    if (!ReleaseMutex(mutex) && status == STATUS_SUCCESS) return STATUS_MUTEX_RELEASE_FAILED;
    return status;
}

// Call with openFilesMutex held. The result is good only while it stays held, since another thread
// may free the record after that.
OpenFileRecord* FirstOf(MetadataState* m, const ObjectId& file) {
    for (OpenFileRecord* r = m->openFiles; r != nullptr; r = r->next)
        if (SameId(r->file, file)) return r;
    return nullptr;
}

}  // namespace

bool AccessClassOf(DWORD disposition, BYTE* access) {
    switch (disposition) {
    case 2:
    case 10: *access = ACCESS_READ; return true;
    case 6:
    case 7:
    case 8: *access = ACCESS_WRITE; return true;
    case 11:
    case 12:
    case 13: *access = ACCESS_NONE; return true;
    case 0:
    case 1:
    case 3:
    case 4: *access = ACCESS_READ_WRITE; return true;
    // *access stays as it was, so the result has to be tested first; CreateOpenFileRecord refuses
    // such a value before it allocates anything.
    default: return false;
    }
}

// The mutex is taken twice, once to look for another handle and once to link the record, and is
// free while flash is read in between. A failure up to the second Hold frees the record and leaves
// *out alone.
FsStatus CreateOpenFileRecord(VolumeContext* ctx, OpenFileRecord** out, const ObjectId* file,
                              const ObjectId* parent, DWORD position, DWORD disposition,
                              BYTE share, BYTE openKind) {
    if (!MetaReady(ctx) || out == nullptr || file == nullptr || parent == nullptr)
        return STATUS_INVALID_ARGUMENT;
    BYTE access = 0;
    if (!AccessClassOf(disposition, &access)) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    auto* r = static_cast<OpenFileRecord*>(MetaAlloc(sizeof(OpenFileRecord)));
    if (r == nullptr) return STATUS_NO_MEMORY;
    *r = OpenFileRecord{};
    r->ctx = ctx;
    r->file = *file;
    r->parent = *parent;
    r->data = kNoObject;
    r->position = position;
    r->share = share;
    r->access = access;
    r->openKind = openKind;

    // Another handle of the file knows its size and times as the handles
    // see them.
    FsStatus status = Hold(m->openFilesMutex);
    bool shared = false;
    if (status == STATUS_SUCCESS) {
        if (const OpenFileRecord* other = FirstOf(m, *file)) {
            shared = true;
            r->size = other->size;
            r->accessTime = other->accessTime;
            r->writeTime = other->writeTime;
        }
        status = Let(m->openFilesMutex, status);
    }
    if (status == STATUS_SUCCESS && !shared) status = ReadObjectSize(ctx, &r->size, file);
    if (status == STATUS_SUCCESS) {
        status = ReadSlotEntry(ctx, &r->data, file, SLOT_FILE_DATA);
        // A file with no data entry can still be opened, so this status does not fail the open.
        if (status == STATUS_NO_SUCH_ENTRY) status = STATUS_SUCCESS;
    }
    if (status == STATUS_SUCCESS && !shared && TimeStampEnabled(ctx)) {
        ObjectTimes times{};
        status = ReadObjectTimes(ctx, &times, file);
        if (status == STATUS_NO_SUCH_ENTRY) status = STATUS_SUCCESS;
        r->accessTime = times.accessTime;
        r->writeTime = times.writeTime;
    }
    // With time stamps off both times are zero, even if they were just copied from another handle.
    if (!TimeStampEnabled(ctx)) r->accessTime = r->writeTime = FILETIME{0, 0};
    r->treeSize = r->flushedSize = r->size;
    if (status == STATUS_SUCCESS) status = Hold(m->openFilesMutex);
    if (status != STATUS_SUCCESS) {
        MetaFree(r);
        return status;
    }
    r->next = m->openFiles;
    m->openFiles = r;
    m->openCount++;
    // The record is already linked here, so *out is set even when the release fails and that
    // failure is returned.
    status = Let(m->openFilesMutex, STATUS_SUCCESS);
    *out = r;
    return status;
}

// The search compares pointers, so a record that is not in the list gives STATUS_NOT_IN_LIST and
// is not freed. record->ctx is read before the search, so the pointer still has to refer to
// readable memory. Once unlinked, the record is out of reach of the list's other users and can be
// freed after the release.
FsStatus FreeOpenFileRecord(OpenFileRecord* record) {
    if (record == nullptr || !MetaReady(record->ctx)) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(record->ctx);
    FsStatus status = Hold(m->openFilesMutex);
    if (status != STATUS_SUCCESS) return status;
    bool found = false;
    // `at` points to the link rather than the record, so removing the head needs no special case.
    for (OpenFileRecord** at = &m->openFiles; *at != nullptr; at = &(*at)->next) {
        if (*at != record) continue;
        *at = record->next;
        m->openCount--;
        found = true;
        break;
    }
    status = Let(m->openFilesMutex, found ? STATUS_SUCCESS : STATUS_NOT_IN_LIST);
    if (found) MetaFree(record);
    return status;
}

FsStatus ReplaceIdInOpenFiles(VolumeContext* ctx, const ObjectId* newId, const ObjectId* oldId,
                              const ObjectId* newParent) {
    if (!MetaReady(ctx) || newId == nullptr || oldId == nullptr) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    FsStatus status = Hold(m->openFilesMutex);
    if (status != STATUS_SUCCESS) return status;
    for (OpenFileRecord* r = m->openFiles; r != nullptr; r = r->next) {
        // Both comparisons come before either field changes, so an id just written is not taken
        // for the old one. newParent concerns the object itself and may be null to keep its
        // parent; children of the object get newId as their parent.
        bool isObject = SameId(r->file, *oldId);
        bool isChild = SameId(r->parent, *oldId);
        if (isObject) {
            r->file = *newId;
            if (newParent != nullptr) r->parent = *newParent;
        }
        if (isChild) r->parent = *newId;
    }
    return Let(m->openFilesMutex, STATUS_SUCCESS);
}

// Spreads size, data id and times to the handles of the same file. Position, treeSize and
// flushedSize are not copied and stay each handle's own.
FsStatus SyncOpenFileRecords(OpenFileRecord* record) {
    if (record == nullptr || !MetaReady(record->ctx)) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(record->ctx);
    FsStatus status = Hold(m->openFilesMutex);
    if (status != STATUS_SUCCESS) return status;
    for (OpenFileRecord* r = m->openFiles; r != nullptr; r = r->next) {
        if (!SameId(r->file, record->file)) continue;
        r->size = record->size;
        r->data = record->data;
        r->accessTime = record->accessTime;
        r->writeTime = record->writeTime;
    }
    return Let(m->openFilesMutex, STATUS_SUCCESS);
}

FsStatus GetObjectSize(VolumeContext* ctx, const ObjectId* header, DWORD* size) {
    if (!MetaReady(ctx) || header == nullptr || size == nullptr) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    FsStatus status = Hold(m->openFilesMutex);
    if (status != STATUS_SUCCESS) return status;
    const OpenFileRecord* r = FirstOf(m, *header);
    if (r != nullptr) *size = r->size;
    status = Let(m->openFilesMutex, STATUS_SUCCESS);
    // r is only compared with null here and not followed, because another thread may have freed
    // the record since the release.
    if (status != STATUS_SUCCESS || r != nullptr) return status;
    return ReadObjectSize(ctx, size, header);
}

FsStatus CreateSearchRecord(VolumeContext* ctx, SearchRecord** out, const WCHAR* pattern,
                            const ObjectId* directory, LONG position) {
    if (!MetaReady(ctx) || out == nullptr || pattern == nullptr || directory == nullptr)
        return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    ObjectId data;
    DWORD size = 0;
    FsStatus status = ReadDirectoryData(ctx, directory, &data, &size);
    // Nothing is allocated yet, so this failure has nothing to free.
    if (status != STATUS_SUCCESS) return status;
    auto* s = static_cast<SearchRecord*>(MetaAlloc(sizeof(SearchRecord)));
    if (s == nullptr) return STATUS_NO_MEMORY;
    DWORD characters = DWORD(wcslen(pattern));
    s->pattern = static_cast<WCHAR*>(MetaAlloc((characters + 1) * sizeof(WCHAR)));
    if (s->pattern == nullptr) {
        MetaFree(s);
        return STATUS_NO_MEMORY;
    }
    // The record owns this copy, terminator included, so it does not depend on the caller's
    // buffer; FreeSearchRecord frees it.
    std::memcpy(s->pattern, pattern, (characters + 1) * sizeof(WCHAR));
    s->ctx = ctx;
    s->directory = *directory;
    s->position = position;
    s->dataSize = size;
    status = Hold(m->searchMutex);
    if (status != STATUS_SUCCESS) {
        MetaFree(s->pattern);
        MetaFree(s);
        return status;
    }
    s->next = m->searches;
    m->searches = s;
    *out = s;
    return Let(m->searchMutex, STATUS_SUCCESS);
}

FsStatus FreeSearchRecord(SearchRecord* record) {
    if (record == nullptr || !MetaReady(record->ctx)) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(record->ctx);
    FsStatus status = Hold(m->searchMutex);
    if (status != STATUS_SUCCESS) return status;
    bool found = false;
    for (SearchRecord** at = &m->searches; *at != nullptr; at = &(*at)->next) {
        if (*at != record) continue;
        *at = record->next;
        found = true;
        break;
    }
    status = Let(m->searchMutex, found ? STATUS_SUCCESS : STATUS_NOT_IN_LIST);
    if (found) {
        // The pattern goes first because its pointer is stored in the record.
        MetaFree(record->pattern);
        MetaFree(record);
    }
    return status;
}

// Searches on the old id go on under the new one with position and pattern unchanged.
FsStatus ReplaceIdInSearches(VolumeContext* ctx, const ObjectId* newId, const ObjectId* oldId) {
    if (!MetaReady(ctx) || newId == nullptr || oldId == nullptr) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    FsStatus status = Hold(m->searchMutex);
    if (status != STATUS_SUCCESS) return status;
    for (SearchRecord* s = m->searches; s != nullptr; s = s->next)
        if (SameId(s->directory, *oldId)) s->directory = *newId;
    return Let(m->searchMutex, STATUS_SUCCESS);
}

// Each search open on this directory gets the new size, so it does not go on with the one read
// when it was created.
FsStatus SetSearchDataSize(VolumeContext* ctx, const ObjectId* directory, DWORD size) {
    if (!MetaReady(ctx) || directory == nullptr) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    FsStatus status = Hold(m->searchMutex);
    if (status != STATUS_SUCCESS) return status;
    for (SearchRecord* s = m->searches; s != nullptr; s = s->next)
        if (SameId(s->directory, *directory)) s->dataSize = size;
    return Let(m->searchMutex, STATUS_SUCCESS);
}
