// The mount-time tree checks. Both walk every index node, complete torn
// flag pairs, and leave each slot with one copy in force whose child is
// live, every newer copy deleted and every older one's child discarded.
// The scan keeps what a cut-short write completed (an appended entry whose
// chunk is still only allocated is committed); the repair keeps only what
// was committed. A node whose copy in force had a link started, or whose
// child moved, is copied, and the whole tree is committed under a mark.
#include "store_internal.h"

#include "fragment_api.h"

FsStatus RepairEntryPairs(VolumeContext* ctx, IndexEntry* e, const FragmentAddress* node,
                          WORD offset) {
    WORD flags = e->flags;
    WORD torn = WORD((flags ^ WORD(flags << 1)) & INDEX_PAIR_HIGH_BITS);
    if (torn == 0) return STATUS_SUCCESS;
    e->flags = WORD(flags & ~(torn | (torn >> 1)));
    return FragmentWrite(ctx, node, offset, INDEX_ENTRY_SIZE, e);
}

namespace {

struct TreeCheck {
    bool repair;  // keep committed data only
    bool rewrote;  // a node was copied: the tree is committed afterwards
};

// A child whose node moved, to be linked into its slot.
struct Relink {
    WORD slot;
    FragmentAddress child;
};

FsStatus MarkDeleted(VolumeContext* ctx, const FragmentAddress* node, WORD offset, IndexEntry* e) {
    if (IndexEntryDeleted(e)) return STATUS_SUCCESS;
    FsStatus status = MarkEntryDeleted(ctx, node, offset, e->flags);
    e->flags = WORD(e->flags & ~INDEX_PAIR_DELETED);
    return status;
}

enum class SlotEnd { Next, Skip, EndOfNode };

// The copy in force of a slot whose primary entry is written and live: the
// newest copy the check may keep. Torn pairs are completed and copies that
// were never completed are deleted on the way.
FsStatus ChooseCopy(VolumeContext* ctx, const TreeCheck* check, const FragmentAddress* node,
                    WORD slot, bool* found, WORD* keptOffset, IndexEntry* kept) {
    const StoreGeometry* g = &ctx->store.geometry;
    *found = false;
    ChainCursor c;
    FsStatus status = ChainStart(ctx, &c, node, slot);
    bool first = true;
    while (status == STATUS_SUCCESS) {
        if (!first) {
            status = RepairEntryPairs(ctx, &c.entry, node, c.offset);
            c.ended = !IndexEntrySuperseded(&c.entry);
            if (status != STATUS_SUCCESS) break;
            // A link to a slot never written, or a copy cut short: the chain
            // ends there.
            if (IndexEntryFree(&c.entry) || !IndexEntryWritten(&c.entry)) {
                status = MarkDeleted(ctx, node, c.offset, &c.entry);
                break;
            }
        }
        if (IndexEntryLive(&c.entry)) {
            FragmentAddress child = EntryChild(&c.entry);
            BYTE state = 0;
            status = QueryState(ctx, &child, &state);
            if (status != STATUS_SUCCESS) break;
            bool keep = check->repair ? StateValid(state) : StateInUse(state);
            // The scan drops a newer version that was never committed: the
            // write it belongs to never reached its commit.
            if (!check->repair && c.offset >= g->overflowOffset && c.ended &&
                StateAllocated(state))
                keep = false;
            if (keep) {
                *found = true;
                *keptOffset = c.offset;
                *kept = c.entry;
            }
        }
        if (c.ended) break;
        first = false;
        status = ChainNext(ctx, &c);
    }
    return status;
}

// Every live copy after the one kept (all of them when none is) is deleted,
// so that readers find the kept one.
FsStatus DeleteNewerCopies(VolumeContext* ctx, const FragmentAddress* node, WORD slot, bool found,
                           WORD keptOffset) {
    ChainCursor c;
    FsStatus status = ChainStart(ctx, &c, node, slot);
    bool after = !found;
    while (status == STATUS_SUCCESS) {
        if (after && IndexEntryLive(&c.entry))
            status = MarkDeleted(ctx, node, c.offset, &c.entry);
        if (c.offset == keptOffset) after = true;
        if (status != STATUS_SUCCESS || c.ended) break;
        status = ChainNext(ctx, &c);
    }
    return status;
}

FsStatus CheckIndexNode(VolumeContext* ctx, TreeCheck* check, FragmentAddress* node, BYTE level);

// One primary slot: which copy stays, its subtree checked, its older
// versions dropped.
FsStatus CheckSlot(VolumeContext* ctx, TreeCheck* check, const FragmentAddress* node, WORD slot,
                   BYTE level, SlotEnd* next, bool* needsCopy, Relink* relink, bool* relinked) {
    *next = SlotEnd::Next;
    *relinked = false;
    IndexEntry e;
    WORD offset = PrimaryOffset(slot);
    FsStatus status = ReadRawEntry(ctx, node, offset, &e);
    if (status == STATUS_SUCCESS) status = RepairEntryPairs(ctx, &e, node, offset);
    if (status != STATUS_SUCCESS) return status;
    SlotEnd gone = check->repair ? SlotEnd::Skip : SlotEnd::EndOfNode;
    if (IndexEntryFree(&e)) {
        *next = SlotEnd::EndOfNode;
        return STATUS_SUCCESS;
    }
    if (IndexEntryDeleted(&e)) {
        *next = gone;
        return STATUS_SUCCESS;
    }
    if (!IndexEntryWritten(&e)) {
        *next = gone;
        return MarkDeleted(ctx, node, offset, &e);
    }
    // A next without a link begun: no step writes that; left alone.
    if (!IndexEntrySuperseded(&e) && !IndexEntryLinking(&e) && e.next != INDEX_NEXT_NONE) {
        *next = SlotEnd::Skip;
        return STATUS_SUCCESS;
    }

    bool found = false;
    WORD keptOffset = 0;
    IndexEntry kept;
    IndexEntryClear(&kept);
    status = ChooseCopy(ctx, check, node, slot, &found, &keptOffset, &kept);
    if (status == STATUS_SUCCESS) status = DeleteNewerCopies(ctx, node, slot, found, keptOffset);
    if (status != STATUS_SUCCESS) return status;
    if (!found) {
        *next = gone;
        return STATUS_SUCCESS;
    }
    if (IndexEntryLinking(&kept) && !IndexEntrySuperseded(&kept)) *needsCopy = true;

    FragmentAddress child = EntryChild(&kept);
    if (level > 1) {
        FragmentAddress moved = child;
        status = CheckIndexNode(ctx, check, &moved, BYTE(level - 1));
        if (status == STATUS_NODE_RELOCATED) {
            // Linked after the walk; the commit of the tree drops the old one.
            *relink = Relink{slot, moved};
            *relinked = true;
            return STATUS_SUCCESS;
        }
        if (status != STATUS_SUCCESS) return status;
    }
    // A completed change kept by the scan is committed as its write would
    // have committed it: the version it superseded goes first.
    BYTE state = 0;
    status = QueryState(ctx, &child, &state);
    if (status != STATUS_SUCCESS || !StateAllocated(state)) return status;
    IndexEntry current, previous;
    WORD currentOffset = 0;
    status = ReadIndexEntry(ctx, &current, &previous, &currentOffset, node, slot);
    if (status == STATUS_SUCCESS && currentOffset != keptOffset) status = STATUS_TREE_CORRUPT;
    if (status == STATUS_SUCCESS) status = DiscardSupersededCopy(ctx, &previous, &child);
    if (status == STATUS_SUCCESS) status = FragmentCommit(ctx, &child);
    return status;
}

FsStatus CheckIndexNode(VolumeContext* ctx, TreeCheck* check, FragmentAddress* node, BYTE level) {
    if (level == 0) return STATUS_SUCCESS;
    WORD entries = ctx->store.geometry.entriesPerNode;
    Relink* relinks = static_cast<Relink*>(LocalAlloc(LMEM_FIXED, entries * sizeof(Relink)));
    if (relinks == nullptr) return STATUS_NO_MEMORY;
    WORD relinkCount = 0;
    bool needsCopy = false;
    FsStatus status = STATUS_SUCCESS;
    for (WORD slot = 0; slot < entries; slot++) {
        SlotEnd next = SlotEnd::Next;
        bool relinked = false;
        status = CheckSlot(ctx, check, node, slot, level, &next, &needsCopy, &relinks[relinkCount],
                           &relinked);
        if (status != STATUS_SUCCESS) break;
        if (relinked) relinkCount++;
        if (next == SlotEnd::EndOfNode) break;
    }
    bool copied = false;
    if (status == STATUS_SUCCESS && needsCopy) {
        FragmentAddress copy;
        status = CopyIndexNode(ctx, &copy, node, COPY_NO_SLOT, COPY_NO_SLOT);
        if (status == STATUS_SUCCESS) {
            *node = copy;
            copied = true;
        }
    }
    // Every child that moved, not only the last.
    for (WORD i = 0; status == STATUS_SUCCESS && i < relinkCount; i++) {
        status = UpdateIndexEntry(ctx, node, &relinks[i].child, relinks[i].slot, TRUE,
                                  STORE_MODE_IMMEDIATE, level);
        if (status == STATUS_NODE_RELOCATED) {
            copied = true;
            status = STATUS_SUCCESS;
        }
    }
    LocalFree(relinks);
    if (status != STATUS_SUCCESS) return status;
    if (relinkCount > 0 || copied) check->rewrote = true;
    return copied ? STATUS_NODE_RELOCATED : STATUS_SUCCESS;
}

FsStatus CheckObjectTree(VolumeContext* ctx, const ObjectRef* ref, FragmentAddress* root, BYTE depth,
                         BYTE plain, bool repair) {
    if (ctx == nullptr || ref == nullptr || root == nullptr || !GeometryReady(ctx))
        return STATUS_INVALID_ARGUMENT;
    if (depth > ctx->store.geometry.maxDepth) return STATUS_INVALID_ARGUMENT;
    if (depth == 0 || FragmentAddressIsNone(root)) return STATUS_SUCCESS;
    BYTE state = 0;
    FsStatus status = QueryState(ctx, root, &state);
    if (status != STATUS_SUCCESS) return status;
    if (!StateInUse(state)) return STATUS_TREE_CORRUPT;

    TreeCheck check{repair, false};
    const FragmentAddress oldRoot = *root;
    FragmentAddress newRoot = oldRoot;
    status = CheckIndexNode(ctx, &check, &newRoot, depth);
    bool rootChanged = status == STATUS_NODE_RELOCATED;
    if (rootChanged) status = RecordNewRoot(ctx, ref, &newRoot);
    if (status != STATUS_SUCCESS) {
        if (rootChanged) DiscardIfLive(ctx, &newRoot);
        return status;
    }
    *root = newRoot;
    bool renewed = false;
    if (check.rewrote) {
        StoreRange whole{true, 0, 0};
        status = MarkStep(ctx, ref, TREE_STEP_BEGIN, &renewed);
        if (status == STATUS_SUCCESS) status = CommitRange(ctx, &newRoot, &whole, depth, plain);
        // Under the open mark the mount redoes the commit: the old root may go first.
        if (status == STATUS_SUCCESS && rootChanged) status = SwapRoots(ctx, &oldRoot, &newRoot, true);
        if (status == STATUS_SUCCESS) status = MarkStep(ctx, ref, TREE_STEP_RECORD, &renewed);
        if (status != STATUS_SUCCESS) return status;
    }
    return rootChanged || renewed ? STATUS_METADATA_CHANGED : STATUS_SUCCESS;
}

}  // namespace

FsStatus ScanObjectTree(VolumeContext* ctx, const ObjectRef* ref, FragmentAddress* root, BYTE depth,
                        BYTE plain) {
    return CheckObjectTree(ctx, ref, root, depth, plain, false);
}

FsStatus RepairObjectTree(VolumeContext* ctx, const ObjectRef* ref, FragmentAddress* root,
                          BYTE depth, BYTE plain) {
    return CheckObjectTree(ctx, ref, root, depth, plain, true);
}
