// Fragment access by logical unit under the unit-table locks, with the
// repeat of every write on the spare once a running transfer has copied the
// fragment.
#include "unit_access.h"

#include "fragment_status.h"
#include "unit_locks.h"
#include "unit_table.h"

// Physical unit of a table entry; an entry the mount never placed is refused
// rather than used as a unit number.
static FsStatus PhysicalOf(VolumeContext* ctx, WORD index, WORD* physical) {
    WORD unit = ctx->units.table[index].physicalUnit.load();
    if (unit >= ctx->region.unitCount) return STATUS_MEDIUM_UNRECOGNISED;
    *physical = unit;
    return STATUS_SUCCESS;
}

static FsStatus CheckUnit(VolumeContext* ctx, WORD logicalUnit) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    if (ctx->units.table == nullptr) return STATUS_NOT_MOUNTED;
    if (logicalUnit >= ctx->units.spareIndex) return STATUS_BAD_FRAGMENT_ADDRESS;
    return STATUS_SUCCESS;
}

// Asks the transfer whether the write just done must be repeated on the
// spare; its physical unit comes back in `spare` (UNIT_NONE: no repeat).
// The caller holds a writer unit or the table mutex, so the spare stays put.
static FsStatus MirrorTarget(VolumeContext* ctx, WORD logicalUnit, WORD fragment, WORD* spare) {
    *spare = UNIT_NONE;
    if (ctx->transfer.checkFragmentCopied == nullptr) return STATUS_SUCCESS;
    FsStatus status = ctx->transfer.checkFragmentCopied(ctx, logicalUnit, fragment);
    if (status == STATUS_SUCCESS) return STATUS_SUCCESS;
    if (status != STATUS_COPIED_BY_RECLAIM) return status;
    return PhysicalOf(ctx, ctx->units.spareIndex, spare);
}

// The state move and its repeat, with the table lock the caller holds.
FsStatus SetStateMirroredLocked(VolumeContext* ctx, WORD logicalUnit, WORD fragment, BYTE state) {
    WORD physical = 0, spare = UNIT_NONE;
    FsStatus status = PhysicalOf(ctx, logicalUnit, &physical);
    if (status == STATUS_SUCCESS) status = SetFragmentState(ctx, physical, fragment, state);
    if (status == STATUS_SUCCESS) status = MirrorTarget(ctx, logicalUnit, fragment, &spare);
    if (status == STATUS_SUCCESS && spare != UNIT_NONE)
        status = MirrorFragmentState(ctx, spare, fragment, state);
    return status;
}

bool SettleStateLocked(VolumeContext* ctx, WORD logicalUnit, WORD fragment, BYTE* state) {
    WORD physical = 0;
    BYTE kind = 0;
    return PhysicalOf(ctx, logicalUnit, &physical) == STATUS_SUCCESS &&
           RepairFragmentStatus(ctx, physical, fragment, &kind, state) == STATUS_SUCCESS;
}

// The kept status bytes of a physical unit, when the calling thread keeps
// them and they still stand; `fill`: read them when they do not.
static const BYTE* KeptStatus(VolumeContext* ctx, WORD physical, bool fill) {
    UnitTableState* units = &ctx->units;
    const DWORD owner = units->statusMemoThread.load();
    if (owner == 0 || owner != GetCurrentThreadId()) return nullptr;
    const DWORD changes = ctx->region.changes.load();
    if (units->statusMemo != nullptr && units->statusMemoUnit == physical && units->statusMemoChanges == changes)
        return units->statusMemo;
    if (!fill) return nullptr;
    const WORD n = units->fragmentsPerUnit;
    if (units->statusMemo == nullptr) units->statusMemo = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, n));
    if (units->statusMemo == nullptr) return nullptr;
    units->statusMemoUnit = UNIT_NONE;
    // Counted before the read: a change during it leaves the copy unused.
    if (ReadStatusArea(ctx, physical, n, units->statusMemo) != STATUS_SUCCESS) return nullptr;
    units->statusMemoUnit = physical;
    units->statusMemoChanges = changes;
    return units->statusMemo;
}

