// The mount-time repair walk: every header's object checked against its
// logs, every directory's entries against the headers they name, then the
// deferred work and the sweep of fragments nothing committed.
#include "directory_layout.h"
#include "fragment_state.h"
#include "meta_io.h"
#include "names.h"
#include "object_header.h"
#include "object_store.h"
#include "repair.h"
#include "value_record.h"

namespace {

// State bytes are advanced by clearing bits two at a time, pair k being bits 2k and 2k+1. A pair
// counts as cleared when both of its bits are zero, so a half-programmed pair still reads as not
// cleared. 0xF0 has pairs 0 and 1 cleared, 2 and 3 not.
inline bool PairCleared(BYTE s, int k) { return ((s >> (2 * k)) & 3u) == 0; }

// Shape log entry states.
inline bool ShapeAbandoned(BYTE s) { return PairCleared(s, 3); }
// The later pair outranks the earlier ones: 0xC0 has pairs 0 to 2 cleared and reads as done, while
// 0x00 also has pair 3 cleared and reads as abandoned, so one entry matches at most one of these
// tests.
inline bool ShapeDone(BYTE s) { return PairCleared(s, 2) && !PairCleared(s, 3); }
// 0xF0 is a recorded entry: its depth and byte count are in place, but the step to done has not
// been made.
inline bool ShapeRecorded(BYTE s) {
    return PairCleared(s, 1) && !PairCleared(s, 2) && !PairCleared(s, 3);
}
// 0xFC is a begun entry. Its depth and byte count are not relied on; callers fall back on the
// shape in force.
inline bool ShapeBegun(BYTE s) {
    return PairCleared(s, 0) && !PairCleared(s, 1) && !PairCleared(s, 2) && !PairCleared(s, 3);
}
// Mark and size bytes: pair 2 cleared ends either.
inline bool Closed(BYTE s) { return PairCleared(s, 2); }
// 0xFC: the transaction was prepared but its commit not yet decided, so CheckObjectData rolls it
// back.
inline bool MarkPrepared(BYTE s) { return PairCleared(s, 0) && !PairCleared(s, 1) && !Closed(s); }
// 0xF0: the commit was decided before the cut, so the walk has to carry it to the end instead of
// undoing it.
inline bool MarkCommitting(BYTE s) { return PairCleared(s, 0) && PairCleared(s, 1) && !Closed(s); }
// 0xF3: pair 1 is cleared while pair 0 is not, which keeps this mark apart from both transaction
// states. CheckObjectData handles it along with the size and shape logs.
inline bool MarkOpen(BYTE s) { return !PairCleared(s, 0) && PairCleared(s, 1) && !Closed(s); }
// Size bytes are compared whole, not pair by pair. A byte that equals neither value and is not
// closed, such as 0xFD, ends the check with STATUS_FILE_CORRUPT.
#define SIZE_BEGUN 0xFCu
#define SIZE_RECORDED 0xF0u

// A header committed by an entry chain behind the enumeration's position;
// the enumeration will not reach it, so it is checked after.
struct LateHeader {
    LateHeader* next;
    ObjectId header;
};

// State shared by the checks of one mount. Both lists live on the heap and belong to the walk;
// FreeLate releases them whether the walk succeeded or not.
struct Walk {
    VolumeContext* ctx;
    ObjectId position;  // the enumeration's last header; none before it starts
    LateHeader* late;
    // The headers some directory entry names, as the walk met them.
    IdList named;
};

// DiscardUnnamedHeaders later reads this list to tell a header in use from a stale one with the
// same number, so each path that keeps an entry has to note the header it names.
FsStatus NoteNamed(Walk* w, const ObjectId& header) { return AppendId(&w->named, header); }

// A linear search, so its cost grows with the number of named headers.
bool IsNamed(const Walk* w, const ObjectId& header) {
    for (DWORD i = 0; i < w->named.count; i++)
        if (SameId(w->named.ids[i], header)) return true;
    return false;
}

// One object under check: the notation of the walk.
struct Check {
    // The object's header, its value record and the root of its data. The root is none when the
    // object has no data.
    ObjectId h, v, d;
    // The slot index d was read from. Passed back as the limit of a search, it finds the root that
    // d replaced.
    DWORD di;
    // The state of d when it was loaded. It means nothing while d is none, so test d first.
    FragmentState s;
    BYTE t;      // data slot type
    BYTE plain;  // 1 for a file
};

// An equal id counts as before: with the position at unit 5, fragment 3, a header at that very
// place is already passed, and so is one at unit 5, fragment 2.
bool Before(const ObjectId& a, const ObjectId& b) {
    return a.unit < b.unit || (a.unit == b.unit && a.fragment <= b.fragment);
}

// On failure *s keeps its old value, so callers look at the status before the state.
FsStatus StateOf(VolumeContext* ctx, const ObjectId& id, FragmentState* s) {
    BYTE kind = 0, state = 0;
    FsStatus status = GetFragmentStatus(ctx, &id, &kind, &state);
    if (status == STATUS_SUCCESS) *s = DecodeFragmentState(state);
    return status;
}

// STATUS_METADATA_CHANGED reports work done that replaced something, not an error. Ids read before
// such a call may be out of date, which is why CheckObjectData reads the directory data again at
// its end.
FsStatus Accept(FsStatus status) {
    return status == STATUS_METADATA_CHANGED ? STATUS_SUCCESS : status;
}

// The data slot's newest live entry, none when the list has none.
FsStatus LoadData(VolumeContext* ctx, Check* c, DWORD below) {
    // Both fields are reset first, so a list without a live entry gives success with d none. The
    // state is not reset in that case. SLOT_INDEX_NONE asks for the newest entry; an index asks
    // for the one before it.
    c->d = kNoObject;
    c->di = SLOT_INDEX_NONE;
    FsStatus status = RepairSlotList(ctx, &c->h, c->t, below, &c->d, &c->di);
    if (status == STATUS_NO_SUCH_ENTRY) return STATUS_SUCCESS;
    if (status == STATUS_SUCCESS) status = StateOf(ctx, c->d, &c->s);
    return status;
}

// The shape the record holds as committed, used where the newest log entry is begun or abandoned.
// Callers take depth 0 with 0 bytes to mean that no shape is in force.
FsStatus ShapeInForce(VolumeContext* ctx, const Check& c, BYTE* depth, WORD* bytes) {
    return ReadRecordState(ctx, bytes, depth, &c.v);
}

// The other bits are written back as they were read, so the program clears pair 2 and nothing
// else: a recorded size of 0xF0 becomes 0xC0, which Closed accepts.
FsStatus ClearPair2(VolumeContext* ctx, const ObjectId& v, DWORD offset, BYTE state) {
    return ProgramByte(ctx, &v, offset, BYTE(state & PAIR2_MASK));
}

// The step number is the pair it clears: 0 begins an entry, 2 makes it done and 3 abandons it.
FsStatus ShapeStep(VolumeContext* ctx, const Check& c, DWORD ei, BYTE step) {
    return WriteStateSlot(ctx, &c.v, ei, step);
}

// Depth 0 and 0 bytes, made done.
FsStatus ZeroShape(VolumeContext* ctx, const Check& c, DWORD ei) {
    // Pairs 1 and 2 are cleared in the same program that writes the zero shape, so a begun 0xFC
    // goes straight to 0xC0. The four bytes are the state, the depth and the two-byte count for
    // the last chunk.
    BYTE state = 0;
    FsStatus status = ChunkRead(ctx, &state, &c.v, Layout(ctx).shapeEntries + 4 * ei, 1);
    BYTE bytes[4] = {BYTE(state & PAIR1_MASK & PAIR2_MASK), 0, 0, 0};
    if (status == STATUS_SUCCESS)
        status = ChunkProgram(ctx, bytes, &c.v, Layout(ctx).shapeEntries + 4 * ei, 4);
    return status;
}

// A fresh shape entry, begun; a full log renews the record first.
FsStatus NewShapeEntry(VolumeContext* ctx, Check* c, DWORD* ei) {
    // The index handed back may belong to a renewed record, so callers must use it and not an
    // index they found earlier.
    FsStatus status = FindFreeStateSlot(ctx, &c->v, ei);
    if (status == STATUS_NO_SUCH_ENTRY) {
        status = RenewValueRecord(ctx, &c->v, &c->h);
        // A renewal that worked reports STATUS_METADATA_CHANGED. Plain success means the record
        // was not replaced and the log is still full, so it is turned into a failure.
        if (status != STATUS_METADATA_CHANGED) return status == STATUS_SUCCESS ? STATUS_FAILURE : status;
        status = FindFreeStateSlot(ctx, &c->v, ei);
    }
    if (status == STATUS_SUCCESS) status = ShapeStep(ctx, *c, *ei, 0);
    return status;
}

// The tree goes before the slot entries that name it. A cut between the two can leave a slot
// naming an obsolete root, which ApplyRecordedSize recognises and clears. d becomes none even when
// the delete fails.
FsStatus DeleteData(VolumeContext* ctx, Check* c, BYTE depth) {
    FsStatus status = DeleteObject(ctx, &c->d, depth);
    c->d = kNoObject;
    if (status == STATUS_SUCCESS) status = ClearSlotList(ctx, &c->h, c->t);
    return status;
}

// The tree's new root replaces the previous one; the previous root goes
// unless the new tree still holds it as its first chunk.
FsStatus CommitRoot(VolumeContext* ctx, const Check& c, BYTE depth) {
    // The previous root is looked up below c.di, and having none is normal for an object's first
    // data. It is discarded before the new root is committed; a cut between the two leaves an
    // allocated root over one given up, the case RollBack completes.
    ObjectId d0 = kNoObject;
    FsStatus status = RepairSlotList(ctx, &c.h, c.t, c.di, &d0, nullptr);
    if (status == STATUS_NO_SUCH_ENTRY) status = STATUS_SUCCESS;
    FragmentState s0 = FragmentState::Free;
    if (status == STATUS_SUCCESS && !IsNone(d0)) status = StateOf(ctx, d0, &s0);
    if (status != STATUS_SUCCESS) return status;
    if (!IsNone(d0) && s0 == FragmentState::Valid) {
        // Follows the new tree down to its leaf at offset 0. When a tree grows from a single
        // chunk, the old root can be that leaf, and discarding it would lose the start of the
        // data.
        FragmentAddress first = c.d;
        status = FindLeafNode(ctx, &first, 0, depth, c.plain);
        if (status == STATUS_SUCCESS && !SameId(first, d0)) status = DiscardFragment(ctx, &d0);
        if (status != STATUS_SUCCESS) return status;
    }
    return CommitFragment(ctx, &c.d);
}

// Brings the object to size n, choosing the remaining work from the root's state and the newest
// shape entry. Success tells the caller that it may close the size byte, so combinations that the
// logged steps cannot have left are answered with STATUS_FAILURE.
FsStatus ApplyRecordedSize(VolumeContext* ctx, Check* c, const ShapeEntry& e, DWORD ei, DWORD n) {
    const BYTE es = e.state;
    BYTE forceDepth = 0;
    WORD forceBytes = 0;
    FsStatus status = ShapeInForce(ctx, *c, &forceDepth, &forceBytes);
    if (status != STATUS_SUCCESS) return status;
    ObjectRef ref{c->h, c->t};
    // Without data the only size that can be applied is 0; what remains is to bring the shape log
    // to a done entry.
    if (IsNone(c->d)) {
        if (n != 0) return STATUS_FAILURE;
        if (ShapeBegun(es)) {
            DWORD fresh = 0;
            status = NewShapeEntry(ctx, c, &fresh);
            return status == STATUS_SUCCESS ? ZeroShape(ctx, *c, fresh) : status;
        }
        if (ShapeRecorded(es)) return ShapeStep(ctx, *c, ei, 2);
        // The cut fell after the shape was done and before the size byte was closed, so nothing is
        // left but the caller's closing step.
        if (ShapeDone(es)) return STATUS_SUCCESS;
        return STATUS_FAILURE;
    }
    switch (c->s) {
    // The root is already gone but the slot still names it, as when DeleteData was cut between its
    // two steps. That fits only a cut to size 0, which is finished by clearing the list and
    // zeroing the begun shape.
    case FragmentState::Obsolete:
        if (n != 0) return STATUS_FAILURE;
        c->d = kNoObject;
        status = ClearSlotListRepairing(ctx, &c->h, c->t);
        if (status != STATUS_SUCCESS) return status;
        return ShapeBegun(es) ? ZeroShape(ctx, *c, ei) : STATUS_FAILURE;
    case FragmentState::Free: return STATUS_FAILURE;
    case FragmentState::Valid:
        // The shape was begun but no new root took over, so the old tree is still whole and the
        // trim or delete starts again from the shape in force.
        if (ShapeBegun(es)) {
            if (n == 0) {
                status = DeleteData(ctx, c, forceDepth);
                return status == STATUS_SUCCESS ? ZeroShape(ctx, *c, ei) : status;
            }
            return Accept(TrimObjectTree(ctx, &ref, &c->d, n, forceDepth, 1, c->plain));
        }
        // The root is valid and the new shape recorded, so marking the entry done is the one step
        // missing. A recorded shape with a valid root cannot belong to size 0.
        if (ShapeRecorded(es)) return n != 0 ? ShapeStep(ctx, *c, ei, 2) : STATUS_FAILURE;
        {
            // A done entry carries the shape itself; otherwise the entry was given up and the
            // shape in force describes the tree.
            const BYTE depth = ShapeDone(es) ? e.depth : forceDepth;
            const WORD bytes = ShapeDone(es) ? e.lastChunkBytes : forceBytes;
            if (n == 0) {
                // The fresh entry is begun before the data is deleted. If power fails during the
                // delete, the next walk finds a begun shape with an obsolete or missing root, and
                // both cases are handled above.
                DWORD fresh = 0;
                status = NewShapeEntry(ctx, c, &fresh);
                if (status == STATUS_SUCCESS) status = DeleteData(ctx, c, depth);
                return status == STATUS_SUCCESS ? ZeroShape(ctx, *c, fresh) : status;
            }
            // A shape that already describes n bytes needs no new log entry; the trim then just
            // removes what lies beyond n.
            const BYTE log = TreeShapeMatches(ctx, n, bytes, depth, c->plain) ? 0 : 1;
            return Accept(TrimObjectTree(ctx, &ref, &c->d, n, depth, log, c->plain));
        }
    case FragmentState::Allocated:
        // The new root was written under a shape never recorded, so the reshape is run again from
        // the previous root, with the unfinished one handed over as well. A previous root that is
        // no longer valid is passed as none.
        if (ShapeBegun(es)) {
            ObjectId d0 = kNoObject;
            status = RepairSlotList(ctx, &c->h, c->t, c->di, &d0, nullptr);
            FragmentState s0 = FragmentState::Free;
            if (status == STATUS_SUCCESS) status = StateOf(ctx, d0, &s0);
            if (status != STATUS_SUCCESS) return status;
            if (s0 != FragmentState::Valid) d0 = kNoObject;
            return Accept(ReshapeObjectTree(ctx, &ref, &d0, &c->d, n, forceDepth, c->plain));
        }
        // The root is committed before the entry becomes done. In the other order a cut would
        // leave a done entry over an allocated root, which the return below rejects.
        if (ShapeRecorded(es)) {
            status = CommitFragment(ctx, &c->d);
            return status == STATUS_SUCCESS ? ShapeStep(ctx, *c, ei, 2) : status;
        }
        return STATUS_FAILURE;
    }
    return STATUS_FAILURE;
}

// A size has the same index as its state byte and takes four bytes: index 3 is read at sizeValues
// + 12.
FsStatus ReadRecordedSize(VolumeContext* ctx, const Check& c, DWORD zi, DWORD* n) {
    return ChunkRead(ctx, n, &c.v, Layout(ctx).sizeValues + 4 * zi, 4);
}

// Finishes a transaction whose commit was already decided. The caller closes the mark after this
// succeeds, so a cut during the roll-forward runs it again from the start, and each step has to
// cope with work an earlier run completed.
FsStatus RollForwardMarkedCommit(VolumeContext* ctx, Check* c) {
    const ObjectLayout& l = Layout(ctx);
    BYTE z = 0;
    DWORD zi = 0;
    FsStatus status = NewestSizeByte(ctx, &c->v, &z, &zi);
    if (status != STATUS_SUCCESS && status != STATUS_NO_SUCH_ENTRY) return status;
    // No size byte at all is normal: the transaction changed the data without cutting the object's
    // size.
    const bool used = status == STATUS_SUCCESS;
    BYTE forceDepth = 0;
    WORD forceBytes = 0;
    status = ShapeInForce(ctx, *c, &forceDepth, &forceBytes);
    if (status != STATUS_SUCCESS) return status;
    // A size must be fully recorded before its commit is decided, so one merely begun contradicts
    // the mark.
    if (used && z == SIZE_BEGUN) return STATUS_FAILURE;
    if (used && z == SIZE_RECORDED) {
        DWORD n = 0;
        ShapeEntry e{};
        DWORD ei = 0;
        status = ReadRecordedSize(ctx, *c, zi, &n);
        if (status == STATUS_SUCCESS) status = NewestShapeEntry(ctx, &c->v, &e, &ei);
        if (status != STATUS_SUCCESS) return status;
        if (IsNone(c->d)) {
            if (n != 0) return STATUS_FAILURE;
            status = ApplyRecordedSize(ctx, c, e, ei, n);
        } else if (c->s == FragmentState::Allocated || c->s == FragmentState::Valid) {
            // With the shape just begun the cut itself has not been carried out, so
            // ApplyRecordedSize does the whole of it.
            if (ShapeBegun(e.state)) {
                status = ApplyRecordedSize(ctx, c, e, ei, n);
            } else {
                BYTE depth = e.depth;
                WORD bytes = e.lastChunkBytes;
                // An abandoned entry's own numbers do not count, and the shape in force replaces
                // them. Depth 0 with 0 bytes would describe no data, yet a root exists, so that is
                // a failure.
                if (ShapeAbandoned(e.state)) {
                    if (forceDepth == 0 && forceBytes == 0) return STATUS_FAILURE;
                    depth = forceDepth;
                    bytes = forceBytes;
                }
                // The chunks under the root are committed first and the root after them, so a
                // valid root stands for a complete tree.
                status = CommitObjectTree(ctx, &c->d, depth, c->plain);
                if (status == STATUS_SUCCESS && c->s == FragmentState::Allocated)
                    status = CommitRoot(ctx, *c, depth);
                if (status == STATUS_SUCCESS && ShapeRecorded(e.state))
                    status = ShapeStep(ctx, *c, ei, 2);
                // The tree is measured to learn whether it still has its length from before the
                // cut. If it already holds n bytes, no trim is due.
                DWORD measured = 0;
                if (status == STATUS_SUCCESS)
                    status = MeasureObject(ctx, &measured, c->d, depth, bytes, c->plain);
                if (status == STATUS_SUCCESS && measured != n) {
                    // The root was either valid already or has just been committed. The entry
                    // built here stays in memory: its state 0xC0 leads ApplyRecordedSize to its
                    // done branch, which trims from this depth and byte count.
                    c->s = FragmentState::Valid;
                    ShapeEntry done = e;
                    done.state = 0xC0;  // done
                    done.depth = depth;
                    done.lastChunkBytes = bytes;
                    status = ApplyRecordedSize(ctx, c, done, ei, n);
                }
            }
        } else if (c->s == FragmentState::Obsolete && n == 0) {
            status = ApplyRecordedSize(ctx, c, e, ei, n);
        } else {
            return STATUS_FAILURE;
        }
        if (status != STATUS_SUCCESS) return status;
        // The size byte is closed last, so a cut before this point leaves it recorded and the size
        // is applied again.
        return ClearPair2(ctx, c->v, l.sizeStates + zi, z);
    }
    if (used && !Closed(z)) return STATUS_FILE_CORRUPT;
    // No size to apply and no data: the commit had nothing to do in the tree.
    if (IsNone(c->d)) return STATUS_SUCCESS;
    ShapeEntry e{};
    DWORD ei = 0;
    status = NewestShapeEntry(ctx, &c->v, &e, &ei);
    if (status != STATUS_SUCCESS) return status;
    if (ShapeBegun(e.state)) return STATUS_FAILURE;
    BYTE depth = e.depth;
    WORD bytes = e.lastChunkBytes;
    if (ShapeAbandoned(e.state)) {
        depth = forceDepth;
        bytes = forceBytes;
    }
    // A root needs a shape other than depth 0 with 0 bytes, and it must be allocated or valid; an
    // obsolete or free root cannot be committed.
    if ((depth == 0 && bytes == 0) ||
        (c->s != FragmentState::Allocated && c->s != FragmentState::Valid))
        return STATUS_FAILURE;
    status = CommitObjectTree(ctx, &c->d, depth, c->plain);
    if (status == STATUS_SUCCESS && c->s == FragmentState::Allocated)
        status = CommitRoot(ctx, *c, depth);
    if (status == STATUS_SUCCESS && ShapeRecorded(e.state)) status = ShapeStep(ctx, *c, ei, 2);
    return status;
}

// Uncommitted updates given up: a new root not yet committed is withdrawn
// and the tree brought back to what was committed.
FsStatus RollBack(VolumeContext* ctx, Check* c) {
    // Without data there is nothing to withdraw. The logs are not touched here: the caller
    // abandons the shape entry and closes the size byte once the tree is back.
    if (IsNone(c->d)) return STATUS_SUCCESS;
    BYTE depth = 0;
    WORD bytes = 0;
    FsStatus status = ShapeInForce(ctx, *c, &depth, &bytes);
    if (status != STATUS_SUCCESS) return status;
    if (c->s == FragmentState::Allocated) {
        // An update never gives up the root it replaces before its own is
        // committed; the tree's repair below does, once its copy is whole.
        // A root allocated over one given up is that copy, cut short by the
        // power: it is committed, for withdrawing it would leave no tree.
        Check before = *c;
        // Loads the entry below the current one into a copy, so c still describes the new root
        // while the state of the previous one is examined.
        status = LoadData(ctx, &before, c->di);
        if (status == STATUS_SUCCESS && !IsNone(before.d) &&
            (before.s == FragmentState::Obsolete || before.s == FragmentState::Free)) {
            status = CommitObjectTree(ctx, &c->d, depth, c->plain);
            if (status == STATUS_SUCCESS) status = CommitRoot(ctx, *c, depth);
            if (status != STATUS_SUCCESS) return status;
            c->s = FragmentState::Valid;
        } else {
            // Writing a none entry withdraws the new root, and loading again finds the committed
            // root behind it. The withdrawn fragments stay allocated until the sweep at the end of
            // RepairVolume takes them.
            if (status == STATUS_SUCCESS) status = WriteSlotEntry(ctx, &c->h, &kNoObject, c->t, FALSE);
            if (status == STATUS_SUCCESS) status = LoadData(ctx, c, SLOT_INDEX_NONE);
            if (status != STATUS_SUCCESS) return status;
            if (IsNone(c->d)) return STATUS_SUCCESS;
        }
    }
    if (c->s != FragmentState::Valid) return STATUS_FAILURE;
    ObjectRef ref{c->h, c->t};
    // At this point d is a committed root and depth is the shape in force, so the repair works on
    // the tree as it was before the update.
    return Accept(RepairObjectTree(ctx, &ref, &c->d, depth, c->plain));
}

FsStatus CheckDirectoryData(Walk* w, const ObjectId* data, const ObjectId* header, DWORD size);

// The data against the logs: a transaction rolled back or forward, a cut
// size applied, a store update finished or given up.
FsStatus CheckObjectData(Walk* w, const ObjectId* header, const ObjectId* record, BYTE type) {
    VolumeContext* ctx = w->ctx;
    const ObjectLayout& l = Layout(ctx);
    Check c{*header, *record, kNoObject, SLOT_INDEX_NONE, FragmentState::Free,
            BYTE(type == OBJECT_TYPE_DIRECTORY ? SLOT_DIRECTORY_DATA : SLOT_FILE_DATA),
            BYTE(type == OBJECT_TYPE_DIRECTORY ? 0 : 1)};
    FsStatus status = LoadData(ctx, &c, SLOT_INDEX_NONE);
    BYTE m = 0;
    DWORD mi = 0;
    if (status == STATUS_SUCCESS) status = NewestMarkByte(ctx, &c.v, &m, &mi);
    if (status != STATUS_SUCCESS && status != STATUS_NO_SUCH_ENTRY) return status;
    // Kept apart from status, because STATUS_NO_SUCH_ENTRY here just means that no mark was ever
    // written.
    const bool hasMark = status == STATUS_SUCCESS;
    bool openMark = hasMark && MarkOpen(m);
    if (hasMark && (MarkPrepared(m) || MarkCommitting(m))) {
        if (MarkCommitting(m)) {
            status = RollForwardMarkedCommit(ctx, &c);
        } else {
            // Order matters in the rollback: the data first, then the shape entry abandoned, then
            // the size byte closed, and the mark last. While the mark stands, a further cut makes
            // the next walk repeat the whole sequence.
            status = RollBack(ctx, &c);
            ShapeEntry e{};
            DWORD ei = 0;
            if (status == STATUS_SUCCESS) status = NewestShapeEntry(ctx, &c.v, &e, &ei);
            if (status == STATUS_SUCCESS && (ShapeBegun(e.state) || ShapeRecorded(e.state)))
                status = ShapeStep(ctx, c, ei, 3);
            if (status == STATUS_NO_SUCH_ENTRY) status = STATUS_SUCCESS;
            BYTE z = 0;
            DWORD zi = 0;
            if (status == STATUS_SUCCESS) status = NewestSizeByte(ctx, &c.v, &z, &zi);
            if (status == STATUS_SUCCESS && (z == SIZE_BEGUN || z == SIZE_RECORDED))
                status = ClearPair2(ctx, c.v, l.sizeStates + zi, z);
            if (status == STATUS_NO_SUCH_ENTRY) status = STATUS_SUCCESS;
        }
        if (status == STATUS_SUCCESS) status = ClearPair2(ctx, c.v, l.markStates + mi, m);
        if (status != STATUS_SUCCESS) return status;
    } else {
        BYTE z = 0;
        DWORD zi = 0;
        status = NewestSizeByte(ctx, &c.v, &z, &zi);
        if (status != STATUS_SUCCESS && status != STATUS_NO_SUCH_ENTRY) return status;
        const bool sized = status == STATUS_SUCCESS;
        // A size that was begun may not have been fully written, so it is dropped without being
        // read.
        if (sized && z == SIZE_BEGUN) {
            status = ClearPair2(ctx, c.v, l.sizeStates + zi, z);
        } else if (sized && z == SIZE_RECORDED) {
            DWORD n = 0;
            ShapeEntry e{};
            DWORD ei = 0;
            status = ReadRecordedSize(ctx, c, zi, &n);
            // A recorded size is applied again from its value, and its byte closed after that, so
            // a second cut simply repeats the work.
            if (status == STATUS_SUCCESS) status = NewestShapeEntry(ctx, &c.v, &e, &ei);
            if (status == STATUS_SUCCESS) status = ApplyRecordedSize(ctx, &c, e, ei, n);
            if (status == STATUS_SUCCESS) status = ClearPair2(ctx, c.v, l.sizeStates + zi, z);
        } else if (sized && !Closed(z)) {
            return STATUS_FILE_CORRUPT;
        } else {
            ShapeEntry e{};
            DWORD ei = 0;
            status = NewestShapeEntry(ctx, &c.v, &e, &ei);
            if (status != STATUS_SUCCESS && status != STATUS_NO_SUCH_ENTRY) return status;
            const bool shaped = status == STATUS_SUCCESS;
            BYTE forceDepth = 0;
            WORD forceBytes = 0;
            status = ShapeInForce(ctx, c, &forceDepth, &forceBytes);
            if (status != STATUS_SUCCESS) return status;
            ObjectRef ref{c.h, c.t};
            // The shape was never recorded, so the tree goes back to the shape in force before the
            // entry is abandoned. Abandoning first would hide an unfinished tree from the next
            // walk.
            if (shaped && ShapeBegun(e.state)) {
                status = RollBack(ctx, &c);
                if (status == STATUS_SUCCESS) status = ShapeStep(ctx, c, ei, 3);
            } else if (shaped && ShapeRecorded(e.state)) {
                // A recorded shape means that the new tree was written in full, so it is carried
                // forward; without a root there is nothing for it to describe.
                if (IsNone(c.d)) return STATUS_FAILURE;
                status = CommitObjectTree(ctx, &c.d, e.depth, c.plain);
                if (status != STATUS_SUCCESS) return status;
                if (c.s == FragmentState::Allocated) {
                    const bool forced = forceDepth != 0 || forceBytes != 0;
                    if (e.depth < forceDepth) return STATUS_FAILURE;
                    // At equal depth the new root took the old one's place, and the old one goes.
                    // With depth 1 in force, a recorded depth of 1 discards the previous valid
                    // root, while 2 leaves it alone and a smaller depth is a failure.
                    if (forced && e.depth == forceDepth) {
                        // The previous root must exist: the new one replaced it.
                        ObjectId d0 = kNoObject;
                        FragmentState s0 = FragmentState::Free;
                        status = RepairSlotList(ctx, &c.h, c.t, c.di, &d0, nullptr);
                        if (status == STATUS_SUCCESS) status = StateOf(ctx, d0, &s0);
                        if (status == STATUS_SUCCESS && s0 == FragmentState::Valid)
                            status = DiscardFragment(ctx, &d0);
                        if (status != STATUS_SUCCESS) return status;
                    }
                    status = CommitFragment(ctx, &c.d);
                } else if (c.s != FragmentState::Valid) {
                    return STATUS_FAILURE;
                }
                // Done is written after the root's commit, so the entry stays recorded, and is
                // finished again, if the power fails in between.
                if (status == STATUS_SUCCESS) status = ShapeStep(ctx, c, ei, 2);
            } else {
                // A done entry describes the current tree. With no entry, or an abandoned one, the
                // shape in force does.
                const bool done = shaped && ShapeDone(e.state);
                const BYTE depth = done ? e.depth : forceDepth;
                const WORD bytes = done ? e.lastChunkBytes : forceBytes;
                const bool isShape = depth != 0 || bytes != 0;
                if (!openMark) {
                    if (!IsNone(c.d)) {
                        if (!isShape) return STATUS_FAILURE;
                        // No mark or log entry vouches for this root, so it is withdrawn and the
                        // committed one behind it is used.
                        if (c.s == FragmentState::Allocated) {
                            status = WriteSlotEntry(ctx, &c.h, &kNoObject, c.t, FALSE);
                            if (status == STATUS_SUCCESS) status = LoadData(ctx, &c, SLOT_INDEX_NONE);
                            if (status == STATUS_SUCCESS && IsNone(c.d)) return STATUS_NO_SUCH_ENTRY;
                        } else if (c.s != FragmentState::Valid) {
                            return STATUS_FAILURE;
                        }
                        if (status == STATUS_SUCCESS)
                            status = Accept(ScanObjectTree(ctx, &ref, &c.d, depth, c.plain));
                    }
                } else {
                    // The store's own update got as far as its shape: the
                    // tree and root are committed and the mark closed.
                    if (!isShape || IsNone(c.d)) return STATUS_FAILURE;
                    status = CommitObjectTree(ctx, &c.d, depth, c.plain);
                    if (status == STATUS_SUCCESS) {
                        if (c.s == FragmentState::Allocated)
                            status = CommitRoot(ctx, c, depth);
                        else if (c.s != FragmentState::Valid)
                            return STATUS_FAILURE;
                    }
                    if (status == STATUS_SUCCESS)
                        status = ClearPair2(ctx, c.v, l.markStates + mi, m);
                    // The mark has just been closed; clearing the flag keeps the common close
                    // below from programming it again.
                    openMark = false;
                }
            }
        }
        if (status != STATUS_SUCCESS) return status;
        // Whatever finished or gave up the store's update, its mark is
        // closed with it, so no later walk finds it open.
        if (openMark) {
            status = ClearPair2(ctx, c.v, l.markStates + mi, m);
            if (status != STATUS_SUCCESS) return status;
        }
    }
    // A file ends here. A directory gets here from the mark branch as well, so its entries are
    // checked once its tree has been settled.
    if (type != OBJECT_TYPE_DIRECTORY) return STATUS_SUCCESS;
    // The data as it now is: a compaction may have replaced its root.
    ObjectId data = kNoObject;
    DWORD size = 0;
    // Read afresh, since the steps above may have replaced both the root and the size.
    status = ReadDirectoryData(ctx, header, &data, &size);
    if (status == STATUS_SUCCESS && !IsNone(data))
        status = CheckDirectoryData(w, &data, header, size);
    if (status == STATUS_SUCCESS) status = ReadDirectoryData(ctx, header, &data, &size);
    if (status != STATUS_SUCCESS) return status;
    return CheckDirectoryRoom(ctx, header, &data, size);
}

// Read straight from flash with sizeof, so the field order and widths must match the start of an
// entry. Primary entries and copies share this form.
struct EntryHead {
    ObjectId id;
    WORD next;
    WORD flags;
};

// A slot taken for a new entry whose contents were never confirmed as written. Its id and link
// cannot be used, so callers mark such a slot deleted.
bool ClaimedOnly(WORD f) {
    return (f & ENTRY_PAIR_CLAIMED) == 0 && (f & ENTRY_PAIR_WRITTEN) != 0 &&
           (f & ENTRY_PAIR_DELETED) != 0;
}

// The head as read: torn pairs cleared on the flash.
FsStatus JudgeHead(VolumeContext* ctx, const ObjectId* data, DWORD size, DWORD offset, EntryHead* head,
                   bool* wasFree) {
    // A pair with one bit cleared may read differently another time, so it is completed on the
    // flash and in the caller's copy alike. The copy is updated even if the program fails; the
    // status tells the caller.
    FsStatus status = STATUS_SUCCESS;
    WORD whole = ClearTornPairs(head->flags);
    if (whole != head->flags) {
        status = ProgramFlags(ctx, data, size, offset, whole);
        head->flags = whole;
    }
    // Judged as completed: a claim torn by the cut is a claim, as the next
    // walk will read it, not a free entry.
    *wasFree = (head->flags & 0xAAAAu) == 0xAAAAu && IsNone(head->id) && head->next == ENTRY_NEXT_NONE;
    return status;
}

FsStatus ReadHead(VolumeContext* ctx, const ObjectId* data, DWORD size, DWORD offset,
                  EntryHead* head, bool* wasFree) {
    FsStatus status = MetaRead(ctx, head, data, offset, sizeof(*head), size, 0);
    if (status != STATUS_SUCCESS) return status;
    return JudgeHead(ctx, data, size, offset, head, wasFree);
}

// Primary entry n's head: a chunk's entries are read in one piece at its
// first entry, and taken from there while the region has not changed (after
// a program each is read again on its own).
FsStatus ReadPrimaryHead(VolumeContext* ctx, const ObjectId* data, DWORD size, DWORD n, DirectoryEntry* chunk,
                         EntryHead* head, bool* wasFree) {
    // Relies on the caller taking n upwards from 0, because a chunk is loaded at its first entry.
    // With 16 entries to a chunk, n = 16 loads chunk 1 and n = 17 to 31 draw on it.
    const DWORD offset = EntryOffset(ctx, n);
    const DWORD perChunk = Layout(ctx).entriesPerChunk;
    if (chunk != nullptr && n % perChunk == 0) {
        FsStatus status = ReadChunkEntries(ctx, data, size, n / perChunk, chunk);
        if (status != STATUS_SUCCESS) return status;
    }
    DirectoryEntry e;
    // Without a buffer, or once the kept entries no longer serve, the head is read from flash on
    // its own.
    if (chunk == nullptr || !MemoEntry(ctx, data, size, n, &e)) return ReadHead(ctx, data, size, offset, head, wasFree);
    *head = EntryHead{e.child, e.next, e.flags};
    // A head taken from memory is judged just like one read directly, so its torn pairs are
    // completed on the flash too.
    return JudgeHead(ctx, data, size, offset, head, wasFree);
}

// Whether the id still holds a header: a valid or allocated fragment of the
// header kind with the header's magic.
FsStatus HeaderState(VolumeContext* ctx, const ObjectId& id, FragmentState* s, bool* header) {
    // Success with *header false is an ordinary answer: the fragment can be read but holds no live
    // header. The magic is read after the kind and the state have passed.
    BYTE kind = 0, state = 0;
    *header = false;
    FsStatus status = GetFragmentStatus(ctx, &id, &kind, &state);
    if (status != STATUS_SUCCESS) return status;
    *s = DecodeFragmentState(state);
    if ((kind & FRAGMENT_KIND_MASK) != FRAGMENT_KIND_HEADER) return STATUS_SUCCESS;
    if (*s != FragmentState::Valid && *s != FragmentState::Allocated) return STATUS_SUCCESS;
    WORD magic = 0;
    status = ChunkRead(ctx, &magic, &id, 0, 2);
    *header = status == STATUS_SUCCESS && magic == OBJECT_HEADER_MAGIC;
    return status;
}

FsStatus NoteCommitted(Walk* w, const ObjectId& header) {
    // The enumeration returns valid headers, so one that was still allocated when its place was
    // passed would go unchecked. At position {5, 3} a header at {5, 2} is noted and one at {5, 9}
    // is not. Before the enumeration starts nothing is noted, as all of it lies ahead.
    if (IsNone(w->position) || !Before(header, w->position)) return STATUS_SUCCESS;
    // The node belongs to the walk; Enumerate frees it on taking it up, or FreeLate does after a
    // failure.
    auto* node = static_cast<LateHeader*>(MetaAlloc(sizeof(LateHeader)));
    if (node == nullptr) return STATUS_NO_MEMORY;
    *node = LateHeader{w->late, header};
    w->late = node;
    return STATUS_SUCCESS;
}

// Entry n's chain of copies, followed to its newest id; a cut rewrite asks
// for the chunk's compaction with `replacement`. A chain that ends at a copy
// the cut left unwritten asks for the chunk's compaction in `collapse`: no
// later update can chain past that copy.
FsStatus CheckEntryChain(Walk* w, const ObjectId* data, DWORD size, DWORD n, const EntryHead& head,
                         bool* rewrite, ObjectId* replacement, bool* collapse) {
    VolumeContext* ctx = w->ctx;
    const ObjectLayout& l = Layout(ctx);
    const DWORD chunk = n / l.entriesPerChunk;
    *rewrite = false;
    *collapse = false;
    bool unfinished = false;
    // The primary entry's own id stands until a live copy replaces it. previous trails one live id
    // behind, as the header to give up if newest takes over.
    ObjectId newest = head.id, previous = kNoObject;
    if (!EntrySuperseded(head.flags)) {
        // A successor was being linked when the power went. No finished link leads to it, so the
        // entry keeps its own id and its chunk is rewritten.
        if (EntryLinkPending(head.flags)) {
            *rewrite = true;
            *replacement = head.id;
            return STATUS_SUCCESS;
        }
        if (head.next != ENTRY_NEXT_NONE) return STATUS_FILE_CORRUPT;
    } else {
        DWORD last = ENTRY_NEXT_NONE;
        WORD next = head.next;
        for (;;) {
            // Copies lie after the ones they replace: a chain that does not
            // rise is damage, not a loop to follow.
            if (next == ENTRY_NEXT_NONE) break;
            if (next >= l.copiesPerChunk || (last != ENTRY_NEXT_NONE && next <= last))
                return STATUS_FILE_CORRUPT;
            last = next;
            const DWORD at = CopyOffset(ctx, chunk, next);
            EntryHead copy;
            bool wasFree = false;
            FsStatus status = ReadHead(ctx, data, size, at, &copy, &wasFree);
            if (status != STATUS_SUCCESS) return status;
            // The slot is marked deleted so that nothing takes it for a usable copy. The ids found
            // before it stand, and the chain is reported as unfinished.
            if (wasFree || ClaimedOnly(copy.flags)) {
                status = ProgramFlags(ctx, data, size, at, ENTRY_FLAGS_DELETE);
                if (status != STATUS_SUCCESS) return status;
                unfinished = true;
                break;
            }
            if (!EntryWritten(copy.flags)) {
                unfinished = true;
                break;
            }
            // A copy that was written but is no longer live does not change the result, though its
            // link is still followed.
            if (EntryLive(copy.flags)) {
                previous = newest;
                newest = copy.id;
            }
            if (!EntrySuperseded(copy.flags)) {
                // As with the primary entry, a half-made link is not followed; the rewrite keeps
                // the newest id reached so far.
                if (EntryLinkPending(copy.flags)) {
                    *rewrite = true;
                    *replacement = newest;
                    return STATUS_SUCCESS;
                }
                if (copy.next != ENTRY_NEXT_NONE) return STATUS_FILE_CORRUPT;
                break;
            }
            next = copy.next;
        }
    }
    // The chain has yielded one id. What that fragment now holds decides whether the entry is
    // deleted, kept as it is, or completed by committing its header.
    FragmentState s = FragmentState::Free;
    bool isHeader = false;
    FsStatus status = HeaderState(ctx, newest, &s, &isHeader);
    if (status != STATUS_SUCCESS) return status;
    const DWORD offset = EntryOffset(ctx, n);
    // An entry naming anything but a header is left over from a delete
    // whose header went before its entry: the fragment may since have been
    // reclaimed and reused.
    if (!isHeader) return ProgramFlags(ctx, data, size, offset, ENTRY_FLAGS_DELETE);
    if (s == FragmentState::Valid) {
        BYTE mark = 0;
        status = CheckDeleteMark(ctx, &newest, &mark);
        // The object's delete had begun, so its entry goes here; the header itself is finished by
        // CheckObject.
        if (status == STATUS_SUCCESS && mark == DELETE_MARK_BEGUN) {
            status = ProgramFlags(ctx, data, size, offset, ENTRY_FLAGS_DELETE);
        } else if (status == STATUS_SUCCESS) {
            *collapse = unfinished;
            status = NoteNamed(w, newest);
        }
        return status;
    }
    // Allocated: the entry named it before the cut, so it takes over.
    bool discarded = false;
    // An update of an existing object: the old header is discarded before the new one is
    // committed. If the power fails in between, the entry still leads to the new header, and the
    // next walk commits it.
    if (!IsNone(previous)) {
        FragmentState ps = FragmentState::Free;
        bool prevHeader = false;
        status = HeaderState(ctx, previous, &ps, &prevHeader);
        if (status == STATUS_SUCCESS && prevHeader && ps == FragmentState::Valid) {
            status = DiscardFragment(ctx, &previous);
            discarded = true;
        }
    } else {
        // No earlier header means a new object. Its value record may still be allocated too and is
        // committed ahead of the header, so that a valid header names a valid record.
        BYTE type = 0;
        ObjectId record = kNoObject;
        status = ReadObjectType(ctx, &type, &newest);
        if (status == STATUS_SUCCESS)
            status = ReadSlotEntry(ctx, &record, &newest,
                                   type == OBJECT_TYPE_DIRECTORY ? SLOT_DIRECTORY_RECORD
                                                                 : SLOT_FILE_RECORD);
        FragmentState rs = FragmentState::Free;
        if (status == STATUS_SUCCESS) status = StateOf(ctx, record, &rs);
        if (status == STATUS_SUCCESS && rs == FragmentState::Allocated)
            status = CommitFragment(ctx, &record);
    }
    if (status == STATUS_SUCCESS) status = CommitHeaderIfAllocated(ctx, &newest, FALSE);
    DWORD number = 0;
    if (status == STATUS_SUCCESS) status = ReadObjectNumber(ctx, &newest, &number);
    if (status != STATUS_SUCCESS) return status;
    // The sequence must not fall below a number in use. Enumerate raises it for the headers it
    // meets, and this covers one committed behind it.
    if (number > Meta(ctx)->sequence) Meta(ctx)->sequence = number;
    // Steps queued under the old header's id would otherwise refer to a discarded fragment.
    if (discarded) status = ReplaceIdInPendingObjects(ctx, &previous, &newest);
    if (status == STATUS_SUCCESS) status = NoteCommitted(w, newest);
    if (status == STATUS_SUCCESS) status = NoteNamed(w, newest);
    *collapse = unfinished;
    return status;
}

// A compaction of the directory's chunk among the deferred steps, once. It
// runs before the rewrite of any child's header waits for it.
FsStatus QueueChunkCompaction(VolumeContext* ctx, const ObjectId* header, DWORD chunk) {
    // Several broken chains can lie in one chunk, and a single compaction cures them all. A step
    // counts as the same when its action, chunk and header agree.
    for (const PendingObject* p = Meta(ctx)->pendingObjects; p != nullptr; p = p->next)
        if (p->kind == PENDING_DATA_STEP && p->step.action == DATA_STEP_COMPACT &&
            p->step.chunk == chunk && SameId(p->header, *header))
            return STATUS_SUCCESS;
    DirectoryDataStep step{DATA_STEP_COMPACT, {0, 0, 0}, chunk};
    return AddPendingObject(ctx, &step, header, PENDING_DATA_STEP);
}

// Settles the entries one at a time and puts off chunk-wide work: a collapse goes to the pending
// steps, a rewrite waits for the end of the loop. Compacting inside the loop would replace the
// data that the remaining reads go through.
FsStatus CheckEntries(Walk* w, const ObjectId* data, const ObjectId* header, DWORD size, DirectoryEntry* entries) {
    VolumeContext* ctx = w->ctx;
    const DWORD count = DirectoryEntryCount(ctx, size);
    bool rewrite = false;
    DWORD rewriteIndex = 0;
    ObjectId rewriteId = kNoObject;
    for (DWORD n = 0; n < count; n++) {
        const DWORD offset = EntryOffset(ctx, n);
        EntryHead head;
        bool wasFree = false;
        FsStatus status = ReadPrimaryHead(ctx, data, size, n, entries, &head, &wasFree);
        if (status != STATUS_SUCCESS) return status;
        if (wasFree) continue;
        // The cut came before the entry's contents were written, so it names nothing and is
        // deleted without a look at its id.
        if (ClaimedOnly(head.flags)) {
            status = ProgramFlags(ctx, data, size, offset, ENTRY_FLAGS_DELETE);
            if (status != STATUS_SUCCESS) return status;
            continue;
        }
        if (!EntryInUse(head.flags)) continue;
        if ((head.flags & 0x0800u) == 0) {
            // The pending move settles which of its headers stays.
            status = NoteNamed(w, head.id);
            if (status == STATUS_SUCCESS) status = CheckMovedEntry(ctx, header, data, size, n);
        } else {
            bool asks = false, collapse = false;
            ObjectId replacement = kNoObject;
            status = CheckEntryChain(w, data, size, n, head, &asks, &replacement, &collapse);
            // Only noted for now, with the entry's index and the id that its rewritten form must
            // carry.
            if (asks) {
                rewrite = true;
                rewriteIndex = n;
                rewriteId = replacement;
            }
            if (status == STATUS_SUCCESS && collapse)
                status = QueueChunkCompaction(ctx, header, n / Layout(ctx).entriesPerChunk);
        }
        if (status != STATUS_SUCCESS) return status;
    }
    if (!rewrite) return STATUS_SUCCESS;
    const DWORD chunk = rewriteIndex / Layout(ctx).entriesPerChunk;
    ChunkEntryNode* list = nullptr;
    // The compaction gets its own copy of the root id, so the caller's stays as it was;
    // CheckObjectData reads the new root from the header afterwards.
    ObjectId d = *data;
    FsStatus status = CollectChunkEntriesReplacing(ctx, &list, &d, size, chunk, rewriteIndex, &rewriteId);
    if (status == STATUS_SUCCESS)
        status = Accept(CompactDirectoryChunk(ctx, &list, &d, header, size, chunk));
    // Freed on both outcomes, since a collect that failed may have built part of the list.
    FreeChunkEntryList(list);
    return status;
}

FsStatus CheckDirectoryData(Walk* w, const ObjectId* data, const ObjectId* header, DWORD size) {
    VolumeContext* ctx = w->ctx;
    // Without the mount's copy (or room for a chunk) every head is read on
    // its own.
    DirectoryEntry* entries = nullptr;
    // A failed allocation is no error here: ReadPrimaryHead accepts a null buffer and reads each
    // head by itself.
    if (Meta(ctx)->entryMemoOn)
        entries = static_cast<DirectoryEntry*>(MetaAlloc(Layout(ctx).entriesPerChunk * sizeof(DirectoryEntry)));
    const FsStatus status = CheckEntries(w, data, header, size, entries);
    MetaFree(entries);
    return status;
}

// Checks one object from the outside in: the delete mark, the attribute counter, the value record
// and its time log, then the data. The record has to be settled before the data, because the mark,
// size and shape logs are read from it.
FsStatus CheckObject(Walk* w, const ObjectId* header) {
    VolumeContext* ctx = w->ctx;
    BYTE mark = 0;
    FsStatus status = CheckDeleteMark(ctx, header, &mark);
    if (status != STATUS_SUCCESS) return status;
    // An object whose delete had begun is deleted to the end, and none of its other repairs are
    // attempted.
    if (mark == DELETE_MARK_BEGUN) return FinishObjectDelete(ctx, header);
    BYTE type = 0;
    status = RepairAttributeCounter(ctx, header);
    if (status == STATUS_SUCCESS) status = ReadObjectType(ctx, &type, header);
    ObjectId record = kNoObject;
    if (status == STATUS_SUCCESS) status = RepairValueRecordSlot(ctx, header, type, &record);
    if (status == STATUS_SUCCESS && TimeStampEnabled(ctx)) {
        status = RepairTimeLog(ctx, &record);
        // A record without time entries is in order.
        if (status == STATUS_NO_SUCH_ENTRY) status = STATUS_SUCCESS;
    }
    if (status == STATUS_SUCCESS) status = CheckObjectData(w, header, &record, type);
    BOOL due = FALSE;
    if (status == STATUS_SUCCESS) status = HeaderNeedsCompaction(ctx, header, &due);
    // The compaction is queued, not run, so that no header is replaced while the walk is still
    // passing over them. RepairVolume runs the queue after the first sweep.
    if (status == STATUS_SUCCESS && due)
        status = AddPendingObject(ctx, nullptr, header, PENDING_HEADER_STEP);
    return status;
}

// Asks for valid headers alone. An allocated header is therefore reached through a directory entry
// that names it, or not at all.
FsStatus NextHeader(VolumeContext* ctx, const ObjectId* after, ObjectId* next) {
    return EnumerateFragments(ctx, after, next, FRAGMENT_KIND_HEADER, FRAGMENT_VALID);
}

FsStatus Enumerate(Walk* w) {
    VolumeContext* ctx = w->ctx;
    MetadataState* m = Meta(ctx);
    for (;;) {
        ObjectId next = kNoObject;
        FsStatus status = NextHeader(ctx, &w->position, &next);
        if (status == STATUS_NOT_FOUND) break;
        if (status != STATUS_SUCCESS) return status;
        // Set before the object is checked, since NoteCommitted compares against it during that
        // check.
        w->position = next;
        // RepairVolume has already checked the root object.
        if (SameId(next, m->rootId)) continue;
        DWORD number = 0;
        status = ReadObjectNumber(ctx, &next, &number);
        if (status != STATUS_SUCCESS) return status;
        // RepairVolume starts the sequence at 0, so after the walk it holds the highest number
        // found.
        if (number > m->sequence) m->sequence = number;
        status = CheckObject(w, &next);
        if (status != STATUS_SUCCESS) return status;
    }
    // Headers committed behind the enumeration; checking them may commit
    // more, which all lie behind it too.
    while (w->late != nullptr) {
        LateHeader* node = w->late;
        // The node is unlinked and freed before the check, which may push further nodes onto the
        // same list.
        w->late = node->next;
        const ObjectId header = node->header;
        MetaFree(node);
        FragmentState s = FragmentState::Free;
        bool isHeader = false;
        // The state is read again because a check made since the header was noted may have
        // discarded it.
        FsStatus status = HeaderState(ctx, header, &s, &isHeader);
        if (status == STATUS_SUCCESS && isHeader && s == FragmentState::Valid)
            status = CheckObject(w, &header);
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

// After a full enumeration the late list is empty, so the loop matters when an error ended the
// walk early. The list of named headers is released in both cases.
void FreeLate(Walk* w) {
    while (w->late != nullptr) {
        LateHeader* node = w->late;
        w->late = node->next;
        MetaFree(node);
    }
    FreeIdList(&w->named);
}

// The name extension of a header, none for a short name.
FsStatus NameExtensionOf(VolumeContext* ctx, const ObjectId& header, ObjectId* extension) {
    *extension = kNoObject;
    // A name longer than the header's field is kept elsewhere, and the field then starts with the
    // id of that extension. For a short name the field holds the name itself and must not be read
    // as an id.
    WORD length = 0;
    FsStatus status = ReadObjectNameLength(ctx, &header, &length);
    if (status == STATUS_SUCCESS && length > OBJECT_NAME_FIELD)
        status = ChunkRead(ctx, extension, &header, HEADER_OFFSET_NAME, sizeof(*extension));
    return status;
}

// A move or header rewrite cut after the old entry went but before the old
// header did leaves that header valid, named by no entry, beside the one
// the entry names with the same object number: it goes (its name extension
// too, unless the two share it), and so do the steps queued for it.
// A header with no named twin is left as it is.
FsStatus DiscardUnnamedHeaders(Walk* w) {
    // Must run after the entries have been walked and pending moves resolved. With the named list
    // incomplete, a header still in use could pass for a stale one.
    VolumeContext* ctx = w->ctx;
    MetadataState* m = Meta(ctx);
    ObjectId h = kNoObject;
    for (;;) {
        const ObjectId after = h;
        FsStatus status = NextHeader(ctx, &after, &h);
        if (status == STATUS_NOT_FOUND) return STATUS_SUCCESS;
        if (status != STATUS_SUCCESS) return status;
        // The root is skipped because no directory entry names it.
        if (SameId(h, m->rootId) || IsNamed(w, h)) continue;
        DWORD number = 0;
        status = ReadObjectNumber(ctx, &h, &number);
        ObjectId twin = kNoObject;
        bool found = false;
        // Steps through the headers with this number until it meets one that is not h and that an
        // entry names. Several headers can share the number, so the first hit is not enough.
        while (status == STATUS_SUCCESS && !found) {
            const ObjectId from = twin;
            status = FindNextHeaderByNumber(ctx, &twin, IsNone(from) ? nullptr : &from, number);
            found = status == STATUS_SUCCESS && !SameId(twin, h) && IsNamed(w, twin);
        }
        if (status == STATUS_NOT_FOUND) continue;
        ObjectId own = kNoObject, shared = kNoObject;
        // Both extensions are compared before anything is discarded. If the ids agree, which
        // includes two short names with none, just the header fragment goes; otherwise its own
        // extension goes with it.
        if (status == STATUS_SUCCESS) status = NameExtensionOf(ctx, h, &own);
        if (status == STATUS_SUCCESS) status = NameExtensionOf(ctx, twin, &shared);
        if (status == STATUS_SUCCESS)
            status = SameId(own, shared) ? DiscardFragment(ctx, &h) : DiscardObjectHeader(ctx, &h);
        for (PendingObject* p = m->pendingObjects; status == STATUS_SUCCESS && p != nullptr;) {
            // The successor is fetched first, because removing the step takes p out of the list.
            PendingObject* next = p->next;
            if (SameId(p->header, h)) status = RemovePendingObject(ctx, p);
            p = next;
        }
        if (status != STATUS_SUCCESS) return status;
    }
}

}  // namespace

FsStatus CollectChunkEntriesReplacing(VolumeContext* ctx, ChunkEntryNode** list,
                                      const ObjectId* data, DWORD size, DWORD chunk, DWORD index,
                                      const ObjectId* replacement) {
    // On success *list holds the chunk's entries with the one at index naming the replacement. The
    // caller frees the list, and does so after a failure as well.
    if (!MetaReady(ctx) || list == nullptr || data == nullptr || replacement == nullptr)
        return STATUS_INVALID_ARGUMENT;
    const ObjectLayout& l = Layout(ctx);
    if (index / l.entriesPerChunk != chunk) return STATUS_INVALID_ARGUMENT;
    FsStatus status = CollectChunkEntries(ctx, list, data, size, chunk);
    if (status != STATUS_SUCCESS) return status;
    // With 16 entries to a chunk, index 35 lies in chunk 2 at position 3; any other chunk number
    // is refused above.
    const DWORD position = index % l.entriesPerChunk;
    for (ChunkEntryNode* node = *list; node != nullptr; node = node->next) {
        if (node->position != position) continue;
        // Only the child changes. The hash stays, as the entry keeps its name.
        node->child = *replacement;
        return STATUS_SUCCESS;
    }
    // An entry whose link is pending counts as not in use to a plain
    // collect: it joins with its own hash.
    DirectoryEntry e;
    // The entry is read whole this time, because the new node needs its hash.
    status = MetaRead(ctx, &e, data, EntryOffset(ctx, index), sizeof(e), size, 0);
    if (status != STATUS_SUCCESS) return status;
    auto* node = static_cast<ChunkEntryNode*>(MetaAlloc(sizeof(ChunkEntryNode)));
    if (node == nullptr) return STATUS_NO_MEMORY;
    *node = ChunkEntryNode{*list, *replacement, e.hash, position};
    *list = node;
    return STATUS_SUCCESS;
}

// Runs the repair in a fixed order: the root, the remaining headers, pending moves, stale twins, a
// sweep, the deferred steps and a last sweep. The first failure stops the steps after it, while
// the walk's lists are freed in any case.
FsStatus RepairVolume(VolumeContext* ctx) {
    if (!MetaReady(ctx)) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    // Without a root there can be no objects. A valid header then means damage, and otherwise all
    // that can remain are unfinished fragments to sweep.
    if (IsNone(m->rootId)) {
        ObjectId found = kNoObject;
        FsStatus status = NextHeader(ctx, &kNoObject, &found);
        if (status == STATUS_SUCCESS) return STATUS_FAILURE;  // headers without a root
        if (status != STATUS_NOT_FOUND) return status;
        return DiscardUnfinishedFragments(ctx);
    }
    Walk w{ctx, kNoObject, nullptr, IdList{}};
    FsStatus status = CommitHeaderIfAllocated(ctx, &m->rootId, TRUE);
    // Cleared here and built up again from the object numbers found on the flash.
    m->sequence = 0;
    // The root goes first, with the position still none: headers committed through its entries all
    // lie ahead of the enumeration and need no late check.
    if (status == STATUS_SUCCESS) status = CheckObject(&w, &m->rootId);
    if (status == STATUS_SUCCESS) status = Enumerate(&w);
    // Pending moves are settled before the stale twins are sought, since until then two headers of
    // one object may both be named.
    if (status == STATUS_SUCCESS) status = ResolvePendingEntries(ctx);
    if (status == STATUS_SUCCESS) status = DiscardUnnamedHeaders(&w);
    FreeLate(&w);
    // Every commit the walk needs is done: the leftovers go before the
    // maintenance steps that allocate, so a full medium has room for them.
    if (status == STATUS_SUCCESS) status = DiscardUnfinishedFragments(ctx);
    if (status == STATUS_SUCCESS) status = RunPendingObjects(ctx);
    // The deferred steps allocate fragments of their own, so what they leave uncommitted is swept
    // as well.
    if (status == STATUS_SUCCESS) status = DiscardUnfinishedFragments(ctx);
    return status;
}
