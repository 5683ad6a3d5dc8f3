// The unit table: creation, the mount scan, the rebuild after a transfer and
// the reader-side queries.
#include "unit_table.h"

#include <cstring>
#include <new>

#include "fragment_status.h"
#include "unit_locks.h"

// Keeps one entry per logical unit, plus a last one for the spare, with its physical unit, free
// and dirty counts and first free fragment. UnitTableInit makes the table with unplaced entries,
// ScanUnit fills each from the unit's status bytes, and UnitTableCheckComplete then confirms the
// mapping. Later recounts read the status bytes again and replace an entry. Changes to entries
// need the exclusive lock, while the queries take one reader unit. The status bytes seen by the
// scan are kept beside the table until they are dropped.
WORD UsableFreeCount(WORD freeCount, WORD dirtyCount, WORD overhead, BOOL raw) {
    if (raw || dirtyCount >= overhead) return freeCount;
    // Dirty fragments count towards the overhead, and free ones must cover the rest. With overhead
    // 10 and 4 dirty the reserve is 6: 20 free give 14 usable, and 5 free give 0, where a plain
    // subtraction would wrap.
    WORD reserve = WORD(overhead - dirtyCount);
    return freeCount > reserve ? WORD(freeCount - reserve) : WORD(0);
}

WORD ReclaimableDirtyCount(WORD dirtyCount, WORD overhead, BOOL raw) {
    if (raw) return dirtyCount;
    // The counterpart of UsableFreeCount: the first `overhead` dirty fragments serve as the
    // reserve and are not reported. With overhead 10, 13 dirty give 3 and 4 dirty give 0.
    return dirtyCount > overhead ? WORD(dirtyCount - overhead) : WORD(0);
}

// Four separate stores, so a reader running alongside could see a mix of old and new; callers need
// the exclusive lock.
static void SetEntry(UnitTableEntry* e, WORD physical, WORD freeCount, WORD dirty, WORD next) {
    e->physicalUnit.store(physical);
    e->freeCount.store(freeCount);
    e->dirtyCount.store(dirty);
    e->nextFree.store(next);
}

FsStatus UnitTableInit(VolumeContext* ctx, WORD unitCount, WORD fragmentsPerUnit, WORD overhead) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    // There must be at least one logical unit beside the spare. An overhead above the fragment
    // count would wrap the subtraction in GetFragmentsPerUnit.
    if (unitCount < 2 || fragmentsPerUnit == 0 || fragmentsPerUnit == UNIT_NONE ||
        overhead > fragmentsPerUnit)
        return STATUS_INVALID_ARGUMENT;
    FsStatus status = CreateUnitTableLocks(ctx);
    if (status != STATUS_SUCCESS) return status;
    status = LockUnitTable(ctx);
    if (status != STATUS_SUCCESS) return status;

    UnitTableState* units = &ctx->units;
    // A repeated call replaces the old table while readers are kept out. The kept status bytes go
    // too, as their layout follows the old unit and fragment counts.
    if (units->table != nullptr) LocalFree(units->table);
    DropScannedStatus(ctx);
    units->table = static_cast<UnitTableEntry*>(
        LocalAlloc(LMEM_FIXED, UINT(unitCount) * sizeof(UnitTableEntry)));
    if (units->table == nullptr) {
        // With a spare index of 0, CheckFragmentAddress refuses every address. The locks stay, so
        // a later call can use them.
        units->fragmentsPerUnit = 0;
        units->overhead = 0;
        units->spareIndex = 0;
        status = STATUS_NO_MEMORY;
    } else {
        // Entries stay unplaced until the mount scan fills them.
        for (WORD i = 0; i < unitCount; i++) {
            // LocalAlloc returns raw memory, so each entry is constructed in place before its
            // first store.
            UnitTableEntry* e = new (&units->table[i]) UnitTableEntry;
            SetEntry(e, UNIT_NONE, 0, 0, UNIT_NONE);
        }
        // With 5 units, logical units 0 to 3 use entries 0 to 3 and the spare uses entry 4.
        units->spareIndex = WORD(unitCount - 1);
        units->fragmentsPerUnit = fragmentsPerUnit;
        units->overhead = overhead;
        units->allocationStart.store(0);
    }
    FsStatus released = UnlockUnitTable(ctx);
    // A failed unlock outranks the result of the work, here and in the other functions that lock.
    return released != STATUS_SUCCESS ? released : status;
}

