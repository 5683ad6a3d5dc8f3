// Change notification: the one function the storage manager registered,
// told of every change the entries make, as a shell change record.
#include <cstring>

#include "entry_support.h"
#include "meta_io.h"

namespace {

PFN_FILE_CHANGE g_function = nullptr;  // under the notification mutex
// Decides which actions reach the function: 1 passes added, removed and moved, 2 adds modified,
// and 4 adds attribute changes as well.
BYTE g_filter = NOTIFY_FILTER_DEFAULT;

HANDLE NotificationMutex() { return GetQorfsdDriver()->notificationMutex; }

// The volume's full name and the path within it, or false when the two do
// not fit the buffer.
bool BuildPath(WCHAR (&out)[CHANGE_PATH_CHARACTERS], const WCHAR* volume, const WCHAR* path) {
    // A null volume name counts as an empty prefix, so the path is used alone.
    size_t prefix = volume != nullptr ? wcslen(volume) : 0;
    size_t rest = wcslen(path);
    // Equality is refused too, as the terminator needs a place: the two lengths may come to at
    // most CHANGE_PATH_CHARACTERS - 1.
    if (prefix + rest >= CHANGE_PATH_CHARACTERS) return false;
    if (prefix != 0) std::memcpy(out, volume, prefix * sizeof(WCHAR));
    std::memcpy(out + prefix, path, rest * sizeof(WCHAR));
    out[prefix + rest] = 0;
    return true;
}

}  // namespace

void ResetNotification() {
    g_function = nullptr;
    g_filter = NOTIFY_FILTER_DEFAULT;
}

DWORD RegisterNotification(PFN_FILE_CHANGE function, DWORD filter) {
    if (function == nullptr) return ERROR_INVALID_PARAMETER;
    // Only the low byte counts, so 0x102 is taken as 2, while 3 is refused because the values do
    // not combine.
    BYTE f = BYTE(filter);
    if (f != 1 && f != 2 && f != 4) return ERROR_INVALID_PARAMETER;
    HANDLE mutex = NotificationMutex();
    if (mutex == nullptr || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0)
        return ERROR_SEM_OWNER_DIED;
    // Function and filter change together under the mutex, so a report cannot pair a new function
    // with the old filter.
    g_function = function;
    g_filter = f;
    return ReleaseMutex(mutex) ? ERROR_SUCCESS : ERROR_SEM_OWNER_DIED;
}

// Turns a change record into the shell's form and calls the function. Returns FALSE for an unknown
// action, a missing path or one that does not fit, without calling it.
BOOL SendFileChangeInfo(PFN_FILE_CHANGE function, const ChangeRecord* change) {
    if (function == nullptr || change == nullptr) return FALSE;
    const bool directory = change->kind == CHANGE_KIND_DIRECTORY;
    DWORD event = 0;
    // The old path is the subject of every action but an addition, which has only a new one; a
    // move needs both.
    const WCHAR* first = change->oldPath;
    const WCHAR* second = nullptr;
    switch (change->action) {
    case CHANGE_ADDED:
        event = directory ? SHCNE_MKDIR : SHCNE_CREATE;
        first = change->newPath;
        break;
    case CHANGE_REMOVED: event = directory ? SHCNE_RMDIR : SHCNE_DELETE; break;
    case CHANGE_MOVED:
        event = directory ? SHCNE_RENAMEFOLDER : SHCNE_RENAMEITEM;
        second = change->newPath;
        break;
    case CHANGE_MODIFIED: event = directory ? SHCNE_UPDATEDIR : SHCNE_UPDATEITEM; break;
    case CHANGE_ATTRIBUTES: event = SHCNE_UPDATEITEM; break;
    default: return FALSE;
    }
    if (first == nullptr || (change->action == CHANGE_MOVED && second == nullptr)) return FALSE;
    // Both buffers live on this stack, so the function must copy any path it wants to keep after
    // returning.
    WCHAR path1[CHANGE_PATH_CHARACTERS];
    WCHAR path2[CHANGE_PATH_CHARACTERS];
    if (!BuildPath(path1, change->volumeName, first)) return FALSE;
    if (second != nullptr && !BuildPath(path2, change->volumeName, second)) return FALSE;
    FILECHANGEINFO info{};
    info.cbSize = sizeof(info);
    info.dwEvent = event;
    info.dwFlags = SHCNF_PATH | SHCNF_FLUSHNOWAIT;
    info.pszPath1 = path1;
    info.pszPath2 = second != nullptr ? path2 : nullptr;
    info.dwAttributes = change->attributes;
    // Without a write time the field stays zero from the initialiser.
    if (change->writeTime != nullptr) info.ftModified = *change->writeTime;
    info.nFileSize = change->size;
    return function(&info) ? TRUE : FALSE;
}

// Returns 1 when the report was delivered or not wanted, and 0 when it failed. The function runs
// while the mutex is held, so a registration on another thread waits until it is back.
DWORD NotifyFileChange(const ChangeRecord* change) {
    if (change == nullptr) return 0;
    HANDLE mutex = NotificationMutex();
    if (mutex == nullptr || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 0;
    DWORD done = 1;
    if (g_function != nullptr) {
        switch (change->action) {
        case CHANGE_ADDED:
        case CHANGE_REMOVED:
        case CHANGE_MOVED: done = SendFileChangeInfo(g_function, change) ? 1 : 0; break;
        case CHANGE_MODIFIED:
            // A change held back by the filter leaves `done` at 1, since leaving it out is not a
            // failure.
            if (g_filter != 1) done = SendFileChangeInfo(g_function, change) ? 1 : 0;
            break;
        case CHANGE_ATTRIBUTES:
            if (g_filter == 4) done = SendFileChangeInfo(g_function, change) ? 1 : 0;
            break;
        default: done = 0;
        }
    }
    if (!ReleaseMutex(mutex)) done = 0;
    return done;
}

void ReportChange(FlashVolume* v, BYTE action, BYTE kind, const WCHAR* oldPath,
                  const WCHAR* newPath, const FindData* find) {
    ChangeRecord change{};
    change.action = action;
    change.kind = kind;
    change.volumeName = v->fullName;
    change.oldPath = oldPath;
    change.newPath = newPath;
    if (find != nullptr) {
        change.attributes = find->attributes;
        const bool directory = (find->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        change.size = directory ? 0 : find->size;
        // This points into the caller's `find`, which is enough because the report is finished
        // before the call returns. Directories and volumes without time stamps report no time.
        if (!directory && v->bands.metadata.timeStampEnabled) change.writeTime = &find->writeTime;
    } else if (action == CHANGE_ADDED && kind == CHANGE_KIND_DIRECTORY) {
        // A new directory reported without find data still gets its attribute, so the receiver can
        // tell it from a file.
        change.attributes = FILE_ATTRIBUTE_DIRECTORY;
    }
    // The result is dropped: the change has already happened, and a failed report must not make
    // the entry fail.
    NotifyFileChange(&change);
}

// The volume is only checked for being mounted. The registration is driver-wide, so it replaces
// any earlier function and receives the changes of all volumes.
BOOL QORFSD_RegisterFileSystemFunction(PVOLUME volume, PFN_FILE_CHANGE function) {
    if (VolumeOf(volume) == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (function == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    DWORD error = RegisterNotification(function, NOTIFY_FILTER_DEFAULT);
    if (error != 0) return Fail(error);
    return TRUE;
}

void QORFSD_Notify(PVOLUME, DWORD) {}
