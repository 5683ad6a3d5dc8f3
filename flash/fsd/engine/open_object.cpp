// Create and open of files and directories by disposition code.
#include <cstring>

#include "directory_entry.h"
#include "meta_io.h"
#include "object_header.h"
#include "open_files.h"
#include "path_parts.h"
#include "value_record.h"

namespace {

// The last component, terminated, for the creation.
struct ComponentName {
    // One character more than the longest name, so that a name of full length still has room for
    // its terminator.
    WCHAR text[MAX_NAME_CHARACTERS + 1];
    // Counted without the terminator; 0 means the path has no component to create.
    DWORD length;
};

FsStatus TakeName(const WCHAR* path, ComponentName* name) {
    const WCHAR* last = LastPathComponent(path, &name->length);
    if (name->length > MAX_NAME_CHARACTERS) return STATUS_NAME_TOO_LONG;
    std::memcpy(name->text, last, name->length * sizeof(WCHAR));
    name->text[name->length] = 0;
    return STATUS_SUCCESS;
}

// The state of one open while it runs. OpenObject fills in what was found, and OpenFile updates it
// when an existing file is removed to be made again.
struct Open {
    VolumeContext* ctx;
    const OpenRequest* request;
    ObjectId parent = kNoObject;
    ObjectId object = kNoObject;
    bool present = false;
    bool othersMayHaveIt = true;  // until a check finds no open record
};

// A mode-1 check; STATUS_NOT_OPEN says nobody has the file open.
FsStatus NeedAccess(Open* o, BYTE t) {
    // Asks whether every open record of the file shares the access t: a record passes if it shares
    // read-write or exactly t. Once a check finds no record at all, the later ones are skipped.
    if (!o->othersMayHaveIt) return STATUS_SUCCESS;
    FsStatus status = CheckOpenSharing(o->ctx, &o->object, nullptr, t, SHARING_NEW_ACCESS);
    if (status == STATUS_NOT_OPEN) {
        o->othersMayHaveIt = false;
        return STATUS_SUCCESS;
    }
    return status;
}

// The opposite direction to NeedAccess: whether the share this request offers allows the access
// that existing records already have. Both must pass before an existing file is opened.
FsStatus OfferShare(Open* o) {
    if (!o->othersMayHaveIt) return STATUS_SUCCESS;
    FsStatus status =
        CheckOpenSharing(o->ctx, &o->object, nullptr, o->request->share, SHARING_NEW_SHARE);
    return status == STATUS_NOT_OPEN ? STATUS_SUCCESS : status;
}

// code is the disposition as OpenFile has translated it, not always the one requested: a 5 on an
// existing file arrives here as 8.
FsStatus OpenRecord(Open* o, BYTE code, OpenFileRecord** record) {
    return CreateOpenFileRecord(o->ctx, record, &o->object, &o->parent, 0, code, o->request->share,
                                BYTE(o->request->openKind));
}

// Space is checked before the directory is touched. The creation puts the new id in o->object,
// from where OpenRecord takes it, so the order is fixed.
FsStatus CreateFile(Open* o, const ComponentName& name, BYTE code, OpenFileRecord** record) {
    FsStatus status = CheckCreateSpace(o->ctx, name.length, 0);
    if (status == STATUS_SUCCESS)
        status = Settled(CreateObjectInDirectory(o->ctx, name.text, &o->object, &o->parent,
                                                 o->request->attributes, OBJECT_TYPE_FILE));
    if (status == STATUS_SUCCESS) status = OpenRecord(o, code, record);
    return status;
}

// Create-always with write access on an existing file: the file is opened
// and cut to nothing, and takes the request's attributes.
FsStatus OpenTruncated(Open* o, BYTE code, OpenFileRecord** out) {
    // The record stays local until all steps succeed, so on failure the caller's pointer keeps the
    // null that OpenObject gave it.
    OpenFileRecord* r = nullptr;
    FsStatus status = OpenRecord(o, code, &r);
    if (status != STATUS_SUCCESS) return status;
    // The end is set at the current position, so the seek to 0 is what makes the cut remove
    // everything.
    status = SeekOpenFile(o->ctx, r, 0, SEEK_FROM_BEGIN, OPEN_FILE_SLOT, nullptr);
    if (status == STATUS_SUCCESS) status = SetOpenFileEnd(o->ctx, r, nullptr, OPEN_FILE_SLOT);
    if (status == STATUS_SUCCESS) {
        // The id is taken from the record after the cut, since a rewrite of the header updates the
        // id held there.
        ObjectId file = r->file;
        status = AppendAttributes(o->ctx, &file, o->request->attributes);
        if (status == STATUS_SUCCESS) status = STATUS_FAILURE;  // must have changed the header
        if (status == STATUS_METADATA_CHANGED)
            status = Settled(CompactObjectChain(o->ctx, &file, nullptr, COMPACT_HEADER_WALK));
    }
    if (status != STATUS_SUCCESS) {
        FreeOpenFileRecord(r);
        return status;
    }
    *out = r;
    return STATUS_SUCCESS;
}

// Directories are only created here, never opened: one that exists is an error, and no open record
// is made. The id of the new directory is therefore dropped.
FsStatus OpenDirectory(Open* o, const WCHAR* path) {
    if (o->present) return STATUS_ALREADY_EXISTS;
    ComponentName name;
    FsStatus status = TakeName(path, &name);
    // A path of separators alone names the root, which cannot be created.
    if (status == STATUS_SUCCESS && name.length == 0) status = STATUS_NOT_A_DIRECTORY;
    if (status == STATUS_SUCCESS) status = CheckCreateSpace(o->ctx, name.length, 1);
    ObjectId created;
    if (status == STATUS_SUCCESS)
        status = Settled(CreateObjectInDirectory(o->ctx, name.text, &created, &o->parent,
                                                 o->request->attributes, OBJECT_TYPE_DIRECTORY));
    return status;
}

// Turns the disposition and the presence of the file into two things: the code the record gets and
// whether to create. For a missing file 1 and 4 become 0, while 5 and 7 become 6. The pair 9 and
// 12 becomes 10 and 11 whether or not the file exists.
FsStatus OpenFile(Open* o, const WCHAR* path, OpenFileRecord** record) {
    const OpenRequest* q = o->request;
    if (EndsWithSeparator(path)) return STATUS_NOT_A_DIRECTORY;
    ComponentName name;
    FsStatus status = TakeName(path, &name);
    if (status != STATUS_SUCCESS) return status;
    if (name.length == 0) return STATUS_NOT_A_DIRECTORY;
    // The default case below creates a new file, so codes from 14 up have to be refused before the
    // switch.
    if (q->disposition > 13) return STATUS_INVALID_ARGUMENT;
    // Fixed before the switch: after 9 or 12 removes the file, e still says that there was one,
    // and the result is STATUS_OPENED_EXISTING.
    const bool e = o->present;
    BYTE code = q->disposition;
    bool create = false;
    switch (code) {
    case 1:
    case 5:
        if (!e) {
            code = code == 1 ? 0 : 6;
            create = true;
            break;
        }
        // Code 1 needs both read and write from the other openers, code 5 only write. The record
        // then gets 3 or 8, the codes of a plain open with the same access.
        if (code == 1) status = NeedAccess(o, SHARING_T_READ);
        if (status == STATUS_SUCCESS) status = NeedAccess(o, SHARING_T_WRITE);
        if (status == STATUS_SUCCESS) status = OfferShare(o);
        if (status == STATUS_SUCCESS) status = OpenTruncated(o, code == 1 ? 3 : 8, record);
        return status == STATUS_SUCCESS ? STATUS_OPENED_EXISTING : status;
    case 2:
    case 13:
        if (!e) return STATUS_FILE_NOT_FOUND;
        // Code 13 asks for no data access and so conflicts with no record, but the check still
        // finds out whether the file is open at all.
        status = NeedAccess(o, code == 2 ? SHARING_T_READ : SHARING_T_NONE);
        break;
    case 3:
    case 8:
        if (!e) return STATUS_FILE_NOT_FOUND;
        status = NeedAccess(o, SHARING_T_WRITE);
        if (status == STATUS_SUCCESS && code == 3) status = NeedAccess(o, SHARING_T_READ);
        break;
    case 4:
    case 7:
        if (!e) {
            code = code == 4 ? 0 : 6;
            create = true;
            break;
        }
        status = NeedAccess(o, SHARING_T_WRITE);
        if (status == STATUS_SUCCESS && code == 4) status = NeedAccess(o, SHARING_T_READ);
        // With the file present this is a plain open, so 4 continues as 3 and 7 as 8.
        code = code == 4 ? 3 : 8;
        break;
    case 9:
    case 12:
        if (e) {
            // Deleted and made again: the existing file goes first.
            status = RemoveObject(o->ctx, path, OBJECT_TYPE_FILE);
            if (status == STATUS_FILE_IS_OPEN) status = STATUS_SHARING_VIOLATION;
            if (status != STATUS_SUCCESS) return status;
            // The delete may have rewritten the parent's header.
            status = PathToObject(o->ctx, path, &o->parent, &o->object);
            // Here not found is the wanted answer, and the lookup has refreshed o->parent for the
            // creation. Finding the file again means the removal did not take effect.
            if (status != STATUS_FILE_NOT_FOUND) return status == STATUS_SUCCESS ? STATUS_FAILURE : status;
            status = STATUS_SUCCESS;
            o->object = kNoObject;
            o->othersMayHaveIt = false;
        }
        code = code == 9 ? 10 : 11;
        create = true;
        break;
    default:  // 0, 6, 10, 11: create new
        if (e) return STATUS_ALREADY_EXISTS;
        create = true;
        break;
    }
    if (status != STATUS_SUCCESS) return status;
    // A file about to be created has no open records, so the share is compared only for an
    // existing one.
    if (!create) status = OfferShare(o);
    if (status != STATUS_SUCCESS) return status;
    status = create ? CreateFile(o, name, code, record) : OpenRecord(o, code, record);
    if (status != STATUS_SUCCESS) return status;

    // With deferred writes the value record is prepared at the open, and the record starts with
    // pendingFlush set and its tree and flushed sizes equal to its size.
    if (q->deferredWrite == 1) {
        OpenFileRecord* r = *record;
        ObjectId file = r->file;
        status = PrepareValueRecord(o->ctx, &file);
        if (status == STATUS_METADATA_CHANGED)
            status = Settled(CompactObjectChain(o->ctx, &file, nullptr, COMPACT_HEADER_WALK));
        // The record is freed and the caller's pointer cleared together, so no freed record can be
        // used as a handle.
        if (status != STATUS_SUCCESS) {
            FreeOpenFileRecord(r);
            *record = nullptr;
            return status;
        }
        r->pendingFlush = 1;
        r->treeSize = r->flushedSize = r->size;
    }
    // Both values mean the open worked; a caller that tests only for STATUS_SUCCESS would take an
    // existing file for a failure.
    return e ? STATUS_OPENED_EXISTING : STATUS_SUCCESS;
}

}  // namespace

