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

// A header's slots name its data and value record; a damaged id would send
// the next write astray and lose it at the following mount.
FsStatus CheckHeader(VolumeContext* ctx, const ObjectId* header) {
    BYTE typeAndMark[2] = {0, 0};
    FsStatus status = ReadHeaderBytes(ctx, typeAndMark, header, HEADER_OFFSET_TYPE, sizeof(typeAndMark));
    if (status != STATUS_SUCCESS) return status;
    if (typeAndMark[1] != 0xFF) return STATUS_SUCCESS;  // a delete under way: the walk finishes it
    if (typeAndMark[0] != OBJECT_TYPE_FILE && typeAndMark[0] != OBJECT_TYPE_DIRECTORY) return STATUS_FILE_CORRUPT;
    return CheckSlotIds(ctx, header, typeAndMark[0]);
}

// Every stored header is checked before the mount writes anything: a
// medium with a damaged one is refused, never taken and then lost.
FsStatus CheckStoredHeaders(VolumeContext* ctx, const MediumMountInfo* info) {
    FsStatus status = STATUS_SUCCESS;
    for (BYTE i = 0; i < info->rootCount && i < MOUNT_INFO_MAX_COPIES && status == STATUS_SUCCESS; i++)
        status = CheckHeader(ctx, &info->roots[i]);
    FragmentAddress at = kNoObject;
    while (status == STATUS_SUCCESS) {
        FragmentAddress next;
        status = EnumerateFragments(ctx, &at, &next, FRAGMENT_KIND_HEADER, FRAGMENT_VALID);
        if (status == STATUS_NOT_FOUND) return STATUS_SUCCESS;
        if (status == STATUS_SUCCESS) status = CheckHeader(ctx, &next);
        at = next;
    }
    if (status == STATUS_FILE_CORRUPT)
        OutputDebugStringW(u"QORFSD: an object header names no store fragment: the volume is refused\r\n");
    return status;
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

    status = CheckStoredHeaders(ctx, info);
    if (status == STATUS_SUCCESS) status = TakeCopy(ctx, info->volumeStates, info->volumeStateCount, stateId);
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
