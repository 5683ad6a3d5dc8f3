// Handle lookups, the handle lists and the per-volume gate.
#include "entry_support.h"

#include <cstring>

namespace {

// One critical section covers the file handle lists of all volumes, so a handle can be searched
// for across them in a single pass. Searches are not covered; they have a mutex per volume.
struct HandleListLock {
    CRITICAL_SECTION cs;
    HandleListLock() { InitializeCriticalSection(&cs); }
};
HandleListLock& ListLock() {
    // Built on the first call, so the lock is ready even if another static initializer needs it
    // early.
    static HandleListLock lock;
    return lock;
}

std::shared_mutex g_gates[VOLUME_COUNT_MAX];

}  // namespace

void LockHandleLists() { EnterCriticalSection(&ListLock().cs); }
void UnlockHandleLists() { LeaveCriticalSection(&ListLock().cs); }

FlashVolume* VolumeOf(PVOLUME volume) { return FindMountedVolume(volume); }

DWORD VolumeNumberOf(const FlashVolume* v) {
    QorfsdDriver* d = GetQorfsdDriver();
    // Numbers start at 1 and 0 means the volume is in no slot, so the volume in volumes[2] is
    // number 3 and uses g_gates[2].
    for (DWORD n = 1; n <= VOLUME_COUNT_MAX; n++)
        if (d->volumes[n - 1].load() == v) return n;
    return 0;
}

std::shared_mutex& VolumeGate(const FlashVolume* v) {
    DWORD n = VolumeNumberOf(v);
    return g_gates[n == 0 ? 0 : n - 1];
}

FileHandleRecord* FileHandleOf(PFILE file, FlashVolume** owner) {
    if (file == 0) return nullptr;
    FileHandleRecord* found = nullptr;
    LockHandleLists();
    // A handle's value is the address of its record. It is compared with the listed records and
    // not dereferenced, so a stale or invented value just finds nothing. `owner` is written only
    // on a match.
    for (auto& entry : GetQorfsdDriver()->volumes) {
        FlashVolume* v = entry.load();
        if (v == nullptr) continue;
        for (FileHandleRecord* h = v->handles; h != nullptr && found == nullptr; h = h->next)
            if (PFILE(h) == file) {
                found = h;
                if (owner != nullptr) *owner = v;
            }
        if (found != nullptr) break;
    }
    UnlockHandleLists();
    return found;
}

SearchRecord* SearchOf(PSEARCH search, FlashVolume** owner) {
    if (search == 0) return nullptr;
    for (auto& entry : GetQorfsdDriver()->volumes) {
        FlashVolume* v = entry.load();
        // A volume whose metadata engine is not open is passed over before its mutex or search
        // list is touched.
        if (v == nullptr || !v->bands.metadata.engineOpen) continue;
        MetadataState* m = &v->bands.metadata;
        if (WaitForSingleObject(m->searchMutex, INFINITE) != WAIT_OBJECT_0) continue;
        SearchRecord* found = nullptr;
        for (SearchRecord* s = m->searches; s != nullptr; s = s->next)
            if (PSEARCH(s) == search) found = s;
        ReleaseMutex(m->searchMutex);
        if (found != nullptr) {
            if (owner != nullptr) *owner = v;
            return found;
        }
    }
    return nullptr;
}

void PushFileHandle(FlashVolume* v, FileHandleRecord* h) {
    LockHandleLists();
    h->next = v->handles;
    v->handles = h;
    UnlockHandleLists();
}

bool UnlinkFileHandle(FlashVolume* v, FileHandleRecord* h) {
    bool found = false;
    LockHandleLists();
    // `at` points to the link that leads to the record, so removing the first one updates
    // v->handles with no special case. The record is not freed, and false means it was not in the
    // list.
    for (FileHandleRecord** at = &v->handles; *at != nullptr; at = &(*at)->next)
        if (*at == h) {
            *at = h->next;
            found = true;
            break;
        }
    UnlockHandleLists();
    return found;
}

bool HasOpenHandles(FlashVolume* v) {
    LockHandleLists();
    bool files = v->handles != nullptr;
    UnlockHandleLists();
    // The list lock is already released when the search mutex is taken, so the two are never held
    // together here.
    MetadataState* m = &v->bands.metadata;
    bool searches = false;
    if (m->engineOpen && WaitForSingleObject(m->searchMutex, INFINITE) == WAIT_OBJECT_0) {
        searches = m->searches != nullptr;
        ReleaseMutex(m->searchMutex);
    }
    return files || searches;
}

WCHAR* CopyPath(const WCHAR* path) {
    size_t n = wcslen(path);
    // The copy includes the terminator and belongs to the caller, to be freed with LocalFree. It
    // is null when memory runs out.
    auto* copy = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (n + 1) * sizeof(WCHAR)));
    if (copy != nullptr) std::memcpy(copy, path, (n + 1) * sizeof(WCHAR));
    return copy;
}

bool SameTextNoCase(const WCHAR* a, const WCHAR* b) { return _wcsicmp(a, b) == 0; }

bool FitsChangePath(const FlashVolume* v, const WCHAR* path) {
    size_t prefix = v->fullName != nullptr ? wcslen(v->fullName) : 0;
    // The strict comparison leaves room for the terminator: a 10 character volume name and a 20
    // character path need a limit of at least 31.
    return prefix + wcslen(path) < CHANGE_PATH_CHARACTERS;
}

void DropQorfsdEntries() {
    for (auto& entry : GetQorfsdDriver()->volumes) {
        FlashVolume* v = entry.load();
        if (v == nullptr) continue;
        LockHandleLists();
        // The whole list is detached under the lock, so no lookup can reach a record while it is
        // being freed outside it.
        FileHandleRecord* h = v->handles;
        v->handles = nullptr;
        UnlockHandleLists();
        while (h != nullptr) {
            // The link is read before the record that holds it is freed.
            FileHandleRecord* next = h->next;
            LocalFree(h->path);
            LocalFree(h);
            h = next;
        }
    }
    ResetNotification();
}
