// The object store's tree hooks: a new data root goes into the header's
// data slot list; mark and shape steps go into the value record in force,
// which is renewed first when the log is full. Each hook goes through the
// one callback, so its checks hold for both.
#include "meta_io.h"
#include "object_header.h"
#include "value_record.h"

// Turns the store's tree events into programs on an object's metadata. Each hook packs its event
// into one call of OnNodeRelocated, which checks the arguments and passes it to NewRoot, MarkStep
// or ShapeStep. A mark or shape change runs as a begin step followed by later steps, and these
// find their entry again by its state bytes, since nothing is remembered here between calls. A
// begin step may move the log to a renewed record, which the caller learns from
// STATUS_METADATA_CHANGED.
static bool HasValueRecord(BYTE type) { return type == SLOT_FILE_DATA || type == SLOT_DIRECTORY_DATA; }

// The record in force of the ref's object and a free entry of one log,
// renewing the record when the log is full.
static FsStatus FreeEntry(VolumeContext* ctx, const ObjectRef* ref, ObjectId* record, BYTE log,
                          DWORD* index, bool* renewed) {
    BYTE recordType = ref->slotType == SLOT_FILE_DATA ? SLOT_FILE_RECORD : SLOT_DIRECTORY_RECORD;
    FsStatus status = ReadSlotEntry(ctx, record, &ref->header, recordType);
    if (status != STATUS_SUCCESS) return status;
    auto find = [&]() {
        return log == LOG_MARK ? FindFreeMarkSlot(ctx, record, index)
                               : FindFreeStateSlot(ctx, record, index);
    };
    status = find();
    if (status != STATUS_NO_SUCH_ENTRY) return status;
    status = RenewValueRecord(ctx, record, &ref->header);
    // A renewal reports its success as STATUS_METADATA_CHANGED. Plain success would mean that no
    // new record came into force, so it becomes a failure.
    if (status != STATUS_METADATA_CHANGED) return status == STATUS_SUCCESS ? STATUS_FAILURE : status;
    *renewed = true;
    return find();
}

static FsStatus RecordOf(VolumeContext* ctx, const ObjectRef* ref, ObjectId* record) {
    BYTE recordType = ref->slotType == SLOT_FILE_DATA ? SLOT_FILE_RECORD : SLOT_DIRECTORY_RECORD;
    return ReadSlotEntry(ctx, record, &ref->header, recordType);
}

// Begin claims a free entry by clearing pair 1; record finds the entry in state 1 and clears pair
// 2. Other steps are refused before any read or write.
static FsStatus MarkStep(VolumeContext* ctx, const ObjectRef* ref, TreeStep step) {
    const ObjectLayout& l = Layout(ctx);
    ObjectId record;
    DWORD i = 0;
    bool renewed = false;
    FsStatus status;
    if (step == TREE_STEP_BEGIN) {
        status = FreeEntry(ctx, ref, &record, LOG_MARK, &i, &renewed);
        if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &record, l.markStates + i, PAIR1_MASK);
    } else if (step == TREE_STEP_RECORD) {
        status = RecordOf(ctx, ref, &record);
        if (status == STATUS_SUCCESS) status = FindMarkEntry(ctx, &record, 1, &i);
        if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &record, l.markStates + i, PAIR2_MASK);
    } else {
        return STATUS_BAD_MARK_STEP;
    }
    if (status != STATUS_SUCCESS) return status;
    // The step itself has succeeded in both cases; the changed status only says that the value
    // record was replaced on the way.
    return renewed ? STATUS_METADATA_CHANGED : STATUS_SUCCESS;
}

