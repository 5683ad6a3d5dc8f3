// Steps of the repair walk: its deferred-work lists, header lookups by
// number, the delete mark and the finish of a begun delete, and the final
// sweep of fragments no step committed.
#include "directory_layout.h"
#include "fragment_state.h"
#include "meta_io.h"
#include "names.h"
#include "object_header.h"
#include "repair.h"
#include "value_record.h"

// Queues the work that cut operations left on flash and carries it out in an order that respects
// what depends on what. CheckMovedEntry and CheckDirectoryRoom examine directory data and fill two
// lists in the metadata state. ResolvePendingEntries settles the moved entries and may queue more
// data steps, so it belongs before RunPendingObjects, which works the second list until it is
// empty. The other repair functions settle one header at once. DiscardUnfinishedFragments belongs
// at the end, because it discards allocated fragments that an earlier step may still commit.
template <typename Node>
static FsStatus FreeList(VolumeContext* ctx, Node* MetadataState::*head) {
    if (ctx == nullptr || ctx->metadata == nullptr) return STATUS_INVALID_ARGUMENT;
    // A reference to the head itself: it moves on before its node is freed, so the list stays
    // whole at each step and ends as null.
    Node*& first = Meta(ctx)->*head;
    while (first != nullptr) {
        Node* node = first;
        first = node->next;
        MetaFree(node);
    }
    return STATUS_SUCCESS;
}

FsStatus FreeRepairEntryList(VolumeContext* ctx) {
    return FreeList(ctx, &MetadataState::pendingEntries);
}

FsStatus FreeRepairObjectList(VolumeContext* ctx) {
    return FreeList(ctx, &MetadataState::pendingObjects);
}

// Stores a copy, so the caller's entry may be a local; the copy's next pointer is overwritten.
FsStatus AddPendingEntry(VolumeContext* ctx, const PendingEntry* entry) {
    if (!MetaReady(ctx) || entry == nullptr) return STATUS_INVALID_ARGUMENT;
    auto* e = static_cast<PendingEntry*>(MetaAlloc(sizeof(PendingEntry)));
    if (e == nullptr) return STATUS_NO_MEMORY;
    *e = *entry;
    MetadataState* m = Meta(ctx);
    e->next = m->pendingEntries;
    m->pendingEntries = e;
    return STATUS_SUCCESS;
}

// The new node goes to the head, so the step added last is looked at first. Its parent stays none
// until FindPendingDependency learns it. A header step may come without a `step` and then gets a
// blank one.
FsStatus AddPendingObject(VolumeContext* ctx, const DirectoryDataStep* step, const ObjectId* header,
                          DWORD kind) {
    if (!MetaReady(ctx) || header == nullptr) return STATUS_INVALID_ARGUMENT;
    if (kind != PENDING_HEADER_STEP && kind != PENDING_DATA_STEP) return STATUS_INVALID_ARGUMENT;
    if (kind == PENDING_DATA_STEP && step == nullptr) return STATUS_INVALID_ARGUMENT;
    auto* p = static_cast<PendingObject*>(MetaAlloc(sizeof(PendingObject)));
    if (p == nullptr) return STATUS_NO_MEMORY;
    p->parent = kNoObject;
    p->header = *header;
    p->step = step != nullptr ? *step : DirectoryDataStep{0, {0, 0, 0}, 0};
    p->kind = kind;
    MetadataState* m = Meta(ctx);
    p->next = m->pendingObjects;
    m->pendingObjects = p;
    return STATUS_SUCCESS;
}

