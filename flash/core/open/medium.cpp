// Open and close of the medium.
#include "medium.h"

#include <cstring>

#include "flash_region.h"
#include "medium_format.h"
#include "medium_mount.h"
#include "reclaim.h"
#include "unit_header.h"
#include "unit_table.h"
#include "unit_transfer.h"

// Brings a medium up in a fixed order: the region is opened, then formatted or mounted, the unit
// table is built from the logical numbers, and the reclaim thread starts last, once the table
// stands. One status runs through the steps, so the first failure skips the rest and ends in
// CloseMedium, which takes the parts down with reclaim first and the region last.
static void ClearMountInfo(MediumMountInfo* info) {
    // The one field the caller sets before the open, so it has to survive the memset.
    const BOOL defer = info->deferTransfer;
    memset(info, 0, sizeof(*info));
    info->deferTransfer = defer;
    // Zero would name fragment 0 of unit 0, a real address, so "not found" is UNIT_NONE.
    for (FragmentAddress& a : info->volumeStates) a = FragmentAddress{UNIT_NONE, UNIT_NONE};
    for (FragmentAddress& a : info->roots) a = FragmentAddress{UNIT_NONE, UNIT_NONE};
}

// Held around the format so that no reclaim of an earlier open runs into it.
static void TakeReclaimMutexes(VolumeContext* ctx, bool* reclaim, bool* transfer) {
    *reclaim = ctx->reclaim.reclaimMutex != nullptr && AcquireReclaimMutex(ctx) == STATUS_SUCCESS;
    *transfer = ctx->reclaim.transferMutex != nullptr && AcquireTransferMutex(ctx) == STATUS_SUCCESS;
}

static FsStatus ReleaseReclaimMutexes(VolumeContext* ctx, bool reclaim, bool transfer,
                                      FsStatus status) {
    if (transfer) status = ReleaseTransferMutex(ctx, status);
    if (reclaim) status = ReleaseReclaimMutex(ctx, status);
    return status;
}

// Places every unit at the logical number its header names: as the mount
// found them, else (after a format) read from the headers.
static FsStatus BuildUnitTable(VolumeContext* ctx, const WORD* logicalOf, MediumMountInfo* info) {
    const MediumParameters* m = &ctx->medium;
    FsStatus status = SetFragmentLayout(ctx, m->fragmentSize);
    if (status == STATUS_SUCCESS)
        status = UnitTableInit(ctx, m->unitCount, m->fragmentsPerUnit, m->overhead);
    for (WORD u = 0; u < m->unitCount && status == STATUS_SUCCESS; u++) {
        WORD logical = UNIT_NONE;
        // The array takes precedence because a transfer left pending past its copy counts the
        // spare as the data unit and the source as the spare, whatever their headers still say.
        if (logicalOf != nullptr)
            logical = logicalOf[u];
        else
            status = ReadLogicalUnit(ctx, u, &logical);
        if (status == STATUS_SUCCESS) status = ScanUnit(ctx, logical, u, info);
    }
    if (status == STATUS_SUCCESS) status = UnitTableCheckComplete(ctx);
    return status;
}

FsStatus OpenMedium(VolumeContext* ctx, LPCWSTR regionName, const FormatSettings* format,
                    const VolumeSettings* settings, MediumMountInfo* info) {
    if (ctx == nullptr || regionName == nullptr || info == nullptr) return STATUS_INVALID_ARGUMENT;
    ctx->units.allocationStart.store(0);
    ClearMountInfo(info);
    FsStatus status = OpenFlashRegion(ctx, regionName, nullptr);
    // InspectUnitHeader reads at this offset, so it is set before the mount looks at any header.
    ctx->headerOffset = 0;
    WORD* logicalOf = nullptr;

    if (status == STATUS_SUCCESS) {
        bool reclaim = false, transfer = false;
        TakeReclaimMutexes(ctx, &reclaim, &transfer);
        if (format == nullptr) {
            // The mount goes on without the mutexes; if it has to resume a transfer, InitReclaim
            // takes them itself.
            status = ReleaseReclaimMutexes(ctx, reclaim, transfer, STATUS_SUCCESS);
            MediumParameters medium{};
            logicalOf = static_cast<WORD*>(LocalAlloc(LMEM_FIXED, ctx->region.unitCount * sizeof(WORD)));
            if (status == STATUS_SUCCESS && logicalOf == nullptr) status = STATUS_NO_MEMORY;
            if (status == STATUS_SUCCESS) status = MountMedium(ctx, &medium, logicalOf, info->deferTransfer);
        } else {
            status = FormatMedium(ctx, format);
            status = ReleaseReclaimMutexes(ctx, reclaim, transfer, status);
        }
    }
    // After a format logicalOf is still null, which makes BuildUnitTable read the numbers from the
    // new headers.
    if (status == STATUS_SUCCESS) status = BuildUnitTable(ctx, logicalOf, info);
    if (logicalOf != nullptr) LocalFree(logicalOf);
    // InitReclaim keeps a transfer the mount left pending.
    if (status == STATUS_SUCCESS) status = InitReclaim(ctx, settings, TRUE);
    if (status == STATUS_SUCCESS) {
        info->plainChunkSize = WORD(ctx->medium.fragmentSize);
        // With a split stride a chunk is half a fragment: 512 bytes would give 256.
        info->splitChunkSize =
            WORD(ctx->region.splitStride != 0 ? ctx->medium.fragmentSize / 2 : ctx->medium.fragmentSize);
        info->overhead = ctx->medium.overhead;
    }
    // The result of the close is dropped so that the caller sees the failure that stopped the
    // open.
    if (status != STATUS_SUCCESS) CloseMedium(ctx);
    return status;
}

FsStatus CloseMedium(VolumeContext* ctx) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    // Every part is released whatever fails; the first failure is reported.
    FsStatus status = CloseReclaim(ctx);
    // Freed only after CloseReclaim has stopped the thread, whose reclaims look units up in this
    // table.
    FsStatus part = UnitTableFree(ctx);
    if (status == STATUS_SUCCESS) status = part;
    ClearFragmentLayout(ctx);
    part = CloseFlashRegion(ctx);
    if (status == STATUS_SUCCESS) status = part;
    ctx->medium = MediumParameters{};
    return status;
}

// The status reflects only the pointers: after CloseMedium the call still succeeds and returns the
// reset parameters.
FsStatus GetFragmentParameters(VolumeContext* ctx, WORD* fragmentSize, WORD* overhead) {
    if (ctx == nullptr || fragmentSize == nullptr || overhead == nullptr)
        return STATUS_INVALID_ARGUMENT;
    *fragmentSize = ctx->medium.fragmentSize;
    *overhead = ctx->medium.overhead;
    return STATUS_SUCCESS;
}
