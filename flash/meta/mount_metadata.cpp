// The metadata's mount over an open store.
#include "meta_mount.h"

#include "meta_state.h"
#include "meta_status.h"
#include "names.h"
#include "object_header.h"
#include "object_store.h"
#include "open_records.h"
#include "repair.h"
#include "value_record.h"
#include "volume_state.h"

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

}  // namespace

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

FsStatus MountMetadata(VolumeContext* ctx, const MediumMountInfo* info, bool recordMount, ObjectId* stateId) {
    MetadataState* m = ctx->metadata;
    BYTE log2Split = Log2Exact(info->splitChunkSize);
    BYTE log2Plain = Log2Exact(info->plainChunkSize);
    if (log2Split == 255 || log2Plain == 255) return STATUS_BAD_CHUNK_SIZE;
    m->plainChunk = info->plainChunkSize;
    m->log2Chunk = log2Split;
    m->log2Plain = log2Plain;
    FsStatus status = ComputeObjectLayout(ctx, info->splitChunkSize);
    if (status != STATUS_SUCCESS) return status;

    status = TakeCopy(ctx, info->volumeStates, info->volumeStateCount, stateId);
    if (status == STATUS_SUCCESS) status = TakeCopy(ctx, info->roots, info->rootCount, &m->rootId);
    if (status != STATUS_SUCCESS) return status;

    if (!FragmentAddressIsNone(stateId)) {
        BYTE unclean = 0;
        status = CheckVolumeState(ctx, stateId, &unclean);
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
        if (status == STATUS_SUCCESS && recordMount) status = MarkVolumeMounted(ctx, stateId);
    } else if (!FragmentAddressIsNone(&m->rootId)) {
        return STATUS_FAILURE;  // a root without a volume-state record
    } else {
        status = CreateVolumeStateRecord(ctx, stateId, nullptr);
    }
    if (status != STATUS_SUCCESS) return status;

    if (FragmentAddressIsNone(&m->rootId)) {
        // A first mount cut short may have left its records allocated.
        status = DiscardUnfinishedFragments(ctx);
        if (status != STATUS_SUCCESS) return status;
        m->sequence = 0;
        ObjectId root;
        status = CreateObjectInDirectory(ctx, u"", &root, &kNoObject, 0x10, OBJECT_TYPE_DIRECTORY);
        if (status == STATUS_METADATA_CHANGED) status = STATUS_SUCCESS;
        if (status != STATUS_SUCCESS) return status;
    }
    FreeLeftoverRecords(m);
    return FillNameCache(ctx);
}
