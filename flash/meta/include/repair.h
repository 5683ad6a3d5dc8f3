// Steps of the mount-time repair walk: the lists of work deferred until
// every header was seen, and the checks of one header that complete or
// finish what a power loss cut off.
#pragma once

#include <windows.h>

#include "directory_entry.h"
#include "meta_format.h"
#include "fs_status.h"
#include "meta_state.h"

// A directory entry whose move was begun; its fate depends on the other
// headers of the child's number.
struct PendingEntry {
    PendingEntry* next;
    ObjectId directory;
    ObjectId data;
    ObjectId child;
    DWORD size;
    DWORD index;
    DWORD childNumber;
    DWORD directoryNumber;  // the directory's header and data are found afresh by it
};

#define PENDING_HEADER_STEP 0u
#define PENDING_DATA_STEP 1u

// Maintenance deferred to the end of the walk.
struct PendingObject {
    PendingObject* next;
    ObjectId parent;  // none until the step is ordered
    ObjectId header;
    DirectoryDataStep step;
    DWORD kind;
};

// The mount-time walk after an unclean close: STATUS_SUCCESS when the volume is
// consistent again, with both pending lists empty and no fragment left
// allocated; the sequence counter is the highest object number met.
FsStatus RepairVolume(VolumeContext* ctx);
FsStatus FreeRepairEntryList(VolumeContext* ctx);
FsStatus FreeRepairObjectList(VolumeContext* ctx);
FsStatus AddPendingEntry(VolumeContext* ctx, const PendingEntry* entry);
// Pushes a step (null for a header step) with the parent none.
FsStatus AddPendingObject(VolumeContext* ctx, const DirectoryDataStep* step, const ObjectId* header,
                          DWORD kind);
// Unlinks and frees the node; STATUS_INVALID_ARGUMENT when it is not in the list.
FsStatus RemovePendingObject(VolumeContext* ctx, PendingObject* node);
FsStatus ReplaceIdInPendingObjects(VolumeContext* ctx, const ObjectId* oldId,
                                   const ObjectId* newId);

// The step `node` must wait for (null: none); a header's parent is learned
// and kept in the node. A header that is its own parent: STATUS_FILE_CORRUPT.
FsStatus FindPendingDependency(VolumeContext* ctx, PendingObject* node, PendingObject** waitFor);
// One step on the ids as they now are: STATUS_SUCCESS, or
// STATUS_METADATA_CHANGED with the follow-up step its change made due in
// `followUp`.
FsStatus RunPendingStep(VolumeContext* ctx, const PendingObject* node, PendingObject* followUp);
// Runs every pending step, each after the steps it waits for; a cycle of
// waits is STATUS_FILE_CORRUPT. A step that finds the medium full is left for a later
// mount.
FsStatus RunPendingObjects(VolumeContext* ctx);

// Entry n of directory h (data d of `size` bytes) carries a move mark: its
// child, when still a header, waits in the pending entries; an entry whose
// child is gone, or is no header, is deleted.
FsStatus CheckMovedEntry(VolumeContext* ctx, const ObjectId* header, const ObjectId* data,
                         DWORD size, DWORD index);
// Each move-marked entry stays when its child is the only valid header of
// its number, else it and its header go; its chunk is queued for a
// compaction that drops the mark. The list ends empty.
FsStatus ResolvePendingEntries(VolumeContext* ctx);

FsStatus ReadObjectNumber(VolumeContext* ctx, const ObjectId* header, DWORD* number);
// The next valid header (from the start when `after` is null or none) with
// the object number; STATUS_NOT_FOUND when there is none.
FsStatus FindNextHeaderByNumber(VolumeContext* ctx, ObjectId* out, const ObjectId* after,
                                DWORD number);

// Any value other than the two is a cut program and completed to 0.
FsStatus CheckDeleteMark(VolumeContext* ctx, const ObjectId* header, BYTE* mark);
// Commits the header and its name extension, each only while allocated;
// the root's header first, any other header's extension first.
FsStatus CommitHeaderIfAllocated(VolumeContext* ctx, const ObjectId* header, BOOL root);
// Finishes a begun delete: the data, the value record, the name extension
// and the header, each discarded only while it is still in use.
FsStatus FinishObjectDelete(VolumeContext* ctx, const ObjectId* header);
// Queues the data steps the compaction walk would find due for the
// directory's data (none: it gets a chunk): room for one more entry, a trim
// of chunks past the last entry in use, chunks whose overflow copies ran out.
FsStatus CheckDirectoryRoom(VolumeContext* ctx, const ObjectId* header, const ObjectId* data,
                            DWORD size);
// The chunk's entries in use, entry `index` (which must lie in the chunk)
// carrying `replacement` as its id.
FsStatus CollectChunkEntriesReplacing(VolumeContext* ctx, ChunkEntryNode** list,
                                      const ObjectId* data, DWORD size, DWORD chunk, DWORD index,
                                      const ObjectId* replacement);
// Discards every fragment that is still only allocated.
FsStatus DiscardUnfinishedFragments(VolumeContext* ctx);

// ---- Header, slot lists and value-record logs ------------------------------

#define SLOT_INDEX_NONE 0xFFFFFFFFu

FsStatus RepairAttributeCounter(VolumeContext* ctx, const ObjectId* header);
// Torn slots completed; from the list's end (or from just below `below`)
// towards its start, a slot claimed and never written is deleted and the
// first live one is the result (`index` may be null). None: STATUS_NO_SUCH_ENTRY.
FsStatus RepairSlotList(VolumeContext* ctx, const ObjectId* header, BYTE type, DWORD below,
                        ObjectId* id, DWORD* index);
// Torn slots completed, then every live slot deleted, the newest last.
FsStatus ClearSlotListRepairing(VolumeContext* ctx, const ObjectId* header, BYTE type);
// The value record in force of a header of the type; a renewal cut before
// its commit is committed and its predecessor discarded.
FsStatus RepairValueRecordSlot(VolumeContext* ctx, const ObjectId* header, BYTE type,
                               ObjectId* record);
// The newest used time entry: torn pairs completed, a begun-only entry
// abandoned. None used: STATUS_NO_SUCH_ENTRY.
FsStatus RepairTimeLog(VolumeContext* ctx, const ObjectId* record);
// The newest used entry of a log, torn pairs completed first; its state byte
// (and for the shape log the whole entry) and index. None: STATUS_NO_SUCH_ENTRY.
FsStatus NewestMarkByte(VolumeContext* ctx, const ObjectId* record, BYTE* state, DWORD* index);
FsStatus NewestSizeByte(VolumeContext* ctx, const ObjectId* record, BYTE* state, DWORD* index);
FsStatus NewestShapeEntry(VolumeContext* ctx, const ObjectId* record, ShapeEntry* entry,
                          DWORD* index);
