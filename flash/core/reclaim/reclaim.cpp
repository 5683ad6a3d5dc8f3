// Reclaims of one unit, by request and by threshold, and the finishing of a
// transfer that failed part-way while the medium is mounted.
#include "reclaim.h"

#include "medium.h"
#include "reclaim_thread.h"
#include "unit_header.h"
#include "unit_table.h"
#include "unit_transfer.h"
#include "unit_view.h"

// Creates the mutex owned, or takes the one that exists.
static FsStatus TakeOrCreate(HANDLE* mutex) {
    if (*mutex == nullptr) {
        *mutex = CreateMutexW(nullptr, TRUE, nullptr);
        return *mutex != nullptr ? STATUS_SUCCESS : STATUS_MUTEX_FAILED;
    }
    DWORD wait = WaitForSingleObject(*mutex, INFINITE);
    return (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ? STATUS_SUCCESS : STATUS_MUTEX_FAILED;
}

FsStatus InitReclaim(VolumeContext* ctx, const VolumeSettings* settings, BOOL startThread) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    ReclaimState* rs = &ctx->reclaim;
    FsStatus status = TakeOrCreate(&rs->reclaimMutex);
    if (status != STATUS_SUCCESS) return status;
    status = TakeOrCreate(&rs->transferMutex);
    if (status != STATUS_SUCCESS) return ReleaseReclaimMutex(ctx, status);

    rs->phase.store(TRANSFER_NONE);
    rs->sourceUnit.store(UNIT_NONE);
    rs->copyProgress.store(UNIT_NONE);
    rs->threshold = settings != nullptr ? settings->UserReclaimThreshold : RECLAIM_DEFAULT_THRESHOLD;
    rs->refused.store(FALSE);
    ctx->transfer.reclaimUnit = ReclaimUnit;
    ctx->transfer.checkFragmentCopied = CheckFragmentCopied;
    if (startThread) status = StartReclaimThread(ctx);

    status = ReleaseTransferMutex(ctx, status);
    return ReleaseReclaimMutex(ctx, status);
}

FsStatus CloseReclaim(VolumeContext* ctx) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    FsStatus status = StopReclaimThread(ctx);
    ReclaimState* rs = &ctx->reclaim;
    ctx->transfer.reclaimUnit = nullptr;
    ctx->transfer.checkFragmentCopied = nullptr;
    if (rs->transferMutex != nullptr) CloseHandle(rs->transferMutex);
    if (rs->reclaimMutex != nullptr) CloseHandle(rs->reclaimMutex);
    rs->transferMutex = rs->reclaimMutex = nullptr;
    rs->phase.store(TRANSFER_NONE);
    rs->sourceUnit.store(UNIT_NONE);
    rs->copyProgress.store(UNIT_NONE);
    rs->threshold = RECLAIM_DEFAULT_THRESHOLD;
    rs->refused.store(FALSE);
    rs->pendingSpare = rs->pendingSource = UNIT_NONE;
    rs->threadError.store(STATUS_SUCCESS);
    rs->bursts.store(0);
    rs->threadReclaims.store(0);
    return status;
}

FsStatus GetReclaimState(VolumeContext* ctx, DWORD* phase) {
    if (ctx == nullptr || phase == nullptr) return STATUS_INVALID_ARGUMENT;
    *phase = ctx->reclaim.phase.load();
    return STATUS_SUCCESS;
}

// A transfer failed part-way while mounted. What the medium shows is
// finished in place when it can be (the failure may have been passing);
// otherwise the spare holds a partial copy and partner records, which a
// later transfer must not program over: reclaims stop until the next mount.
// The unit table already names the unit that holds the logical unit.
static FsStatus FinishFailedTransfer(VolumeContext* ctx, WORD spare, WORD source, FsStatus failure) {
    UnitView spareView, sourceView;
    FsStatus status = InspectUnitHeader(ctx, spare, &spareView);
    if (status == STATUS_SUCCESS) status = InspectUnitHeader(ctx, source, &sourceView);
    if (status == STATUS_SUCCESS) {
        if (sourceView.readable && sourceView.statusWord == UNIT_STATUS_IN_USE &&
            spareView.readable && spareView.statusWord == UNIT_STATUS_SPARE) {
            // Nothing reached the medium: the spare is still clean.
            ctx->reclaim.phase.store(TRANSFER_NONE);
            return failure;
        }
        if (spareView.readable && sourceView.readable &&
            spareView.statusWord == UNIT_STATUS_IN_USE && sourceView.statusWord == UNIT_STATUS_SPARE) {
            // Every step reached the medium; only a report of it failed.
            ctx->reclaim.phase.store(TRANSFER_NONE);
            return STATUS_SUCCESS;
        }
        status = ResumeTransferMounted(ctx, spare, spareView.statusWord, source,
                                       sourceView.statusWord);
        if (status == STATUS_SUCCESS) return STATUS_SUCCESS;
    }
    ctx->reclaim.refused.store(TRUE);
    return failure;
}

