// The entries of file handles: create and open, close, read and write,
// seek, size, end of file, times, information and flush.
#include <cstring>

#include "entry_support.h"
#include "meta_io.h"
#include "open_file_steps.h"
#include "value_record.h"

namespace {

// Serves the storage manager's calls on file handles by running steps on an open file record and
// turning their FsStatus into a Win32 last error. An open runs in order: a rule picked by
// disposition, PlanOpen's probe, OpenPlanned, ReportOpen, then a FileHandleRecord wrapped in a
// system handle. Later calls get that record back as their PFILE and look it up with FileHandleOf.
// Transfers, end-of-file changes and object information take the volume lock, while seek, size,
// flush and the stamp of a zero-byte write hold the volume gate shared. Change notifications go
// out once the lock is released.
const HANDLE kInvalid = INVALID_HANDLE_VALUE;

HANDLE FailHandle(DWORD error) {
    SetLastError(error);
    return kInvalid;
}

// Two limits apply: the volume's configured path length inside CheckPath, then the room a change
// notification has for the path. The second is tested only on a path that passed the first, so
// CheckPath's error wins.
DWORD PathError(FlashVolume* v, const WCHAR* path, BOOL wildcards) {
    DWORD error = CheckPath(path, v->bands.metadata.maxPathLength, wildcards);
    if (error == 0 && !FitsChangePath(v, path)) error = ERROR_FILENAME_EXCED_RANGE;
    return error;
}

// A name such as "VOL1:": a decimal digit, and a ':' at or after the first one.
bool IsDeviceStyle(const WCHAR* path) {
    if (path == nullptr) return false;
    const WCHAR* p = path;
    while (*p != 0 && !(*p >= u'0' && *p <= u'9')) p++;
    // For "VOL1:" the scan stops at '1' and the next loop finds the ':'. A colon before the first
    // digit does not count, so "A:1" is no device name.
    if (*p == 0) return false;
    for (; *p != 0; p++)
        if (*p == u':') return true;
    return false;
}

bool CanRead(BYTE access) { return access == ACCESS_READ || access == ACCESS_READ_WRITE; }
bool CanWrite(BYTE access) { return access == ACCESS_WRITE || access == ACCESS_READ_WRITE; }

// Addresses the object through its open record instead of a path, so the record must still be open
// whenever the target is used.
ObjectTarget ByRecord(OpenFileRecord* r) { return ObjectTarget{nullptr, r, 0, nullptr, nullptr}; }

// FILE_ATTRIBUTE_NORMAL is valid only on its own, so it goes when the archive bit comes: 0x80
// becomes 0x20. Applying this twice changes nothing, which lets QORFSD_CloseFile compare before
// and after to skip a needless write.
DWORD Archived(DWORD attributes) {
    return (attributes | FILE_ATTRIBUTE_ARCHIVE) & ~DWORD(FILE_ATTRIBUTE_NORMAL);
}

// A write of no bytes: both times of the handle become now and go to the
// file's other handles; no volume lock.
BOOL StampZeroWrite(FlashVolume* v, OpenFileRecord* r) {
    std::shared_lock gate(VolumeGate(v));
    MetadataState* m = &v->bands.metadata;
    FILETIME now;
    FsStatus status = GetCurrentFileTime(&now);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    // The times in the open records are shared between handles of one file, so this mutex guards
    // them here in place of the volume lock.
    if (WaitForSingleObject(m->openFilesMutex, INFINITE) != WAIT_OBJECT_0) return Fail(ERROR_SEM_OWNER_DIED);
    // Marks the handle as having written, which makes QORFSD_CloseFile add the archive attribute.
    r->written = 1;
    r->accessTime = now;
    r->writeTime = now;
    status = SyncOpenFileRecords(r);
    // Released before the sync's status is looked at, so that a failed sync does not leave the
    // mutex held.
    if (!ReleaseMutex(m->openFilesMutex)) return Fail(ERROR_SEM_OWNER_DIED);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    return TRUE;
}

// The handle of a read or a write: the count out cleared, the handle found
// and its access checked; null with the last error set.
FileHandleRecord* TransferHandle(PFILE file, LPDWORD done, bool write, FlashVolume** v) {
    if (done == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    *done = 0;
    FileHandleRecord* h = FileHandleOf(file, v);
    if (h == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The access is the one granted at open and kept in the record, so a handle opened with
    // neither right fails both tests.
    if (!(write ? CanWrite(h->record->access) : CanRead(h->record->access))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return h;
}

// The arguments of a read or write at an offset: a buffer for any bytes,
// and an offset below 2 GB.
bool SeekArgumentsValid(LPCVOID buffer, DWORD count, DWORD offsetLow, DWORD offsetHigh) {
    // The cast makes the sign bit the limit: 0x7FFFFFFF passes and 0x80000000 is refused. A null
    // buffer is accepted when no bytes are asked for.
    return !(buffer == nullptr && count != 0) && LONG(offsetLow) >= 0 && offsetHigh == 0;
}

// What each disposition of CreateFileW asks of the open. The open codes
// are by access: none, read, write, read and write.
enum class Probe : BYTE { Never, WhenWriting, Always };
// Which attributes the open request carries: the caller's, zero, or the caller's unless the probe
// found the object.
enum class NewAttributes : BYTE { Created, None, CreatedWhenAbsent };
enum class Reported : BYTE { Always, Never, WhenAbsent };

// One row of policy per disposition, read by PlanOpen, OpenPlanned and ReportOpen. Both code
// arrays are indexed by access, with read as bit 0 and write as bit 1.
struct DispositionRule {
    DWORD disposition;
    BYTE code[4];         // the object absent or not probed
    BYTE presentCode[4];  // the probe found it
    Probe probe;
    bool absentIsFine;    // a probe that finds nothing goes on
    bool needsWrite;      // refused without write access
    bool replaces;        // the content goes: a read-only file refuses any access
    NewAttributes attributes;
    Reported reported;    // as created (added) or replaced (modified)
};

// The two code arrays differ only for OPEN_ALWAYS without write access: an absent object gets
// CREATE_NEW's codes 11 and 10, a present one OPEN_EXISTING's 13 and 2. A change to those rows
// therefore has to be made here as well.
constexpr DispositionRule kDispositions[] = {
    {CREATE_NEW, {11, 10, 6, 0}, {11, 10, 6, 0}, Probe::Never, false, false, false, NewAttributes::Created,
     Reported::Always},
    {CREATE_ALWAYS, {12, 9, 5, 1}, {12, 9, 5, 1}, Probe::Always, true, false, true, NewAttributes::Created,
     Reported::Always},
    {OPEN_EXISTING, {13, 2, 8, 3}, {13, 2, 8, 3}, Probe::WhenWriting, false, false, false, NewAttributes::None,
     Reported::Never},
    {OPEN_ALWAYS, {11, 10, 7, 4}, {13, 2, 7, 4}, Probe::Always, true, false, false,
     NewAttributes::CreatedWhenAbsent, Reported::WhenAbsent},
    {TRUNCATE_EXISTING, {8, 8, 8, 3}, {8, 8, 8, 3}, Probe::Always, false, true, true, NewAttributes::Created,
     Reported::Always},
};

// Null for a disposition outside the table; QORFSD_CreateFileW turns that into
// ERROR_INVALID_PARAMETER.
const DispositionRule* RuleOf(DWORD disposition) {
    for (const DispositionRule& rule : kDispositions)
        if (rule.disposition == disposition) return &rule;
    return nullptr;
}

// The open one CreateFileW call makes, and what it found on the way.
struct OpenPlan {
    const DispositionRule* rule = nullptr;
    bool write = false;
    OpenRequest request{};
    // After a probe the request holds pointers to these two ids, so the plan must stay where it
    // is, neither copied nor moved, until OpenPlanned has used it.
    ObjectId parent = kNoObject, object = kNoObject;
    // Says that a file created by this open is to be announced. ReportOpen still checks that the
    // file did not exist before.
    bool reported = false;
};

// Plan: the rule's probe of the path and its checks (volume locked); 0 or
// the Win32 error.
DWORD PlanOpen(VolumeContext* ctx, LPCWSTR path, const DispositionRule& rule, bool read, bool write, BYTE share,
               DWORD created, OpenPlan* plan) {
    plan->rule = &rule;
    plan->write = write;
    // Of the table's rows only TRUNCATE_EXISTING needs write access; refusing here comes before
    // the medium is consulted.
    if (rule.needsWrite && !write) return ERROR_INVALID_PARAMETER;
    bool present = false;
    signed char existence = EXISTENCE_UNKNOWN;
    // OPEN_EXISTING is probed only for write access, because the probe's use there is the
    // read-only check below. CREATE_NEW is not probed at all and leaves an existing file for
    // OpenObject to report.
    if (rule.probe == Probe::Always || (rule.probe == Probe::WhenWriting && write)) {
        ObjectTarget t{path, nullptr, OBJECT_RESOLVE, &plan->object, &plan->parent};
        DWORD current = 0;
        const FsStatus s = GetObjectAttributes(ctx, &t, &current);
        present = s == STATUS_SUCCESS;
        // Not finding the file is acceptable just for rules that can create it. Another failure,
        // such as a missing directory or a medium error, ends the open even for those rules.
        if (!present && !(rule.absentIsFine && s == STATUS_FILE_NOT_FOUND)) {
            const DWORD failure = StatusToWin32Error(s);
            if (failure != 0) return failure;
        }
        // Where the rule needs the object, the probe found it.
        const bool found = present || !rule.absentIsFine;
        // Replacing the content is refused on a read-only file even when no write access is asked
        // for, so CREATE_ALWAYS with GENERIC_READ fails while OPEN_ALWAYS with GENERIC_READ goes
        // on.
        if (found && (write || rule.replaces) && (current & FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
        existence = found ? EXISTENCE_PRESENT : EXISTENCE_ABSENT;
    }
    // Read and write together give 1 | 2 = 3, the last column. OPEN_ALWAYS with read alone gives
    // column 1: code 2 if the probe found the file, 10 if not.
    const int column = (read ? 1 : 0) | (write ? 2 : 0);
    OpenRequest& request = plan->request;
    request.disposition = present ? rule.presentCode[column] : rule.code[column];
    // An existing file opened with OPEN_ALWAYS gets 0 here, not the caller's attributes, which are
    // meant for a file the call creates.
    request.attributes = rule.attributes == NewAttributes::Created                      ? created
                         : rule.attributes == NewAttributes::CreatedWhenAbsent && !present ? created
                                                                                           : 0;
    request.share = share;
    request.openKind = OPEN_KIND_HANDLE;
    request.objectType = OBJECT_TYPE_FILE;
    request.existence = existence;
    // The ids are passed on only when a probe filled them. Otherwise the pointers stay null and
    // existence stays unknown, so kNoObject is not mistaken for a result.
    if (existence != EXISTENCE_UNKNOWN) {
        request.parent = &plan->parent;
        request.object = &plan->object;
    }
    plan->reported = rule.reported == Reported::Always || (rule.reported == Reported::WhenAbsent && !present);
    return 0;
}

// Open: the planned open, and for a replacing disposition the content cut
// and the times and attributes set anew (volume locked); 0 or the Win32
// error, with the record closed again after a failure past the open.
DWORD OpenPlanned(VolumeContext* ctx, LPCWSTR path, OpenPlan* plan, OpenFileRecord** opened, bool* existed) {
    const DispositionRule& rule = *plan->rule;
    OpenFileRecord* record = nullptr;
    FsStatus status = OpenObject(ctx, path, &record, &plan->request);
    // Both statuses mean that a record is now open. On the errors below nothing has been opened,
    // so there is nothing to close.
    if (status != STATUS_SUCCESS && status != STATUS_OPENED_EXISTING) {
        if (status == STATUS_BAD_OBJECT_TYPE) return ERROR_ACCESS_DENIED;
        if (status == STATUS_ALREADY_EXISTS) return ERROR_FILE_EXISTS;
        return StatusToWin32Error(status);
    }
    *existed = status == STATUS_OPENED_EXISTING || plan->request.existence == EXISTENCE_PRESENT;
    // Closes the record and returns the first error, ignoring what the close says. The caller's
    // pointer is not set on this path, so the caller must not close the record again.
    auto failOpen = [&](FsStatus s) {
        CloseOpenFile(ctx, record);
        return StatusToWin32Error(s);
    };
    const bool truncates = rule.disposition == TRUNCATE_EXISTING;
    if (truncates) {
        // The end of file is set at the handle's position, so the seek to 0 has to come first for
        // the length to become 0.
        status = SeekOpenFile(ctx, record, 0, SEEK_FROM_BEGIN, OPEN_FILE_SLOT, nullptr);
        if (status == STATUS_SUCCESS) status = SetOpenFileEnd(ctx, record, nullptr, OPEN_FILE_SLOT);
        if (status != STATUS_SUCCESS) return failOpen(status);
    }
    // Covers CREATE_ALWAYS on an existing file opened for writing, and TRUNCATE_EXISTING.
    // CREATE_ALWAYS without write access skips the new times and attributes.
    if ((rule.replaces && *existed && plan->write) || truncates) {
        TimePair pair{};
        bool haveTimes = false;
        if (ctx->metadata->timeStampEnabled) {
            FILETIME now;
            status = GetCurrentFileTime(&now);
            if (status != STATUS_SUCCESS) return failOpen(status);
            pair = TimePair{now, now, TRUE};
            haveTimes = true;
        }
        bool haveAttributes = false;
        if (truncates) {
            ObjectTarget t = ByRecord(record);
            DWORD now = 0;
            status = GetObjectAttributes(ctx, &t, &now);
            if (status != STATUS_SUCCESS) return failOpen(status);
            // Compared first so that unchanged attributes cost no write. With time stamps off and
            // equal attributes, SetObjectInfo is not called.
            haveAttributes = now != plan->request.attributes;
        }
        if (haveTimes || haveAttributes) {
            ObjectTarget t = ByRecord(record);
            status = SetObjectInfo(ctx, &t, haveAttributes ? &plan->request.attributes : nullptr, nullptr,
                                   haveTimes ? &pair : nullptr);
            if (status != STATUS_SUCCESS) return failOpen(status);
        }
        // Replacing the content does not count as a write through this handle; QORFSD_CloseFile
        // adds the archive bit only if a later write sets this again.
        record->written = 0;
    }
    *opened = record;
    return 0;
}

// Report: a file that is new, or whose content was replaced, goes to the
// change notification once the volume is free. Entered locked; 0 with the
// volume unlocked, or the Win32 error with the volume still locked.
DWORD ReportOpen(FlashVolume* v, LPCWSTR path, const OpenPlan& plan, OpenFileRecord* record, bool existed) {
    VolumeContext* ctx = v->ctx();
    // The two are exclusive. CREATE_ALWAYS on an existing file is a modification and on a new one
    // an addition, while OPEN_ALWAYS on an existing file is neither.
    const bool added = !existed && plan.reported;
    const bool modified = existed && plan.rule->replaces;
    FindData* find = nullptr;
    if (added || modified) {
        // The details are read while the volume is still locked and kept in a heap copy, since the
        // notification is sent after the unlock.
        find = static_cast<FindData*>(LocalAlloc(LMEM_FIXED, sizeof(FindData)));
        ObjectTarget t = ByRecord(record);
        const FsStatus status = find == nullptr ? STATUS_NO_MEMORY : GetObjectInfo(ctx, &t, find);
        if (status != STATUS_SUCCESS) {
            LocalFree(find);
            return StatusToWin32Error(status);
        }
    }
    if (!Unlock(v)) {
        LocalFree(find);
        // The caller's failure path closes the record and unlocks, so the lock is taken again
        // before the error goes back.
        Lock(v);
        return ERROR_SEM_OWNER_DIED;
    }
    // The path goes into a different argument for each action, and the details are freed right
    // after the calls.
    if (added) ReportChange(v, CHANGE_ADDED, CHANGE_KIND_FILE, nullptr, path, find);
    if (modified) ReportChange(v, CHANGE_MODIFIED, CHANGE_KIND_FILE, path, nullptr, find);
    LocalFree(find);
    return 0;
}

}  // namespace

HANDLE QORFSD_CreateFileW(PVOLUME volume, HANDLE process, LPCWSTR path, DWORD access,
                          DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flagsAndAttributes, HANDLE) {
    FlashVolume* v = VolumeOf(volume);
    if (v == nullptr) return FailHandle(ERROR_INVALID_HANDLE);
    // Indexed by the Win32 share mode: bit 0 shares reading, bit 1 shares writing, so 3 gives
    // SHARE_READ_WRITE. Other share bits push the value above 3 and are refused.
    static const BYTE kShare[4] = {SHARE_EXCLUSIVE, SHARE_READ, SHARE_WRITE, SHARE_READ_WRITE};
    if (shareMode > 3) return FailHandle(ERROR_INVALID_PARAMETER);
    const BYTE share = kShare[shareMode];
    if (access != 0 && access != GENERIC_READ && access != GENERIC_WRITE &&
        access != (GENERIC_READ | GENERIC_WRITE))
        return FailHandle(ERROR_INVALID_PARAMETER);
    const bool R = (access & GENERIC_READ) != 0, W = (access & GENERIC_WRITE) != 0;
    // Opens the volume itself, with the FlashVolume as the PFILE. This has to come before
    // PathError, which would refuse the ':' in the name.
    if (access == 0 && disposition == OPEN_EXISTING && IsDeviceStyle(path))
        return FSDMGR_CreateFileHandle(v->handle, process, PFILE(v));
    // Bits outside the mask, including the high FILE_FLAG_ bits, are dropped without an error.
    const DWORD attributes = flagsAndAttributes & 0x1A7u;
    DWORD error = PathError(v, path, FALSE);
    if (error != 0) return FailHandle(error);

    VolumeContext* ctx = v->ctx();
    if (!Lock(v)) return FailHandle(ERROR_SEM_OWNER_DIED);
    // Unlocks first and sets the last error afterwards, so that nothing the unlock does can
    // replace the code the caller sees.
    auto failLocked = [v](DWORD e) {
        Unlock(v);
        return FailHandle(e);
    };
    const DispositionRule* rule = RuleOf(disposition);
    if (rule == nullptr) return failLocked(ERROR_INVALID_PARAMETER);
    OpenPlan plan;
    error = PlanOpen(ctx, path, *rule, R, W, share, Archived(attributes), &plan);
    if (error != 0) return failLocked(error);
    OpenFileRecord* record = nullptr;
    bool existed = false;
    error = OpenPlanned(ctx, path, &plan, &record, &existed);
    if (error != 0) return failLocked(error);
    // From here on an error must also close the record. It expects the volume to be locked, for
    // the close and for the unlock in failLocked.
    auto failOpen = [&](DWORD e) {
        CloseOpenFile(ctx, record);
        return failLocked(e);
    };
    // Success returns with the volume unlocked, failure with it still locked, which is what
    // failOpen needs.
    error = ReportOpen(v, path, plan, record, existed);
    if (error != 0) return failOpen(error);

    auto* h = static_cast<FileHandleRecord*>(LocalAlloc(LPTR, sizeof(FileHandleRecord)));
    // The handle keeps its own copy of the path because QORFSD_CloseFile names the file in its
    // notification long after the caller's string may be gone. LPTR zeroes the record, so the path
    // is null if the copy fails.
    if (h != nullptr) h->path = CopyPath(path);
    if (h == nullptr || h->path == nullptr || !Lock(v)) {
        DWORD e = h == nullptr || h->path == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SEM_OWNER_DIED;
        if (h != nullptr) {
            LocalFree(h->path);
            LocalFree(h);
        }
        // Running out of memory happens with the volume unlocked, so the lock is taken again for
        // failOpen.
        if (e != ERROR_SEM_OWNER_DIED) Lock(v);
        return failOpen(e);
    }
    h->record = record;
    PushFileHandle(v, h);
    Unlock(v);
    // A successful open also reports through the last error: ERROR_ALREADY_EXISTS tells the caller
    // of CREATE_ALWAYS or OPEN_ALWAYS that the file was there before.
    SetLastError((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && existed
                     ? ERROR_ALREADY_EXISTS
                     : 0);
    // The record is linked into the volume before the system handle exists, so a call arriving on
    // the new handle already finds it.
    HANDLE handle = FSDMGR_CreateFileHandle(v->handle, process, PFILE(h));
    if (handle == kInvalid) {
        // Refused: the open is undone, the storage manager's error kept.
        DWORD refused = GetLastError();
        bool locked = Lock(v);
        UnlinkFileHandle(v, h);
        CloseOpenFile(ctx, record);
        if (locked) Unlock(v);
        LocalFree(h->path);
        LocalFree(h);
        SetLastError(refused);
    }
    return handle;
}

BOOL QORFSD_CloseFile(PFILE file) {
    if (file == 0) return Fail(ERROR_INVALID_HANDLE);
    // A handle on the volume itself, made by the device-style open, has no file record to release.
    if (VolumeOf(PVOLUME(file)) != nullptr) return TRUE;
    FlashVolume* v = nullptr;
    FileHandleRecord* h = FileHandleOf(file, &v);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    VolumeContext* ctx = v->ctx();
    OpenFileRecord* r = h->record;
    // The volume is taken before the record goes, and both records go
    // whatever fails on the way.
    BOOL locked = Lock(v);
    // Read now, because the record is gone by the time the notification is decided.
    const bool couldWrite = CanWrite(r->access);
    ObjectTarget t = ByRecord(r);
    DWORD attributes = 0;
    FsStatus status = GetObjectAttributes(ctx, &t, &attributes);
    // The archive bit is added only after a write through this handle, and only if the attributes
    // would change.
    if (status == STATUS_SUCCESS && r->written && Archived(attributes) != attributes) {
        DWORD archived = Archived(attributes);
        status = SetObjectInfo(ctx, &t, &archived, nullptr, nullptr);
    }
    FindData* find = nullptr;
    if (couldWrite) {
        find = static_cast<FindData*>(LocalAlloc(LMEM_FIXED, sizeof(FindData)));
        // Failing to get the details drops the notification but does not fail the close. They must
        // be read before CloseOpenFile, since the target goes through the record.
        if (find != nullptr && GetObjectInfo(ctx, &t, find) != STATUS_SUCCESS) {
            LocalFree(find);
            find = nullptr;
        }
    }
    FsStatus closed = CloseOpenFile(ctx, r);
    // The first error is the one reported; the cleanup below runs regardless.
    if (status == STATUS_SUCCESS) status = closed;
    UnlinkFileHandle(v, h);
    BOOL released = locked ? Unlock(v) : FALSE;
    // A handle that could write reports a modification even if it wrote nothing. The path is still
    // needed here, so the handle record is freed afterwards.
    if (couldWrite && find != nullptr)
        ReportChange(v, CHANGE_MODIFIED, CHANGE_KIND_FILE, h->path, nullptr, find);
    LocalFree(find);
    LocalFree(h->path);
    LocalFree(h);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    if (!locked || !released) return Fail(ERROR_SEM_OWNER_DIED);
    return TRUE;
}

BOOL QORFSD_ReadFile(PFILE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED) {
    FlashVolume* v = nullptr;
    FileHandleRecord* h = TransferHandle(file, read, false, &v);
    if (h == nullptr) return FALSE;
    // Reading nothing succeeds without the volume lock and even with a null buffer; TransferHandle
    // has already set the count to 0.
    if (count == 0) return TRUE;
    if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    FsStatus status = ReadOpenFile(v->ctx(), buffer, h->record, &count, OPEN_FILE_SLOT);
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    // Reaching the end of the file is a success with a short count, or 0. On other errors the
    // caller's count stays at the 0 set by TransferHandle.
    if (status != STATUS_SUCCESS && status != STATUS_END_OF_FILE)
        return Fail(StatusToWin32Error(status));
    *read = count;
    return TRUE;
}

BOOL QORFSD_ReadFileWithSeek(PFILE file, LPVOID buffer, DWORD count, LPDWORD read,
                             LPOVERLAPPED overlapped, DWORD offsetLow, DWORD offsetHigh) {
    // Every argument zero: the storage manager asks whether the entry exists.
    if (buffer == nullptr && count == 0 && read == nullptr && overlapped == nullptr &&
        offsetLow == 0 && offsetHigh == 0)
        return TRUE;
    // Must follow the test above, because TransferHandle refuses a null count pointer.
    FlashVolume* v = nullptr;
    FileHandleRecord* h = TransferHandle(file, read, false, &v);
    if (h == nullptr) return FALSE;
    if (!SeekArgumentsValid(buffer, count, offsetLow, offsetHigh)) return Fail(ERROR_INVALID_PARAMETER);
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    // Moves the handle's own position, so a later plain read goes on from here. This happens for a
    // count of 0 too. Seek and read share one hold of the lock, which keeps another locked
    // transfer from coming between them.
    FsStatus status = SeekOpenFile(v->ctx(), h->record, offsetLow, SEEK_FROM_BEGIN, OPEN_FILE_SLOT, nullptr);
    if (status == STATUS_SUCCESS && count != 0)
        status = ReadOpenFile(v->ctx(), buffer, h->record, &count, OPEN_FILE_SLOT);
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    if (status != STATUS_SUCCESS && status != STATUS_END_OF_FILE)
        return Fail(StatusToWin32Error(status));
    *read = count;
    return TRUE;
}

namespace {

// Entered with the volume locked and leaves it unlocked on each path. The count is stored before
// the status is tested, so a failed write still tells how much was written. A write error takes
// precedence over a failed unlock.
BOOL WriteLocked(FlashVolume* v, OpenFileRecord* r, LPCVOID buffer, DWORD count, LPDWORD written) {
    FsStatus status = WriteOpenFile(v->ctx(), r, buffer, &count, OPEN_FILE_SLOT);
    BOOL released = Unlock(v);
    *written = count;
    // A full volume: what fit is written and reported with the error.
    if (status == STATUS_MEDIUM_FULL) return Fail(ERROR_DISK_FULL);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    if (!released) return Fail(ERROR_SEM_OWNER_DIED);
    return TRUE;
}

}  // namespace

BOOL QORFSD_WriteFile(PFILE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED) {
    FlashVolume* v = nullptr;
    FileHandleRecord* h = TransferHandle(file, written, true, &v);
    if (h == nullptr) return FALSE;
    // Tested before the buffer, so a null buffer is fine for a write of no bytes.
    if (count == 0) return StampZeroWrite(v, h->record);
    if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    return WriteLocked(v, h->record, buffer, count, written);
}

BOOL QORFSD_WriteFileWithSeek(PFILE file, LPCVOID buffer, DWORD count, LPDWORD written,
                              LPOVERLAPPED, DWORD offsetLow, DWORD offsetHigh) {
    FlashVolume* v = nullptr;
    FileHandleRecord* h = TransferHandle(file, written, true, &v);
    if (h == nullptr) return FALSE;
    if (!SeekArgumentsValid(buffer, count, offsetLow, offsetHigh)) return Fail(ERROR_INVALID_PARAMETER);
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    FsStatus status = SeekOpenFile(v->ctx(), h->record, offsetLow, SEEK_FROM_BEGIN, OPEN_FILE_SLOT, nullptr);
    // UnlockFail gives the lock back on the way out, as WriteLocked, which would do so otherwise,
    // is not reached.
    if (status != STATUS_SUCCESS) return UnlockFail(v, StatusToWin32Error(status));
    if (count == 0) {
        // StampZeroWrite takes the volume gate by itself, so the volume is released first. The
        // position set by the seek remains.
        if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
        return StampZeroWrite(v, h->record);
    }
    return WriteLocked(v, h->record, buffer, count, written);
}

DWORD QORFSD_SetFilePointer(PFILE file, LONG distance, PLONG distanceHigh, DWORD method) {
    FlashVolume* v = nullptr;
    FileHandleRecord* h = FileHandleOf(file, &v);
    if (h == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    // A 64-bit distance that fits 32 bits: the high part is the low part's
    // sign extension.
    if (distanceHigh != nullptr && *distanceHigh != (distance < 0 ? -1 : 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0xFFFFFFFFu;
    }
    if (method > SEEK_FROM_END) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0xFFFFFFFFu;
    }
    std::shared_lock gate(VolumeGate(v));
    DWORD position = 0;
    FsStatus status = SeekOpenFile(v->ctx(), h->record, DWORD(distance), method, OPEN_FILE_SLOT, &position);
    if (status != STATUS_SUCCESS) {
        // A positive distance from the current position or the end cannot land before the start,
        // so a negative result means the sum left the signed range: 0x7FFFFFF0 plus 0x20 is
        // 0x80000010. That is reported as a bad argument instead of a negative seek.
        SetLastError(status == STATUS_NEGATIVE_SEEK && method != SEEK_FROM_BEGIN && distance > 0
                         ? ERROR_INVALID_PARAMETER
                         : StatusToWin32Error(status));
        return 0xFFFFFFFFu;
    }
    if (distanceHigh != nullptr) *distanceHigh = 0;
    // Clears an older error, since Win32 callers tell a valid result from a failure by the last
    // error when the value is 0xFFFFFFFF.
    SetLastError(ERROR_SUCCESS);
    return position;
}

DWORD QORFSD_GetFileSize(PFILE file, LPDWORD sizeHigh) {
    FlashVolume* v = nullptr;
    FileHandleRecord* h = FileHandleOf(file, &v);
    if (h == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    std::shared_lock gate(VolumeGate(v));
    DWORD size = 0;
    FsStatus status = GetOpenFileSize(v->ctx(), h->record, &size);
    if (status != STATUS_SUCCESS) {
        SetLastError(StatusToWin32Error(status));
        return 0xFFFFFFFFu;
    }
    // Sizes are held in 32 bits, so the high part is 0. It is left untouched on failure.
    if (sizeHigh != nullptr) *sizeHigh = 0;
    SetLastError(ERROR_SUCCESS);
    return size;
}

BOOL QORFSD_SetEndOfFile(PFILE file) {
    FlashVolume* v = nullptr;
    FileHandleRecord* h = FileHandleOf(file, &v);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (!CanWrite(h->record->access)) return Fail(ERROR_ACCESS_DENIED);
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    // Cuts or extends the file to the handle's current position, so callers seek first.
    FsStatus status = SetOpenFileEnd(v->ctx(), h->record, nullptr, OPEN_FILE_SLOT);
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    return TRUE;
}

BOOL QORFSD_FlushFileBuffers(PFILE file) {
    FlashVolume* v = nullptr;
    FileHandleRecord* h = FileHandleOf(file, &v);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    // A handle without write access is refused, not treated as having nothing to flush.
    if (!CanWrite(h->record->access)) return Fail(ERROR_ACCESS_DENIED);
    std::shared_lock gate(VolumeGate(v));
    FsStatus status = FlushHandle(v->ctx(), h->record);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    return TRUE;
}

BOOL QORFSD_GetFileTime(PFILE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
    FlashVolume* v = nullptr;
    FileHandleRecord* h = FileHandleOf(file, &v);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (creation == nullptr && lastAccess == nullptr && lastWrite == nullptr) return TRUE;
    const bool stamps = v->bands.metadata.timeStampEnabled != 0;
    // With time stamps off the access and write times read as zero, so the volume needs no lock
    // unless the creation time is wanted.
    if (!stamps && creation == nullptr) {
        if (lastAccess != nullptr) *lastAccess = FILETIME{0, 0};
        if (lastWrite != nullptr) *lastWrite = FILETIME{0, 0};
        return TRUE;
    }
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    FindData find;
    ObjectTarget t = ByRecord(h->record);
    FsStatus status = GetObjectInfo(v->ctx(), &t, &find);
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    if (creation != nullptr) *creation = find.creationTime;
    if (lastAccess != nullptr) *lastAccess = stamps ? find.accessTime : FILETIME{0, 0};
    if (lastWrite != nullptr) *lastWrite = stamps ? find.writeTime : FILETIME{0, 0};
    return TRUE;
}

BOOL QORFSD_SetFileTime(PFILE file, const FILETIME* creation, const FILETIME* lastAccess,
                        const FILETIME* lastWrite) {
    FlashVolume* v = nullptr;
    FileHandleRecord* h = FileHandleOf(file, &v);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    OpenFileRecord* r = h->record;
    if (!CanWrite(r->access)) return Fail(ERROR_ACCESS_DENIED);
    const bool stamps = v->bands.metadata.timeStampEnabled != 0;
    // With time stamps off, a request for the access or write time alone succeeds and changes
    // nothing. The creation time can still be set.
    if ((creation == nullptr && lastAccess == nullptr && lastWrite == nullptr) ||
        (!stamps && creation == nullptr))
        return TRUE;
    VolumeContext* ctx = v->ctx();
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    TimePair pair{};
    bool havePair = stamps && (lastAccess != nullptr || lastWrite != nullptr);
    if (havePair) {
        if (lastWrite != nullptr && lastAccess != nullptr) {
            pair = TimePair{*lastWrite, *lastAccess, TRUE};
        } else if (lastAccess != nullptr) {
            // The FALSE marks the write time as absent, so the zero in its place is only a filler.
            pair = TimePair{FILETIME{0, 0}, *lastAccess, FALSE};
        } else {
            FindData find;
            ObjectTarget t = ByRecord(r);
            FsStatus status = GetObjectInfo(ctx, &t, &find);
            if (status != STATUS_SUCCESS) return UnlockFail(v, StatusToWin32Error(status));
            // A pair has a flag for a missing write time but none for a missing access time, so
            // the current access time is read and written back unchanged.
            pair = TimePair{*lastWrite, find.accessTime, TRUE};
        }
    }
    ObjectTarget t = ByRecord(r);
    FsStatus status = SetObjectInfo(ctx, &t, nullptr, creation, havePair ? &pair : nullptr);
    if (status != STATUS_SUCCESS) return UnlockFail(v, StatusToWin32Error(status));
    if (havePair) {
        MetadataState* m = ctx->metadata;
        if (WaitForSingleObject(m->openFilesMutex, INFINITE) != WAIT_OBJECT_0)
            return UnlockFail(v, ERROR_SEM_OWNER_DIED);
        // The open record holds its own copy of the times, which has to follow the object's; the
        // sync passes them to the file's other handles. The mutex is taken inside the volume lock
        // and released before the status is tested.
        r->accessTime = pair.accessTime;
        if (pair.hasWrite) r->writeTime = pair.writeTime;
        status = SyncOpenFileRecords(r);
        if (!ReleaseMutex(m->openFilesMutex)) return UnlockFail(v, ERROR_SEM_OWNER_DIED);
        if (status != STATUS_SUCCESS) return UnlockFail(v, StatusToWin32Error(status));
    }
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    return TRUE;
}

BOOL QORFSD_GetFileInformationByHandle(PFILE file, LPBY_HANDLE_FILE_INFORMATION info) {
    FlashVolume* v = nullptr;
    FileHandleRecord* h = FileHandleOf(file, &v);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    FindData find;
    ObjectTarget t = ByRecord(h->record);
    FsStatus status = GetObjectInfo(v->ctx(), &t, &find);
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    // Clearing the structure first leaves the access and write times at zero when time stamps are
    // off.
    std::memset(info, 0, sizeof(*info));
    const bool stamps = v->bands.metadata.timeStampEnabled != 0;
    info->dwFileAttributes = find.attributes;
    info->ftCreationTime = find.creationTime;
    if (stamps) {
        info->ftLastAccessTime = find.accessTime;
        info->ftLastWriteTime = find.writeTime;
    }
    // The serial number is the volume's storage manager handle, not a number read from the medium.
    info->dwVolumeSerialNumber = v->handle;
    info->nFileSizeHigh = 0;
    info->nFileSizeLow = find.size;
    info->nNumberOfLinks = 1;
    info->dwOID = 0xFFFFFFFFu;
    return TRUE;
}
