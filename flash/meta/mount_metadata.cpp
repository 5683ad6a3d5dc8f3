// The metadata's mount over an open store.
#include "meta_mount.h"

#include "directory_entry.h"
#include "directory_layout.h"
#include "fragment_state.h"
#include "meta_io.h"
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

// Every fragment of the trees a header's slots name (`ids` as CheckSlotIds
// gives them: its data at the depth of the shape in force, its value record
// and name extension). *dataChecked: another header's slot named the same
// data, checked then.
FsStatus CheckHeaderTrees(VolumeContext* ctx, const ObjectId* ids, BYTE type, BOOL* dataChecked) {
    const ObjectId& data = ids[0];
    const ObjectId& record = ids[1];
    *dataChecked = FALSE;
    FsStatus status = CheckTreeInUse(ctx, &record, 0, nullptr);
    if (status == STATUS_SUCCESS) status = CheckTreeInUse(ctx, &ids[2], 0, nullptr);
    if (status != STATUS_SUCCESS || IsNone(data)) return status;
    // Every listing and open measures the object by the shape its value
    // record holds: data without a record cannot be measured.
    if (IsNone(record)) return STATUS_FILE_CORRUPT;
    WORD lastChunkBytes = 0;
    BYTE depth = 0;
    status = ReadRecordState(ctx, &lastChunkBytes, &depth, &record);
    if (status == STATUS_SUCCESS) status = CheckTreeInUse(ctx, &data, depth, dataChecked);
    // A shape that cannot be measured (a depth past the deepest tree, more
    // bytes in the last chunk than it holds) would end its folder's listings
    // there.
    DWORD size = 0;
    if (status == STATUS_SUCCESS) {
        status = MeasureObject(ctx, &size, data, depth, lastChunkBytes, type == OBJECT_TYPE_FILE ? 1 : 0);
        if (status == STATUS_INVALID_ARGUMENT || status == STATUS_TREE_CORRUPT) status = STATUS_FILE_CORRUPT;
    }
    return status;
}

// A header's slots name its data and value record; a damaged id would send
// the next write astray and lose it at the following mount. `named` (when
// given) gets the children a folder in use names, each once: a header named
// twice refuses the medium first. `begun` (when given) gets the headers
// whose delete has begun: the walk finishes them after a cut.
FsStatus CheckHeader(VolumeContext* ctx, const ObjectId* header, BOOL inUse, bool root = false,
                     IdList* named = nullptr, IdList* begun = nullptr) {
    BYTE typeAndMark[2] = {0, 0};
    FsStatus status = ReadHeaderBytes(ctx, typeAndMark, header, HEADER_OFFSET_TYPE, sizeof(typeAndMark));
    if (status != STATUS_SUCCESS) return status;
    if (root) {
        // A copy of the root is a folder numbered 0 that no delete ever
        // marks; a file's header whose status byte reads as a root's would
        // be taken as the root and the true one given up.
        DWORD number = 0;
        status = ReadHeaderBytes(ctx, &number, header, HEADER_OFFSET_OWN_NUMBER, sizeof(number));
        if (status != STATUS_SUCCESS) return status;
        if (typeAndMark[0] != OBJECT_TYPE_DIRECTORY || number != 0 || typeAndMark[1] != 0xFF)
            return STATUS_FILE_CORRUPT;
    }
    if (typeAndMark[1] != 0xFF)  // a delete under way: the walk finishes it
        return begun != nullptr ? AppendId(begun, *header) : STATUS_SUCCESS;
    if (typeAndMark[0] != OBJECT_TYPE_FILE && typeAndMark[0] != OBJECT_TYPE_DIRECTORY) return STATUS_FILE_CORRUPT;
    if (inUse) {
        // The type decides how the object is read, the attributes how it is
        // listed: a folder listed as a file hides what it holds.
        DWORD attributes = 0;
        status = ReadAttributes(ctx, &attributes, header);
        if (status == STATUS_NO_SUCH_ENTRY ||
            (status == STATUS_SUCCESS &&
             ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != (typeAndMark[0] == OBJECT_TYPE_DIRECTORY)))
            status = STATUS_FILE_CORRUPT;
        if (status != STATUS_SUCCESS) return status;
    }
    // After a clean close the states are the tree check's: it takes back in
    // use what a changed byte says is free.
    ObjectId ids[SLOT_IDS_IN_FORCE];
    status = CheckSlotIds(ctx, header, typeAndMark[0], ids);
    BOOL dataChecked = FALSE;
    if (status == STATUS_SUCCESS && inUse) status = CheckHeaderTrees(ctx, ids, typeAndMark[0], &dataChecked);
    if (status != STATUS_SUCCESS || !inUse || typeAndMark[0] != OBJECT_TYPE_DIRECTORY || dataChecked) return status;
    // Each entry of a folder names the header of a child in use.
    ObjectId at = *header, data;
    DWORD size = 0;
    status = ReadDirectoryData(ctx, &at, &data, &size);
    if (status != STATUS_SUCCESS || IsNone(data)) return status;
    const DWORD count = DirectoryEntryCount(ctx, size);
    for (DWORD i = 0; i < count && status == STATUS_SUCCESS; i++) {
        ObjectId child;
        DWORD hash = 0;
        status = ReadDirectoryEntry(ctx, &child, &hash, &data, size, i);
        if (status == STATUS_NO_SUCH_ENTRY) {
            status = STATUS_SUCCESS;
            continue;
        }
        BYTE kind = 0, state = 0;
        if (status == STATUS_SUCCESS && (GetFragmentStatus(ctx, &child, &kind, &state) != STATUS_SUCCESS ||
                                         kind != FRAGMENT_KIND_HEADER || !StateInUse(state)))
            status = STATUS_FILE_CORRUPT;
        // After a clean close no operation left a header allocated, and the
        // mount's sweep would discard it.
        if (status == STATUS_SUCCESS) status = CheckHeaderInUse(ctx, &child);
        if (status == STATUS_SUCCESS && named != nullptr) status = AppendId(named, child);
    }
    return status;
}

