// Fragment allocation: round robin over the logical units with a reserve
// per unit, and a reclaim in the caller's thread when a pass finds nothing.
#include "fragment_status.h"
#include "unit_access.h"
#include "unit_locks.h"
#include "unit_table.h"

static FsStatus AllocateHeld(VolumeContext* ctx, WORD logicalUnit, BOOL raw, WORD* fragment,
                             WORD* reclaimable) {
    UnitTableEntry* entry = &ctx->units.table[logicalUnit];
    WORD overhead = ctx->units.overhead;
    WORD freeCount = entry->freeCount.load();
    WORD dirty = entry->dirtyCount.load();
    WORD next = entry->nextFree.load();
    // A free count without a next index (or the reverse) is inconsistent: full.
    if (UsableFreeCount(freeCount, dirty, overhead, raw) == 0 || freeCount == 0 ||
        next == UNIT_NONE || next >= ctx->units.fragmentsPerUnit) {
        *reclaimable = ReclaimableDirtyCount(dirty, overhead, raw);
        return *reclaimable != 0 ? STATUS_UNIT_ONLY_DIRTY : STATUS_MEDIUM_FULL;
    }
    WORD physical = entry->physicalUnit.load();
    if (physical >= ctx->region.unitCount) return STATUS_MEDIUM_UNRECOGNISED;

    // The table only says where the next free fragment should be: hand out
    // one whose byte is still erased, or a damaged byte would become live;
    // and whose contents are erased, or the program over them would leave
    // other bytes than written. Such a fragment is fenced as obsolete, for
    // the reclaim to erase.
    const WORD n = ctx->units.fragmentsPerUnit;
    auto full = [&] {
        *reclaimable = ReclaimableDirtyCount(dirty, overhead, raw);
        return *reclaimable != 0 ? STATUS_UNIT_ONLY_DIRTY : STATUS_MEDIUM_FULL;
    };
    FsStatus status = STATUS_SUCCESS;
    for (;;) {
        WORD candidate = UNIT_NONE;
        status = FindFragmentLocked(ctx, physical, next, FRAGMENT_KIND_STORE, FRAGMENT_FREE, &candidate);
        if (status == STATUS_NOT_FOUND) {
            entry->freeCount.store(0);
            entry->nextFree.store(UNIT_NONE);
            return full();
        }
        if (status != STATUS_SUCCESS) return status;
        next = candidate;
        BOOL erased = FALSE;
        status = FragmentContentsErased(ctx, physical, next, &erased);
        if (status != STATUS_SUCCESS) return status;
        if (erased) break;
        OutputDebugStringW(u"QORFSD: a free fragment that was not erased is fenced off\r\n");
        status = SetStateMirroredLocked(ctx, logicalUnit, next, FRAGMENT_OBSOLETE);
        if (status != STATUS_SUCCESS) return status;
        // Other writers add to the dirty count under their writer units.
        dirty = WORD(entry->dirtyCount.fetch_add(1) + 1);
        entry->freeCount.store(--freeCount);
        next = WORD(next + 1);
        entry->nextFree.store(next < n ? next : UNIT_NONE);
        if (freeCount == 0 || next >= n || UsableFreeCount(freeCount, dirty, overhead, raw) == 0) {
            if (next >= n) entry->freeCount.store(freeCount = 0);
            return full();
        }
    }

    WORD following = UNIT_NONE;
    status = FindFragmentLocked(ctx, physical, WORD(next + 1), FRAGMENT_KIND_STORE, FRAGMENT_FREE,
                                &following);
    if (status == STATUS_NOT_FOUND) status = STATUS_SUCCESS;
    if (status != STATUS_SUCCESS) return status;
    entry->freeCount.store(WORD(freeCount - 1));
    entry->nextFree.store(following);
    status = SetStateMirroredLocked(ctx, logicalUnit, next, FRAGMENT_ALLOCATED);
    if (status == STATUS_SUCCESS) {
        *fragment = next;
        return STATUS_SUCCESS;
    }
    // The fragment goes back unless its byte shows it taken; one that
    // cannot be read stays counted in use until the next mount.
    BYTE now = FRAGMENT_ALLOCATED;
    if (SettleStateLocked(ctx, logicalUnit, next, &now) && now == FRAGMENT_FREE) {
        entry->freeCount.store(freeCount);
        entry->nextFree.store(next);
    }
    return status;
}

