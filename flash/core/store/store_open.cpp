// Opening and closing the object store over its medium.
#include "store_internal.h"

#include "medium.h"
#include "unit_table.h"

// Opens the medium first, because the tree geometry is computed from the two chunk sizes it
// reports in mountInfo, then puts the geometry and both hook tables into ctx->store. The hook
// tables are kept by pointer, so they must outlive the open store. CloseObjectStore undoes both
// parts.
FsStatus OpenObjectStore(VolumeContext* ctx, const TreeHooks* treeCallback,
                         const TreeHooks* secondCallback,
                         LPCWSTR regionName, const FormatSettings* format,
                         const VolumeSettings* settings, MediumMountInfo* mountInfo) {
    if (ctx == nullptr || treeCallback == nullptr || secondCallback == nullptr ||
        treeCallback->newRoot == nullptr || treeCallback->markStep == nullptr ||
        treeCallback->shapeStep == nullptr ||
        regionName == nullptr || settings == nullptr || mountInfo == nullptr)
        return STATUS_INVALID_ARGUMENT;
    FsStatus status = OpenMedium(ctx, regionName, format, settings, mountInfo);
    if (status != STATUS_SUCCESS) return status;
    StoreGeometry geometry;
    status = ComputeTreeGeometry(&geometry, mountInfo->plainChunkSize, mountInfo->splitChunkSize);
    // The medium is already open at this point, so a failed geometry has to close it again.
    if (status != STATUS_SUCCESS) {
        CloseMedium(ctx);
        return status;
    }
    ctx->store.geometry = geometry;
    ctx->store.treeHooks = treeCallback;
    ctx->store.secondHooks = secondCallback;
    return STATUS_SUCCESS;
}

FsStatus CloseObjectStore(VolumeContext* ctx) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    EndStoreUseCheck(ctx, FALSE);
    FsStatus status = CloseMedium(ctx);
    // Cleared even when CloseMedium fails, so no old geometry or hook pointer stays behind.
    ctx->store = ObjectStoreBand{};
    return status;
}
