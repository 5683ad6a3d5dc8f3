// The fragment interface over the unit table.
#include "fragment_api.h"

#include <cstring>

#include "flash_region.h"
#include "fragment_state.h"
#include "unit_format.h"
#include "unit_locks.h"
#include "unit_table.h"

// Validates a caller's request and hands it to the unit table, which does the flash work.
// CheckMounted comes ahead of the checks that read the context; pointers, the byte range and the
// address follow. A fragment is allocated, written and committed, and discarded once it is no
// longer needed; reads and copies move its bytes, and the counts sum the per-unit counters.
// Further calls serve the mount, answering from the scan's status bytes or switching its read
// memos on and off.
static FsStatus CheckMounted(VolumeContext* ctx) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    return ctx->units.table == nullptr ? STATUS_NOT_MOUNTED : STATUS_SUCCESS;
}

static FsStatus CheckAddress(VolumeContext* ctx, const FragmentAddress* address) {
    if (address == nullptr) return STATUS_INVALID_ARGUMENT;
    return CheckFragmentAddress(ctx, address);
}

static FsStatus CheckRange(VolumeContext* ctx, WORD offset, WORD length, BOOL plain, WORD* chunk) {
    FsStatus status = GetChunkSize(ctx, plain, chunk);
    if (status != STATUS_SUCCESS) return status;
    // The sum is 32 bits wide, so a large offset and length cannot wrap past the limit. With a
    // chunk of 512, offset 500 takes 12 bytes but not 13; a length of 0 passes even at offset 512.
    return DWORD(offset) + length > *chunk ? STATUS_INVALID_ARGUMENT : STATUS_SUCCESS;
}

static bool IsKind(BYTE kind) {
    // Kind and state share one status byte, so a kind with a state bit set would alter the state
    // when written.
    return (kind & FRAGMENT_STATE_MASK) == 0;
}

