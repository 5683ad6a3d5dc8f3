// The maintenance walk: full headers are rewritten into new fragments and
// chained in their parent's entry, which can fill the parent's chunk, whose
// compaction can fill the parent's header, and so on up to the root; and
// directory data grows by a chunk, is trimmed to whole chunks, or has one
// chunk rewritten with only its entries in use. Each step leaves flash in a
// state the mount-time repair walk recognises.
#include "directory_layout.h"
#include "fragment_state.h"
#include "names.h"
#include "object_header.h"
#include "open_records.h"
#include "value_record.h"

namespace {

// CompactObjectChain starts from a header or a directory and lets two passes alternate. HeaderPass
// copies a header whose logs are nearly used up, and linking the copy takes space in the parent's
// chunk; DataPass then compacts that chunk if its last overflow copy is taken, which can use log
// space in the parent's own header, the next one judged. STATUS_METADATA_CHANGED carries this
// climb upwards, and any other status ends it. Replacements are written and named before the old
// fragment is discarded, and the root id, open files and searches are then pointed at the new
// header.
bool SlotFree(const SlotEntry& s) {
    // The mask tests the upper bit of the eight flag pairs and ignores the lower ones: 0xFFFE
    // still passes, 0xFFFD does not. A slot with an id or a changed reserved field counts as used
    // whatever its flags say.
    return (s.flags & 0xAAAAu) == 0xAAAAu && FragmentAddressIsNone(&s.id) && s.reserved == 0xFFFF;
}

// For callees that must report STATUS_METADATA_CHANGED when they have done their work: a plain
// success means the expected change did not happen and becomes a failure. Callers test for the
// changed status first, and other errors pass through as they are.
FsStatus MustChange(FsStatus status) { return status == STATUS_SUCCESS ? STATUS_FAILURE : status; }

BYTE DataSlot(BYTE type) { return type == OBJECT_TYPE_DIRECTORY ? SLOT_DIRECTORY_DATA : SLOT_FILE_DATA; }
BYTE RecordSlot(BYTE type) {
    return type == OBJECT_TYPE_DIRECTORY ? SLOT_DIRECTORY_RECORD : SLOT_FILE_RECORD;
}

// Carries the id in force of one slot list over to the new header.
FsStatus CarrySlot(VolumeContext* ctx, const ObjectId* from, const ObjectId* to, BYTE type) {
    ObjectId id;
    FsStatus status = ReadSlotEntry(ctx, &id, from, type);
    // An object without data or without a value record has nothing to carry, and the copy's list
    // simply stays empty.
    if (status == STATUS_NO_SUCH_ENTRY) return STATUS_SUCCESS;
    if (status != STATUS_SUCCESS) return status;
    status = WriteSlotEntry(ctx, to, &id, type, TRUE);
    return status == STATUS_METADATA_CHANGED ? STATUS_SUCCESS : MustChange(status);
}

// Both lists, one mutex after the other.
FsStatus ReplaceInRecords(VolumeContext* ctx, const ObjectId* newId, const ObjectId* oldId) {
    FsStatus status = ReplaceIdInOpenFiles(ctx, newId, oldId, nullptr);
    // Runs even when the open files failed, so that the searches do not keep the old id as well.
    // The first failure is the one reported.
    FsStatus searches = ReplaceIdInSearches(ctx, newId, oldId);
    return status != STATUS_SUCCESS ? status : searches;
}

// The newest mark of the directory's value record in a state (0 prepared,
// 1 committing), with the record in force (a renewal may have moved it).
FsStatus ProgramMark(VolumeContext* ctx, const ObjectId* header, BYTE state, BYTE mask) {
    ObjectId record;
    FsStatus status = ReadValueRecordId(ctx, &record, header);
    DWORD i = 0;
    if (status == STATUS_SUCCESS) status = FindMarkEntry(ctx, &record, state, &i);
    if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &record, Layout(ctx).markStates + i, mask);
    return status;
}

// Takes back a chunk rewrite that has not been recorded: a new root that
// nothing names is discarded; a new chunk linked into the old root in place
// is withdrawn, so that the root names the committed chunk again.
FsStatus WithdrawRewrite(VolumeContext* ctx, const ObjectId* header, const ObjectId* data,
                         const ObjectId* rewritten, DWORD size, BYTE rootCommitted) {
    // The header's slot is written later than any call to this function, so a new root can be
    // dropped without touching the header.
    if (rootCommitted) return DiscardFragment(ctx, rewritten);
    BYTE depth = 0;
    FsStatus status = GetTreeShape(ctx, nullptr, &depth, size, 0);
    if (status != STATUS_SUCCESS || depth == 0) return status;
    ObjectRef ref{*header, SLOT_DIRECTORY_DATA};
    // The repair takes the root by a writable pointer; it gets a copy because the caller's root id
    // has to stay as it is.
    ObjectId root = *data;
    status = RepairObjectTree(ctx, &ref, &root, depth, 0);
    return status == STATUS_METADATA_CHANGED ? STATUS_SUCCESS : status;
}

