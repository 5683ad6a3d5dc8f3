// The end of an open file moved to the handle's position: an extension
// writes an erased gap; a cut is logged in the value record's size log
// before the store cuts the tree and marked complete after, so that the
// repair walk finishes it after a power loss.
#include "directory_entry.h"
#include "meta_io.h"
#include "object_header.h"
#include "object_store.h"
#include "open_file_steps.h"
#include "value_record.h"

namespace {

// The handle's position is compared with the file's size, and the file grows, is cut at once, or
// has its cut put off to the flush. An immediate cut takes a free size log entry, changes the
// tree, then finds the entry again to complete it. This carries the context and open file through
// those steps, and remembers in renewed whether the value record was replaced on the way, which
// decides whether the header's chain is compacted at the end.
struct Cut {
    VolumeContext* ctx;
    OpenFileRecord* r;
    bool renewed = false;
};

// A free entry of the size log (or of the shape log), renewing the value
// record when the log is full.
FsStatus FreeLogEntry(Cut* c, bool shape, ObjectId* record, DWORD* index) {
    ObjectId header = c->r->file;
    FsStatus status = ReadValueRecordId(c->ctx, record, &header);
    if (status != STATUS_SUCCESS) return status;
    auto find = [&] {
        return shape ? FindFreeStateSlot(c->ctx, record, index)
                     : FindFreeSizeSlot(c->ctx, record, index);
    };
    status = find();
    // Only a full log goes on to the renewal; success and other errors return here.
    if (status != STATUS_NO_SUCH_ENTRY) return status;
    status = RenewValueRecord(c->ctx, record, &header);
    // Plain success means no new record was made, so there would be no fresh log to search: it
    // becomes a failure.
    if (status != STATUS_METADATA_CHANGED) return status == STATUS_SUCCESS ? STATUS_FAILURE : status;
    c->renewed = true;
    return find();
}

FsStatus Truncate(Cut* c, DWORD newSize, DWORD oldSize) {
    VolumeContext* ctx = c->ctx;
    OpenFileRecord* r = c->r;
    const ObjectLayout& l = Layout(ctx);
    ObjectId v;
    DWORD i = 0;
    FsStatus status = FreeLogEntry(c, false, &v, &i);
    // The first mark claims the entry before its value is written and the second says the value is
    // whole, so a power loss between them leaves an entry that can be told from a finished one.
    // For i = 2 the marks go to sizeStates + 2 and the value to sizeValues + 8.
    if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &v, l.sizeStates + i, PAIR0_MASK);
    if (status == STATUS_SUCCESS) status = ChunkProgram(ctx, &newSize, &v, l.sizeValues + 4 * i, 4);
    if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &v, l.sizeStates + i, PAIR1_MASK);
    if (status != STATUS_SUCCESS) return status;

    bool changed = false;
    if (newSize != 0) {
        ObjectRef ref{r->file, SLOT_FILE_DATA};
        status = TruncateObject(ctx, &ref, &r->data, newSize, oldSize, 1);
        if (status == STATUS_METADATA_CHANGED) {
            changed = true;
            status = STATUS_SUCCESS;
        }
    } else {
        // A cut to zero removes the whole tree, so the shape steps are written here around the
        // deletion.
        DWORD shape = 0;
        ObjectId s;
        status = FreeLogEntry(c, true, &s, &shape);
        if (status == STATUS_SUCCESS) status = WriteStateSlot(ctx, &s, shape, TREE_STEP_BEGIN);
        WORD lastBytes = 0;
        BYTE depth = 0;
        // The depth tells DeleteObject how tall the tree is, and must be read before the new shape
        // entry is programmed below.
        if (status == STATUS_SUCCESS) status = ReadRecordState(ctx, &lastBytes, &depth, &s);
        if (status == STATUS_SUCCESS) status = DeleteObject(ctx, &r->data, depth);
        ObjectId header = r->file;
        if (status == STATUS_SUCCESS) status = ClearSlotList(ctx, &header, SLOT_FILE_DATA);
        if (status == STATUS_SUCCESS) {
            r->data = kNoObject;
            ShapeEntry e{0xFF, 0, 0};
            status = ChunkProgram(ctx, &e, &s, l.shapeEntries + 4 * shape, sizeof(e));
        }
        // This mark follows the entry's bytes, so it does not vouch for an entry half written.
        if (status == STATUS_SUCCESS) status = WriteStateSlot(ctx, &s, shape, TREE_STEP_RECORD);
        if (status == STATUS_SUCCESS) status = WriteStateSlot(ctx, &s, shape, TREE_STEP_DONE);
    }
    // The cut is complete.
    if (status == STATUS_SUCCESS) {
        // The steps above may have replaced the value record, so v and i can be out of date: both
        // are looked up again before the last mark.
        ObjectId header = r->file;
        status = ReadValueRecordId(ctx, &v, &header);
    }
    if (status == STATUS_SUCCESS) status = FindSizeEntry(ctx, &v, 1, &i);
    if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &v, l.sizeStates + i, PAIR2_MASK);
    if (status != STATUS_SUCCESS) return status;
    r->written = 1;
    status = StampHandle(r, true);
    // A cut to zero leaves changed false, so there only a renewed record leads to the compaction.
    if (status == STATUS_SUCCESS && (c->renewed || changed)) {
        ObjectId file = r->file;
        status = Settled(CompactObjectChain(ctx, &file, nullptr, COMPACT_HEADER_WALK));
    }
    NudgeReclaim(ctx);
    return status;
}

}  // namespace

// Refusals before the position is compared leave *size untouched; after that it receives the
// record's size, even when the status is an error.
FsStatus SetOpenFileEnd(VolumeContext* ctx, OpenFileRecord* r, DWORD* size, BYTE slotType) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (slotType != OPEN_FILE_SLOT) return STATUS_BAD_SLOT_TYPE;
    status = HandleCheck(ctx, r, SHARING_T_WRITE);
    if (status != STATUS_SUCCESS) return status;
    if (r->pendingFlush > 1) return STATUS_BAD_HANDLE;
    const DWORD position = Position(r).load();
    const DWORD old = r->size;
    if (position == old) {
        if (size != nullptr) *size = old;
        return STATUS_SUCCESS;
    }
    const bool deferred = r->pendingFlush == 1;
    if (old < position) {
        // The gap reads as erased flash; a full volume keeps the size reached.
        DWORD done = 0;
        // With size 1000 and position 1500, this asks for 500 bytes at offset 1000, with no data
        // given.
        status = WriteFileData(ctx, r, nullptr, position - old, old, &done);
        if (!deferred) {
            // The records are synced even after a failed write, since part of the gap may have
            // been added; the write's error takes precedence.
            FsStatus synced = SyncOpenFileRecords(r);
            if (status == STATUS_SUCCESS) status = synced;
        }
    } else if (deferred) {
        r->size = position;  // the flush applies the cut
    } else if (!FragmentAddressIsNone(&r->data)) {
        Cut c{ctx, r};
        status = Truncate(&c, position, old);
        // The size follows only a cut that succeeded, so a failed one leaves the old size in the
        // record that is synced next.
        if (status == STATUS_SUCCESS) r->size = position;
        FsStatus synced = SyncOpenFileRecords(r);
        if (status == STATUS_SUCCESS) status = synced;
    }
    if (size != nullptr) *size = r->size;
    return status;
}