// Frees the node, so a caller walking the list has to read its next pointer beforehand. A node
// that is not in the list is refused and not freed.
FsStatus RemovePendingObject(VolumeContext* ctx, PendingObject* node) {
    if (ctx == nullptr || ctx->metadata == nullptr || node == nullptr)
        return STATUS_INVALID_ARGUMENT;
    for (PendingObject** link = &Meta(ctx)->pendingObjects; *link != nullptr;
         link = &(*link)->next) {
        if (*link != node) continue;
        *link = node->next;
        MetaFree(node);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_ARGUMENT;
}

// The old id comes before the new one here, the reverse of ReplaceIdInOpenFiles and
// ReplaceIdInSearches. Both fields are updated because a rewritten header can be the object of one
// step and the parent in another.
FsStatus ReplaceIdInPendingObjects(VolumeContext* ctx, const ObjectId* oldId,
                                   const ObjectId* newId) {
    if (ctx == nullptr || ctx->metadata == nullptr || oldId == nullptr || newId == nullptr)
        return STATUS_INVALID_ARGUMENT;
    const ObjectId from = *oldId, to = *newId;  // either may point into a node
    for (PendingObject* p = Meta(ctx)->pendingObjects; p != nullptr; p = p->next) {
        if (SameId(p->header, from)) p->header = to;
        if (SameId(p->parent, from)) p->parent = to;
    }
    return STATUS_SUCCESS;
}

// The step `node` waits for, or null: a data step of X waits for a header
// step of X; a header step of Y for a data step of Y's parent, which it
// learns once (a header naming itself as its parent is damaged).
FsStatus FindPendingDependency(VolumeContext* ctx, PendingObject* node, PendingObject** waitFor) {
    if (!MetaReady(ctx) || node == nullptr || waitFor == nullptr) return STATUS_INVALID_ARGUMENT;
    *waitFor = nullptr;
    MetadataState* m = Meta(ctx);
    ObjectId target = node->header;
    DWORD kind = PENDING_HEADER_STEP;
    if (node->kind == PENDING_HEADER_STEP) {
        // The root has no parent to wait for, and so a chain of waits ends here. For b inside a:
        // the header of b waits for the data of a, that for the header of a, that for the root's
        // data, and that for the root's header.
        if (SameId(node->header, m->rootId)) return STATUS_SUCCESS;
        if (IsNone(node->parent)) {
            DWORD number = 0, own = 0;
            FsStatus status =
                ReadHeaderBytes(ctx, &number, &node->header, HEADER_OFFSET_PARENT_NUMBER, 4);
            if (status == STATUS_SUCCESS) status = ReadObjectNumber(ctx, &node->header, &own);
            if (status == STATUS_SUCCESS && number == own) status = STATUS_FILE_CORRUPT;
            if (status == STATUS_SUCCESS) status = FindHeaderByNumber(ctx, &node->parent, number);
            if (status != STATUS_SUCCESS) return status;
        }
        if (SameId(node->parent, node->header)) return STATUS_FILE_CORRUPT;
        target = node->parent;
        kind = PENDING_DATA_STEP;
    }
    // The first match is enough: RunPendingObjects asks again before each step, so another step on
    // the same target is found in a later round.
    for (PendingObject* p = m->pendingObjects; p != nullptr; p = p->next) {
        if (p == node || p->kind != kind || !SameId(p->header, target)) continue;
        *waitFor = p;
        break;
    }
    return STATUS_SUCCESS;
}

// Runs one step on the ids as they now are; on 5 `followUp` holds the step
// that its change made due.
FsStatus RunPendingStep(VolumeContext* ctx, const PendingObject* node, PendingObject* followUp) {
    if (!MetaReady(ctx) || node == nullptr || followUp == nullptr) return STATUS_INVALID_ARGUMENT;
    *followUp = PendingObject{nullptr, kNoObject, kNoObject, DirectoryDataStep{0, {0, 0, 0}, 0},
                              PENDING_HEADER_STEP};
    if (node->kind == PENDING_DATA_STEP) {
        if (node->step.action > DATA_STEP_COMPACT) return STATUS_FAILURE;
        FsStatus status = RunDirectoryDataStep(ctx, &node->header, &node->step);
        if (status != STATUS_METADATA_CHANGED) return status;
        BOOL due = FALSE;
        // A data step that changed something can leave the directory's header due for compaction;
        // a header step for the same directory then follows.
        status = HeaderNeedsCompaction(ctx, &node->header, &due);
        if (status != STATUS_SUCCESS || !due) return status;
        followUp->header = node->header;
        return STATUS_METADATA_CHANGED;
    }
    ObjectId copy = kNoObject, parent = kNoObject;
    DWORD chunk = 0;
    FsStatus status = RewriteHeaderIfDue(ctx, &node->header, &copy, &parent, &chunk);
    if (status != STATUS_SUCCESS && status != STATUS_METADATA_CHANGED) return status;
    // The header has a new id whether or not a follow-up is due, so the pending nodes are moved to
    // it before the status is sorted out. `node` is const here but sits in the list and changes
    // with the others.
    if (!IsNone(copy)) {
        const ObjectId old = node->header;  // the node itself takes the new id
        FsStatus replaced = ReplaceIdInPendingObjects(ctx, &old, &copy);
        if (replaced != STATUS_SUCCESS) return replaced;
    }
    if (status != STATUS_METADATA_CHANGED) return status;
    ObjectId data;
    DWORD size = 0;
    status = ReadDirectoryData(ctx, &parent, &data, &size);
    DirectoryDataStep step{DATA_STEP_COMPACT, {0, 0, 0}, chunk};
    BOOL due = FALSE;
    if (status == STATUS_SUCCESS) status = PlanDirectoryDataStep(ctx, &data, size, &step, &due);
    if (status != STATUS_SUCCESS || !due) return status;
    followUp->header = parent;
    followUp->kind = PENDING_DATA_STEP;
    followUp->step = DirectoryDataStep{DATA_STEP_COMPACT, {0, 0, 0}, chunk};
    return STATUS_METADATA_CHANGED;
}

// Each round starts at the head, follows the waits to a step that waits for nothing, runs that
// step and removes it. Ids and waits can change with a step, so nothing is carried over between
// rounds. An error leaves the remaining steps in the list.
FsStatus RunPendingObjects(VolumeContext* ctx) {
    if (!MetaReady(ctx)) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    while (m->pendingObjects != nullptr) {
        DWORD count = 0;
        for (PendingObject* p = m->pendingObjects; p != nullptr; p = p->next) count++;
        PendingObject* node = m->pendingObjects;
        // A chain of waits longer than the list goes round a cycle.
        for (DWORD hops = 0;; hops++) {
            // With 3 steps a chain without a cycle has at most 2 waits, so hops can reach 4 only
            // after some step was met twice.
            if (hops > count) return STATUS_FILE_CORRUPT;
            PendingObject* waitFor = nullptr;
            FsStatus status = FindPendingDependency(ctx, node, &waitFor);
            if (status != STATUS_SUCCESS) return status;
            if (waitFor == nullptr) break;
            node = waitFor;
        }
        PendingObject followUp;
        FsStatus status = RunPendingStep(ctx, node, &followUp);
        // Maintenance that finds the medium full is left to a later mount:
        // what it began is a state the next walk completes.
        if (status == STATUS_MEDIUM_FULL) status = STATUS_SUCCESS;
        if (status != STATUS_SUCCESS && status != STATUS_METADATA_CHANGED) return status;
        // followUp is a separate local, so it outlives the node freed here.
        FsStatus removed = RemovePendingObject(ctx, node);
        if (removed != STATUS_SUCCESS) return removed;
        if (status == STATUS_METADATA_CHANGED) {
            removed = AddPendingObject(ctx, &followUp.step, &followUp.header, followUp.kind);
            if (removed != STATUS_SUCCESS) return removed;
        }
    }
    return STATUS_SUCCESS;
}

static FsStatus QueueDataStep(VolumeContext* ctx, const ObjectId* header, BYTE action,
                              DWORD chunk) {
    DirectoryDataStep step{action, {0, 0, 0}, chunk};
    return AddPendingObject(ctx, &step, header, PENDING_DATA_STEP);
}

// A header fragment still holding a header: a valid or allocated fragment of
// the header kind with the header's magic. Anything else is gone for the
// entries naming it.
static FsStatus IsLiveHeader(VolumeContext* ctx, const ObjectId* id, bool* live) {
    *live = false;
    BYTE kind = 0, state = 0;
    FsStatus status = GetFragmentStatus(ctx, id, &kind, &state);
    if (status != STATUS_SUCCESS) return status;
    if (!StateInUse(state) || (kind & FRAGMENT_KIND_MASK) != FRAGMENT_KIND_HEADER)
        return STATUS_SUCCESS;
    WORD magic = 0;
    status = ChunkRead(ctx, &magic, id, 0, 2);
    if (status != STATUS_SUCCESS) return status;
    *live = magic == OBJECT_HEADER_MAGIC;
    return STATUS_SUCCESS;
}

// Sorts one entry by the state of its child. If the child's header is gone, the entry gets its
// delete flags at once. If it is live, the entry goes to the pending list, because
// ResolvePendingEntry still has to compare it with other headers of the same number.
FsStatus CheckMovedEntry(VolumeContext* ctx, const ObjectId* header, const ObjectId* data,
                         DWORD size, DWORD index) {
    if (!MetaReady(ctx) || header == nullptr || data == nullptr) return STATUS_INVALID_ARGUMENT;
    ObjectId child;
    DWORD hash = 0;
    FsStatus status = ReadDirectoryEntry(ctx, &child, &hash, data, size, index);
    if (status != STATUS_SUCCESS) return status;
    bool live = false;
    status = IsLiveHeader(ctx, &child, &live);
    if (status != STATUS_SUCCESS) return status;
    if (live) {
        // A long name whose extension went: the header's discard was cut
        // after it, so the header goes too.
        WORD length = 0;
        status = ReadObjectNameLength(ctx, &child, &length);
        ObjectId extension = kNoObject;
        if (status == STATUS_SUCCESS && length > OBJECT_NAME_FIELD)
            status = ChunkRead(ctx, &extension, &child, HEADER_OFFSET_NAME, sizeof(extension));
        BYTE kind = 0, state = 0;
        if (status == STATUS_SUCCESS && !IsNone(extension))
            status = GetFragmentStatus(ctx, &extension, &kind, &state);
        if (status != STATUS_SUCCESS) return status;
        if (!IsNone(extension) && !StateInUse(state)) {
            status = DiscardIfInUse(ctx, &child, FRAGMENT_KIND_HEADER);
            if (status != STATUS_SUCCESS) return status;
            live = false;
        }
    }
    if (!live) return ProgramFlags(ctx, data, size, EntryOffset(ctx, index), ENTRY_FLAGS_DELETE);
    // The object numbers are kept beside the ids because they stay the same when a header is
    // rewritten, while the directory's header and data may have new ids by the time the entry is
    // resolved.
    PendingEntry e{nullptr, *header, *data, child, size, index, 0, 0};
    status = ReadObjectNumber(ctx, &child, &e.childNumber);
    if (status == STATUS_SUCCESS) status = ReadObjectNumber(ctx, header, &e.directoryNumber);
    if (status != STATUS_SUCCESS) return status;
    return AddPendingEntry(ctx, &e);
}

// One move-marked entry, on its directory's header and data as they are now.
static FsStatus ResolvePendingEntry(VolumeContext* ctx, const PendingEntry* e) {
    const ObjectLayout& l = Layout(ctx);
    ObjectId found = kNoObject, second = kNoObject;
    FsStatus status = FindNextHeaderByNumber(ctx, &found, nullptr, e->childNumber);
    if (status != STATUS_SUCCESS) return status;
    status = FindNextHeaderByNumber(ctx, &second, &found, e->childNumber);
    if (status != STATUS_SUCCESS && status != STATUS_NOT_FOUND) return status;
    // The entry stays only if its child is the one valid header with that number. Say number 17
    // has headers A and B and this entry names A: the second lookup succeeds, so A is discarded
    // and its entry deleted. A later pending entry naming B then finds B alone and stays.
    const bool stays = SameId(found, e->child) && status == STATUS_NOT_FOUND;
    ObjectId directory = kNoObject, data = kNoObject;
    DWORD size = 0;
    status = FindHeaderByNumber(ctx, &directory, e->directoryNumber);
    if (status == STATUS_SUCCESS) status = ReadDirectoryData(ctx, &directory, &data, &size);
    if (status != STATUS_SUCCESS) return status;
    if (!stays) {
        status = FinishHeaderDiscard(ctx, &e->child);
        // The index was recorded earlier, so it is checked against the entry count as it is now;
        // the data may have become shorter or gone.
        if (status == STATUS_SUCCESS && !IsNone(data) && e->index < DirectoryEntryCount(ctx, size))
            status = ProgramFlags(ctx, &data, size, EntryOffset(ctx, e->index), ENTRY_FLAGS_DELETE);
        if (status != STATUS_SUCCESS) return status;
    }
    // With 32 entries in a chunk, index 70 lies in chunk 2.
    const DWORD chunk = e->index / l.entriesPerChunk;
    bool compacts = false, roomTaken = false;
    MetadataState* m = Meta(ctx);
    for (PendingObject* p = m->pendingObjects; p != nullptr;) {
        // Read now because RemovePendingObject below may free p.
        PendingObject* next = p->next;
        if (p->kind == PENDING_DATA_STEP && SameId(p->header, directory)) {
            if (p->step.action == DATA_STEP_COMPACT && p->step.chunk == chunk) {
                compacts = true;
                break;
            }
            // A removed entry leaves the room the step was to make.
            if (!stays && p->step.action == DATA_STEP_MAKE_ROOM) {
                status = RemovePendingObject(ctx, p);
                if (status != STATUS_SUCCESS) return status;
                roomTaken = true;
            }
        }
        p = next;
    }
    // An entry that stays, or one whose removal took the place of a make-room step, has its chunk
    // compacted. A step already queued for the chunk is enough, and a directory without data has
    // no chunk.
    if ((stays || roomTaken) && !compacts && !IsNone(data))
        return QueueDataStep(ctx, &directory, DATA_STEP_COMPACT, chunk);
    return STATUS_SUCCESS;
}

// An entry leaves the list only once it is resolved, so a failure keeps it at the head. `e` is
// still the head afterwards because ResolvePendingEntry changes only pendingObjects.
FsStatus ResolvePendingEntries(VolumeContext* ctx) {
    if (!MetaReady(ctx)) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    while (m->pendingEntries != nullptr) {
        PendingEntry* e = m->pendingEntries;
        FsStatus status = ResolvePendingEntry(ctx, e);
        if (status != STATUS_SUCCESS) return status;
        m->pendingEntries = e->next;
        MetaFree(e);
    }
    return STATUS_SUCCESS;
}

FsStatus CheckDeleteMark(VolumeContext* ctx, const ObjectId* header, BYTE* mark) {
    if (!MetaReady(ctx) || header == nullptr || mark == nullptr) return STATUS_INVALID_ARGUMENT;
    BYTE value = 0;
    FsStatus status = ChunkRead(ctx, &value, header, HEADER_OFFSET_DELETE_MARK, 1);
    if (status != STATUS_SUCCESS) return status;
    // Neither value means the programming of the mark was cut. Cleared bits cannot be set again
    // without an erase, so the mark can only be completed, not taken back to alive.
    if (value != DELETE_MARK_ALIVE && value != DELETE_MARK_BEGUN) {
        status = MarkHeaderDeleted(ctx, header);
        if (status != STATUS_SUCCESS) return status;
        value = DELETE_MARK_BEGUN;
    }
    *mark = value;
    return STATUS_SUCCESS;
}

// AppendAttributes clears a slot's two counter bits together, and a cut can leave one of them set.
// The counter is programmed only if ClearTornPairs changes it, so a whole one costs no write.
FsStatus RepairAttributeCounter(VolumeContext* ctx, const ObjectId* header) {
    if (!MetaReady(ctx) || header == nullptr) return STATUS_INVALID_ARGUMENT;
    WORD counter = 0;
    FsStatus status = ChunkRead(ctx, &counter, header, HEADER_OFFSET_COUNTER, 2);
    if (status != STATUS_SUCCESS) return status;
    WORD whole = ClearTornPairs(counter);
    if (whole == counter) return STATUS_SUCCESS;
    return ProgramWord(ctx, header, HEADER_OFFSET_COUNTER, whole);
}

FsStatus RepairValueRecordSlot(VolumeContext* ctx, const ObjectId* header, BYTE type,
                               ObjectId* record) {
    if (!MetaReady(ctx) || header == nullptr || record == nullptr) return STATUS_INVALID_ARGUMENT;
    const BYTE slot = type == OBJECT_TYPE_DIRECTORY ? SLOT_DIRECTORY_RECORD : SLOT_FILE_RECORD;
    ObjectId v = kNoObject;
    DWORD vi = 0;
    FsStatus status = RepairSlotList(ctx, header, slot, SLOT_INDEX_NONE, &v, &vi);
    BYTE kind = 0, state = 0;
    if (status == STATUS_SUCCESS) status = GetFragmentStatus(ctx, &v, &kind, &state);
    if (status != STATUS_SUCCESS) return status;
    switch (DecodeFragmentState(state)) {
    case FragmentState::Allocated: {
        // A renewal cut before its commit: the new record carries what
        // was in force, so it takes over.
        if (!(SameId(*header, Meta(ctx)->rootId) && vi == 0)) {
            ObjectId w = kNoObject;
            // Asks for the entry before v. That record is discarded before v is committed, and
            // only while it is valid, so after a cut between the two a retry finds v still
            // allocated and goes on to the commit. With records at 0 and 1 and the second
            // allocated, 0 is discarded and 1 takes over.
            status = RepairSlotList(ctx, header, slot, vi, &w, nullptr);
            if (status == STATUS_SUCCESS) status = GetFragmentStatus(ctx, &w, &kind, &state);
            if (status == STATUS_SUCCESS && StateValid(state)) status = DiscardFragment(ctx, &w);
            if (status != STATUS_SUCCESS) return status;
        }
        status = CommitFragment(ctx, &v);
        if (status != STATUS_SUCCESS) return status;
        break;
    }
    case FragmentState::Valid:
    case FragmentState::Free: break;
    default: return STATUS_FAILURE;
    }
    *record = v;
    return STATUS_SUCCESS;
}

// A cut delete may have taken any of its steps already: each fragment is
// given up only while it is still in use, so a retry neither stops on one
// already discarded nor marks one the reclaim has erased since.
FsStatus FinishObjectDelete(VolumeContext* ctx, const ObjectId* header) {
    if (!MetaReady(ctx) || header == nullptr) return STATUS_INVALID_ARGUMENT;
    BYTE type = 0;
    FsStatus status = ReadObjectType(ctx, &type, header);
    ObjectId record = kNoObject;
    if (status == STATUS_SUCCESS) status = ReadValueRecordId(ctx, &record, header);
    BYTE kind = 0, state = 0;
    if (status == STATUS_SUCCESS) status = GetFragmentStatus(ctx, &record, &kind, &state);
    if (status != STATUS_SUCCESS) return status;
    // The data goes before its record, so a record no longer valid means
    // the data is gone too.
    if (StateValid(state) && (kind & FRAGMENT_KIND_MASK) == FRAGMENT_KIND_STORE) {
        WORD bytes = 0;
        BYTE depth = 0;
        // The depth is read now because DeleteObject needs it for the data, and the record holding
        // it is discarded afterwards.
        status = ReadRecordState(ctx, &bytes, &depth, &record);
        ObjectId data = kNoObject;
        const BYTE slot = type == OBJECT_TYPE_DIRECTORY ? SLOT_DIRECTORY_DATA : SLOT_FILE_DATA;
        if (status == STATUS_SUCCESS) status = ReadSlotEntry(ctx, &data, header, slot);
        if (status == STATUS_SUCCESS) {
            // The root is discarded last: one no longer in use ends a tree
            // already deleted.
            BYTE dataKind = 0, dataState = 0;
            status = GetFragmentStatus(ctx, &data, &dataKind, &dataState);
            if (status == STATUS_SUCCESS && StateInUse(dataState) &&
                (dataKind & FRAGMENT_KIND_MASK) == FRAGMENT_KIND_STORE)
                status = DeleteObject(ctx, &data, depth);
        } else if (status == STATUS_NO_SUCH_ENTRY) {
            // Without a data entry only the record and the header are left to give up.
            status = STATUS_SUCCESS;
        }
        if (status == STATUS_SUCCESS) status = DiscardFragment(ctx, &record);
        if (status != STATUS_SUCCESS) return status;
    }
    // The header goes last because the record and the data are found through its slots; a delete
    // cut before this point can be started again from it.
    return FinishHeaderDiscard(ctx, header);
}

// Queues steps and leaves flash as it is. It looks in turn for room for a new entry, for chunks
// without entries at the end of the data, and for chunks due for compaction. A directory without
// data gets just the make-room step.
FsStatus CheckDirectoryRoom(VolumeContext* ctx, const ObjectId* header, const ObjectId* data,
                            DWORD size) {
    if (!MetaReady(ctx) || header == nullptr || data == nullptr) return STATUS_INVALID_ARGUMENT;
    const ObjectLayout& l = Layout(ctx);
    // The number of chunks: 8192 bytes in chunks of 2048 give k = 4, with indexes 0 to 3.
    const DWORD k = size / l.chunk;
    if (IsNone(*data)) return QueueDataStep(ctx, header, DATA_STEP_MAKE_ROOM, k);
    DWORD offset = 0;
    FsStatus status = FindFreeDirectoryEntry(ctx, data, size, &offset);
    const bool hasFree = status == STATUS_SUCCESS;
    if (!hasFree && status != STATUS_NO_SUCH_ENTRY) return status;
    // Holds the chunk that is compacted to make room, so it is neither trimmed away nor queued a
    // second time below.
    DWORD q = ENTRY_INDEX_NONE;
    if (!hasFree) {
        // Without a free entry: the first chunk with a deleted entry is
        // compacted, else the data grows by a chunk.
        DirectoryDataStep room{DATA_STEP_MAKE_ROOM, {0, 0, 0}, 0};
        BOOL due = FALSE;
        status = PlanDirectoryDataStep(ctx, data, size, &room, &due);
        if (status == STATUS_SUCCESS && due) {
            if (room.action == DATA_STEP_COMPACT) q = room.chunk;
            status = QueueDataStep(ctx, header, room.action, room.chunk);
        }
        if (status != STATUS_SUCCESS) return status;
    }
    if (k == 0) return STATUS_SUCCESS;
    DWORD t = 0;
    status = FindLastEntryChunk(ctx, data, size, &t);
    if (status != STATUS_SUCCESS) return status;
    if (t != k - 1) {
        // The chunk with the free entry, or the one compacted to make one, has to survive the
        // trim. With k = 4, the last entry in chunk 1 and a free one in chunk 2, t becomes 2 and
        // chunk 3 goes; a free entry in chunk 3 makes t = k - 1 and cancels the trim.
        DWORD base = hasFree ? offset / l.chunk : q;
        if (base == ENTRY_INDEX_NONE) return STATUS_FAILURE;
        if (base > t) t = base;
        if (t != k - 1) {
            status = QueueDataStep(ctx, header, DATA_STEP_TRIM, t);
            if (status != STATUS_SUCCESS) return status;
        }
    }
    // Chunks after t are left out because the trim takes them. These steps are added later than
    // the trim and so stand ahead of it in the list.
    for (DWORD i = 0; i <= t && i < k; i++) {
        if (i == q) continue;
        DirectoryDataStep compact{DATA_STEP_COMPACT, {0, 0, 0}, i};
        BOOL due = FALSE;
        status = PlanDirectoryDataStep(ctx, data, size, &compact, &due);
        if (status == STATUS_SUCCESS && due)
            status = QueueDataStep(ctx, header, DATA_STEP_COMPACT, i);
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

// Discards what is still allocated, so it has to follow the steps that commit:
// RepairValueRecordSlot may find an allocated record that is to take over, and an earlier sweep
// would have discarded it. Each call starts from the beginning, so a repeat after a failure takes
// up whatever is left.
FsStatus DiscardUnfinishedFragments(VolumeContext* ctx) {
    if (!MetaReady(ctx)) return STATUS_INVALID_ARGUMENT;
    FragmentAddress at = kNoObject;
    for (;;) {
        FragmentAddress next;
        FsStatus status = EnumerateFragments(ctx, &at, &next, 0xFF, FRAGMENT_ALLOCATED);
        // Running out of allocated fragments is the normal end of the sweep.
        if (status == STATUS_NOT_FOUND) return STATUS_SUCCESS;
        if (status != STATUS_SUCCESS) return status;
        status = DiscardFragment(ctx, &next);
        if (status != STATUS_SUCCESS) return status;
        at = next;
    }
}