// Reads back the size in force on flash instead of trusting the planned one, so that searches
// follow what was really recorded.
FsStatus RefreshSearches(VolumeContext* ctx, const ObjectId* directory) {
    DWORD size = 0;
    FsStatus status = ReadObjectSize(ctx, &size, directory);
    if (status != STATUS_SUCCESS) return status;
    return SetSearchDataSize(ctx, directory, size);
}

// First chunk holding a deleted primary entry, or the chunk count.
FsStatus FindDeletedChunk(VolumeContext* ctx, const ObjectId* data, DWORD size, DWORD* chunk) {
    const ObjectLayout& l = Layout(ctx);
    DWORD chunks = size / l.chunk;
    *chunk = chunks;
    // With no data root there is nothing to read, and the result is already set to the chunk
    // count, meaning none found.
    if (IsNone(*data)) return STATUS_SUCCESS;
    DWORD area = l.entriesPerChunk * sizeof(DirectoryEntry);
    auto* entries = static_cast<DirectoryEntry*>(MetaAlloc(area));
    if (entries == nullptr) return STATUS_NO_MEMORY;
    FsStatus status = STATUS_SUCCESS;
    for (DWORD j = 0; j < chunks && *chunk == chunks; j++) {
        status = MetaRead(ctx, entries, data, j * l.chunk, area, size, 0);
        if (status != STATUS_SUCCESS) break;
        for (DWORD p = 0; p < l.entriesPerChunk; p++) {
            // A cleared 0x0020 marks a deleted entry. Unused entries are still erased and have the
            // bit set, and so do entries written by a compaction with flags 0xFFF3, so neither
            // kind is taken for a deleted one.
            if ((entries[p].flags & 0x0020u) != 0) continue;
            *chunk = j;
            break;
        }
    }
    MetaFree(entries);
    return status;
}

// Runs the step when it is due; a step `given` as the repair walk queued it
// runs as it stands, only a growth being planned again and a trim or
// compaction past the data's end passed over.
FsStatus DataPass(VolumeContext* ctx, const ObjectId* directory, ObjectId data, DWORD size,
                  DirectoryDataStep step, bool* goOn, bool given = false) {
    *goOn = false;
    BOOL due = FALSE;
    const DWORD chunk = Layout(ctx).chunk;
    FsStatus status = STATUS_SUCCESS;
    if (given && step.action == DATA_STEP_TRIM) {
        // The queued step may have been carried out already. Keeping chunks 0 to 1 is due while
        // the data has three chunks, and is passed over once it has two.
        due = (step.chunk + 1) * chunk < size;
    } else if (given && step.action == DATA_STEP_COMPACT) {
        due = step.chunk < size / chunk;
    } else {
        // Planning can replace the step as well as judge it: a request for room may come back as a
        // compaction. The branches below therefore have to look at the action after this call.
        status = PlanDirectoryDataStep(ctx, &data, size, &step, &due);
    }
    if (status != STATUS_SUCCESS || !due) return status;
    if (step.action == DATA_STEP_MAKE_ROOM) {
        // Growth is a write of one chunk without source data at the present end, so a directory of
        // two chunks gets an erased third one.
        ObjectRef ref{*directory, SLOT_DIRECTORY_DATA};
        DWORD written = 0;
        status = WriteObject(ctx, &ref, &data, nullptr, chunk, size, size, &written, nullptr,
                             nullptr, STORE_MODE_IMMEDIATE, 0);
    } else if (step.action == DATA_STEP_TRIM) {
        // The step names the last chunk to keep, hence the plus one: chunk 2 leaves a size of
        // three chunks.
        status = SetDirectoryDataSize(ctx, directory, &data, size, (step.chunk + 1) * chunk);
    } else {
        ChunkEntryNode* list = nullptr;
        status = CollectChunkEntries(ctx, &list, &data, size, step.chunk);
        if (status == STATUS_SUCCESS)
            status = CompactDirectoryChunk(ctx, &list, &data, directory, size, step.chunk);
        // Frees what is left on either kind of failure: a collection that stopped half-way, or
        // entries the compaction had not yet programmed. After a full run the list is empty.
        FreeChunkEntryList(list);
    }
    // Every search of the directory follows a change of its size, whatever
    // the step reported.
    if (step.action != DATA_STEP_COMPACT &&
        (status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED)) {
        FsStatus refreshed = RefreshSearches(ctx, directory);
        if (refreshed != STATUS_SUCCESS) return refreshed;
    }
    // The changed status means that log space in the directory's header may have been used, so the
    // caller should judge that header next.
    if (status != STATUS_METADATA_CHANGED) return status;
    *goOn = true;
    return STATUS_SUCCESS;
}

