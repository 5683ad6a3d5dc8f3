// QORFSD as the storage manager loads it: the driver-wide record, the
// per-volume record handed back to every entry, and the entries of the
// mount and the volume queries. Every QORFSD_ entry is also exported as
// qorfsd_ on the same address.
#pragma once

#include <atomic>

#include <fsdmgr.h>
#include <windows.h>

#include "volume_engine.h"
#include "volume_registry.h"

struct FileHandleRecord;

// One per mounted volume; its address is the volume value.
struct FlashVolume {
    WCHAR* name;      // VolumeName: the mount folder and the flash region
    WCHAR* fullName;  // as the storage manager reports it once registered
    HVOL handle;      // from FSDMGR_RegisterVolume
    HDSK disk;        // the disk the mount was given
    VolumeBands bands;
    FileHandleRecord* handles;  // newest first, under the volume lock

    VolumeContext* ctx() { return &bands.context; }
};

// One per loaded driver, all zero at load.
struct QorfsdDriver {
    HANDLE mountMutex;
    HANDLE notificationMutex;
    std::atomic<DWORD> renameOpenFile;  // the last volume mounted with the value wins
    DWORD configuredCount;              // under the mount mutex
    DWORD mountedCount;
    DWORD probed;
    // Entry n-1 for volume n; written under the mount mutex.
    std::atomic<FlashVolume*> volumes[VOLUME_COUNT_MAX];
};

QorfsdDriver* GetQorfsdDriver();
// The mounted volume whose value this is, or null.
FlashVolume* FindMountedVolume(PVOLUME volume);

// A power cycle of the driver. A clean shutdown first closes each mounted
// volume's engine as at a normal stop (its clean close recorded); the drop
// then stops what still runs without writing, frees every volume record and
// starts the driver record again as at load, but for its two mutexes, which
// the process detach closes.
void CloseQorfsdVolumes();
void DropQorfsdDriver();

BOOL QORFSD_DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
BOOL QORFSD_MountDisk(HDSK disk);
BOOL QORFSD_UnmountDisk(HDSK disk);
BOOL QORFSD_GetVolumeInfo(PVOLUME volume, PCE_VOLUME_INFO info);
BOOL QORFSD_GetDiskFreeSpaceW(PVOLUME volume, LPCWSTR path, PDWORD sectorsPerCluster,
                              PDWORD bytesPerSector, PDWORD freeClusters, PDWORD totalClusters);

// The volume's space as the store counts it, with the fragments promised
// to operations under way.
struct SpaceInfo {
    DWORD totalFragments;
    DWORD availableFragments;  // free and reclaimable dirty
    DWORD dirtyFragments;
    DWORD reservedFragments;
    WORD fragmentSize;
};
FsStatus GetSpaceInfo(VolumeContext* ctx, SpaceInfo* info);
