// Pieces the object store's own files share: geometry arithmetic, index
// entries, tree walks, the write steps and the tree callback.
#pragma once

#include <windows.h>

#include "fragment_address.h"
#include "fragment_state.h"
#include "fs_status.h"
#include "index_entry.h"
#include "object_store.h"
#include "store_geometry.h"
#include "volume_context.h"

// ---- Geometry -------------------------------------------------------------------

// Fills the geometry from the plain and split chunk sizes;
// STATUS_INVALID_ARGUMENT unless both are powers of two with the split chunk at
// most the plain one and at least two entries per node.
FsStatus ComputeTreeGeometry(StoreGeometry* g, WORD plainChunk, WORD splitChunk);

inline WORD ChunkSize(const StoreGeometry* g, BYTE plain) {
    return plain ? g->plainChunk : g->splitChunk;
}
inline BYTE ChunkLog2(const StoreGeometry* g, BYTE plain) {
    return plain ? g->log2Plain : g->log2Split;
}
// Bytes an entry of a node at `level` (1 or more) covers, as a shift.
inline DWORD EntryShift(const StoreGeometry* g, BYTE level, BYTE plain) {
    return DWORD(level - 1) * g->log2Entries + ChunkLog2(g, plain);
}
// E^L * C: may be 2^32, hence 64 bits.
unsigned long long MaxObjectSize(const StoreGeometry* g, BYTE plain);
// Index nodes of a tree of `chunks` chunks.
DWORD CountIndexNodes(const StoreGeometry* g, DWORD chunks);
// Depth of an object of `size` bytes (may exceed L).
BYTE ShapeDepth(const StoreGeometry* g, DWORD size, BYTE plain);
// Bytes in the last chunk of an object of `size` bytes.
DWORD ShapeLastChunkBytes(const StoreGeometry* g, DWORD size, BYTE plain);
// The geometry is set (the store is open).
bool GeometryReady(const VolumeContext* ctx);

// ---- Fragment states ------------------------------------------------------------

FsStatus QueryState(VolumeContext* ctx, const FragmentAddress* address, BYTE* state);
// Discards the fragment when it is allocated; *discarded tells whether it did.
FsStatus DiscardIfAllocated(VolumeContext* ctx, const FragmentAddress* address, bool* discarded);
// Discards the fragment when it is allocated or valid; one already obsolete
// (a delete retried) or never allocated is left as it is.
FsStatus DiscardIfLive(VolumeContext* ctx, const FragmentAddress* address);
FsStatus AllocateStoreChunk(VolumeContext* ctx, FragmentAddress* out, const FragmentAddress* hint);

// ---- Index entries ---------------------------------------------------------------

inline FragmentAddress EntryChild(const IndexEntry* e) {
    return FragmentAddress{e->unit, e->fragment};
}
inline WORD PrimaryOffset(WORD slot) {
    return WORD(slot * INDEX_ENTRY_SIZE);
}
inline WORD OverflowOffset(const StoreGeometry* g, WORD slot) {
    return WORD(g->overflowOffset + slot * INDEX_ENTRY_SIZE);
}

// Where a walk takes a node's entries from: the flash, one entry per read,
// or the primary slots read into an image a run at a time, each run as long
// as all before it (a node of few entries costs few bytes, a full one few
// reads). The copies of one chain lie in rising overflow slots, as each
// takes the first free one: they are read a window at a time, the first of
// one copy (a short chain costs what it did), each next twice as long. Valid
// while the node is not written.
#define OVERFLOW_WINDOW_SLOTS 64u

struct NodeEntries {
    VolumeContext* ctx;
    const FragmentAddress* node;
    BYTE* image;  // null: read each primary entry from the flash
    WORD loaded;  // primary slots in the image
    WORD windowFirst, windowSlots;  // overflow slots in `window`
    BYTE window[OVERFLOW_WINDOW_SLOTS * INDEX_ENTRY_SIZE];
};