// Climbs from header y towards the root. For a file in directory D, the file's header is copied,
// D's chunk with its entry is compacted if full, and then D's header is judged in the same way.
// The climb ends at the first level with nothing due, at a replaced root, or on an error.
FsStatus HeaderPass(VolumeContext* ctx, ObjectId y, ObjectId* first) {
    for (;;) {
        ObjectId copy = kNoObject, parent = kNoObject;
        DWORD chunk = 0;
        FsStatus status = RewriteHeaderIfDue(ctx, &y, &copy, &parent, &chunk);
        // A replaced root reports plain success because it has no parent to go on with. Its new id
        // still has to reach a caller whose walk began there.
        if (status == STATUS_SUCCESS && first != nullptr && !IsNone(copy)) *first = copy;
        if (status != STATUS_METADATA_CHANGED) return status;
        // The caller's id belongs to the starting object alone. Clearing the pointer keeps the ids
        // of parents copied further up from overwriting it.
        if (first != nullptr) {
            *first = copy;
            first = nullptr;
        }
        ObjectId data;
        DWORD size = 0;
        status = ReadDirectoryData(ctx, &parent, &data, &size);
        if (status != STATUS_SUCCESS) return status;
        // The chunk is the one in which the copy was just linked. DataPass plans this step before
        // running it, so a chunk whose last overflow copy is still free is left alone and the
        // climb stops.
        DirectoryDataStep step{DATA_STEP_COMPACT, {0, 0, 0}, chunk};
        bool goOn = false;
        status = DataPass(ctx, &parent, data, size, step, &goOn);
        if (!goOn) return status;
        y = parent;
    }
}

}  // namespace

// Reports a header as due while some slots remain, so that there is still room to record further
// changes before the rewrite has happened. It looks at one chosen slot in each list and at the
// attribute counter, and a used one among the three is enough.
FsStatus HeaderNeedsCompaction(VolumeContext* ctx, const ObjectId* header, BOOL* due) {
    if (!MetaReady(ctx) || header == nullptr || due == nullptr) return STATUS_INVALID_ARGUMENT;
    const ObjectLayout& l = Layout(ctx);
    *due = FALSE;
    // Only the bytes judged: the walk asks this of every header.
    BYTE head[HEADER_OFFSET_COUNTER + 2];
    FsStatus status = ChunkRead(ctx, head, header, 0, sizeof(head));
    if (status != STATUS_SUCCESS) return status;
    const BYTE type = head[HEADER_OFFSET_TYPE];
    if (type != OBJECT_TYPE_FILE && type != OBJECT_TYPE_DIRECTORY) return STATUS_BAD_OBJECT_TYPE;
    // Assembled low byte first. The test below wants bits 15, 13 and 11 still set: 0xFFFF is not
    // due, while 0xF7FF has lost bit 11 and is.
    const WORD counter = WORD(head[HEADER_OFFSET_COUNTER] | (head[HEADER_OFFSET_COUNTER + 1] << 8));
    const DWORD records = type == OBJECT_TYPE_DIRECTORY ? l.dirRecordSlotCount : l.fileRecordSlotCount;
    SlotEntry dataSlot, recordSlot;
    // With 16 data slots this reads index 12, leaving three behind it when it is found used. The
    // record list is judged at its third slot from the end, and its length depends on the object
    // type.
    status = ChunkRead(ctx, &dataSlot, header, l.dataSlots + (l.dataSlotCount - 4u) * sizeof(SlotEntry),
                       sizeof(SlotEntry));
    if (status == STATUS_SUCCESS)
        status = ChunkRead(ctx, &recordSlot, header, l.recordSlots + (records - 3u) * sizeof(SlotEntry),
                           sizeof(SlotEntry));
    if (status == STATUS_SUCCESS &&
        ((counter & 0xA800u) != 0xA800u || !SlotFree(dataSlot) || !SlotFree(recordSlot)))
        *due = TRUE;
    return status;
}