FsStatus FragmentAllocate(VolumeContext* ctx, FragmentAddress* out, const FragmentAddress* hint,
                          BYTE kind) {
    FsStatus status = CheckMounted(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (out == nullptr || !IsKind(kind)) return STATUS_INVALID_ARGUMENT;
    // A hint of none means the same as no hint: allocation goes on from the unit used last.
    if (hint != nullptr && !FragmentAddressIsNone(hint)) {
        status = CheckFragmentAddress(ctx, hint);
        if (status != STATUS_SUCCESS) return status;
    }
    // Allocated into a local, so the caller's address stays untouched when no fragment is found.
    FragmentAddress address;
    status = AllocateFragment(ctx, hint, &address);
    if (status != STATUS_SUCCESS) return status;
    *out = address;
    // The caller already has the address here, so if writing the kind fails it still knows which
    // fragment was taken and can discard it.
    return UnitSetKind(ctx, address.unit, address.fragment, kind);
}

FsStatus FragmentCommit(VolumeContext* ctx, const FragmentAddress* address) {
    FsStatus status = CheckMounted(ctx);
    if (status == STATUS_SUCCESS) status = CheckAddress(ctx, address);
    if (status != STATUS_SUCCESS) return status;
    return UnitSetState(ctx, address->unit, address->fragment, FRAGMENT_VALID);
}

// The fragment does not become free at once: an obsolete one has to be erased by a reclaim before
// it can be handed out again.
FsStatus FragmentDiscard(VolumeContext* ctx, const FragmentAddress* address) {
    FsStatus status = CheckMounted(ctx);
    if (status == STATUS_SUCCESS) status = CheckAddress(ctx, address);
    if (status != STATUS_SUCCESS) return status;
    return UnitSetState(ctx, address->unit, address->fragment, FRAGMENT_OBSOLETE);
}

FsStatus FragmentQuery(VolumeContext* ctx, const FragmentAddress* address, BYTE* kind, BYTE* state) {
    FsStatus status = CheckMounted(ctx);
    if (status != STATUS_SUCCESS) return status;
    // Either output may be null when the caller wants just the other, but not both.
    if (kind == nullptr && state == nullptr) return STATUS_INVALID_ARGUMENT;
    status = CheckAddress(ctx, address);
    if (status != STATUS_SUCCESS) return status;
    return UnitReadStatus(ctx, address->unit, address->fragment, kind, state);
}

// The search begins just after `from`, so passing the last result back in continues the
// enumeration; `from` is read before `out` is written, so both may be the same variable. Without
// `from` it begins at unit 0, fragment 0. The spare unit lies past the loop's bound and is not
// searched.
FsStatus FragmentEnumerate(VolumeContext* ctx, const FragmentAddress* from, FragmentAddress* out,
                           BYTE kind, BYTE state) {
    FsStatus status = CheckMounted(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (out == nullptr) return STATUS_INVALID_ARGUMENT;
    WORD unit = 0, start = 0;
    if (from != nullptr && !FragmentAddressIsNone(from)) {
        status = CheckFragmentAddress(ctx, from);
        if (status != STATUS_SUCCESS) return status;
        unit = from->unit;
        start = WORD(from->fragment + 1);
    }
    for (; unit < ctx->units.spareIndex; unit++, start = 0) {
        // Happens when `from` was the last fragment of its unit: with 128 fragments per unit, {2,
        // 127} gives a start of 128, and the loop moves on to unit 3 with start 0.
        if (start >= ctx->units.fragmentsPerUnit) continue;
        WORD fragment = 0;
        status = UnitFindFragment(ctx, unit, start, kind, state, &fragment);
        if (status == STATUS_SUCCESS) {
            *out = FragmentAddress{unit, fragment};
            return STATUS_SUCCESS;
        }
        // Not found ends just this unit's search; another failure ends the enumeration.
        if (status != STATUS_NOT_FOUND) return status;
    }
    return STATUS_NOT_FOUND;
}

FsStatus FragmentRead(VolumeContext* ctx, const FragmentAddress* address, WORD offset, WORD length,
                      void* buffer, BOOL plain) {
    FsStatus status = CheckMounted(ctx);
    if (status != STATUS_SUCCESS) return status;
    WORD chunk = 0;
    // A null buffer is refused even for a length of 0.
    if (address == nullptr || buffer == nullptr) return STATUS_INVALID_ARGUMENT;
    status = CheckRange(ctx, offset, length, plain, &chunk);
    if (status == STATUS_SUCCESS) status = CheckAddress(ctx, address);
    if (status != STATUS_SUCCESS) return status;
    return UnitReadBytes(ctx, address->unit, address->fragment, offset, length, buffer, plain);
}

static FsStatus WriteRange(VolumeContext* ctx, const FragmentAddress* address, WORD offset,
                           WORD length, const void* data, BOOL plain) {
    FsStatus status = CheckMounted(ctx);
    if (status != STATUS_SUCCESS) return status;
    WORD chunk = 0;
    if (address == nullptr || data == nullptr) return STATUS_INVALID_ARGUMENT;
    status = CheckRange(ctx, offset, length, plain, &chunk);
    if (status == STATUS_SUCCESS) status = CheckAddress(ctx, address);
    if (status != STATUS_SUCCESS) return status;
    return UnitWriteBytes(ctx, address->unit, address->fragment, offset, length, data, plain);
}

FsStatus FragmentWrite(VolumeContext* ctx, const FragmentAddress* address, WORD offset, WORD length,
                       const void* data) {
    return WriteRange(ctx, address, offset, length, data, FALSE);
}

// Has no offset parameter, so a plain write through this interface begins at the head of the
// fragment.
FsStatus FragmentWriteHead(VolumeContext* ctx, const FragmentAddress* address, WORD length,
                           const void* data, BOOL plain) {
    return WriteRange(ctx, address, 0, length, data, plain);
}

// Checks shared by the two copies; `chunk` receives the chunk size.
static FsStatus CheckCopy(VolumeContext* ctx, const FragmentAddress* destination,
                          const FragmentAddress* source, WORD offset, WORD length, BOOL plain,
                          WORD* chunk) {
    FsStatus status = CheckMounted(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (destination == nullptr || source == nullptr) return STATUS_INVALID_ARGUMENT;
    status = CheckRange(ctx, offset, length, plain, chunk);
    if (status == STATUS_SUCCESS) status = CheckFragmentAddress(ctx, destination);
    if (status == STATUS_SUCCESS) status = CheckFragmentAddress(ctx, source);
    return status;
}

FsStatus FragmentCopy(VolumeContext* ctx, const FragmentAddress* destination,
                      const FragmentAddress* source, WORD offset, WORD length, BOOL plain) {
    // Holds a plain copy to the same limit as FragmentWriteHead, and is tested before the mount
    // check, so it gives the same answer on an unmounted volume.
    if (plain == 1 && offset != 0) return STATUS_INVALID_ARGUMENT;
    WORD chunk = 0;
    FsStatus status = CheckCopy(ctx, destination, source, offset, length, plain, &chunk);
    if (status != STATUS_SUCCESS) return status;
    // Sized by the chunk, which CheckRange has shown to hold the range; the minimum of 1 avoids a
    // zero-byte request.
    BYTE* buffer = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, chunk ? chunk : 1u));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    status = UnitReadBytes(ctx, source->unit, source->fragment, offset, length, buffer, plain);
    // A failed read skips the write, so the destination is not programmed with an unfilled buffer.
    if (status == STATUS_SUCCESS)
        status = UnitWriteBytes(ctx, destination->unit, destination->fragment, offset, length,
                                buffer, plain);
    LocalFree(buffer);
    return status;
}

// Builds the whole new chunk in memory and writes it with one call, where FragmentCopy moves just
// the range. With a chunk of 512, offset 64 and length 16, bytes 0 to 63 and 80 to 511 come from
// the source and 64 to 79 from `data`.
FsStatus FragmentCopyPatched(VolumeContext* ctx, const FragmentAddress* destination,
                             const FragmentAddress* source, WORD offset, WORD length,
                             const void* data, BOOL plain) {
    WORD chunk = 0;
    FsStatus status = CheckCopy(ctx, destination, source, offset, length, plain, &chunk);
    if (status != STATUS_SUCCESS) return status;
    BYTE* buffer = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, chunk ? chunk : 1u));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    status = UnitReadBytes(ctx, source->unit, source->fragment, 0, chunk, buffer, plain);
    if (status == STATUS_SUCCESS) {
        // Null data is a valid request: the range is filled with 0xFF, as erased flash reads.
        if (data != nullptr)
            memcpy(buffer + offset, data, length);
        else
            memset(buffer + offset, 0xFF, length);
        status = UnitWriteBytes(ctx, destination->unit, destination->fragment, 0, chunk, buffer,
                                plain);
    }
    LocalFree(buffer);
    return status;
}