FsStatus UnitTableFree(VolumeContext* ctx) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    UnitTableState* units = &ctx->units;
    FsStatus status = STATUS_SUCCESS;
    bool locked = false;
    // A failed creation can leave only some of the locks, and the exclusive lock needs all three.
    if (units->mutex != nullptr && units->readers != nullptr && units->writers != nullptr) {
        status = LockUnitTable(ctx);
        locked = status == STATUS_SUCCESS;
    }
    if (units->table != nullptr) LocalFree(units->table);
    units->table = nullptr;
    DropScannedStatus(ctx);
    units->fragmentsPerUnit = 0;
    units->overhead = 0;
    units->spareIndex = 0;
    // Only the mutex is released. The semaphore units are not given back, so no reader or writer
    // can start on the freed table before the handles are closed.
    if (locked && !ReleaseMutex(units->mutex)) status = STATUS_MUTEX_FAILED;
    CloseUnitTableLocks(ctx);
    return status;
}

// Counts one fragment by its (repaired) state.
struct UnitCounts {
    // Starts at the number of fragments and drops by one for each that is not free.
    WORD freeCount;
    WORD dirty;
    // Lowest free fragment, or UNIT_NONE when there is none.
    WORD next;
};

// Free means erased: a free state under other kind bits is damage, and is
// counted in use so that it is never handed out.
static void CountState(UnitCounts* c, WORD fragment, BYTE kind, BYTE state) {
    // Four fragments in the states free, valid, obsolete, free take the free count from 4 to 2,
    // with dirty 1 and next 0.
    if (state == FRAGMENT_FREE && kind == FRAGMENT_KIND_STORE) {
        if (c->next == UNIT_NONE) c->next = fragment;
        return;
    }
    if (state == FRAGMENT_OBSOLETE) c->dirty++;
    c->freeCount--;  // in use, dirty, or pairs out of sequence
}

static FsStatus RecordCopy(FragmentAddress* list, BYTE* count, FragmentAddress at, FsStatus tooMany) {
    // A full list is left as it is, and the caller's own code says which kind of record
    // overflowed.
    if (*count >= MOUNT_INFO_MAX_COPIES) return tooMany;
    list[(*count)++] = at;
    return STATUS_SUCCESS;
}

// The scan's bytes kept for the check of a clean mount. Without room for
// them the mount fails, as for any other memory it needs.
static FsStatus KeepScannedStatus(UnitTableState* units, WORD logicalUnit, const BYTE* bytes, FsStatus status) {
    const WORD n = units->fragmentsPerUnit;
    // The buffer is made at the first successful scan, with a row of n bytes for each logical unit
    // and none for the spare.
    if (units->scannedStatus == nullptr && status == STATUS_SUCCESS) {
        // Zero reads as obsolete: a unit not scanned is read again.
        units->scannedStatus = static_cast<BYTE*>(LocalAlloc(LPTR, DWORD(units->spareIndex) * n));
        if (units->scannedStatus == nullptr) return STATUS_NO_MEMORY;
    }
    // Still null only when this scan failed before any buffer existed, so there is no row to
    // clear.
    if (units->scannedStatus == nullptr) return STATUS_SUCCESS;
    // Row of the unit: with 128 fragments, unit 3 starts at byte 384. A failed scan clears its
    // row, so that no half-checked bytes are served later.
    if (status == STATUS_SUCCESS)
        std::memcpy(units->scannedStatus + DWORD(logicalUnit) * n, bytes, n);
    else
        std::memset(units->scannedStatus + DWORD(logicalUnit) * n, 0, n);
    return STATUS_SUCCESS;
}