// Builds a fresh header holding only what is in force, then swaps it for the old one. A root ends
// with STATUS_SUCCESS; any other header ends with STATUS_METADATA_CHANGED and the parent chunk its
// entry is in, which is what lets HeaderPass go on upwards.
FsStatus CopyObjectHeader(VolumeContext* ctx, const ObjectId* header, ObjectId* copyOut,
                          const ObjectId* parentData, DWORD parentSize, DWORD* chunk) {
    if (!MetaReady(ctx) || header == nullptr || copyOut == nullptr) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    const bool root = SameId(*header, m->rootId);
    // The root has no entry in a parent, so it alone may come without parent data.
    if (!root && parentData == nullptr) return STATUS_INVALID_ARGUMENT;
    BYTE head[HEADER_OFFSET_ATTRIBUTES];
    FsStatus status = ChunkRead(ctx, head, header, 0, sizeof(head));
    if (status != STATUS_SUCCESS) return status;
    const BYTE type = head[HEADER_OFFSET_TYPE];
    if (type != OBJECT_TYPE_FILE && type != OBJECT_TYPE_DIRECTORY) return STATUS_BAD_OBJECT_TYPE;

    ObjectId copy;
    status = AllocateMetaFragment(ctx, &copy, header, root ? FRAGMENT_KIND_ROOT : FRAGMENT_KIND_HEADER);
    if (status != STATUS_SUCCESS) return status;
    // An empty attribute log, restarted with the attributes in force.
    head[HEADER_OFFSET_COUNTER] = head[HEADER_OFFSET_COUNTER + 1] = 0xFF;
    status = ChunkProgram(ctx, head, &copy, 0, sizeof(head));
    DWORD attributes = 0;
    if (status == STATUS_SUCCESS) status = ReadAttributes(ctx, &attributes, header);
    if (status == STATUS_SUCCESS) {
        status = AppendAttributes(ctx, &copy, attributes);
        status = status == STATUS_METADATA_CHANGED ? STATUS_SUCCESS : MustChange(status);
    }
    BYTE name[OBJECT_NAME_FIELD];
    if (status == STATUS_SUCCESS) status = ChunkRead(ctx, name, header, HEADER_OFFSET_NAME, sizeof(name));
    if (status == STATUS_SUCCESS) status = ChunkProgram(ctx, name, &copy, HEADER_OFFSET_NAME, sizeof(name));
    // One id per list is carried over, however many slots the old header had used. This is where
    // the copy regains its free slots.
    if (status == STATUS_SUCCESS) status = CarrySlot(ctx, header, &copy, DataSlot(type));
    if (status == STATUS_SUCCESS) status = CarrySlot(ctx, header, &copy, RecordSlot(type));

    if (status == STATUS_SUCCESS && root) {
        // The new root is valid before the old one goes.
        status = CommitFragment(ctx, &copy);
        if (status != STATUS_SUCCESS) {
            DiscardFragment(ctx, &copy);
            return status;
        }
        *copyOut = copy;
        // Kept by value because header may point at the root id itself, which is overwritten two
        // lines further on, while the records still have to be searched for the old id.
        const ObjectId old = *header;
        status = DiscardFragment(ctx, &old);
        // Set even if the discard failed: the new root is already committed and is the one to use
        // from here on.
        m->rootId = copy;
        FsStatus replaced = ReplaceInRecords(ctx, &copy, &old);
        return status != STATUS_SUCCESS ? status : replaced;
    }
    // A root gets this far only with a failure from the steps above, and its copy is then
    // discarded below like any other.
    DWORD c = 0;
    if (status == STATUS_SUCCESS) {
        status = UpdateDirectoryEntry(ctx, &c, parentData, &copy, header, parentSize);
        status = status == STATUS_METADATA_CHANGED ? STATUS_SUCCESS : MustChange(status);
    }
    if (status != STATUS_SUCCESS) {
        // Nothing names the new fragment until the chain's last program.
        DiscardFragment(ctx, &copy);
        return status;
    }
    // The entry names the new header before the old one goes.
    *copyOut = copy;
    if (chunk != nullptr) *chunk = c;
    const ObjectId old = *header;
    status = DiscardFragment(ctx, &old);
    // The reverse of the root's order. The parent's entry already leads to this copy, whereas a
    // root has no such entry and must be valid on its own before the old one goes.
    if (status == STATUS_SUCCESS) status = CommitFragment(ctx, &copy);
    if (status != STATUS_SUCCESS) return status;
    status = ReplaceInRecords(ctx, &copy, &old);
    return status == STATUS_SUCCESS ? STATUS_METADATA_CHANGED : status;
}

