// The commit of a handle's deferred writes. The open left a mark prepared in
// the file's value record; the flush moves it to committing, commits the
// tree and its shape, applies a pending cut and closes the mark, so that the
// repair walk can tell from the mark how far a cut-off flush got.
#include "directory_entry.h"
#include "meta_io.h"
#include "object_header.h"
#include "open_records.h"
#include "fragment_state.h"
#include "value_record.h"

namespace {

#define MARK_COMMITTING 0xF3u  // on a prepared byte: reads 0xF0
#define MARK_CLOSED 0xC3u      // on a committing byte: reads 0xC0

FsStatus MustChange(FsStatus status) { return status == STATUS_SUCCESS ? STATUS_FAILURE : status; }

// The record's fields that other handles and a seek without the volume lock
// see change under the open-files mutex.
template <typename Change>
FsStatus UnderOpenFiles(VolumeContext* ctx, Change change) {
    HANDLE mutex = Meta(ctx)->openFilesMutex;
    if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return STATUS_MUTEX_WAIT_FAILED;
    change();
    return ReleaseMutex(mutex) ? STATUS_SUCCESS : STATUS_MUTEX_RELEASE_FAILED;
}

struct Flush {
    VolumeContext* ctx;
    ObjectId header;
    bool compact = false;
};

FsStatus Record(Flush* f, ObjectId* record) { return ReadValueRecordId(f->ctx, record, &f->header); }

// The newest mark in a state (0 prepared, 1 committing) takes one more step.
FsStatus StepMark(Flush* f, BYTE state, BYTE value) {
    ObjectId v;
    DWORD i = 0;
    FsStatus status = Record(f, &v);
    if (status == STATUS_SUCCESS) status = FindMarkEntry(f->ctx, &v, state, &i);
    if (status == STATUS_SUCCESS) status = ProgramByte(f->ctx, &v, Layout(f->ctx).markStates + i, value);
    return status;
}

// A free entry of a log, renewing the record when it is full.
FsStatus FreeEntry(Flush* f, ObjectId* v, bool shape, DWORD* i) {
    FsStatus status = Record(f, v);
    if (status != STATUS_SUCCESS) return status;
    status = shape ? FindFreeStateSlot(f->ctx, v, i) : FindFreeSizeSlot(f->ctx, v, i);
    if (status != STATUS_NO_SUCH_ENTRY) return status;
    status = RenewValueRecord(f->ctx, v, &f->header);
    if (status != STATUS_METADATA_CHANGED) return MustChange(status);
    f->compact = true;
    return shape ? FindFreeStateSlot(f->ctx, v, i) : FindFreeSizeSlot(f->ctx, v, i);
}

// The header walk, which may give the header a new id.
FsStatus Walk(Flush* f) {
    ObjectId id = f->header;
    FsStatus status = CompactObjectChain(f->ctx, &id, nullptr, COMPACT_HEADER_WALK);
    if (status == STATUS_SUCCESS) f->header = id;
    return status;
}

// The last used shape entry of the record, when it was only begun.
FsStatus BegunShape(Flush* f, const ObjectId& v, DWORD* index, bool* begun) {
    const ObjectLayout& l = Layout(f->ctx);
    *begun = false;
    BYTE* shapes = static_cast<BYTE*>(MetaAlloc(4u * l.shapeCount));
    if (shapes == nullptr) return STATUS_NO_MEMORY;
    FsStatus status = ChunkRead(f->ctx, shapes, &v, l.shapeEntries, 4u * l.shapeCount);
    if (status == STATUS_SUCCESS) {
        for (DWORD i = l.shapeCount; i-- > 0;) {
            const BYTE* e = shapes + 4 * i;
            if (StateByteFree(e[0]) && e[1] == 0xFF && e[2] == 0xFF && e[3] == 0xFF) continue;
            BYTE s = e[0];
            *begun = (s & 0x80) != 0 && (s & 0x02) == 0 && (s & 0x08) != 0 && (s & 0x20) != 0;
            *index = i;
            break;
        }
    }
    MetaFree(shapes);
    return status;
}

FsStatus CommitWrites(Flush* f, OpenFileRecord* r) {
    VolumeContext* ctx = f->ctx;
    const ObjectLayout& l = Layout(ctx);
    ObjectId root = r->data;
    const DWORD s = r->size;
    DWORD z = r->treeSize;

    // 1. A root the writes left allocated goes into the header.
    ObjectId old;
    FsStatus status = ReadSlotEntry(ctx, &old, &f->header, SLOT_FILE_DATA);
    if (status == STATUS_NO_SUCH_ENTRY) status = STATUS_SUCCESS;
    if (status != STATUS_SUCCESS) return status;
    BYTE kind = 0, state = 0;
    status = GetFragmentStatus(ctx, &root, &kind, &state);
    if (status != STATUS_SUCCESS) return status;
    const bool rootAllocated = StateAllocated(state);
    if (rootAllocated) {
        status = WriteSlotEntry(ctx, &f->header, &root, SLOT_FILE_DATA, FALSE);
        if (status != STATUS_METADATA_CHANGED) return MustChange(status);
        f->compact = true;
    }
    // 2. A shape begun by the writes gets the tree's shape.
    DWORD lastBytes = 0;
    BYTE depth = 0;
    status = GetTreeShape(ctx, &lastBytes, &depth, z, 1);
    ObjectId v;
    if (status == STATUS_SUCCESS) status = Record(f, &v);
    DWORD shape = 0;
    bool recorded = false;
    if (status == STATUS_SUCCESS) status = BegunShape(f, v, &shape, &recorded);
    if (status == STATUS_SUCCESS && recorded) {
        ShapeEntry e{0xFF, depth, WORD(lastBytes)};
        status = ChunkProgram(ctx, &e, &v, l.shapeEntries + 4 * shape, sizeof(e));
        if (status == STATUS_SUCCESS) status = WriteStateSlot(ctx, &v, shape, 1);
    }
    // 3. A pending cut is recorded before anything commits.
    const bool cut = s < z;
    DWORD i = 0;
    if (status == STATUS_SUCCESS && cut) {
        status = FreeEntry(f, &v, false, &i);
        if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &v, l.sizeStates + i, PAIR0_MASK);
        if (status == STATUS_SUCCESS) status = ChunkProgram(ctx, &s, &v, l.sizeValues + 4 * i, 4);
        if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &v, l.sizeStates + i, PAIR1_MASK);
    }
    // 4-6. Committing: the tree, the root, the shape.
    if (status == STATUS_SUCCESS) status = StepMark(f, 0, MARK_COMMITTING);
    if (status == STATUS_SUCCESS) status = CommitObjectTree(ctx, &root, depth, 1);
    if (status == STATUS_SUCCESS && r->rootCommitted && !IsNone(old) && !SameId(old, root))
        status = DiscardFragment(ctx, &old);
    if (status == STATUS_SUCCESS && rootAllocated) status = CommitFragment(ctx, &root);
    if (status == STATUS_SUCCESS && recorded) {
        status = Record(f, &v);
        if (status == STATUS_SUCCESS) status = FindShapeEntry(ctx, &v, 1, &shape);
        if (status == STATUS_SUCCESS) status = WriteStateSlot(ctx, &v, shape, 2);
    }
    if (status == STATUS_SUCCESS && f->compact) status = Walk(f);
    if (status != STATUS_SUCCESS) return status;

    // 8. The cut.
    if (cut) {
        if (s == 0) {
            status = FreeEntry(f, &v, true, &shape);
            if (status == STATUS_SUCCESS) status = WriteStateSlot(ctx, &v, shape, 0);
            if (status == STATUS_SUCCESS) status = DeleteObject(ctx, &root, depth);
            if (status == STATUS_SUCCESS) {
                root = kNoObject;
                z = 0;
                status = ClearSlotList(ctx, &f->header, SLOT_FILE_DATA);
            }
            if (status == STATUS_SUCCESS) {
                ShapeEntry e{0xFF, 0, 0};
                status = Record(f, &v);
                if (status == STATUS_SUCCESS) status = FindShapeEntry(ctx, &v, 0, &shape);
                if (status == STATUS_SUCCESS)
                    status = ChunkProgram(ctx, &e, &v, l.shapeEntries + 4 * shape, sizeof(e));
                if (status == STATUS_SUCCESS) status = WriteStateSlot(ctx, &v, shape, 1);
                if (status == STATUS_SUCCESS) status = WriteStateSlot(ctx, &v, shape, 2);
            }
        } else {
            ObjectRef ref{f->header, SLOT_FILE_DATA};
            status = TruncateObject(ctx, &ref, &root, s, z, 1);
            if (status == STATUS_METADATA_CHANGED) {
                f->compact = true;
                status = STATUS_SUCCESS;
            }
            z = s;
        }
        if (status == STATUS_SUCCESS) status = Record(f, &v);
        if (status == STATUS_SUCCESS) status = FindSizeEntry(ctx, &v, 1, &i);
        if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &v, l.sizeStates + i, PAIR2_MASK);
        if (status != STATUS_SUCCESS) return status;
        r->written = 1;
    }
    // 9. Closed.
    status = StepMark(f, 1, MARK_CLOSED);
    if (status == STATUS_SUCCESS && f->compact) status = Walk(f);
    if (status != STATUS_SUCCESS) return status;
    status = UnderOpenFiles(ctx, [&] {
        r->data = root;
        r->treeSize = z;
    });
    if (status != STATUS_SUCCESS) return status;
    // 10. The other handles of the file see the new size and root.
    if (s != r->flushedSize || r->rootCommitted) {
        status = SyncOpenFileRecords(r);
        if (status != STATUS_SUCCESS) return status;
    }
    // 11. The write time.
    if (r->written && TimeStampEnabled(ctx)) {
        FILETIME now;
        status = GetCurrentFileTime(&now);
        if (status != STATUS_SUCCESS) return status;
        ObjectTimes times{now, now};
        status = WriteObjectTimes(ctx, &times, &f->header, TRUE);
        if (status == STATUS_METADATA_CHANGED) status = Walk(f);
    }
    return status;
}

}  // namespace

FsStatus FlushOpenFile(OpenFileRecord* r) {
    if (r == nullptr || !MetaReady(r->ctx)) return STATUS_INVALID_ARGUMENT;
    if (r->pendingFlush != 1) return STATUS_INVALID_ARGUMENT;
    Flush f{r->ctx, r->file};
    FsStatus status;
    if (IsNone(r->data)) {
        // Nothing was written: the transaction only closes.
        status = StepMark(&f, 0, MARK_COMMITTING);
        if (status == STATUS_SUCCESS) status = StepMark(&f, 1, MARK_CLOSED);
    } else {
        status = CommitWrites(&f, r);
    }
    if (status != STATUS_SUCCESS) return status;
    return UnderOpenFiles(r->ctx, [r] {
        r->flushedSize = r->treeSize = r->size;
        r->flushedPosition = r->position;
        r->written = 0;
        r->shapeBegun = 0;
        r->rootCommitted = 0;
        r->pendingFlush = 0;
    });
}