static FsStatus ScanLocked(VolumeContext* ctx, WORD index, WORD logicalUnit, WORD physicalUnit,
                           MediumMountInfo* info) {
    UnitTableState* units = &ctx->units;
    UnitTableEntry* entry = &units->table[index];
    // Two units naming one logical number (or two spares) cannot both be used.
    if (entry->physicalUnit.load() != UNIT_NONE) return STATUS_MEDIUM_UNRECOGNISED;
    WORD n = units->fragmentsPerUnit;
    // The entry is placed before its fragments are read. For a spare this is the final result:
    // every fragment free and no status bytes read.
    SetEntry(entry, physicalUnit, n, 0, UNIT_NONE);
    if (logicalUnit == UNIT_NONE) return STATUS_SUCCESS;

    BYTE* bytes = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, n));
    if (bytes == nullptr) return STATUS_NO_MEMORY;
    UnitCounts counts{n, 0, UNIT_NONE};
    FsStatus status = RepairStatusArea(ctx, physicalUnit, n, bytes);
    for (WORD i = 0; i < n && status == STATUS_SUCCESS; i++) {
        BYTE kind = BYTE(bytes[i] & FRAGMENT_KIND_MASK), state = BYTE(bytes[i] & FRAGMENT_STATE_MASK);
        // Without `info` no records are collected or retired; half-written ones are then counted
        // in use like other fragments.
        if (info != nullptr && (kind == FRAGMENT_KIND_VOLUME_STATE || kind == FRAGMENT_KIND_ROOT)) {
            bool volumeState = kind == FRAGMENT_KIND_VOLUME_STATE;
            if (state == FRAGMENT_VALID) {
                FragmentAddress at{logicalUnit, i};
                status = volumeState
                             ? RecordCopy(info->volumeStates, &info->volumeStateCount, at,
                                          STATUS_TOO_MANY_VOLUME_STATES)
                             : RecordCopy(info->roots, &info->rootCount, at, STATUS_TOO_MANY_ROOTS);
            } else if (state == FRAGMENT_ALLOCATED) {
                // Half-written record: retired, and dirty from now on.
                status = SetFragmentState(ctx, physicalUnit, i, FRAGMENT_OBSOLETE);
                // The local state follows the flash, so the fragment is counted as dirty and its
                // kept byte reads obsolete.
                state = FRAGMENT_OBSOLETE;
            }
        }
        if (status == STATUS_SUCCESS) CountState(&counts, i, kind, state);
        // Keeps the state as it stands after repair and retirement, not as it was first read.
        bytes[i] = BYTE(kind | state);
    }
    const FsStatus kept = KeepScannedStatus(units, logicalUnit, bytes, status);
    LocalFree(bytes);
    // Also runs after a failure, with the counts reached so far, so the caller must go by the
    // returned status and not by the entry.
    SetEntry(entry, physicalUnit, counts.freeCount, counts.dirty, counts.next);
    return status != STATUS_SUCCESS ? status : kept;
}

FsStatus ScanUnit(VolumeContext* ctx, WORD logicalUnit, WORD physicalUnit, MediumMountInfo* info) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    UnitTableState* units = &ctx->units;
    // Tested before locking, because the locks are created together with the table.
    if (units->table == nullptr) return STATUS_NOT_MOUNTED;
    // A number from a header: never an index beyond the table.
    if (logicalUnit != UNIT_NONE && logicalUnit >= units->spareIndex)
        return STATUS_MEDIUM_UNRECOGNISED;
    // Bounds the value that UnitTableCheckComplete later expects in each entry.
    if (physicalUnit >= ctx->region.unitCount) return STATUS_INVALID_ARGUMENT;
    WORD index = logicalUnit == UNIT_NONE ? units->spareIndex : logicalUnit;

    FsStatus status = LockUnitTable(ctx);
    if (status != STATUS_SUCCESS) return status;
    status = ScanLocked(ctx, index, logicalUnit, physicalUnit, info);
    FsStatus released = UnlockUnitTable(ctx);
    return released != STATUS_SUCCESS ? released : status;
}

