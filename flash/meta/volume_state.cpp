// The volume-state record. A byte's pairs are judged by their high bits: a
// pair whose high bit is clear counts as cleared, and one whose low bit a
// cut program left set is completed before anything else is decided.
#include "volume_state.h"

#include "fragment_state.h"
#include "meta_format.h"
#include "meta_io.h"

#define STATE_PAIR_MOUNTED_HIGH 0x02u
#define STATE_PAIR_CLOSED_HIGH 0x08u
#define STATE_CLEAR_MOUNTED 0xFCu
#define STATE_CLEAR_CLOSED 0xF3u
#define STATE_SCAN_BLOCK 96u
#define STATE_PAIRS_NEVER_PROGRAMMED 0xA0u  // the high bits of pairs 0x30 and 0xC0

static DWORD CounterOffset(VolumeContext* ctx, DWORD index) {
    return Layout(ctx).stateValues + index * 4u;
}

// The last byte in use (not free), scanning from the end; `found` false when
// every byte is free.
static FsStatus FindLastUsedState(VolumeContext* ctx, const ObjectId* record, DWORD* index,
                                  BYTE* value, bool* found) {
    const ObjectLayout& l = Layout(ctx);
    BYTE block[STATE_SCAN_BLOCK];
    *found = false;
    for (DWORD end = l.stateCount; end > 0;) {
        DWORD start = end > STATE_SCAN_BLOCK ? end - STATE_SCAN_BLOCK : 0;
        FsStatus status = ChunkRead(ctx, block, record, l.stateBytes + start, end - start);
        if (status != STATUS_SUCCESS) return status;
        for (DWORD i = end; i-- > start;) {
            if (StateByteFree(block[i - start])) continue;
            *index = i;
            *value = block[i - start];
            *found = true;
            return STATUS_SUCCESS;
        }
        end = start;
    }
    return STATUS_SUCCESS;
}

static bool PairCleared(BYTE value, BYTE high) { return (value & high) == 0; }

static FsStatus ReadCounter(VolumeContext* ctx, const ObjectId* record, DWORD index,
                            DWORD* counter) {
    return ChunkRead(ctx, counter, record, CounterOffset(ctx, index), 4);
}

FsStatus CreateVolumeStateRecord(VolumeContext* ctx, ObjectId* out, const ObjectId* hint) {
    if (!MetaReady(ctx) || out == nullptr) return STATUS_INVALID_ARGUMENT;
    ObjectId record = kNoObject;
    FsStatus status = AllocateMetaFragment(ctx, &record, hint, FRAGMENT_KIND_VOLUME_STATE);
    if (status != STATUS_SUCCESS) return status;
    status = ProgramByte(ctx, &record, Layout(ctx).stateBytes, VOLUME_STATE_MOUNTED);
    if (status == STATUS_SUCCESS) status = CommitFragment(ctx, &record);
    if (status != STATUS_SUCCESS) {
        DiscardFragment(ctx, &record);
        return status;
    }
    *out = record;
    return STATUS_SUCCESS;
}

FsStatus MarkVolumeMounted(VolumeContext* ctx, ObjectId* record) {
    if (!MetaReady(ctx) || record == nullptr || IsNone(*record)) return STATUS_INVALID_ARGUMENT;
    const ObjectLayout& l = Layout(ctx);
    DWORD last = 0;
    BYTE value = 0;
    bool used = false;
    FsStatus status = FindLastUsedState(ctx, record, &last, &value, &used);
    if (status != STATUS_SUCCESS) return status;
    // The byte after the last one in use: the same one CheckVolumeState
    // will judge at the next mount.
    DWORD next = used ? last + 1 : 0;
    if (next >= l.stateCount) {
        ObjectId fresh = kNoObject;
        status = CreateVolumeStateRecord(ctx, &fresh, record);
        if (status != STATUS_SUCCESS) return status;
        status = DiscardFragment(ctx, record);
        *record = fresh;
        return status;
    }
    DWORD counter = 0;
    status = ReadCounter(ctx, record, next, &counter);
    if (status != STATUS_SUCCESS) return status;
    if (counter != VOLUME_STATE_NO_COUNTER) return STATUS_FILE_CORRUPT;
    return ProgramByte(ctx, record, l.stateBytes + next, STATE_CLEAR_MOUNTED);
}

