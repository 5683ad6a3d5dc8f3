// The driver-wide record, the DLL entry, and the mount of the next
// configured volume on each disk the storage manager presents.
#include <kflash.h>

#include "driver_state.h"
#include "flash_device.h"
#include "qorfsd.h"
#include "qorfsd_entries.h"

namespace {

// Zeroed at start, and the zeros carry meaning: a configured count of 0 means not read yet, and a
// null mutex means not attached.
QorfsdDriver g_driver{};

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Frees the memory only. The engine must be closed and the volume mutex handle closed beforehand,
// as neither is done here. The bands are destroyed explicitly because the record comes from
// LocalAlloc, not new.
void FreeVolume(FlashVolume* v) {
    if (v == nullptr) return;
    if (v->name != nullptr) LocalFree(v->name);
    if (v->fullName != nullptr) LocalFree(v->fullName);
    v->bands.~VolumeBands();
    LocalFree(v);
}

// Table writes happen under the mount mutex; readers load the entries.
bool SetTableEntry(DWORD n, FlashVolume* v) {
    // The mutex is taken here, so MountVolume can call this after QORFSD_MountDisk has released
    // it.
    if (WaitForSingleObject(g_driver.mountMutex, INFINITE) != WAIT_OBJECT_0) return false;
    // Volume numbers start at 1 and table slots at 0, so volume 1 lives in slot 0; n must not be
    // 0.
    g_driver.volumes[n - 1].store(v);
    return ReleaseMutex(g_driver.mountMutex) != FALSE;
}

// Steps 2 to 5 of the mount, under the mount mutex: the count, the probe of
// the flash service, and the next volume number (0: nothing to mount).
BOOL TakeVolumeNumber(DWORD* n) {
    *n = 0;
    // The count is read on the first mount only, unless it was 0 or failed, in which case the next
    // mount reads it again.
    if (g_driver.configuredCount == 0) {
        DWORD count = 0;
        LONG result = ReadVolumeCount(&count);
        // A count beyond the table is refused before it is stored, since volume numbers up to it
        // later index the table.
        if (result != ERROR_SUCCESS || count > VOLUME_COUNT_MAX) {
            g_driver.configuredCount = 0;
            return Fail(result != ERROR_SUCCESS ? DWORD(result) : ERROR_BADKEY);
        }
        g_driver.configuredCount = count;
        for (auto& entry : g_driver.volumes) entry.store(nullptr);
    }
    // The probe runs until it has succeeded once; later mounts skip it and keep the same control
    // mutex.
    if (!g_driver.probed) {
        DriverState* state = GetDriverState();
        state->flashControl = CreateMutexW(nullptr, FALSE, u"Flash Control");
        if (state->flashControl == nullptr) return Fail(ERROR_SEM_OWNER_DIED);
        KFLASH_PROBE_REQUEST probe{KFLASH_OP_PROBE};
        DWORD deviceStatus = 0;
        BOOL answered = KernelIoControl(IOCTL_KERNEL_FLASH, &probe, sizeof(probe), &deviceStatus,
                                        sizeof(deviceStatus), nullptr);
        // Two layers can fail: the call itself, reported as an internal error, or the service,
        // whose status is translated. The mutex is closed either way, so that a retry does not
        // leak a handle.
        if (!answered || deviceStatus != 0) {
            CloseHandle(state->flashControl);
            state->flashControl = nullptr;
            return Fail(answered ? StatusToWin32Error(DeviceStatusToStatus(deviceStatus))
                                 : ERROR_INTERNAL_ERROR);
        }
        g_driver.probed = 1;
    }
    // With two volumes configured, the first two calls give 1 and 2, and the third leaves n at 0
    // and still succeeds.
    if (g_driver.mountedCount >= g_driver.configuredCount) return TRUE;
    *n = ++g_driver.mountedCount;
    return TRUE;
}

// Steps 6 to 14 for volume n.
BOOL MountVolume(HDSK disk, DWORD n) {
    // LPTR zeroes the record, so the name pointers are null from the start and FreeVolume works at
    // whatever step the mount fails.
    auto* v = static_cast<FlashVolume*>(LocalAlloc(LPTR, sizeof(FlashVolume)));
    if (v == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // LocalAlloc runs no constructors, so the bands are constructed in place before anything uses
    // them.
    new (&v->bands) VolumeBands();
    LinkVolumeBands(&v->bands);
    LONG result = ReadVolumeName(n, &v->name);
    if (result != ERROR_SUCCESS) {
        FreeVolume(v);
        return Fail(DWORD(result));
    }
    VolumeSettings settings{256, 256, 1, 10};
    DWORD autoFormat = 1;
    // Starts from the value now in force and is stored back after the read. The setting is
    // driver-wide, so the volume mounted last decides it for all.
    DWORD rename = g_driver.renameOpenFile.load();
    ReadVolumeSettings(n, &settings, &autoFormat, &rename);
    g_driver.renameOpenFile.store(rename);

    HANDLE* volumeMutex = &v->bands.driver.volumeMutex;
    *volumeMutex = CreateMutexW(nullptr, FALSE, nullptr);
    if (*volumeMutex == nullptr) {
        FreeVolume(v);
        return Fail(ERROR_SEM_OWNER_DIED);
    }
    // A null format asks for the medium as it stands; the second attempt below passes a format.
    FsStatus status = OpenVolumeEngine(v->ctx(), v->name, nullptr, &settings);
    // Only a medium the store cannot recognise at all (blank, another
    // format, a format cut before anything was stored) is formatted.
    if (status == STATUS_MEDIUM_UNRECOGNISED && autoFormat != 0) {
        FormatSettings format{1024, 10};
        ReadFormatSettings(n, &format);
        status = OpenVolumeEngine(v->ctx(), v->name, &format, &settings);
    }
    if (status != STATUS_SUCCESS) {
        CloseHandle(*volumeMutex);
        FreeVolume(v);
        return Fail(StatusToWin32Error(status));
    }

    v->handles = nullptr;
    v->disk = disk;
    DWORD error = 0;
    // The record enters the table before it is registered, because lookups accept a volume value
    // only if it is in the table; a call arriving during registration would otherwise be refused.
    if (!SetTableEntry(n, v)) error = ERROR_SEM_OWNER_DIED;
    if (error == 0) {
        v->handle = FSDMGR_RegisterVolume(disk, v->name, PVOLUME(v));
        if (v->handle == 0) error = ERROR_NOT_READY;
    }
    if (error == 0) {
        // A null buffer asks for the length alone. The terminator is not counted: a length of 6
        // leads to 7 characters being allocated.
        int length = FSDMGR_GetVolumeName(v->handle, nullptr, 0);
        if (length < 0) error = ERROR_NOT_READY;
        if (error == 0) {
            v->fullName = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (DWORD(length) + 1) * sizeof(WCHAR)));
            if (v->fullName == nullptr) error = ERROR_NOT_ENOUGH_MEMORY;
        }
        if (error == 0) {
            v->fullName[length] = 0;
            // The second call must return the same length as the first; anything else fails the
            // mount rather than keeping a doubtful name.
            if (FSDMGR_GetVolumeName(v->handle, v->fullName, length + 1) != length) {
                LocalFree(v->fullName);
                v->fullName = nullptr;
                error = ERROR_NOT_READY;
            }
        }
        // Reached only when the registration succeeded, so there is always a handle to give back.
        if (error != 0) FSDMGR_DeregisterVolume(v->handle);
    }
    if (error != 0) {
        // The table entry is cleared before the record is freed, so that a lookup cannot find
        // freed memory.
        CloseVolumeEngine(v->ctx());
        CloseHandle(*volumeMutex);
        SetTableEntry(n, nullptr);
        FreeVolume(v);
        return Fail(error);
    }
    return TRUE;
}

}  // namespace