// Gathers the child, hash and position of the entries in force, so the chunk can be rebuilt after
// it has been erased. Nodes are put in front, which leaves the list in descending order; the
// stored position makes that harmless. On failure the partial list stays with the caller, who
// frees it.
FsStatus CollectChunkEntries(VolumeContext* ctx, ChunkEntryNode** list, const ObjectId* data,
                             DWORD size, DWORD chunk) {
    if (!MetaReady(ctx) || list == nullptr || data == nullptr) return STATUS_INVALID_ARGUMENT;
    const ObjectLayout& l = Layout(ctx);
    *list = nullptr;
    for (DWORD p = 0; p < l.entriesPerChunk; p++) {
        ObjectId child;
        DWORD hash = 0;
        // Entries are numbered across the whole directory: with 32 per chunk, position 5 of chunk
        // 2 is index 69.
        FsStatus status = ReadDirectoryEntry(ctx, &child, &hash, data, size, chunk * l.entriesPerChunk + p);
        if (status == STATUS_NO_SUCH_ENTRY) continue;
        if (status != STATUS_SUCCESS) return status;
        auto* node = static_cast<ChunkEntryNode*>(MetaAlloc(sizeof(ChunkEntryNode)));
        if (node == nullptr) return STATUS_NO_MEMORY;
        *node = ChunkEntryNode{*list, child, hash, p};
        *list = node;
    }
    return STATUS_SUCCESS;
}

void FreeChunkEntryList(ChunkEntryNode* list) {
    while (list != nullptr) {
        ChunkEntryNode* next = list->next;
        MetaFree(list);
        list = next;
    }
}