// Passes only if every entry, the spare's included, names a physical unit of the region and no two
// name the same one. An entry that no scan has placed fails the range test.
FsStatus UnitTableCheckComplete(VolumeContext* ctx) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    UnitTableState* units = &ctx->units;
    if (units->table == nullptr) return STATUS_NOT_MOUNTED;
    WORD unitCount = ctx->region.unitCount;
    // One bit per physical unit, zeroed at the start: 20 units take 20 / 8 + 1 = 3 bytes.
    BYTE* seen = static_cast<BYTE*>(LocalAlloc(LPTR, unitCount / 8u + 1u));
    if (seen == nullptr) return STATUS_NO_MEMORY;
    FsStatus status = AcquireReader(ctx);
    if (status == STATUS_SUCCESS) {
        for (DWORD i = 0; i <= units->spareIndex && status == STATUS_SUCCESS; i++) {
            WORD physical = units->table[i].physicalUnit.load();
            // Physical unit 10 is bit 2 of byte 1, mask 0x04; finding it set means an earlier
            // entry has claimed the unit.
            if (physical >= unitCount || (seen[physical / 8u] & (1u << (physical % 8u))) != 0)
                status = STATUS_MEDIUM_UNRECOGNISED;
            else
                seen[physical / 8u] = BYTE(seen[physical / 8u] | (1u << (physical % 8u)));
        }
        status = ReleaseReader(ctx, status);
    }
    LocalFree(seen);
    return status;
}

void DropScannedStatus(VolumeContext* ctx) {
    if (ctx == nullptr || ctx->units.scannedStatus == nullptr) return;
    LocalFree(ctx->units.scannedStatus);
    // The null pointer makes ScannedStatus answer STATUS_NOT_FOUND and a repeated drop do nothing.
    ctx->units.scannedStatus = nullptr;
}

// Answers from the bytes of the mount scan without touching the flash. RecountUnitEntry and
// RebuildUnitEntry renew the counts but not these bytes. No lock is taken here, so the caller must
// make sure that they are not dropped meanwhile.
FsStatus ScannedStatus(VolumeContext* ctx, WORD logicalUnit, WORD fragment, BYTE* statusByte) {
    if (ctx == nullptr || statusByte == nullptr) return STATUS_INVALID_ARGUMENT;
    const UnitTableState* units = &ctx->units;
    if (units->scannedStatus == nullptr) return STATUS_NOT_FOUND;
    // The spare has no row, so its index is refused as well.
    if (logicalUnit >= units->spareIndex || fragment >= units->fragmentsPerUnit)
        return STATUS_BAD_FRAGMENT_ADDRESS;
    *statusByte = units->scannedStatus[DWORD(logicalUnit) * units->fragmentsPerUnit + fragment];
    return STATUS_SUCCESS;
}

// Counts like the scan, but completes torn pairs only in memory and retires no records. After a
// failed read the counts show a fully free unit, so callers must look at the status before using
// them.
static FsStatus CountUnit(VolumeContext* ctx, WORD physical, UnitCounts* counts) {
    WORD n = ctx->units.fragmentsPerUnit;
    BYTE* bytes = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, n));
    if (bytes == nullptr) return STATUS_NO_MEMORY;
    FsStatus status = ReadStatusArea(ctx, physical, n, bytes);
    *counts = UnitCounts{n, 0, UNIT_NONE};
    for (WORD i = 0; i < n && status == STATUS_SUCCESS; i++) {
        BYTE b = CompleteTornStatePairs(bytes[i]);
        CountState(counts, i, BYTE(b & FRAGMENT_KIND_MASK), BYTE(b & FRAGMENT_STATE_MASK));
    }
    LocalFree(bytes);
    return status;
}

FsStatus RecountUnitEntry(VolumeContext* ctx, WORD logicalUnit) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    UnitTableState* units = &ctx->units;
    if (units->table == nullptr) return STATUS_NOT_MOUNTED;
    if (logicalUnit >= units->spareIndex) return STATUS_BAD_FRAGMENT_ADDRESS;
    // The lock spans both the reading and the store, so no reader or writer that holds a unit can
    // change the fragments in between.
    FsStatus status = LockUnitTable(ctx);
    if (status != STATUS_SUCCESS) return status;
    UnitTableEntry* e = &units->table[logicalUnit];
    const WORD physical = e->physicalUnit.load();
    UnitCounts counts{};
    // An unplaced entry has no unit to read and is refused. On any failure the old counts stay.
    status = physical < ctx->region.unitCount ? CountUnit(ctx, physical, &counts) : STATUS_MEDIUM_UNRECOGNISED;
    if (status == STATUS_SUCCESS) SetEntry(e, physical, counts.freeCount, counts.dirty, counts.next);
    FsStatus released = UnlockUnitTable(ctx);
    return released != STATUS_SUCCESS ? released : status;
}