QorfsdDriver* GetQorfsdDriver() { return &g_driver; }

// The value is compared with the table entries and not followed, so a stale or made-up one simply
// gives null.
FlashVolume* FindMountedVolume(PVOLUME volume) {
    if (volume == 0) return nullptr;
    for (auto& entry : g_driver.volumes) {
        FlashVolume* v = entry.load();
        if (v != nullptr && PVOLUME(v) == volume) return v;
    }
    return nullptr;
}

BOOL QORFSD_DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        if (!DisableThreadLibraryCalls(HMODULE(instance))) return Fail(ERROR_DLL_INIT_FAILED);
        // The null tests keep mutexes that already exist, and a failure on the second closes the
        // first, so a failed attach leaves neither behind.
        if (g_driver.mountMutex == nullptr) {
            g_driver.mountMutex = CreateMutexW(nullptr, FALSE, nullptr);
            if (g_driver.mountMutex == nullptr) return Fail(ERROR_DLL_INIT_FAILED);
        }
        if (g_driver.notificationMutex == nullptr) {
            g_driver.notificationMutex = CreateMutexW(nullptr, FALSE, nullptr);
            if (g_driver.notificationMutex == nullptr) {
                CloseHandle(g_driver.mountMutex);
                g_driver.mountMutex = nullptr;
                return Fail(ERROR_DLL_INIT_FAILED);
            }
        }
    } else if (reason == DLL_PROCESS_DETACH) {
        // On the device an unloaded module's data is gone; here the record
        // stays in the process, so it starts again as at load.
        DropQorfsdDriver();
        BOOL ok = TRUE;
        // Both handles are closed even when the first close fails, and the failure is reported
        // afterwards.
        for (HANDLE* h : {&g_driver.notificationMutex, &g_driver.mountMutex}) {
            if (*h != nullptr && !CloseHandle(*h)) ok = FALSE;
            *h = nullptr;
        }
        if (!ok) return Fail(ERROR_DLL_INIT_FAILED);
    }
    return TRUE;
}