FsStatus UnitReadStatus(VolumeContext* ctx, WORD logicalUnit, WORD fragment, BYTE* kind,
                        BYTE* state) {
    FsStatus status = CheckUnit(ctx, logicalUnit);
    if (status != STATUS_SUCCESS) return status;
    status = AcquireReader(ctx);
    if (status != STATUS_SUCCESS) return status;
    WORD physical = 0;
    BYTE k = 0, s = 0;
    status = PhysicalOf(ctx, logicalUnit, &physical);
    const BYTE* kept = status == STATUS_SUCCESS && fragment < ctx->units.fragmentsPerUnit
                           ? KeptStatus(ctx, physical, false)
                           : nullptr;
    if (kept != nullptr) {
        k = BYTE(kept[fragment] & FRAGMENT_KIND_MASK);
        s = BYTE(kept[fragment] & FRAGMENT_STATE_MASK);
    } else if (status == STATUS_SUCCESS) {
        status = ReadFragmentStatus(ctx, physical, fragment, &k, &s);
    }
    if (status == STATUS_SUCCESS) {
        // A torn pair counts as done, here as at mount.
        BYTE b = CompleteTornStatePairs(BYTE(k | s));
        if (kind != nullptr) *kind = BYTE(b & FRAGMENT_KIND_MASK);
        if (state != nullptr) *state = BYTE(b & FRAGMENT_STATE_MASK);
    }
    return ReleaseReader(ctx, status);
}