// Sums over the logical units under one reader unit; the counters are atomics.
static FsStatus SumCounts(VolumeContext* ctx, bool withFree, DWORD* count) {
    FsStatus status = CheckMounted(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (count == nullptr) return STATUS_INVALID_ARGUMENT;
    // The reader unit keeps the exclusive lock, and with it a transfer's table switch, out during
    // the walk. Allocations may still move the counters, so the sum is a close figure and not an
    // exact snapshot.
    status = AcquireReader(ctx);
    if (status != STATUS_SUCCESS) return status;
    const UnitTableState* units = &ctx->units;
    DWORD sum = 0;
    for (WORD unit = 0; unit < units->spareIndex; unit++) {
        const UnitTableEntry* e = &units->table[unit];
        // Loaded once, so both terms below work from the same dirty count even if a writer raises
        // it meanwhile.
        WORD dirty = e->dirtyCount.load();
        sum += ReclaimableDirtyCount(dirty, units->overhead, FALSE);
        if (withFree) sum += UsableFreeCount(e->freeCount.load(), dirty, units->overhead, FALSE);
    }
    *count = sum;
    return ReleaseReader(ctx, STATUS_SUCCESS);
}

// Answers from the status bytes the mount scan kept, so it is of use only until
// FragmentDropScannedStatus. Unlike FragmentQuery it accepts both outputs as null.
FsStatus FragmentScannedStatus(VolumeContext* ctx, const FragmentAddress* address, BYTE* kind,
                               BYTE* state) {
    FsStatus status = CheckMounted(ctx);
    if (status == STATUS_SUCCESS) status = CheckAddress(ctx, address);
    if (status != STATUS_SUCCESS) return status;
    BYTE b = 0;
    status = ScannedStatus(ctx, address->unit, address->fragment, &b);
    if (status != STATUS_SUCCESS) return status;
    if (kind != nullptr) *kind = BYTE(b & FRAGMENT_KIND_MASK);
    if (state != nullptr) *state = BYTE(b & FRAGMENT_STATE_MASK);
    return STATUS_SUCCESS;
}

void FragmentDropScannedStatus(VolumeContext* ctx) { DropScannedStatus(ctx); }

void FragmentKeepStatusBytes(VolumeContext* ctx, BOOL keep) {
    if (ctx == nullptr) return;
    UnitTableState* units = &ctx->units;
    // The owner is cleared before the memo is freed, and the unit set to none, so that no thread
    // is named as owner of a buffer that is going away.
    units->statusMemoThread.store(0);
    units->statusMemoUnit = UNIT_NONE;
    if (units->statusMemo != nullptr) LocalFree(units->statusMemo);
    units->statusMemo = nullptr;
    // The calling thread becomes the owner, so this must be called on the thread that mounts the
    // metadata. The buffer stays null here.
    if (keep) units->statusMemoThread.store(GetCurrentThreadId());
}

void FragmentKeepReads(VolumeContext* ctx, BOOL keep) { KeepRegionReads(ctx, keep); }

// Makes a store fragment that is free or merely allocated valid again; other kinds and states are
// refused. FragmentQuery also does the mount and address checks.
FsStatus FragmentTakeBack(VolumeContext* ctx, const FragmentAddress* address) {
    BYTE kind = 0, state = 0;
    FsStatus status = FragmentQuery(ctx, address, &kind, &state);
    if (status != STATUS_SUCCESS) return status;
    const bool free = DecodeFragmentState(state) == FragmentState::Free;
    if (kind != FRAGMENT_KIND_STORE || !(free || StateAllocated(state))) return STATUS_INVALID_ARGUMENT;
    status = UnitSetState(ctx, address->unit, address->fragment, FRAGMENT_VALID);
    // The scan counted a free byte as free, and the next allocation would take it.
    if (status == STATUS_SUCCESS && free) status = RecountUnitEntry(ctx, address->unit);
    return status;
}

// Includes dirty fragments a reclaim can win back, so an allocation may have to reclaim before it
// gets one of those counted here.
FsStatus FragmentCountFree(VolumeContext* ctx, DWORD* count) {
    return SumCounts(ctx, true, count);
}

FsStatus FragmentCountDirty(VolumeContext* ctx, DWORD* count) {
    return SumCounts(ctx, false, count);
}

FsStatus FragmentCountTotal(VolumeContext* ctx, DWORD* count) {
    FsStatus status = CheckMounted(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (count == nullptr) return STATUS_INVALID_ARGUMENT;
    // Follows from the layout alone, so no lock is taken and the counters are not read. With 128
    // fragments per unit, 2 of them reserved, and 15 data units, the total is 126 * 15 = 1890.
    const UnitTableState* units = &ctx->units;
    *count = DWORD(units->fragmentsPerUnit - units->overhead) * units->spareIndex;
    return STATUS_SUCCESS;
}
