// What the entries share: failures with their last error, the lookups that
// tell the three kinds of handle value apart, the volume lock around engine
// work, the per-volume gate that keeps a format away from the entries that
// run without the volume lock, and the change reports.
#pragma once

#include <shared_mutex>

#include "qorfsd_entries.h"

inline BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// A mounted volume's value, or null.
FlashVolume* VolumeOf(PVOLUME volume);
// A file handle's record in some mounted volume's handle list (its volume
// in *owner), or null.
FileHandleRecord* FileHandleOf(PFILE file, FlashVolume** owner);
// A search of some mounted volume, or null.
SearchRecord* SearchOf(PSEARCH search, FlashVolume** owner);
// Volume number n (1-10) of a mounted volume.
DWORD VolumeNumberOf(const FlashVolume* v);

// The handle lists change under the volume lock and this one; the lookups
// need only this one.
void LockHandleLists();
void UnlockHandleLists();
void PushFileHandle(FlashVolume* v, FileHandleRecord* h);
bool UnlinkFileHandle(FlashVolume* v, FileHandleRecord* h);
bool HasOpenHandles(FlashVolume* v);

// Shared by the entries that run without the volume lock, exclusive for a
// format. Taken before the volume lock, never while holding it.
std::shared_mutex& VolumeGate(const FlashVolume* v);

inline BOOL Lock(FlashVolume* v) { return LockVolume(&v->bands.driver.volumeMutex); }
inline BOOL Unlock(FlashVolume* v) { return UnlockVolume(&v->bands.driver.volumeMutex); }
// Releases the lock and fails with `error`.
inline BOOL UnlockFail(FlashVolume* v, DWORD error) {
    Unlock(v);
    return Fail(error);
}

// A report of a change to the registered function (after the volume lock
// is released). `find` (may be null) gives attributes, size and time.
void ReportChange(FlashVolume* v, BYTE action, BYTE kind, const WCHAR* oldPath,
                  const WCHAR* newPath, const FindData* find);

WCHAR* CopyPath(const WCHAR* path);
bool SameTextNoCase(const WCHAR* a, const WCHAR* b);
// The storage manager's volume handle and the path in it as full paths fit
// the change paths' buffers.
bool FitsChangePath(const FlashVolume* v, const WCHAR* path);