// The transfer the mount left, with the torn status words of every unit
// completed first as the mount completes them; the caller holds the reclaim
// mutex. One that fails stops reclaims until the next mount, which finds
// the same transfer.
static FsStatus FinishPendingTransfer(VolumeContext* ctx) {
    ReclaimState* rs = &ctx->reclaim;
    const WORD spare = rs->pendingSpare, source = rs->pendingSource;
    if (spare == UNIT_NONE) return STATUS_SUCCESS;
    rs->pendingSpare = rs->pendingSource = UNIT_NONE;
    UnitView spareView{}, sourceView{};
    FsStatus status = STATUS_SUCCESS;
    for (WORD u = 0; u < ctx->region.unitCount && status == STATUS_SUCCESS; u++) {
        UnitView view;
        status = InspectUnitHeader(ctx, u, &view);
        if (status == STATUS_SUCCESS && view.readable && view.rawStatusWord != view.statusWord)
            status = WriteUnitStatus(ctx, u, view.statusWord);
        if (u == spare) spareView = view;
        if (u == source) sourceView = view;
    }
    if (status == STATUS_SUCCESS)
        status = ResumeTransferMounted(ctx, spare, spareView.statusWord, source, sourceView.statusWord);
    if (status != STATUS_SUCCESS) rs->refused.store(TRUE);
    return status;
}

FsStatus FinishMountTransfer(VolumeContext* ctx) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    if (ctx->reclaim.reclaimMutex == nullptr) return STATUS_NOT_MOUNTED;
    FsStatus status = AcquireReclaimMutex(ctx);
    if (status != STATUS_SUCCESS) return status;
    status = FinishPendingTransfer(ctx);
    return ReleaseReclaimMutex(ctx, status);
}

// The transfer of a logical unit from its physical unit into the spare; the
// caller holds the reclaim mutex.
static FsStatus TransferWithRecovery(VolumeContext* ctx, WORD logicalUnit) {
    if (ctx->reclaim.refused.load()) return STATUS_MEDIUM_FULL;
    WORD spare = UNIT_NONE, source = UNIT_NONE;
    FsStatus status = GetPhysicalUnit(ctx, UNIT_NONE, &spare);
    if (status == STATUS_SUCCESS) status = GetPhysicalUnit(ctx, logicalUnit, &source);
    if (status != STATUS_SUCCESS) return status;
    status = TransferUnit(ctx, logicalUnit, spare, source, 0, TRUE);
    if (status != STATUS_SUCCESS) status = FinishFailedTransfer(ctx, spare, source, status);
    return status;
}

FsStatus ReclaimUnit(VolumeContext* ctx, WORD logicalUnit) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    if (ctx->units.table == nullptr || ctx->reclaim.reclaimMutex == nullptr) return STATUS_NOT_MOUNTED;
    if (logicalUnit >= ctx->units.spareIndex) return STATUS_BAD_FRAGMENT_ADDRESS;
    FsStatus status = AcquireReclaimMutex(ctx);
    if (status != STATUS_SUCCESS) return status;
    WORD dirty = 0;
    status = FinishPendingTransfer(ctx);
    if (status == STATUS_SUCCESS) status = GetUnitDirtyCount(ctx, logicalUnit, TRUE, &dirty);
    if (status == STATUS_SUCCESS && dirty != 0) status = TransferWithRecovery(ctx, logicalUnit);
    return ReleaseReclaimMutex(ctx, status);
}

FsStatus ReclaimIfDirty(VolumeContext* ctx) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    if (ctx->units.table == nullptr || ctx->reclaim.reclaimMutex == nullptr) return STATUS_NOT_MOUNTED;
    FsStatus status = AcquireReclaimMutex(ctx);
    if (status != STATUS_SUCCESS) return status;
    WORD unit = 0, dirty = 0, n = 0;
    status = FinishPendingTransfer(ctx);
    if (status == STATUS_SUCCESS) status = FindDirtiestUnit(ctx, &unit);
    if (status == STATUS_SUCCESS) status = GetUnitDirtyCount(ctx, unit, TRUE, &dirty);
    if (status == STATUS_SUCCESS) status = GetFragmentsPerUnit(ctx, TRUE, &n);
    if (status == STATUS_SUCCESS && n != 0 && DWORD(dirty) * 100u / n > ctx->reclaim.threshold)
        status = TransferWithRecovery(ctx, unit);
    return ReleaseReclaimMutex(ctx, status);
}