FsStatus MarkVolumeClosed(VolumeContext* ctx, const ObjectId* record) {
    if (!MetaReady(ctx) || record == nullptr || IsNone(*record)) return STATUS_INVALID_ARGUMENT;
    DWORD last = 0;
    BYTE value = 0;
    bool used = false;
    FsStatus status = FindLastUsedState(ctx, record, &last, &value, &used);
    if (status != STATUS_SUCCESS) return status;
    if (!used || !PairCleared(value, STATE_PAIR_MOUNTED_HIGH) ||
        PairCleared(value, STATE_PAIR_CLOSED_HIGH))
        return STATUS_NO_SUCH_ENTRY;
    DWORD counter = 0;
    status = ReadCounter(ctx, record, last, &counter);
    if (status != STATUS_SUCCESS) return status;
    if (counter != VOLUME_STATE_NO_COUNTER) return STATUS_FILE_CORRUPT;
    // The counter first: a cut between the two leaves the mount unclean.
    DWORD sequence = Meta(ctx)->sequence;
    status = ChunkProgram(ctx, &sequence, record, CounterOffset(ctx, last), 4);
    if (status != STATUS_SUCCESS) return status;
    return ProgramByte(ctx, record, Layout(ctx).stateBytes + last, STATE_CLEAR_CLOSED);
}

// The last byte in use, with every byte up to it judged: only the two low
// pairs are ever programmed, and each mount takes the byte after the last.
// Anything else is a changed byte (a fragment of another kind whose status
// byte changed reads as a record too), and taking it as a cut would pass a
// damaged medium to the walk that settles cuts.
static FsStatus CheckStateBytes(VolumeContext* ctx, const ObjectId* record, DWORD* last, BYTE* value) {
    bool used = false;
    FsStatus status = FindLastUsedState(ctx, record, last, value, &used);
    if (status != STATUS_SUCCESS) return status;
    if (!used) return STATUS_FAILURE;
    BYTE block[STATE_SCAN_BLOCK];
    for (DWORD start = 0; start <= *last; start += STATE_SCAN_BLOCK) {
        const DWORD count = *last + 1 - start < STATE_SCAN_BLOCK ? *last + 1 - start : STATE_SCAN_BLOCK;
        status = ChunkRead(ctx, block, record, Layout(ctx).stateBytes + start, count);
        if (status != STATUS_SUCCESS) return status;
        for (DWORD i = 0; i < count; i++) {
            if ((block[i] & STATE_PAIRS_NEVER_PROGRAMMED) != STATE_PAIRS_NEVER_PROGRAMMED) return STATUS_FILE_CORRUPT;
            if (start + i < *last && StateByteFree(block[i])) return STATUS_FILE_CORRUPT;
        }
    }
    return STATUS_SUCCESS;
}

FsStatus CheckVolumeStateBytes(VolumeContext* ctx, const ObjectId* record) {
    if (!MetaReady(ctx) || record == nullptr || IsNone(*record)) return STATUS_INVALID_ARGUMENT;
    DWORD last = 0;
    BYTE value = 0;
    return CheckStateBytes(ctx, record, &last, &value);
}

FsStatus CheckVolumeState(VolumeContext* ctx, const ObjectId* record, BYTE* unclean) {
    if (!MetaReady(ctx) || record == nullptr || unclean == nullptr || IsNone(*record))
        return STATUS_INVALID_ARGUMENT;
    DWORD last = 0;
    BYTE value = 0;
    FsStatus status = CheckStateBytes(ctx, record, &last, &value);
    if (status != STATUS_SUCCESS) return status;
    // Pairs with the high bit clear and the low bit still set.
    BYTE torn = BYTE(~value & (value << 1) & 0xAA);
    if (torn != 0) {
        value = BYTE(value & ~(torn >> 1));
        status = ProgramByte(ctx, record, Layout(ctx).stateBytes + last, value);
        if (status != STATUS_SUCCESS) return status;
    }
    if (!PairCleared(value, STATE_PAIR_CLOSED_HIGH)) {
        if (!PairCleared(value, STATE_PAIR_MOUNTED_HIGH)) return STATUS_FILE_CORRUPT;
        *unclean = 1;
        return STATUS_SUCCESS;
    }
    DWORD counter = 0;
    status = ReadCounter(ctx, record, last, &counter);
    if (status != STATUS_SUCCESS) return status;
    // A close without its counter cannot be trusted: the walk recounts.
    if (counter == VOLUME_STATE_NO_COUNTER) {
        *unclean = 1;
        return STATUS_SUCCESS;
    }
    Meta(ctx)->sequence = counter;
    *unclean = 0;
    return STATUS_SUCCESS;
}