BOOL QORFSD_MountDisk(HDSK disk) {
    if (g_driver.mountMutex == nullptr ||
        WaitForSingleObject(g_driver.mountMutex, INFINITE) != WAIT_OBJECT_0)
        return Fail(ERROR_SEM_OWNER_DIED);
    DWORD n = 0;
    BOOL taken = TakeVolumeNumber(&n);
    // Saved at once, because releasing the mutex may change the last error.
    DWORD error = GetLastError();
    if (!ReleaseMutex(g_driver.mountMutex)) return Fail(ERROR_SEM_OWNER_DIED);
    if (!taken) return Fail(error);
    if (n == 0) return TRUE;  // every configured volume is mounted
    // The long work runs without the mount mutex. That is possible because the number is already
    // taken, so two disks mounting together get different volumes.
    return MountVolume(disk, n);
}

BOOL QORFSD_UnmountDisk(HDSK) {
    // Mounted volumes stay mounted until the system stops.
    return FALSE;
}

// Closes the engines but keeps the records and table entries, so lookups go on finding the
// volumes. An engine is closed even when its lock could not be had.
void CloseQorfsdVolumes() {
    for (auto& entry : g_driver.volumes) {
        FlashVolume* v = entry.load();
        if (v == nullptr) continue;
        HANDLE* lock = &v->bands.driver.volumeMutex;
        BOOL locked = LockVolume(lock);
        CloseVolumeEngine(v->ctx());
        if (locked) UnlockVolume(lock);
    }
}

void DropQorfsdDriver() {
    DropQorfsdEntries();
    for (auto& entry : g_driver.volumes) {
        // The exchange takes the record out of the table before it is torn down, so later lookups
        // miss it.
        FlashVolume* v = entry.exchange(nullptr);
        if (v == nullptr) continue;
        DropVolumeEngine(v->ctx());
        if (v->bands.driver.volumeMutex != nullptr) CloseHandle(v->bands.driver.volumeMutex);
        FreeVolume(v);
    }
    g_driver.renameOpenFile.store(0);
    // With the counts and the probe flag back at 0, the next mount reads the configuration and
    // probes the service again.
    g_driver.configuredCount = 0;
    g_driver.mountedCount = 0;
    g_driver.probed = 0;
    DriverState* state = GetDriverState();
    if (state->flashControl != nullptr) CloseHandle(state->flashControl);
    DriverStateReset();
}