// `image` (the node's primary area, or null) is the caller's.
void StartNodeEntries(NodeEntries* n, VolumeContext* ctx, const FragmentAddress* node, BYTE* image);
// As ReadIndexEntry, through the walk's images.
FsStatus ReadNodeEntry(NodeEntries* entries, IndexEntry* out, IndexEntry* previous, WORD slot);

// The 8 bytes at `offset` of a node, as they stand.
FsStatus ReadRawEntry(VolumeContext* ctx, const FragmentAddress* node, WORD offset, IndexEntry* e);
// The current copy of primary slot `slot`: the newest written, live copy
// along the chain of superseded copies. `previous` (the copy it replaced, all
// ones when none) and `copyOffset` may be null. STATUS_NO_ENTRY when the primary entry
// is not written or deleted; STATUS_TREE_CORRUPT when the chain is broken.
FsStatus ReadIndexEntry(VolumeContext* ctx, IndexEntry* out, IndexEntry* previous, WORD* copyOffset,
                        const FragmentAddress* node, WORD slot);
// The last live primary slot and its current copy; STATUS_NODE_EMPTY when none.
FsStatus FindLastEntry(VolumeContext* ctx, IndexEntry* out, WORD* index,
                       const FragmentAddress* node);
// Clears the deleted pair of primary slot `slot`.
FsStatus DeleteIndexEntry(VolumeContext* ctx, const FragmentAddress* node, WORD slot);
// Clears the deleted pair of the entry at `offset` whose flags are `flags`.
FsStatus MarkEntryDeleted(VolumeContext* ctx, const FragmentAddress* node, WORD offset, WORD flags);
// Writes a child into the free slot at `offset` (flags as read there):
// claim (optional), contents, written.
FsStatus ProgramEntry(VolumeContext* ctx, const FragmentAddress* node, WORD offset,
                      const FragmentAddress* child, BOOL claimFirst, WORD flags);

// Walks the copies of a primary slot along its chain, the primary first.
struct ChainCursor {
    const FragmentAddress* node;
    WORD offset;  // of `entry` within the node
    IndexEntry entry;
    WORD links;
    bool ended;  // `entry` is the last copy (not superseded)
};
// Reads the primary entry of the slot.
FsStatus ChainStart(VolumeContext* ctx, ChainCursor* c, const FragmentAddress* node, WORD slot);
// Moves to the copy that `entry` names; STATUS_TREE_CORRUPT for a broken chain.
FsStatus ChainNext(VolumeContext* ctx, ChainCursor* c);
// Makes primary slot `slot` of the node (at `level`, 1 or more) name `child`,
// with a newer copy in the node's overflow area or in a copy of the node.
// STATUS_SUCCESS, or STATUS_NODE_RELOCATED when *node was replaced by a copy.
FsStatus UpdateIndexEntry(VolumeContext* ctx, FragmentAddress* node, const FragmentAddress* child,
                          WORD slot, BOOL claimFirst, BYTE mode, BYTE level);
// A new node next to the old one with the current copy of every live entry.
// A slot whose current child is uncommitted keeps, below it, the version
// that child replaced, so that the commit can discard it (an immediate write
// that copies a node part-way has such slots too); slots [keepFirst,
// keepLast], which are about to be updated, keep that version alone (their
// current child is dropped by the update: NoteDroppedVersion).
FsStatus CopyIndexNode(VolumeContext* ctx, FragmentAddress* newNode,
                       const FragmentAddress* oldNode, WORD keepFirst, WORD keepLast);
#define COPY_NO_SLOT 0xFFFFu

// The commit of an entry's uncommitted current child `current`: the version
// its copy superseded (`previous`, all ones for none) is discarded.
FsStatus DiscardSupersededCopy(VolumeContext* ctx, const IndexEntry* previous,
                               const FragmentAddress* current);

