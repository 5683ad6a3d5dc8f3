// The sharing rules between the open records of one object, and the handle
// check of one record.
#include "open_files.h"

#include "meta_io.h"

namespace {

// Whether a new open sharing with code t conflicts with an open record of
// the given access class.
bool ShareConflicts(BYTE t, BYTE access) {
    switch (access) {
    case ACCESS_READ: return t == SHARE_EXCLUSIVE || t == SHARE_WRITE;
    case ACCESS_WRITE: return t == SHARE_EXCLUSIVE || t == SHARE_READ;
    case ACCESS_READ_WRITE: return t != SHARE_READ_WRITE;
    default: return false;  // no data access never conflicts
    }
}

// Whether a new open needing access t conflicts with a record sharing with
// the given code.
bool AccessConflicts(BYTE t, BYTE share) {
    return t != SHARING_T_NONE && share != SHARE_READ_WRITE && share != t;
}

bool HandleAllows(BYTE t, BYTE access) {
    switch (t) {
    case SHARING_T_READ_WRITE: return access == ACCESS_READ_WRITE;
    case SHARING_T_READ: return access == ACCESS_READ || access == ACCESS_READ_WRITE;
    case SHARING_T_WRITE: return access == ACCESS_WRITE || access == ACCESS_READ_WRITE;
    case SHARING_T_NONE: return true;
    default: return false;
    }
}

}  // namespace

FsStatus CheckOpenSharing(VolumeContext* ctx, const ObjectId* object, const OpenFileRecord* record,
                          BYTE t, BYTE mode) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (object == nullptr && record == nullptr) return STATUS_INVALID_ARGUMENT;
    if (mode != SHARING_NEW_SHARE && mode != SHARING_NEW_ACCESS) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    if (WaitForSingleObject(m->openFilesMutex, INFINITE) != WAIT_OBJECT_0)
        return STATUS_MUTEX_WAIT_FAILED;
    if (record != nullptr) {
        // The record is looked for by address before any of it is read: a
        // closed handle's record is gone.
        const OpenFileRecord* r = m->openFiles;
        while (r != nullptr && r != record) r = r->next;
        status = r != nullptr && HandleAllows(t, r->access) ? STATUS_SUCCESS : STATUS_BAD_HANDLE;
    } else {
        bool found = false;
        status = STATUS_SUCCESS;
        for (const OpenFileRecord* r = m->openFiles; r != nullptr; r = r->next) {
            if (!SameId(r->file, *object)) continue;
            found = true;
            bool conflict = mode == SHARING_NEW_SHARE ? ShareConflicts(t, r->access)
                                                      : AccessConflicts(t, r->share);
            if (conflict) status = STATUS_SHARING_VIOLATION;
        }
        if (status == STATUS_SUCCESS && !found) status = STATUS_NOT_OPEN;
    }
    if (!ReleaseMutex(m->openFilesMutex)) return STATUS_MUTEX_RELEASE_FAILED;
    return status;
}