// Every stored header is checked before the mount writes anything: a
// medium with a damaged one is refused, never taken and then lost. After a
// clean close every id in force names a fragment in use as well; after a
// cut the repair walk settles the ones an operation left behind.
FsStatus CheckStoredHeaders(VolumeContext* ctx, const ObjectId* roots, BYTE rootCount, BOOL inUse,
                            IdList* begun = nullptr) {
    FsStatus status = STATUS_SUCCESS;
    for (BYTE i = 0; i < rootCount && i < MOUNT_INFO_MAX_COPIES && status == STATUS_SUCCESS; i++)
        status = CheckHeader(ctx, &roots[i], inUse, true);
    FragmentAddress at = kNoObject;
    while (status == STATUS_SUCCESS) {
        FragmentAddress next;
        status = EnumerateFragments(ctx, &at, &next, FRAGMENT_KIND_HEADER, FRAGMENT_VALID);
        if (status == STATUS_NOT_FOUND) return STATUS_SUCCESS;
        if (status == STATUS_SUCCESS) status = CheckHeader(ctx, &next, inUse, false, nullptr, begun);
        at = next;
    }
    if (status == STATUS_FILE_CORRUPT)
        OutputDebugStringW(u"QORFSD: a damaged object header: the volume is refused\r\n");
    return status;
}

// The headers whose delete has begun. A folder is deleted only once it is
// empty: one whose delete has begun while a stored header still has it as
// its parent is damage, which the clean check would pass over and the walk
// would finish with every child. *torn: a mark neither whole nor erased.
FsStatus CheckBegunDeletes(VolumeContext* ctx, const IdList* begun, bool* torn) {
    FsStatus status = STATUS_SUCCESS;
    *torn = false;
    for (DWORD i = 0; i < begun->count && status == STATUS_SUCCESS; i++) {
        BYTE typeAndMark[2] = {0, 0};
        DWORD number = 0;
        status = ReadHeaderBytes(ctx, typeAndMark, &begun->ids[i], HEADER_OFFSET_TYPE, sizeof(typeAndMark));
        if (status == STATUS_SUCCESS)
            status = ReadHeaderBytes(ctx, &number, &begun->ids[i], HEADER_OFFSET_OWN_NUMBER, sizeof(number));
        if (status != STATUS_SUCCESS) break;
        if (typeAndMark[1] != DELETE_MARK_BEGUN) *torn = true;
        if (typeAndMark[0] != OBJECT_TYPE_DIRECTORY) continue;
        FragmentAddress at = kNoObject;
        while (status == STATUS_SUCCESS) {
            FragmentAddress next;
            status = EnumerateFragments(ctx, &at, &next, FRAGMENT_KIND_HEADER, FRAGMENT_VALID);
            if (status == STATUS_NOT_FOUND) {
                status = STATUS_SUCCESS;
                break;
            }
            DWORD parent = 0;
            if (status == STATUS_SUCCESS)
                status = ReadHeaderBytes(ctx, &parent, &next, HEADER_OFFSET_PARENT_NUMBER, sizeof(parent));
            if (status == STATUS_SUCCESS && parent == number && !SameId(next, begun->ids[i])) {
                OutputDebugStringW(u"QORFSD: a folder being deleted still holds an object: the volume is refused\r\n");
                status = STATUS_FILE_CORRUPT;
            }
            at = next;
        }
    }
    return status;
}