// Moves a logical unit to its new physical unit and makes another unit the spare. Unlike
// RecountUnitEntry it takes no lock, so the caller must hold the exclusive one while both entries
// change.
FsStatus RebuildUnitEntry(VolumeContext* ctx, WORD logicalUnit, WORD newSparePhysical,
                          WORD newPhysical) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    UnitTableState* units = &ctx->units;
    if (units->table == nullptr) return STATUS_NOT_MOUNTED;
    if (logicalUnit >= units->spareIndex || newSparePhysical >= ctx->region.unitCount ||
        newPhysical >= ctx->region.unitCount)
        return STATUS_INVALID_ARGUMENT;
    UnitCounts counts{};
    FsStatus status = CountUnit(ctx, newPhysical, &counts);
    // Nothing has been stored yet, so a failed count leaves the old mapping whole.
    if (status != STATUS_SUCCESS) return status;
    SetEntry(&units->table[logicalUnit], newPhysical, counts.freeCount, counts.dirty, counts.next);
    // The new spare is entered as all free without being read, just as the scan enters a spare.
    SetEntry(&units->table[units->spareIndex], newSparePhysical, units->fragmentsPerUnit, 0, UNIT_NONE);
    return STATUS_SUCCESS;
}

// ---- Reader-side queries ----------------------------------------------------

// Index of a logical unit in the table (UNIT_NONE: the spare).
static FsStatus TableIndex(VolumeContext* ctx, WORD logicalUnit, WORD* index) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    if (ctx->units.table == nullptr) return STATUS_NOT_MOUNTED;
    if (logicalUnit == UNIT_NONE) {
        *index = ctx->units.spareIndex;
        return STATUS_SUCCESS;
    }
    // The spare is reached only through UNIT_NONE; its table index is refused like any number
    // beyond it.
    if (logicalUnit >= ctx->units.spareIndex) return STATUS_BAD_FRAGMENT_ADDRESS;
    *index = logicalUnit;
    return STATUS_SUCCESS;
}

FsStatus GetPhysicalUnit(VolumeContext* ctx, WORD logicalUnit, WORD* physicalUnit) {
    WORD index = 0;
    FsStatus status = TableIndex(ctx, logicalUnit, &index);
    if (status != STATUS_SUCCESS) return status;
    if (physicalUnit == nullptr) return STATUS_INVALID_ARGUMENT;
    status = AcquireReader(ctx);
    if (status != STATUS_SUCCESS) return status;
    *physicalUnit = ctx->units.table[index].physicalUnit.load();
    // The value is already stored when the unit is given back, so a failed release returns an
    // error with the output set.
    return ReleaseReader(ctx, STATUS_SUCCESS);
}

FsStatus GetUnitDirtyCount(VolumeContext* ctx, WORD logicalUnit, BOOL raw, WORD* count) {
    WORD index = 0;
    FsStatus status = TableIndex(ctx, logicalUnit, &index);
    if (status != STATUS_SUCCESS) return status;
    if (count == nullptr) return STATUS_INVALID_ARGUMENT;
    status = AcquireReader(ctx);
    if (status != STATUS_SUCCESS) return status;
    *count = ReclaimableDirtyCount(ctx->units.table[index].dirtyCount.load(), ctx->units.overhead,
                                   raw);
    return ReleaseReader(ctx, STATUS_SUCCESS);
}

FsStatus GetUnitFreeCount(VolumeContext* ctx, WORD logicalUnit, BOOL raw, WORD* count) {
    WORD index = 0;
    FsStatus status = TableIndex(ctx, logicalUnit, &index);
    if (status != STATUS_SUCCESS) return status;
    if (count == nullptr) return STATUS_INVALID_ARGUMENT;
    status = AcquireReader(ctx);
    if (status != STATUS_SUCCESS) return status;
    // Both counts are loaded under one reader unit, so an exclusive rebuild cannot fall between
    // them.
    const UnitTableEntry* e = &ctx->units.table[index];
    *count = UsableFreeCount(e->freeCount.load(), e->dirtyCount.load(), ctx->units.overhead, raw);
    return ReleaseReader(ctx, STATUS_SUCCESS);
}

