// The storage manager: file-system drivers (FSDs) loaded for disks, their
// mounted volumes, the routing of the file calls and the host folder that
// plays the device's root. The FSD side is fsdmgr.h.
//
// Routing of a path ("\" and "/" both separate; a path without a leading
// separator starts at the root):
//   "\<volume>\rest"  the FSD of the volume mounted as <volume> (compared
//                     without regard to case), which sees "\rest";
//   "\<volume>"       the volume's folder: GetFileAttributesW answers
//                     FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY;
//   anything else     the host root folder (SetHostRoot), its names found
//                     without regard to case; "..", or no root folder set,
//                     gives ERROR_PATH_NOT_FOUND.
// A move or replace between two volumes, or a volume and the host folder,
// gives ERROR_NOT_SAME_DEVICE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fsdmgr.h>

namespace platform::storage {

// The host folder that plays the device's root: a board state's "root"
// folder. Empty: none (paths outside every volume are not found).
void SetHostRoot(const std::string& folder);
std::string HostRoot();
// The root folder of a board state folder: its "root" folder, made when
// missing. False when it cannot be made.
bool UseBoardState(const std::string& folder);
// A file of the root folder as CreateFileW opens it (the name rules, no
// symbolic link out of the root), as a host descriptor for the C library's
// streams; -1 with the last error set.
int OpenHostFile(const char16_t* path, DWORD access, DWORD disposition);

// Asynchronous LoadFSDEx calls wait here until a test (or the boot) drains
// them: each mount runs on the calling thread, in the order queued. Returns
// how many mounts ran.
size_t DrainLoads();
size_t PendingLoads();

struct MountInfo {
    HVOL handle;
    std::u16string name;  // as registered ("Flash Disk")
    std::u16string dll;   // the FSD's module name as loaded
    HDSK disk;
};
std::vector<MountInfo> Mounts();

// Copies of the change records the FSDs reported, oldest first.
struct Change {
    DWORD size;  // the record's cbSize
    DWORD event;
    DWORD flags;
    std::u16string path1;
    std::u16string path2;
    bool hasPath2;
    DWORD attributes;
    uint64_t modified;  // the FILETIME as one 64-bit count
    DWORD fileSize;
};
std::vector<Change> TakeChanges();
// What the change function answers (default TRUE).
void SetChangeResult(BOOL result);

// Disks announced by block drivers as they were activated.
struct DiskResult {
    std::u16string device;  // "QOR1:"
    BOOL loaded;            // the result of the load request (code 15)
    DWORD error;            // its last error when it failed
};
std::vector<DiskResult> Disks();

// How an FSD's driver-wide state goes down at a power cycle. Both run with no
// call inside the FSD; either may be null.
struct FsdPowerHooks {
    void (*closeVolumes)();  // clean shutdown: each mounted volume closed as at a normal stop
    void (*dropDriver)();    // the driver-wide record dropped: threads stopped, memory freed, nothing written
};
// Registered by the FSD under its module name (kept across Reset).
void RegisterPowerHooks(const std::u16string& dll, FsdPowerHooks hooks);

enum class PowerCycle { Cut, CleanShutdown };
// A power cycle of the file systems: a clean shutdown first closes every
// volume (closeVolumes); then each FSD's driver record is dropped
// (dropDriver), every mount, FSD handle and disk handle is forgotten, the
// storage manager's loads are freed (a last free detaches the module) and a
// module that stays loaded runs detach and attach. A boot over the same flash
// may follow (LoadFSDEx again).
void CyclePower(PowerCycle mode);

// A power cut of the file systems, and every setting back to its default.
void Reset();

}  // namespace platform::storage