// Every tree in force against the status bytes: what a changed byte says is
// free is taken back in use, only when the medium is taken as a whole. Every
// stored header is in use after a clean close, and after the repair walk on
// the bytes it left: the check the next clean mount makes.
FsStatus CheckTreesInUse(VolumeContext* ctx, const ObjectId* root, bool afterWalk) {
    FsStatus status = BeginStoreUseCheck(ctx, afterWalk ? FALSE : TRUE);
    if (status == STATUS_SUCCESS) status = CheckStoredHeaders(ctx, root, FragmentAddressIsNone(root) ? 0 : 1, TRUE);
    const FsStatus ended = EndStoreUseCheck(ctx, status == STATUS_SUCCESS);
    return status == STATUS_SUCCESS ? ended : status;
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

static FsStatus MountChecked(VolumeContext* ctx, const MediumMountInfo* info, bool recordMount, ObjectId* stateId) {
    MetadataState* m = ctx->metadata;
    BYTE log2Split = Log2Exact(info->splitChunkSize);
    BYTE log2Plain = Log2Exact(info->plainChunkSize);
    if (log2Split == 255 || log2Plain == 255) return STATUS_BAD_CHUNK_SIZE;
    m->plainChunk = info->plainChunkSize;
    m->log2Chunk = log2Split;
    m->log2Plain = log2Plain;
    FsStatus status = ComputeObjectLayout(ctx, info->splitChunkSize);
    if (status != STATUS_SUCCESS) return status;

    IdList begun;
    bool tornMark = false;
    status = CheckStoredHeaders(ctx, info->roots, info->rootCount, FALSE, &begun);
    if (status == STATUS_SUCCESS) status = CheckBegunDeletes(ctx, &begun, &tornMark);
    FreeIdList(&begun);
    // Headers without a root (its byte changed, so that the scan retired it),
    // whatever the volume-state record says or whether one is left: a new,
    // empty root would lose every file. No cut leaves a header without one.
    FragmentAddress header;
    if (status == STATUS_SUCCESS && info->rootCount == 0 &&
        EnumerateFragments(ctx, nullptr, &header, FRAGMENT_KIND_HEADER, FRAGMENT_VALID) == STATUS_SUCCESS) {
        OutputDebugStringW(u"QORFSD: object headers without a root: the volume is refused\r\n");
        status = STATUS_BAD_UNIT_HEADER;
    }
    // The copy to be kept is judged before the other is given up: a changed
    // status byte can make a fragment of another kind read as a second copy.
    if (status == STATUS_SUCCESS && info->volumeStateCount > 0 && info->volumeStateCount <= 2)
        status = CheckVolumeStateBytes(ctx, &info->volumeStates[info->volumeStateCount - 1]);
    if (status == STATUS_SUCCESS) status = TakeCopy(ctx, info->volumeStates, info->volumeStateCount, stateId);
    if (status == STATUS_SUCCESS) status = TakeCopy(ctx, info->roots, info->rootCount, &m->rootId);
    if (status != STATUS_SUCCESS) return status;

    if (!FragmentAddressIsNone(stateId)) {
        BYTE unclean = 0;
        status = CheckVolumeState(ctx, stateId, &unclean);
        if (status != STATUS_SUCCESS) return status;
        // The clean check passes over a header whose delete has begun: a
        // delete whose flash step failed leaves one, its tree half
        // discarded. Only a cut leaves the mark half written: after a clean
        // close that is a changed byte, and the tree it hides unchecked.
        if (!unclean && tornMark) {
            OutputDebugStringW(u"QORFSD: a delete mark half written on a volume closed cleanly: the volume is refused\r\n");
            return STATUS_FILE_CORRUPT;
        }
        if (unclean) {
            status = RepairVolume(ctx);
            if (status != STATUS_SUCCESS) {
                FreeRepairEntryList(ctx);
                FreeRepairObjectList(ctx);
            }
            m->sequence++;
            // The walk settles only what operations left behind. A byte
            // changed besides (a clean volume whose state byte reads as
            // mounted) is the clean check's, on the bytes the walk left.
            if (status == STATUS_SUCCESS) status = CheckTreesInUse(ctx, &m->rootId, true);
        } else {
            status = CheckTreesInUse(ctx, &m->rootId, false);
            // A deferred write that failed before its commit leaves fragments
            // allocated even when the close was clean.
            if (status == STATUS_SUCCESS) status = DiscardUnfinishedFragments(ctx);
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
    // Every check passed and every repair is in: a transfer the medium's
    // mount left unfinished goes on now, over what the volume holds.
    status = FinishMountTransfer(ctx);
    if (status != STATUS_SUCCESS) return status;
    FreeLeftoverRecords(m);
    return FillNameCache(ctx);
}

// The checks read each directory chunk's entries and each unit's status
// bytes once where nothing changed in between.
FsStatus MountMetadata(VolumeContext* ctx, const MediumMountInfo* info, bool recordMount, ObjectId* stateId) {
    StartEntryMemo(ctx);
    KeepStatusBytes(ctx, TRUE);
    const FsStatus status = MountChecked(ctx, info, recordMount, stateId);
    KeepStatusBytes(ctx, FALSE);
    EndEntryMemo(ctx);
    return status;
}