// The walk of a physical unit's status bytes; the caller holds a table lock.
FsStatus FindFragmentLocked(VolumeContext* ctx, WORD physical, WORD start, BYTE kind, BYTE state,
                            WORD* fragment) {
    WORD n = ctx->units.fragmentsPerUnit;
    if (const BYTE* kept = start < n ? KeptStatus(ctx, physical, true) : nullptr) {
        for (WORD i = start; i < n; i++) {
            if (FragmentStatusMatches(kept[i], kind, state)) {
                *fragment = i;
                return STATUS_SUCCESS;
            }
        }
        return STATUS_NOT_FOUND;
    }
    for (WORD i = start; i < n; i++) {
        BYTE k = 0, s = 0;
        FsStatus status = ReadFragmentStatus(ctx, physical, i, &k, &s);
        if (status != STATUS_SUCCESS) return status;
        if (FragmentStatusMatches(BYTE(k | s), kind, state)) {
            *fragment = i;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

FsStatus UnitFindFragment(VolumeContext* ctx, WORD logicalUnit, WORD start, BYTE kind, BYTE state,
                          WORD* fragment) {
    FsStatus status = CheckUnit(ctx, logicalUnit);
    if (status != STATUS_SUCCESS) return status;
    if (fragment == nullptr) return STATUS_INVALID_ARGUMENT;
    status = AcquireReader(ctx);
    if (status != STATUS_SUCCESS) return status;
    WORD physical = 0;
    status = PhysicalOf(ctx, logicalUnit, &physical);
    // A unit whose fragments are all counted free holds erased bytes only (a
    // fragment leaves the count before its byte is programmed): a search that
    // an erased byte does not match finds nothing there without reading.
    if (status == STATUS_SUCCESS && ctx->units.table[logicalUnit].freeCount.load() == ctx->units.fragmentsPerUnit &&
        !FragmentStatusMatches(BYTE(FRAGMENT_KIND_STORE | FRAGMENT_FREE), kind, state))
        status = STATUS_NOT_FOUND;
    else if (status == STATUS_SUCCESS)
        status = FindFragmentLocked(ctx, physical, start, kind, state, fragment);
    return ReleaseReader(ctx, status);
}

FsStatus UnitReadBytes(VolumeContext* ctx, WORD logicalUnit, WORD fragment, WORD offset,
                       WORD length, void* buffer, BOOL plain) {
    FsStatus status = CheckUnit(ctx, logicalUnit);
    if (status != STATUS_SUCCESS) return status;
    status = AcquireReader(ctx);
    if (status != STATUS_SUCCESS) return status;
    WORD physical = 0;
    status = PhysicalOf(ctx, logicalUnit, &physical);
    if (status == STATUS_SUCCESS)
        status = ReadFragmentBytes(ctx, physical, fragment, offset, length, buffer, plain);
    return ReleaseReader(ctx, status);
}

FsStatus UnitSetState(VolumeContext* ctx, WORD logicalUnit, WORD fragment, BYTE state) {
    FsStatus status = CheckUnit(ctx, logicalUnit);
    if (status != STATUS_SUCCESS) return status;
    status = AcquireWriter(ctx);
    if (status != STATUS_SUCCESS) return status;
    // A fragment never handed out cannot be discarded: the byte would turn
    // into a live-looking kind, and the counts would drift from the flash.
    bool wasObsolete = false;
    if (state == FRAGMENT_OBSOLETE) {
        WORD physical = 0;
        BYTE k = 0, s = 0;
        status = PhysicalOf(ctx, logicalUnit, &physical);
        if (status == STATUS_SUCCESS) status = ReadFragmentStatus(ctx, physical, fragment, &k, &s);
        if (status == STATUS_SUCCESS && FragmentStatusMatches(BYTE(k | s), FRAGMENT_KIND_STORE, FRAGMENT_FREE))
            status = STATUS_INVALID_ARGUMENT;
        wasObsolete = !StateLive(BYTE(k | s));
    }
    if (status != STATUS_SUCCESS) return ReleaseWriter(ctx, status);
    status = SetStateMirroredLocked(ctx, logicalUnit, fragment, state);
    if (state == FRAGMENT_OBSOLETE && !wasObsolete) {
        // The dirty count follows the unit's byte, whatever the move reported.
        BYTE now = FRAGMENT_VALID;
        if (status == STATUS_SUCCESS ||
            (SettleStateLocked(ctx, logicalUnit, fragment, &now) && now == FRAGMENT_OBSOLETE))
            ctx->units.table[logicalUnit].dirtyCount.fetch_add(1);
    }
    return ReleaseWriter(ctx, status);
}

FsStatus UnitSetKind(VolumeContext* ctx, WORD logicalUnit, WORD fragment, BYTE kind) {
    FsStatus status = CheckUnit(ctx, logicalUnit);
    if (status != STATUS_SUCCESS) return status;
    status = AcquireWriter(ctx);
    if (status != STATUS_SUCCESS) return status;
    WORD physical = 0, spare = UNIT_NONE;
    status = PhysicalOf(ctx, logicalUnit, &physical);
    if (status == STATUS_SUCCESS) status = SetFragmentKind(ctx, physical, fragment, kind);
    if (status == STATUS_SUCCESS) status = MirrorTarget(ctx, logicalUnit, fragment, &spare);
    if (status == STATUS_SUCCESS && spare != UNIT_NONE)
        status = SetFragmentKind(ctx, spare, fragment, kind);
    return ReleaseWriter(ctx, status);
}

FsStatus UnitWriteBytes(VolumeContext* ctx, WORD logicalUnit, WORD fragment, WORD offset,
                        WORD length, const void* buffer, BOOL plain) {
    FsStatus status = CheckUnit(ctx, logicalUnit);
    if (status != STATUS_SUCCESS) return status;
    status = AcquireWriter(ctx);
    if (status != STATUS_SUCCESS) return status;
    WORD physical = 0, spare = UNIT_NONE;
    status = PhysicalOf(ctx, logicalUnit, &physical);
    if (status == STATUS_SUCCESS)
        status = WriteFragmentBytes(ctx, physical, fragment, offset, length, buffer, plain);
    if (status == STATUS_SUCCESS) status = MirrorTarget(ctx, logicalUnit, fragment, &spare);
    if (status == STATUS_SUCCESS && spare != UNIT_NONE)
        status = WriteFragmentBytes(ctx, spare, fragment, offset, length, buffer, plain);
    return ReleaseWriter(ctx, status);
}