// Rewrites one chunk as a transaction tracked by a mark in the value record: prepare, write the
// erased chunk, program the entries, name a new root, set the mark to committing, commit the tree,
// close the mark. Entries keep their positions, so their indexes do not change. The list is
// consumed as entries are written, and *data moves to the new root once that root is committed.
FsStatus CompactDirectoryChunk(VolumeContext* ctx, ChunkEntryNode** list, ObjectId* data,
                               const ObjectId* header, DWORD size, DWORD chunk) {
    if (!MetaReady(ctx) || list == nullptr || data == nullptr || header == nullptr)
        return STATUS_INVALID_ARGUMENT;
    const ObjectLayout& l = Layout(ctx);
    // A root that a failed rewrite recorded but never committed is the
    // repair walk's: a rewrite over it would drop it while the header names it.
    BYTE kind = 0, state = 0;
    FsStatus status = GetFragmentStatus(ctx, data, &kind, &state);
    if (status != STATUS_SUCCESS) return status;
    if (!StateValid(state)) return STATUS_FILE_CORRUPT;
    status = PrepareValueRecord(ctx, header);
    if (status != STATUS_SUCCESS && status != STATUS_METADATA_CHANGED) return status;
    // Remembers that the header's metadata was touched, since later statuses overwrite this one.
    // It decides the final return value and with it whether the header is judged next.
    bool counted = status == STATUS_METADATA_CHANGED;

    // The chunk is rewritten erased into fragments the transaction commits.
    ObjectRef ref{*header, SLOT_DIRECTORY_DATA};
    // Starts as the old root and is replaced if the write makes a new one; *data keeps the old id,
    // which both the withdrawal and the later discard need.
    ObjectId rewritten = *data;
    DWORD written = 0;
    BYTE shapeBegun = 0, rootCommitted = 0;
    status = WriteObject(ctx, &ref, &rewritten, nullptr, l.chunk, chunk * l.chunk, size, &written,
                         &shapeBegun, &rootCommitted, STORE_MODE_DEFERRED, 0);
    if (status == STATUS_MEDIUM_FULL) {
        // Closed without being opened: the byte reads 0xCC, the chunk is as it was.
        FsStatus closed = ProgramMark(ctx, header, 0, PAIR2_MASK);
        return closed != STATUS_SUCCESS ? closed : STATUS_MEDIUM_FULL;
    }
    if (status != STATUS_SUCCESS && status != STATUS_METADATA_CHANGED) return status;
    counted = counted || status == STATUS_METADATA_CHANGED;

    // The write may have left STATUS_METADATA_CHANGED here, which would stop the loop before its
    // first entry.
    status = STATUS_SUCCESS;
    while (*list != nullptr && status == STATUS_SUCCESS) {
        ChunkEntryNode* node = *list;
        // The entry is written with its current child and no link to an overflow copy, so a chain
        // of earlier updates shrinks to this one entry and the chunk's copies are free again.
        DirectoryEntry e{node->child, ENTRY_NEXT_NONE, 0xFFF3u, node->hash};
        status = MetaProgram(ctx, &e, &rewritten, chunk * l.chunk + node->position * sizeof(e),
                             sizeof(e), size);
        *list = node->next;
        MetaFree(node);
    }
    if (status != STATUS_SUCCESS) {
        // Entries half written: readers go back to the old chunk, and the
        // mark says the chunk is unchanged.
        FsStatus back = WithdrawRewrite(ctx, header, data, &rewritten, size, rootCommitted);
        // The mark is closed only when the old chunk is back in force. Otherwise it stays open and
        // the failed rewrite remains visible in the value record.
        if (back == STATUS_SUCCESS) ProgramMark(ctx, header, 0, PAIR2_MASK);
        return status;
    }
    // If the root was updated in place, the header's slot already names it and no slot is used up.
    if (rootCommitted) {
        status = WriteSlotEntry(ctx, header, &rewritten, SLOT_DIRECTORY_DATA, FALSE);
        status = status == STATUS_METADATA_CHANGED ? STATUS_SUCCESS : MustChange(status);
        counted = true;
    }
    // Must follow the entries and the root slot: a mark in the committing state then means that
    // the new chunk is complete.
    if (status == STATUS_SUCCESS) status = ProgramMark(ctx, header, 0, PAIR1_MASK);
    BYTE depth = 0;
    if (status == STATUS_SUCCESS) status = GetTreeShape(ctx, nullptr, &depth, size, 0);
    if (status == STATUS_SUCCESS) status = CommitObjectTree(ctx, &rewritten, depth, 0);
    if (status == STATUS_SUCCESS && rootCommitted) {
        status = DiscardFragment(ctx, data);
        if (status == STATUS_SUCCESS) status = CommitFragment(ctx, &rewritten);
        if (status == STATUS_SUCCESS) *data = rewritten;
    }
    // The mark was moved on above, so it is now looked up as committing, not as prepared.
    if (status == STATUS_SUCCESS) status = ProgramMark(ctx, header, 1, PAIR2_MASK);
    if (status != STATUS_SUCCESS) return status;
    return counted ? STATUS_METADATA_CHANGED : STATUS_SUCCESS;
}

// Trims the data through a size entry that passes three states: claimed before its value is
// written, recorded once the value is whole, and finished after the cut. A stop between them
// leaves an entry whose state tells how far the trim had come.
FsStatus SetDirectoryDataSize(VolumeContext* ctx, const ObjectId* header, const ObjectId* data,
                              DWORD oldSize, DWORD newSize) {
    if (!MetaReady(ctx) || header == nullptr || data == nullptr) return STATUS_INVALID_ARGUMENT;
    const ObjectLayout& l = Layout(ctx);
    ObjectId record;
    FsStatus status = ReadValueRecordId(ctx, &record, header);
    if (status != STATUS_SUCCESS) return status;
    bool counted = false;
    DWORD i = 0;
    status = FindFreeSizeSlot(ctx, &record, &i);
    // The size log is full. Renewing the record makes room and puts its new id in record, so the
    // second search runs on the new one.
    if (status == STATUS_NO_SUCH_ENTRY) {
        status = RenewValueRecord(ctx, &record, header);
        if (status != STATUS_METADATA_CHANGED) return MustChange(status);
        counted = true;
        status = FindFreeSizeSlot(ctx, &record, &i);
    }
    // The claim comes before the value, so a half-written size sits in an entry not yet marked as
    // recorded. Values are four bytes each: entry 3 is at offset 12 of the list.
    if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &record, l.sizeStates + i, PAIR0_MASK);
    if (status == STATUS_SUCCESS)
        status = ChunkProgram(ctx, &newSize, &record, l.sizeValues + 4 * i, sizeof(newSize));
    if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &record, l.sizeStates + i, PAIR1_MASK);
    if (status != STATUS_SUCCESS) return status;
    ObjectRef ref{*header, SLOT_DIRECTORY_DATA};
    ObjectId root = *data;
    status = TruncateObject(ctx, &ref, &root, newSize, oldSize, 0);
    if (status != STATUS_SUCCESS && status != STATUS_METADATA_CHANGED) return status;
    counted = counted || status == STATUS_METADATA_CHANGED;
    // The cut may have renewed the record: its recorded entry moved along.
    status = ReadValueRecordId(ctx, &record, header);
    if (status == STATUS_SUCCESS) status = FindSizeEntry(ctx, &record, 1, &i);
    if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &record, l.sizeStates + i, PAIR2_MASK);
    if (status != STATUS_SUCCESS) return status;
    return counted ? STATUS_METADATA_CHANGED : STATUS_SUCCESS;
}

