// Commit and rollback of the uncommitted fragments below an index node.
#include "store_internal.h"

#include "fragment_api.h"

// Entries [first, last] of a node at `level` that the range covers; false
// when it covers none.
static bool EntriesInRange(const StoreGeometry* g, const StoreRange* range, BYTE level, BYTE plain,
                           WORD* first, WORD* last) {
    if (range->whole) {
        *first = 0;
        *last = WORD(g->entriesPerNode - 1);
        return true;
    }
    if (range->length == 0) return false;
    DWORD shift = EntryShift(g, level, plain);
    unsigned long long a = range->offset >> shift;
    unsigned long long b =
        (static_cast<unsigned long long>(range->offset) + range->length - 1) >> shift;
    if (a >= g->entriesPerNode) return false;
    if (b >= g->entriesPerNode) b = g->entriesPerNode - 1;
    *first = WORD(a);
    *last = WORD(b);
    return true;
}

// The part of the range that falls below entry i, relative to that entry.
static StoreRange SubRange(const StoreGeometry* g, const StoreRange* range, BYTE level, BYTE plain,
                           WORD i) {
    if (range->whole) return *range;
    DWORD shift = EntryShift(g, level, plain);
    unsigned long long base = static_cast<unsigned long long>(i) << shift;
    unsigned long long span = 1ull << shift;
    unsigned long long start = range->offset;
    unsigned long long end = start + range->length;
    if (start < base) start = base;
    if (end > base + span) end = base + span;
    StoreRange sub{false, 0, 0};
    if (end > start) {
        sub.offset = DWORD(start - base);
        sub.length = DWORD(end - start);
    }
    return sub;
}

// Calls visit(entry index, sub-range) for each entry of a node at `level`
// that the range covers, in order, until it answers other than 0;
// STATUS_NO_ENTRY (the object ends there) ends the walk with 0.
template <typename Visit>
static FsStatus ForEachEntryInRange(VolumeContext* ctx, const StoreRange* range, BYTE level,
                                    BYTE plain, Visit visit) {
    const StoreGeometry* g = &ctx->store.geometry;
    WORD first = 0, last = 0;
    if (!EntriesInRange(g, range, level, plain, &first, &last)) return STATUS_SUCCESS;
    for (WORD i = first; i <= last; i++) {
        StoreRange sub = SubRange(g, range, level, plain, i);
        FsStatus status = visit(i, &sub);
        if (status == STATUS_NO_ENTRY) break;
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

FsStatus CommitRange(VolumeContext* ctx, const FragmentAddress* node, const StoreRange* range,
                     BYTE level, BYTE plain) {
    if (level == 0) return STATUS_SUCCESS;
    return ForEachEntryInRange(ctx, range, level, plain, [&](WORD i, const StoreRange* sub) {
        IndexEntry current, previous;
        FsStatus status = ReadIndexEntry(ctx, &current, &previous, nullptr, node, i);
        if (status != STATUS_SUCCESS) return status;
        FragmentAddress child = EntryChild(&current);
        status = CommitRange(ctx, &child, sub, BYTE(level - 1), plain);
        BYTE state = 0;
        if (status == STATUS_SUCCESS) status = QueryState(ctx, &child, &state);
        if (status != STATUS_SUCCESS) return status;
        // Only an entry changed since the last commit supersedes a version
        // still in use; older copies name fragments long gone.
        if (!StateAllocated(state)) return FsStatus(STATUS_SUCCESS);
        status = DiscardSupersededCopy(ctx, &previous, &child);
        if (status == STATUS_SUCCESS) status = FragmentCommit(ctx, &child);
        return status;
    });
}

FsStatus RollbackRange(VolumeContext* ctx, const FragmentAddress* node, const StoreRange* range,
                       BYTE level, BYTE plain) {
    if (level == 0) return STATUS_SUCCESS;
    const StoreGeometry* g = &ctx->store.geometry;
    return ForEachEntryInRange(ctx, range, level, plain, [&](WORD i, const StoreRange* sub) {
        IndexEntry current;
        WORD offset = 0;
        FsStatus status = ReadIndexEntry(ctx, &current, nullptr, &offset, node, i);
        if (status != STATUS_SUCCESS) return status;
        // Each pass deletes one copy; a chain holds at most E + 1.
        for (WORD pass = 0;; pass++) {
            if (pass > g->overflowSlots) return FsStatus(STATUS_TREE_CORRUPT);
            FragmentAddress child = EntryChild(&current);
            if (pass == 0) {
                status = RollbackRange(ctx, &child, sub, BYTE(level - 1), plain);
                if (status != STATUS_SUCCESS) return status;
            }
            BYTE state = 0;
            status = QueryState(ctx, &child, &state);
            if (status == STATUS_SUCCESS && StateAllocated(state)) {
                status = FragmentDiscard(ctx, &child);
                state = FRAGMENT_OBSOLETE;
            }
            if (status != STATUS_SUCCESS) return status;
            if (StateLive(state)) {
                // A committed version: updates made in place below it are
                // undone too.
                if (pass > 0) status = RollbackRange(ctx, &child, sub, BYTE(level - 1), plain);
                return status;
            }
            status = MarkEntryDeleted(ctx, node, offset, current.flags);
            if (status == STATUS_SUCCESS)
                status = ReadIndexEntry(ctx, &current, nullptr, &offset, node, i);
            // Nothing older: the slot is gone, the next one goes on.
            if (status == STATUS_NO_ENTRY) return FsStatus(STATUS_SUCCESS);
            if (status != STATUS_SUCCESS) return status;
        }
    });
}

FsStatus CommitObjectTree(VolumeContext* ctx, const FragmentAddress* root, BYTE depth, BYTE plain) {
    if (ctx == nullptr || root == nullptr || !GeometryReady(ctx)) return STATUS_INVALID_ARGUMENT;
    if (depth > ctx->store.geometry.maxDepth) return STATUS_INVALID_ARGUMENT;
    StoreRange whole{true, 0, 0};
    return CommitRange(ctx, root, &whole, depth, plain);
}
