// The background reclaim thread.
#include "reclaim_thread.h"

#include "fs_thread.h"
#include "medium.h"
#include "unit_table.h"
#include "unit_transfer.h"

static void RecordThreadError(ReclaimState* rs, FsStatus status) {
    FsStatus none = STATUS_SUCCESS;
    rs->threadError.compare_exchange_strong(none, status);
}

// One burst: reclaims the dirtiest unit until it is less than 21 % dirty.
static FsStatus Burst(VolumeContext* ctx) {
    ReclaimState* rs = &ctx->reclaim;
    FsStatus status = STATUS_SUCCESS;
    while (status == STATUS_SUCCESS && rs->stopFlag.load() == 0) {
        WORD unit = 0, dirty = 0, n = 0;
        status = FindDirtiestUnit(ctx, &unit);
        if (status == STATUS_SUCCESS) status = GetUnitDirtyCount(ctx, unit, TRUE, &dirty);
        if (status == STATUS_SUCCESS) status = GetFragmentsPerUnit(ctx, TRUE, &n);
        if (status != STATUS_SUCCESS || n == 0 || DWORD(dirty) * 100u / n < RECLAIM_THREAD_MIN_PERCENT)
            break;
        status = ReclaimUnit(ctx, unit);
        if (status == STATUS_SUCCESS) rs->threadReclaims.fetch_add(1);
    }
    return status;
}

// A failed reclaim ends the burst and is recorded; the next release starts
// a new burst. Only a failed wait for the release ends the thread.
static DWORD ReclaimThread(LPVOID param) {
    auto* ctx = static_cast<VolumeContext*>(param);
    ReclaimState* rs = &ctx->reclaim;
    for (;;) {
        if (WaitForSingleObject(rs->startSemaphore, INFINITE) != WAIT_OBJECT_0) {
            RecordThreadError(rs, STATUS_SEMAPHORE_FAILED);
            break;
        }
        if (rs->stopFlag.load() != 0) break;
        FsStatus status = Burst(ctx);
        if (status != STATUS_SUCCESS) RecordThreadError(rs, status);
        rs->bursts.fetch_add(1);
    }
    rs->threadLeft.store(TRUE);
    ReleaseSemaphore(rs->doneSemaphore, 1, nullptr);
    return 0;
}

static FsStatus CreateCountingSemaphore(HANDLE* semaphore) {
    if (*semaphore != nullptr) return STATUS_SUCCESS;
    *semaphore = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    return *semaphore != nullptr ? STATUS_SUCCESS : STATUS_SEMAPHORE_FAILED;
}

static FsStatus CreateThreadAtPriority(VolumeContext* ctx) {
    HANDLE thread = nullptr;
    ctx->reclaim.threadLeft.store(FALSE);
    if (!StartFsThread(&thread, ReclaimThread, ctx)) return STATUS_THREAD_FAILED;
    ctx->reclaim.thread.store(thread);
    return SetThreadPriority(thread, RECLAIM_THREAD_PRIORITY) ? STATUS_SUCCESS : STATUS_THREAD_FAILED;
}

FsStatus StartReclaimThread(VolumeContext* ctx) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    ReclaimState* rs = &ctx->reclaim;
    rs->stopFlag.store(0);
    FsStatus status = CreateCountingSemaphore(&rs->startSemaphore);
    if (status == STATUS_SUCCESS) status = CreateCountingSemaphore(&rs->doneSemaphore);
    if (status == STATUS_SUCCESS && rs->thread.load() == nullptr) status = CreateThreadAtPriority(ctx);
    return status;
}

static void CloseSemaphores(ReclaimState* rs) {
    if (rs->startSemaphore != nullptr) CloseHandle(rs->startSemaphore);
    if (rs->doneSemaphore != nullptr) CloseHandle(rs->doneSemaphore);
    rs->startSemaphore = rs->doneSemaphore = nullptr;
}

FsStatus StopReclaimThread(VolumeContext* ctx) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    ReclaimState* rs = &ctx->reclaim;
    rs->stopFlag.store(1);
    HANDLE thread = rs->thread.load();
    if (thread == nullptr) {
        // Never started (or already joined): nothing will signal, so no wait.
        CloseSemaphores(rs);
        return STATUS_SUCCESS;
    }
    // Without the release the thread would never wake: it stays, and so do
    // the handles it uses.
    if (!ReleaseSemaphore(rs->startSemaphore, 1, nullptr)) return STATUS_SEMAPHORE_FAILED;
    // Ends sooner when it is in the middle of a reclaim.
    if (GetThreadPriority(thread) != THREAD_PRIORITY_ERROR_RETURN)
        SetThreadPriority(thread, GetThreadPriority(GetCurrentThread()));
    FsStatus status = STATUS_SUCCESS;
    if (WaitForSingleObject(rs->doneSemaphore, INFINITE) != WAIT_OBJECT_0)
        status = STATUS_SEMAPHORE_FAILED;
    if (!StopFsThread(thread)) return STATUS_THREAD_FAILED;
    rs->thread.store(nullptr);
    CloseSemaphores(rs);
    return status;
}

// A thread that ended on a failed wait is joined and started again. Every
// write signals the thread, so the thread's state is looked at only once it
// has said that it left.
static FsStatus RestartIfEnded(VolumeContext* ctx) {
    ReclaimState* rs = &ctx->reclaim;
    if (!rs->threadLeft.load()) return STATUS_SUCCESS;
    DWORD code = STILL_ACTIVE;
    HANDLE thread = rs->thread.load();
    if (thread == nullptr || !GetExitCodeThread(thread, &code) || code == STILL_ACTIVE)
        return STATUS_SUCCESS;
    FsStatus status = AcquireTransferMutex(ctx);
    if (status != STATUS_SUCCESS) return status;
    // Another kick may have restarted it meanwhile.
    thread = rs->thread.load();
    if (GetExitCodeThread(thread, &code) && code != STILL_ACTIVE && rs->stopFlag.load() == 0) {
        WaitForSingleObject(rs->doneSemaphore, INFINITE);  // the ended thread's signal
        if (!StopFsThread(thread)) {
            status = STATUS_THREAD_FAILED;
        } else {
            rs->thread.store(nullptr);
            status = CreateThreadAtPriority(ctx);
        }
    }
    return ReleaseTransferMutex(ctx, status);
}

FsStatus KickReclaimThread(VolumeContext* ctx) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    ReclaimState* rs = &ctx->reclaim;
    if (rs->startSemaphore == nullptr) return STATUS_SEMAPHORE_FAILED;
    FsStatus status = RestartIfEnded(ctx);
    if (status != STATUS_SUCCESS) return status;
    return ReleaseSemaphore(rs->startSemaphore, 1, nullptr) ? STATUS_SUCCESS
                                                            : STATUS_SEMAPHORE_FAILED;
}

FsStatus GetReclaimThreadStatistics(VolumeContext* ctx, ReclaimThreadStatistics* out) {
    if (ctx == nullptr || out == nullptr) return STATUS_INVALID_ARGUMENT;
    out->firstError = ctx->reclaim.threadError.load();
    out->bursts = ctx->reclaim.bursts.load();
    out->reclaims = ctx->reclaim.threadReclaims.load();
    return STATUS_SUCCESS;
}