FsStatus FindLastEntryChunk(VolumeContext* ctx, const ObjectId* data, DWORD size, DWORD* chunk) {
    if (!MetaReady(ctx) || data == nullptr || chunk == nullptr) return STATUS_INVALID_ARGUMENT;
    // A scan from index 0 for an id no entry may hold.
    DWORD last = 0;
    ObjectId none = kNoObject;
    // The search is expected to fail; what counts is the last index it leaves behind. With 32
    // entries per chunk, index 70 gives chunk 2. A directory without entries gives chunk 0, the
    // same as one whose entries all lie there.
    FsStatus status = FindDirectoryEntryByChunks(ctx, &none, nullptr, &last, data, size);
    if (status == STATUS_SUCCESS) return STATUS_FAILURE;
    if (status != STATUS_NO_SUCH_ENTRY) return status;
    *chunk = last == ENTRY_INDEX_NONE ? 0 : last / Layout(ctx).entriesPerChunk;
    return STATUS_SUCCESS;
}

// Decides whether a step is needed and fills in its chunk, without writing to flash. Success with
// *due still FALSE means there is nothing to do. The caller must use the step as it comes back, as
// its action may have changed.
FsStatus PlanDirectoryDataStep(VolumeContext* ctx, const ObjectId* data, DWORD size,
                               DirectoryDataStep* step, BOOL* due) {
    if (!MetaReady(ctx) || data == nullptr || step == nullptr || due == nullptr)
        return STATUS_INVALID_ARGUMENT;
    const ObjectLayout& l = Layout(ctx);
    *due = FALSE;
    const DWORD chunks = size / l.chunk;
    DWORD offset = 0;
    switch (step->action) {
    case DATA_STEP_MAKE_ROOM: {
        FsStatus status = FindFreeDirectoryEntry(ctx, data, size, &offset);
        if (status == STATUS_SUCCESS) return STATUS_SUCCESS;
        if (status != STATUS_NO_SUCH_ENTRY) return status;
        DWORD deleted = 0;
        status = FindDeletedChunk(ctx, data, size, &deleted);
        if (status != STATUS_SUCCESS) return status;
        // Space held by deleted entries is reclaimed before the directory is allowed to grow.
        if (deleted < chunks) {
            *step = DirectoryDataStep{DATA_STEP_COMPACT, {0, 0, 0}, deleted};
        } else {
            // Entry indexes stay below the name cache's 16 bits.
            if ((chunks + 1) * l.entriesPerChunk > DIRECTORY_ENTRY_LIMIT) return STATUS_SUCCESS;
            *step = DirectoryDataStep{DATA_STEP_MAKE_ROOM, {0, 0, 0}, chunks};
        }
        *due = TRUE;
        return STATUS_SUCCESS;
    }
    case DATA_STEP_TRIM: {
        FsStatus status = FindFreeDirectoryEntry(ctx, data, size, &offset);
        if (status == STATUS_NO_SUCH_ENTRY) return STATUS_FAILURE;
        if (status != STATUS_SUCCESS) return status;
        DWORD f = offset / l.chunk;
        // The first free entry is already in the last chunk, so no whole chunk can go.
        if (f + 1 >= chunks) return STATUS_SUCCESS;
        DWORD k = 0;
        status = FindLastEntryChunk(ctx, data, size, &k);
        // The step below keeps everything up to the later of the two chunks, so that no entry is
        // cut off and a free one remains. With five chunks, a free entry in chunk 1 and the last
        // entry in chunk 3, chunk 3 is the last one kept.
        if (status != STATUS_SUCCESS) return status;
        *step = DirectoryDataStep{DATA_STEP_TRIM, {0, 0, 0}, k > f ? k : f};
        *due = TRUE;
        return STATUS_SUCCESS;
    }
    case DATA_STEP_COMPACT: {
        if (step->chunk >= chunks) return STATUS_INVALID_ARGUMENT;
        OverflowCopy c;
        // Looking at the chunk's last overflow copy is enough: while that one is free, another
        // update can still be chained.
        FsStatus status = MetaRead(ctx, &c, data, CopyOffset(ctx, step->chunk, l.copiesPerChunk - 1u),
                                   sizeof(c), size, 0);
        if (status != STATUS_SUCCESS) return status;
        *due = CopyFree(c) ? FALSE : TRUE;
        return STATUS_SUCCESS;
    }
    default: return STATUS_INVALID_ARGUMENT;
    }
}

