// Engine open and close of a volume, and the volume lock.
#include "volume_engine.h"

#include "open_file_steps.h"

#include "medium.h"
#include "meta_mount.h"
#include "names.h"
#include "object_header.h"
#include "object_store.h"
#include "open_records.h"
#include "repair.h"
#include "value_record.h"
#include "volume_state.h"

void LinkVolumeBands(VolumeBands* bands) {
    bands->context.metadata = &bands->metadata;
    bands->context.driver = &bands->driver;
}

BOOL LockVolume(HANDLE* volumeMutex) {
    if (volumeMutex == nullptr || *volumeMutex == nullptr) return FALSE;
    DWORD wait = WaitForSingleObject(*volumeMutex, INFINITE);
    if (wait == WAIT_OBJECT_0) return TRUE;
    // The wait handed over a mutex whose owner died: give it back so that
    // the next waiter is not locked out for good.
    if (wait == WAIT_ABANDONED) ReleaseMutex(*volumeMutex);
    return FALSE;
}

BOOL UnlockVolume(HANDLE* volumeMutex) {
    if (volumeMutex == nullptr || *volumeMutex == nullptr) return FALSE;
    return ReleaseMutex(*volumeMutex) ? TRUE : FALSE;
}

FsStatus EngineReady(VolumeContext* ctx) {
    if (ctx == nullptr || ctx->metadata == nullptr || ctx->driver == nullptr)
        return STATUS_INVALID_ARGUMENT;
    return ctx->metadata->engineOpen ? STATUS_SUCCESS : STATUS_NOT_MOUNTED;
}

FsStatus OpenVolumeEngine(VolumeContext* ctx, LPCWSTR name, const FormatSettings* format,
                          const VolumeSettings* settings) {
    if (ctx == nullptr || ctx->metadata == nullptr || ctx->driver == nullptr || name == nullptr ||
        settings == nullptr)
        return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    DriverBand* d = Driver(ctx);
    FsStatus status = CloseEngineMutexes(ctx);
    if (status != STATUS_SUCCESS) return status;

    m->maxOpenFiles = settings->MaxOpenFiles;
    m->maxPathLength = settings->MaxPathLength;
    m->timeStampEnabled = settings->TimeStampEnabled;
    m->reservedFragments = 0;
    m->sequence = 0;
    for (HANDLE* h : {&m->openFilesMutex, &m->searchMutex, &m->reservationMutex}) {
        *h = CreateMutexW(nullptr, FALSE, nullptr);
        if (*h == nullptr) {
            CloseEngineMutexes(ctx);
            return STATUS_MUTEX_CREATE_FAILED;
        }
    }
    status = CreateNameCache(ctx);
    if (status != STATUS_SUCCESS) {
        CloseEngineMutexes(ctx);
        return status;
    }
    m->rootId = kNoObject;
    d->stateId = kNoObject;
    MediumMountInfo info{};
    // A transfer the mount finds unfinished waits for the metadata's checks.
    info.deferTransfer = TRUE;
    // The medium's scan and the metadata's checks and repairs read the same
    // bytes over: what they read once is kept until the mount ends.
    KeepMountReads(ctx, TRUE);
    status = OpenObjectStore(ctx, &kMetaTreeHooks, &kMetaTreeHooks, name, format, settings, &info);
    if (status != STATUS_SUCCESS) {
        KeepMountReads(ctx, FALSE);
        DestroyNameCache(ctx);
        CloseEngineMutexes(ctx);
        return status;
    }
    d->overheadPerUnit = info.overhead;
    status = Settled(MountMetadata(ctx, &info, true, &d->stateId));
    KeepMountReads(ctx, FALSE);
    if (status != STATUS_SUCCESS) {
        CloseObjectStore(ctx);
        DestroyNameCache(ctx);
        CloseEngineMutexes(ctx);
        m->rootId = kNoObject;
        d->stateId = kNoObject;
        // The store recognised the medium: whatever a later step calls
        // unrecognised is damage, never a reason to format.
        return status == STATUS_MEDIUM_UNRECOGNISED ? STATUS_BAD_UNIT_HEADER : status;
    }
    m->openCount = 0;
    m->engineOpen = 1;
    return STATUS_SUCCESS;
}

FsStatus CloseVolumeEngine(VolumeContext* ctx) {
    if (ctx == nullptr || ctx->metadata == nullptr || ctx->driver == nullptr)
        return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    DriverBand* d = Driver(ctx);
    if (!m->engineOpen) {
        CloseEngineMutexes(ctx);
        return STATUS_NOT_MOUNTED;
    }
    FsStatus first = STATUS_SUCCESS;
    auto note = [&first](FsStatus status) {
        if (first == STATUS_SUCCESS && status != STATUS_SUCCESS) first = status;
    };
    while (m->searches != nullptr) {
        SearchRecord* s = m->searches;
        FsStatus status = FreeSearchRecord(s);
        if (status != STATUS_SUCCESS) {
            note(status);
            break;
        }
    }
    // Every handle's record goes, whatever its times cost: a record kept
    // would keep the file open after the engine is gone.
    while (m->openFiles != nullptr) {
        OpenFileRecord* r = m->openFiles;
        note(WriteHandleTimes(ctx, r));
        FsStatus status = FreeOpenFileRecord(r);
        if (status != STATUS_SUCCESS) {
            note(status);
            break;
        }
    }
    m->openCount = 0;
    // Only a close that wrote everything may say so: otherwise the next mount
    // repairs.
    if (first == STATUS_SUCCESS) note(MarkVolumeClosed(ctx, &d->stateId));
    note(CloseObjectStore(ctx));
    m->rootId = kNoObject;
    d->stateId = kNoObject;
    m->maxOpenFiles = 0;
    m->maxPathLength = 0;
    m->timeStampEnabled = 0;
    note(DestroyNameCache(ctx));
    note(CloseEngineMutexes(ctx));
    return Settled(first);
}

void DropVolumeEngine(VolumeContext* ctx) {
    if (ctx == nullptr || ctx->metadata == nullptr || ctx->driver == nullptr) return;
    MetadataState* m = Meta(ctx);
    if (m->engineOpen) {
        FreeLeftoverRecords(m);
        DestroyNameCache(ctx);
        CloseObjectStore(ctx);
    }
    CloseEngineMutexes(ctx);
    m->rootId = kNoObject;
    Driver(ctx)->stateId = kNoObject;
}
