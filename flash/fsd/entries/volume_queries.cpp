// The volume information and free-space queries.
#include <cstring>

#include "object_store.h"
#include "qorfsd.h"

// Both Win32 queries rest on one engine-level reading: the store's statistics plus the reserved
// count from the metadata band, taken once the engine is known to be open. The entries turn the
// volume value back into its record, read into a local copy, and pass a failing status through
// StatusToWin32Error to Fail, which sets the last error.
FsStatus GetSpaceInfo(VolumeContext* ctx, SpaceInfo* info) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (info == nullptr) return STATUS_INVALID_ARGUMENT;
    StoreStatistics st{};
    status = GetStoreStatistics(ctx, &st);
    if (status != STATUS_SUCCESS) return status;
    info->totalFragments = st.totalFragments;
    info->availableFragments = st.freeFragments;
    info->dirtyFragments = st.dirtyFragments;
    info->fragmentSize = st.plainChunkSize;
    info->reservedFragments = Meta(ctx)->reservedFragments;
    return STATUS_SUCCESS;
}

namespace {

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

BOOL QORFSD_GetVolumeInfo(PVOLUME volume, PCE_VOLUME_INFO info) {
    if (volume == 0) return Fail(ERROR_INVALID_HANDLE);
    if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    SpaceInfo space{};
    FsStatus status = GetSpaceInfo(reinterpret_cast<FlashVolume*>(volume)->ctx(), &space);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    // Cleared after the query succeeded, so a failed call leaves the caller's structure alone. The
    // zeros also terminate both names, as each copy stops one character short of
    // CE_VOLUME_NAME_CHARS.
    std::memset(info, 0, sizeof(*info));
    info->cbSize = sizeof(*info);
    wcsncpy(info->szStoreName, u"QOR", CE_VOLUME_NAME_CHARS - 1);
    wcsncpy(info->szFileSystemName, u"QOR4.0", CE_VOLUME_NAME_CHARS - 1);
    info->dwBlockSize = space.fragmentSize;
    info->dwPartitions = 1;
    return TRUE;
}

BOOL QORFSD_GetDiskFreeSpaceW(PVOLUME volume, LPCWSTR, PDWORD sectorsPerCluster,
                              PDWORD bytesPerSector, PDWORD freeClusters, PDWORD totalClusters) {
    if (volume == 0) return Fail(ERROR_INVALID_HANDLE);
    SpaceInfo space{};
    FsStatus status = GetSpaceInfo(reinterpret_cast<FlashVolume*>(volume)->ctx(), &space);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    if (sectorsPerCluster != nullptr) *sectorsPerCluster = 1;
    if (bytesPerSector != nullptr) *bytesPerSector = space.fragmentSize;
    // The counts are unsigned: 10 available with 12 reserved must give 0, not wrap to 4294967294.
    if (freeClusters != nullptr)
        *freeClusters = space.availableFragments > space.reservedFragments
                            ? space.availableFragments - space.reservedFragments
                            : 0;
    if (totalClusters != nullptr) *totalClusters = space.totalFragments;
    return TRUE;
}