FsStatus OpenObject(VolumeContext* ctx, const WCHAR* path, OpenFileRecord** record,
                    const OpenRequest* request) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (path == nullptr) return STATUS_MISSING_PATH;
    if (request == nullptr) return STATUS_INVALID_ARGUMENT;
    const BYTE type = request->objectType;
    if (type != OBJECT_TYPE_FILE && type != OBJECT_TYPE_DIRECTORY) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    if (type == OBJECT_TYPE_DIRECTORY && path[0] == 0) return STATUS_NOT_A_DIRECTORY;
    if (type == OBJECT_TYPE_FILE) {
        if (record == nullptr) return STATUS_NO_HANDLE_POINTER;
        *record = nullptr;
        // A maximum of 0 means no limit. With a maximum of 8 and 8 files open, the next open is
        // refused. Directories get no record and are not counted.
        if (m->maxOpenFiles != 0 && m->openCount >= m->maxOpenFiles)
            return STATUS_TOO_MANY_OPEN_FILES;
    }

    Open o{ctx, request};
    if (request->existence == EXISTENCE_UNKNOWN) {
        status = PathToObject(ctx, path, &o.parent, &o.object);
        // A missing last component is no error yet, since the disposition may create it. A missing
        // directory on the way has another status and ends the open.
        if (status == STATUS_FILE_NOT_FOUND) {
            o.object = kNoObject;
            status = STATUS_SUCCESS;
        } else if (status == STATUS_SUCCESS) {
            o.present = true;
        }
        if (status != STATUS_SUCCESS) return status;
    } else {
        // The caller has done the lookup. The parent is required even for a missing object,
        // because a creation needs it, while the object id is needed only if it is present.
        if (request->parent == nullptr ||
            (request->existence == EXISTENCE_PRESENT && request->object == nullptr))
            return STATUS_INVALID_ARGUMENT;
        o.parent = *request->parent;
        o.present = request->existence == EXISTENCE_PRESENT;
        if (o.present) o.object = *request->object;
    }
    if (o.present) {
        BYTE found = 0;
        status = ReadObjectType(ctx, &found, &o.object);
        if (status != STATUS_SUCCESS) return status;
        if (found != type) return STATUS_BAD_OBJECT_TYPE;
        // A file whose delete has begun (its flash step failed) may have lost
        // part of its data already, and a reclaim erases more: it is refused,
        // as a file with a delete pending, until a delete finishes it.
        bool begun = false;
        if (type == OBJECT_TYPE_FILE) status = ReadDeleteBegun(ctx, &o.object, &begun);
        if (status != STATUS_SUCCESS) return status;
        // Codes 9 and 12 may go on because OpenFile removes the old file before anything reads it,
        // which finishes the delete.
        const bool replaced = request->disposition == 9 || request->disposition == 12;
        if (begun && !replaced) return STATUS_ACCESS_DENIED;
    }
    return type == OBJECT_TYPE_DIRECTORY ? OpenDirectory(&o, path) : OpenFile(&o, path, record);
}