// Begin clears pair 0 of a free entry, record fills it and clears pair 1, done clears pair 2 and
// abandon pair 3. Done looks for a recorded entry, while record and abandon look for one merely
// begun.
static FsStatus ShapeStep(VolumeContext* ctx, const ObjectRef* ref, TreeStep step, WORD lastChunkBytes,
                          BYTE depth) {
    const ObjectLayout& l = Layout(ctx);
    ObjectId record;
    DWORD i = 0;
    bool renewed = false;
    FsStatus status;
    if (step == TREE_STEP_BEGIN) {
        status = FreeEntry(ctx, ref, &record, LOG_SHAPE, &i, &renewed);
        if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &record, l.shapeEntries + 4 * i, PAIR0_MASK);
    } else if (step == TREE_STEP_RECORD || step == TREE_STEP_DONE || step == TREE_STEP_ABANDON) {
        status = RecordOf(ctx, ref, &record);
        BYTE wanted = step == TREE_STEP_DONE ? 1 : 0;  // recorded, else begun
        if (status == STATUS_SUCCESS) status = FindShapeEntry(ctx, &record, wanted, &i);
        // Entries are four bytes long with the state byte first, so entry 3 starts 12 bytes into
        // the log.
        DWORD at = l.shapeEntries + 4 * i;
        if (status == STATUS_SUCCESS && step == TREE_STEP_RECORD) {
            // The state byte is given as 0xFF, which clears no bits, so the begun mark survives.
            // Pair 1 is cleared only after the values are in; a cut between the two programs
            // leaves an entry that does not yet count as recorded.
            ShapeEntry value{0xFF, depth, lastChunkBytes};
            status = ChunkProgram(ctx, &value, &record, at, sizeof(value));
            if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &record, at, PAIR1_MASK);
        } else if (status == STATUS_SUCCESS) {
            status = ProgramByte(ctx, &record, at, step == TREE_STEP_DONE ? PAIR2_MASK : PAIR3_MASK);
        }
    } else {
        return STATUS_BAD_SHAPE_STEP;
    }
    if (status != STATUS_SUCCESS) return status;
    return renewed ? STATUS_METADATA_CHANGED : STATUS_SUCCESS;
}

static FsStatus NewRoot(VolumeContext* ctx, const ObjectRef* ref, const FragmentAddress* root) {
    BYTE t = ref->slotType;
    if (t != SLOT_FILE_DATA && t != SLOT_FILE_EXTRA && t != SLOT_DIRECTORY_DATA &&
        t != SLOT_DIRECTORY_EXTRA)
        return STATUS_BAD_SLOT_TYPE;
    FsStatus status = WriteSlotEntry(ctx, &ref->header, root, t, FALSE);
    // For a real root, plain success from the slot write is treated as a failure; other statuses
    // are passed on. With no root given, success stands.
    if (status == STATUS_SUCCESS && !IsNone(*root)) return STATUS_FAILURE;
    return status;
}

static FsStatus NewRootHook(VolumeContext* ctx, const ObjectRef* ref, const FragmentAddress* root) {
    return OnNodeRelocated(ctx, ref, root, nullptr, nullptr, 0, 0);
}

// The callback tells events apart by which pointer is set, so the step is copied into a local byte
// to have an address.
static FsStatus MarkHook(VolumeContext* ctx, const ObjectRef* ref, TreeStep step) {
    BYTE value = step;
    return OnNodeRelocated(ctx, ref, nullptr, &value, nullptr, 0, 0);
}

static FsStatus ShapeHook(VolumeContext* ctx, const ObjectRef* ref, TreeStep step,
                          WORD lastChunkBytes, BYTE depth) {
    BYTE value = step;
    return OnNodeRelocated(ctx, ref, nullptr, nullptr, &value, lastChunkBytes, depth);
}

const TreeHooks kMetaTreeHooks = {NewRootHook, MarkHook, ShapeHook};

FsStatus OnNodeRelocated(VolumeContext* ctx, const ObjectRef* ref, const FragmentAddress* newRoot,
                         const BYTE* markStep, const BYTE* shapeStep, WORD lastChunkBytes,
                         BYTE depth) {
    if (!MetaReady(ctx) || ref == nullptr) return STATUS_INVALID_ARGUMENT;
    // Exactly one event per call: none gives 0 and two give 2, and both are refused.
    int given = (newRoot != nullptr) + (markStep != nullptr) + (shapeStep != nullptr);
    if (given != 1) return STATUS_INVALID_ARGUMENT;
    if (newRoot != nullptr) return NewRoot(ctx, ref, newRoot);
    // Only mark and shape steps need a value record. New roots were handled above because they may
    // also belong to the extra slot types.
    if (!HasValueRecord(ref->slotType)) return STATUS_BAD_SLOT_TYPE;
    if (markStep != nullptr) return MarkStep(ctx, ref, TreeStep(*markStep));
    return ShapeStep(ctx, ref, TreeStep(*shapeStep), lastChunkBytes, depth);
}