FsStatus RewriteHeaderIfDue(VolumeContext* ctx, const ObjectId* header, ObjectId* copy,
                            ObjectId* parentOut, DWORD* chunk) {
    if (!MetaReady(ctx) || header == nullptr || copy == nullptr || parentOut == nullptr ||
        chunk == nullptr)
        return STATUS_INVALID_ARGUMENT;
    *copy = kNoObject;
    *parentOut = kNoObject;
    BOOL due = FALSE;
    FsStatus status = HeaderNeedsCompaction(ctx, header, &due);
    if (status != STATUS_SUCCESS || !due) return status;
    // Settled before the copy, which changes the root id. A root skips the parent lookup.
    const bool root = SameId(*header, Meta(ctx)->rootId);
    ObjectId parent = kNoObject, data = kNoObject;
    DWORD size = 0;
    if (!root) {
        DWORD number = 0, own = 0;
        // The parent is found by its number because a header's address changes with each rewrite,
        // while its number is copied along.
        status = ReadHeaderBytes(ctx, &number, header, HEADER_OFFSET_PARENT_NUMBER, 4);
        if (status == STATUS_SUCCESS)
            status = ReadHeaderBytes(ctx, &own, header, HEADER_OFFSET_OWN_NUMBER, 4);
        // A header that names itself as its parent would chain itself.
        if (status == STATUS_SUCCESS && number == own) status = STATUS_FILE_CORRUPT;
        if (status == STATUS_SUCCESS) status = FindHeaderByNumber(ctx, &parent, number);
        if (status == STATUS_SUCCESS) status = ReadDirectoryData(ctx, &parent, &data, &size);
        if (status != STATUS_SUCCESS) return status;
    }
    status = CopyObjectHeader(ctx, header, copy, root ? nullptr : &data, size, chunk);
    // A parent is handed back only when its chunk took the new link, which is the sole case in
    // which the climb continues.
    if (status == STATUS_METADATA_CHANGED) *parentOut = parent;
    return status;
}

// Runs one queued step without climbing to the headers. STATUS_METADATA_CHANGED tells the caller
// that the directory's header may now be due, and following that up is left to it.
FsStatus RunDirectoryDataStep(VolumeContext* ctx, const ObjectId* directory,
                              const DirectoryDataStep* step) {
    if (!MetaReady(ctx) || directory == nullptr || step == nullptr) return STATUS_INVALID_ARGUMENT;
    ObjectId data;
    DWORD size = 0;
    FsStatus status = ReadDirectoryData(ctx, directory, &data, &size);
    if (status != STATUS_SUCCESS) return status;
    bool goOn = false;
    status = DataPass(ctx, directory, data, size, *step, &goOn, true);
    return goOn ? STATUS_METADATA_CHANGED : status;
}

// Entry to the walk. The header mode starts by judging the object itself; the data mode first runs
// a planned step on a directory's data and goes on to its header only if the step changed
// metadata. *object is updated when the starting header moves, so callers must not keep the old
// id.
FsStatus CompactObjectChain(VolumeContext* ctx, ObjectId* object, const DirectoryDataStep* step,
                            BYTE mode) {
    if (!MetaReady(ctx) || object == nullptr) return STATUS_INVALID_ARGUMENT;
    if (mode == COMPACT_HEADER_WALK) return HeaderPass(ctx, *object, object);
    if (mode != COMPACT_DATA_WALK || step == nullptr) return STATUS_INVALID_ARGUMENT;
    // A copy, because HeaderPass writes the new id through object while the directory is still
    // being worked on.
    const ObjectId directory = *object;
    ObjectId data;
    DWORD size = 0;
    FsStatus status = ReadDirectoryData(ctx, &directory, &data, &size);
    if (status != STATUS_SUCCESS) return status;
    bool goOn = false;
    status = DataPass(ctx, &directory, data, size, *step, &goOn);
    if (!goOn) return status;
    return HeaderPass(ctx, directory, object);
}