FsStatus AllocateInUnit(VolumeContext* ctx, WORD logicalUnit, BOOL raw, WORD* fragment,
                        WORD* reclaimable) {
    if (ctx == nullptr || fragment == nullptr || reclaimable == nullptr)
        return STATUS_INVALID_ARGUMENT;
    if (ctx->units.table == nullptr) return STATUS_NOT_MOUNTED;
    if (logicalUnit >= ctx->units.spareIndex) return STATUS_BAD_FRAGMENT_ADDRESS;
    *reclaimable = 0;
    // The mutex orders allocations and keeps the exclusive lock (a transfer's
    // table switch) out until the fragment is allocated on the medium as well;
    // the writer unit is that of the state write. Same order as the
    // exclusive lock: mutex first.
    FsStatus status = AcquireTableMutex(ctx);
    if (status != STATUS_SUCCESS) return status;
    status = AcquireWriter(ctx);
    if (status != STATUS_SUCCESS) return ReleaseTableMutex(ctx, status);
    status = AllocateHeld(ctx, logicalUnit, raw, fragment, reclaimable);
    status = ReleaseWriter(ctx, status);
    return ReleaseTableMutex(ctx, status);
}

static FsStatus Reclaim(VolumeContext* ctx, WORD logicalUnit) {
    if (ctx->transfer.reclaimUnit == nullptr) return STATUS_SUCCESS;
    return ctx->transfer.reclaimUnit(ctx, logicalUnit);
}

FsStatus AllocateFragment(VolumeContext* ctx, const FragmentAddress* hint, FragmentAddress* out) {
    if (ctx == nullptr || out == nullptr) return STATUS_INVALID_ARGUMENT;
    UnitTableState* units = &ctx->units;
    if (units->table == nullptr) return STATUS_NOT_MOUNTED;
    WORD dataUnits = units->spareIndex;

    WORD start = units->allocationStart.load();
    WORD preferred = UNIT_NONE;
    if (hint != nullptr && !FragmentAddressIsNone(hint)) {
        FsStatus status = CheckFragmentAddress(ctx, hint);
        if (status != STATUS_SUCCESS) return status;
        start = preferred = hint->unit;
    }
    if (start >= dataUnits) start = 0;

    WORD unit = start, best = UNIT_NONE, bestDirty = 0;
    bool reclaimed = false;
    for (;;) {
        WORD fragment = 0, reclaimable = 0;
        FsStatus status = AllocateInUnit(ctx, unit, unit == preferred, &fragment, &reclaimable);
        if (status == STATUS_SUCCESS) {
            units->allocationStart.store(unit);
            *out = FragmentAddress{unit, fragment};
            return STATUS_SUCCESS;
        }
        if (status == STATUS_UNIT_ONLY_DIRTY) {
            if (reclaimable > bestDirty || (reclaimable == bestDirty && unit == preferred)) {
                best = unit;
                bestDirty = reclaimable;
            }
        } else if (status != STATUS_MEDIUM_FULL) {
            return status;
        }
        unit = WORD(unit + 1 == dataUnits ? 0 : unit + 1);
        if (unit != start) continue;
        // One reclaim frees room in the unit it takes; a pass that fails
        // again after it would only reclaim for ever.
        if (best == UNIT_NONE || reclaimed) {
            units->allocationStart.store(0);
            return STATUS_MEDIUM_FULL;
        }
        // No unit-table lock is held here: the transfer takes the table
        // exclusively.
        status = Reclaim(ctx, best);
        if (status != STATUS_SUCCESS) return status;
        reclaimed = true;
        unit = best;
        best = UNIT_NONE;
        bestDirty = 0;
    }
}