// Here only the value 1 asks for the raw count, while the two getters above take any nonzero
// value. With 128 fragments and an overhead of 2 the plain answer is 126.
FsStatus GetFragmentsPerUnit(VolumeContext* ctx, BOOL raw, WORD* count) {
    if (ctx == nullptr || count == nullptr) return STATUS_INVALID_ARGUMENT;
    if (ctx->units.table == nullptr) return STATUS_NOT_MOUNTED;
    FsStatus status = AcquireReader(ctx);
    if (status != STATUS_SUCCESS) return status;
    const UnitTableState* units = &ctx->units;
    *count = raw == 1 ? units->fragmentsPerUnit : WORD(units->fragmentsPerUnit - units->overhead);
    return ReleaseReader(ctx, STATUS_SUCCESS);
}

// Compares raw dirty counts and leaves out the spare. The lock is let go between units, so the
// answer is a hint that may be outdated when it is used.
FsStatus FindDirtiestUnit(VolumeContext* ctx, WORD* logicalUnit) {
    if (ctx == nullptr || logicalUnit == nullptr) return STATUS_INVALID_ARGUMENT;
    const UnitTableState* units = &ctx->units;
    if (units->table == nullptr) return STATUS_NOT_MOUNTED;
    // A reader unit around each entry's count and nothing more: the thread
    // looks at every unit on each release.
    WORD best = 0, bestDirty = 0;
    for (WORD unit = 0; unit < units->spareIndex; unit++) {
        FsStatus status = AcquireReader(ctx);
        if (status != STATUS_SUCCESS) return status;
        const WORD dirty = units->table[unit].dirtyCount.load();
        status = ReleaseReader(ctx, STATUS_SUCCESS);
        if (status != STATUS_SUCCESS) return status;
        // The strict comparison gives ties to the lowest number: counts 3, 7, 7 yield unit 1. When
        // nothing is dirty the answer is unit 0 with success, so the caller has to check its
        // count.
        if (dirty > bestDirty) {
            best = unit;
            bestDirty = dirty;
        }
    }
    *logicalUnit = best;
    return STATUS_SUCCESS;
}

FsStatus GetChunkSize(VolumeContext* ctx, BOOL plain, WORD* chunkSize) {
    if (ctx == nullptr || chunkSize == nullptr) return STATUS_INVALID_ARGUMENT;
    // A region with a split stride is handled in half fragments: 512 bytes give chunks of 256,
    // unless `plain` is 1.
    DWORD size = ctx->layout.fragmentSize;
    *chunkSize = WORD((plain == 1 || ctx->region.splitStride == 0) ? size : size / 2);
    return STATUS_SUCCESS;
}

FsStatus CheckFragmentAddress(VolumeContext* ctx, const FragmentAddress* address) {
    if (ctx == nullptr || address == nullptr) return STATUS_INVALID_ARGUMENT;
    // Checks the range only, without a lock and without regard to the fragment's state. The
    // spare's index is out of range here.
    if (address->unit < ctx->units.spareIndex && address->fragment < ctx->units.fragmentsPerUnit)
        return STATUS_SUCCESS;
    return STATUS_BAD_FRAGMENT_ADDRESS;
}

bool FragmentStatusMatches(BYTE statusByte, BYTE kind, BYTE state) {
    // 0xFF stands for any kind or any state; asking for both would match every fragment, so it
    // matches none.
    if (kind == 0xFFu && state == 0xFFu) return false;
    // A half-programmed state is compared as the state it settles into, in line with the counts.
    BYTE b = CompleteTornStatePairs(statusByte);
    if (kind != 0xFFu && (b & FRAGMENT_KIND_MASK) != kind) return false;
    // A state with the upper bit of all four pairs set, such as 0xFF, leaves only the kind to
    // decide.
    if ((state & 0xAAu) == 0xAAu) return true;  // any state
    return DecodeFragmentState(b) == DecodeFragmentState(state);
}
