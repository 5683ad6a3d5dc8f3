// Engine open and close of a volume, and the volume lock.
#include "volume_engine.h"

#include "open_file_steps.h"

#include "medium.h"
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

namespace {

// Of up to two copies of a record the scan found, the second is kept and the
// first given up.
FsStatus TakeCopy(VolumeContext* ctx, const FragmentAddress* copies, BYTE count, ObjectId* out) {
    *out = kNoObject;
    if (count > 2) return STATUS_FAILURE;
    if (count == 0) return STATUS_SUCCESS;
    if (count == 2) {
        FsStatus status = DiscardFragment(ctx, &copies[0]);
        if (status != STATUS_SUCCESS) return status;
    }
    *out = copies[count - 1];
    return STATUS_SUCCESS;
}

void FreeLeftoverRecords(MetadataState* m) {
    while (m->openFiles != nullptr) {
        OpenFileRecord* r = m->openFiles;
        if (FreeOpenFileRecord(r) != STATUS_SUCCESS) {
            // The mutex cannot be had: unlink by hand, nothing else runs yet.
            m->openFiles = r->next;
            LocalFree(r);
        }
    }
    while (m->searches != nullptr) {
        SearchRecord* s = m->searches;
        if (FreeSearchRecord(s) != STATUS_SUCCESS) {
            m->searches = s->next;
            LocalFree(s->pattern);
            LocalFree(s);
        }
    }
    m->openCount = 0;
}

// The volume once the store is open: layout, volume state, repair or sweep,
// root, name cache.
FsStatus OpenMetadata(VolumeContext* ctx, const MediumMountInfo* info) {
    MetadataState* m = Meta(ctx);
    DriverBand* d = Driver(ctx);
    BYTE log2Split = Log2Exact(info->splitChunkSize);
    BYTE log2Plain = Log2Exact(info->plainChunkSize);
    if (log2Split == 255 || log2Plain == 255) return STATUS_BAD_CHUNK_SIZE;
    m->plainChunk = info->plainChunkSize;
    m->log2Chunk = log2Split;
    m->log2Plain = log2Plain;
    d->overheadPerUnit = info->overhead;
    FsStatus status = ComputeObjectLayout(ctx, info->splitChunkSize);
    if (status != STATUS_SUCCESS) return status;

    status = TakeCopy(ctx, info->volumeStates, info->volumeStateCount, &d->stateId);
    if (status == STATUS_SUCCESS) status = TakeCopy(ctx, info->roots, info->rootCount, &m->rootId);
    if (status != STATUS_SUCCESS) return status;

    if (!FragmentAddressIsNone(&d->stateId)) {
        BYTE unclean = 0;
        status = CheckVolumeState(ctx, &d->stateId, &unclean);
        if (status != STATUS_SUCCESS) return status;
        if (unclean) {
            status = RepairVolume(ctx);
            if (status != STATUS_SUCCESS) {
                FreeRepairEntryList(ctx);
                FreeRepairObjectList(ctx);
            }
            m->sequence++;
        } else {
            // A deferred write that failed before its commit leaves fragments
            // allocated even when the close was clean.
            status = DiscardUnfinishedFragments(ctx);
        }
        if (status == STATUS_SUCCESS) status = MarkVolumeMounted(ctx, &d->stateId);
    } else if (!FragmentAddressIsNone(&m->rootId)) {
        return STATUS_FAILURE;  // a root without a volume-state record
    } else {
        status = CreateVolumeStateRecord(ctx, &d->stateId, nullptr);
    }
    if (status != STATUS_SUCCESS) return status;

    if (FragmentAddressIsNone(&m->rootId)) {
        // A first mount cut short may have left its records allocated.
        status = DiscardUnfinishedFragments(ctx);
        if (status != STATUS_SUCCESS) return status;
        m->sequence = 0;
        ObjectId root;
        status = Settled(CreateObjectInDirectory(ctx, u"", &root, &kNoObject, 0x10,
                                                 OBJECT_TYPE_DIRECTORY));
        if (status != STATUS_SUCCESS) return status;
    }
    FreeLeftoverRecords(m);
    return FillNameCache(ctx);
}

}  // namespace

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
    status = OpenObjectStore(ctx, &kMetaTreeHooks, &kMetaTreeHooks, name, format, settings, &info);
    if (status != STATUS_SUCCESS) {
        DestroyNameCache(ctx);
        CloseEngineMutexes(ctx);
        return status;
    }
    status = Settled(OpenMetadata(ctx, &info));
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