// Uncommitted versions that a deferred write replaced in a node copy that no
// longer names them. The old node still does until its parent takes the
// copy, so they go only once the write has linked its whole tree.
struct StoreGarbage {
    FragmentAddress* items;
    DWORD count;
    DWORD capacity;
};
// After slot `slot` of `node` (a copy made by this write) took a new child:
// the version `old` that the node it copies held is garbage when it is
// still only allocated and the copy does not name it.
FsStatus NoteDroppedVersion(VolumeContext* ctx, const FragmentAddress* node, WORD slot,
                            const FragmentAddress* old);
// Discards (`discard`) or only forgets the collected versions.
FsStatus EndGarbage(VolumeContext* ctx, StoreGarbage* garbage, bool discard);

// ---- Tree walks ------------------------------------------------------------------

// Reads, or with `program` programs (split), bytes [offset, offset + *length)
// of the subtree below a node of `depth`; *length returns the bytes done.
FsStatus ReadRange(VolumeContext* ctx, const FragmentAddress* node, DWORD offset, BYTE depth,
                   DWORD* length, BYTE* buffer, BYTE plain, BOOL program);
FsStatus MeasureTree(VolumeContext* ctx, DWORD* size, FragmentAddress root, BYTE depth,
                     WORD lastChunkBytes, BYTE plain);

// Byte range of a walk; `whole` covers every entry.
struct StoreRange {
    bool whole;
    DWORD offset;
    DWORD length;
};

// Bottom-up: commits every allocated child in the range and discards what
// its entry superseded. The old version goes first: a power cut in between
// leaves the new one allocated, which a second run commits.
FsStatus CommitRange(VolumeContext* ctx, const FragmentAddress* node, const StoreRange* range,
                     BYTE level, BYTE plain);
// Undoes uncommitted updates in the range: allocated children are discarded
// and their entries deleted, so the copies before them are in force again.
FsStatus RollbackRange(VolumeContext* ctx, const FragmentAddress* node, const StoreRange* range,
                       BYTE level, BYTE plain);

// ---- Write steps -------------------------------------------------------------------

// A running WriteObject.
struct StoreWrite {
    const ObjectRef* ref;
    FragmentAddress* root;
    const BYTE* data;  // advances with the bytes written; null: chunks stay erased
    DWORD* written;
    BYTE* shapeBegun;     // deferred mode only
    BYTE* rootCommitted;  // deferred mode only
    BYTE mode;
    BYTE plain;
};

inline bool DeferredMode(BYTE mode) {
    return mode == STORE_MODE_DEFERRED;
}
inline bool Deferred(const StoreWrite* w) {
    return DeferredMode(w->mode);
}
void AdvanceWrite(StoreWrite* w, DWORD bytes);

FsStatus CreateObjectTree(VolumeContext* ctx, StoreWrite* w, DWORD length);
FsStatus AppendChunks(VolumeContext* ctx, StoreWrite* w, DWORD length, DWORD offset);
FsStatus FillLastChunk(VolumeContext* ctx, StoreWrite* w, DWORD length, DWORD offset);
FsStatus OverwriteRange(VolumeContext* ctx, StoreWrite* w, DWORD length, DWORD offset, DWORD size);
FsStatus OverwriteAndExtend(VolumeContext* ctx, StoreWrite* w, DWORD length, DWORD offset,
                            DWORD size);

// Adds one chunk of n bytes at the end of the subtree of a node of `level`,
// at `offset` within that subtree; `newNodes` is how many index nodes the
// append adds to the tree.
FsStatus AppendTreeChunk(VolumeContext* ctx, FragmentAddress* node, const BYTE* data, BOOL* grew,
                         DWORD newNodes, WORD n, DWORD offset, BYTE level, BYTE plain, BOOL top,
                         BYTE mode);
// Copy-on-write of [x, x + n) below a node of `level`; *written grows by the
// bytes done. STATUS_NODE_RELOCATED when *node got a new address.
FsStatus RewriteRange(VolumeContext* ctx, FragmentAddress* node, const BYTE* data, DWORD* written,
                      DWORD n, DWORD x, BYTE level, BYTE plain, BYTE mode);

// Deferred mode, after the root was replaced: root-committed is set when the
// old root was valid; an old root still only allocated is discarded.
FsStatus NoteReplacedRoot(VolumeContext* ctx, StoreWrite* w, const FragmentAddress* oldRoot);
// The shape step that begins a change of the tree's shape, unless the
// deferred transaction already began one; *began tells whether it did.
FsStatus BeginShapeEntry(VolumeContext* ctx, StoreWrite* w, bool* began, bool* renewed);
// Deferred mode: STATUS_MEDIUM_FULL before anything is done when fewer fragments are free
// than a write of `length` bytes at `offset` of an object of `size` may take,
// so that a transaction never has to undo part of a write.
FsStatus ReserveDeferredWrite(VolumeContext* ctx, const StoreWrite* w, DWORD size, DWORD length,
                              DWORD offset);
// Immediate mode, when the mark step before the commit found no room: the
// uncommitted updates in the range are undone and a new root is dropped and
// withdrawn, so that the object stays as it was. `oldDepth` is the old
// root's depth.
void UndoUncommitted(VolumeContext* ctx, StoreWrite* w, const StoreRange* range, BYTE depth,
                     const FragmentAddress* oldRoot, BYTE oldDepth, bool rootChanged);
// Immediate mode, after a commit: the old root is discarded (when `discardOld`)
// and the new one committed.
FsStatus SwapRoots(VolumeContext* ctx, const FragmentAddress* oldRoot,
                   const FragmentAddress* newRoot, bool discardOld);

// ---- Tree callback ------------------------------------------------------------------

// Records a new root; anything but STATUS_METADATA_CHANGED is an error
// (returned as it stands).
FsStatus RecordNewRoot(VolumeContext* ctx, const ObjectRef* ref, const FragmentAddress* root);
// Withdraws the newest recorded root.
FsStatus WithdrawRoot(VolumeContext* ctx, const ObjectRef* ref);
// A mark or shape step: STATUS_SUCCESS or STATUS_METADATA_CHANGED (renewed,
// which sets *renewed) pass, anything else is returned as an error.
FsStatus MarkStep(VolumeContext* ctx, const ObjectRef* ref, TreeStep step, bool* renewed);
FsStatus ShapeStep(VolumeContext* ctx, const ObjectRef* ref, TreeStep step, WORD lastChunkBytes,
                   BYTE depth, bool* renewed);

// ---- Removal and mount-time checks -------------------------------------------------

// Removes every chunk after `stop` below a node of `level` (all of them when
// stop is none): STATUS_NODE_RELOCATED when the whole subtree is gone,
// STATUS_SUCCESS when the stop was reached. A child that is no longer live (a
// retried delete) is not entered.
FsStatus DeleteSubtree(VolumeContext* ctx, const FragmentAddress* node, const FragmentAddress* stop,
                       BYTE level);
// Discards the top `count` nodes of the leftmost path below a node of `level`.
FsStatus DiscardLeftPath(VolumeContext* ctx, const FragmentAddress* node, BYTE level, DWORD count);
// Completes the torn pairs of an entry read at `offset` of the node and
// programs it back; *e is updated.
FsStatus RepairEntryPairs(VolumeContext* ctx, IndexEntry* e, const FragmentAddress* node,
                          WORD offset);

// The cut of a truncation: cuts the tree of depth `oldDepth` below `*root`
// to `size` bytes, with a shallower root when the size needs fewer levels,
// then records and commits the new shape. Shape steps only with `shapeLog`
// (the begin step already taken by the caller when `shapeBegun`). STATUS_SUCCESS
// or STATUS_METADATA_CHANGED.
FsStatus CutObjectTree(VolumeContext* ctx, const ObjectRef* ref, FragmentAddress* root, DWORD size,
                       BYTE oldDepth, bool shapeLog, bool shapeBegun, BYTE plain);
