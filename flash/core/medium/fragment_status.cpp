// Fragment status bytes and fragment contents.
#include "fragment_status.h"

#include "flash_region.h"

// Keeps one status byte per fragment and reads, writes and blank-checks fragment contents,
// addressing everything by physical unit through ReadUnitData and WriteUnitData. Fragment indexes
// are checked against a count derived from the layout: 131072-byte units with 512-byte fragments
// give 256 - 1 = 255, as one fragment's worth of space is set aside. State and kind changes read
// the byte, clear bits in it and write it back, so callers must keep other writers off that
// fragment meanwhile. Content writes leave the status byte alone; moving the state is a separate
// call.
WORD LayoutFragmentsPerUnit(const VolumeContext* ctx) {
    DWORD size = ctx->layout.fragmentSize;
    if (size == 0 || ctx->region.unitSize / size < 2) return 0;
    return WORD(ctx->region.unitSize / size - 1);
}

// The null test comes first because the count reads through `ctx`. Without a layout the count is
// 0, so every fragment index is refused.
static FsStatus CheckFragment(VolumeContext* ctx, WORD fragment) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    return fragment < LayoutFragmentsPerUnit(ctx) ? STATUS_SUCCESS : STATUS_INVALID_ARGUMENT;
}

static FsStatus ReadStatusByte(VolumeContext* ctx, WORD unit, WORD fragment, BYTE* b) {
    return ReadUnitData(ctx, unit, ctx->layout.statusOffset, fragment, 1, b, FALSE);
}

static FsStatus WriteStatusByte(VolumeContext* ctx, WORD unit, WORD fragment, BYTE b) {
    return WriteUnitData(ctx, unit, ctx->layout.statusOffset, fragment, 1, &b, FALSE);
}

FsStatus ReadStatusArea(VolumeContext* ctx, WORD unit, WORD count, BYTE* bytes) {
    if (ctx == nullptr || bytes == nullptr) return STATUS_INVALID_ARGUMENT;
    if (count == 0 || count > LayoutFragmentsPerUnit(ctx)) return STATUS_INVALID_ARGUMENT;
    return ReadUnitData(ctx, unit, ctx->layout.statusOffset, 0, count, bytes, FALSE);
}

// Only bytes that change are programmed. The first failed write ends the loop, leaving later
// entries of `bytes` as they were read, so the array is fully repaired only on success.
FsStatus RepairStatusArea(VolumeContext* ctx, WORD unit, WORD count, BYTE* bytes) {
    FsStatus status = ReadStatusArea(ctx, unit, count, bytes);
    for (WORD i = 0; i < count && status == STATUS_SUCCESS; i++) {
        BYTE repaired = CompleteTornStatePairs(bytes[i]);
        if (repaired == bytes[i]) continue;
        status = WriteStatusByte(ctx, unit, i, repaired);
        bytes[i] = repaired;
    }
    return status;
}

static void Split(BYTE b, BYTE* kind, BYTE* state) {
    if (kind != nullptr) *kind = BYTE(b & FRAGMENT_KIND_MASK);
    if (state != nullptr) *state = BYTE(b & FRAGMENT_STATE_MASK);
}

// Torn pairs are returned as they stand on the medium; a caller that needs them settled must
// complete them itself or use RepairFragmentStatus. The outputs are left untouched on failure.
FsStatus ReadFragmentStatus(VolumeContext* ctx, WORD unit, WORD fragment, BYTE* kind, BYTE* state) {
    FsStatus status = CheckFragment(ctx, fragment);
    if (status != STATUS_SUCCESS) return status;
    BYTE b = 0;
    status = ReadStatusByte(ctx, unit, fragment, &b);
    if (status == STATUS_SUCCESS) Split(b, kind, state);
    return status;
}

FsStatus RepairFragmentStatus(VolumeContext* ctx, WORD unit, WORD fragment, BYTE* kind,
                              BYTE* state) {
    FsStatus status = CheckFragment(ctx, fragment);
    if (status != STATUS_SUCCESS) return status;
    BYTE b = 0;
    status = ReadStatusByte(ctx, unit, fragment, &b);
    if (status != STATUS_SUCCESS) return status;
    BYTE repaired = CompleteTornStatePairs(b);
    // An intact byte costs no write. When one is needed, `kind` and `state` are filled in only
    // after it succeeds, so a caller never gets a repaired state that the medium refused.
    if (repaired != b) {
        status = WriteStatusByte(ctx, unit, fragment, repaired);
        if (status != STATUS_SUCCESS) return status;
    }
    Split(repaired, kind, state);
    return STATUS_SUCCESS;
}

// Judged by the high bit of each pair, as the move itself only clears bits.
static bool StateAlreadyReached(BYTE b, BYTE state) {
    return DecodeFragmentState(b) == DecodeFragmentState(state);
}

// FRAGMENT_FREE is left out: it is what an erased byte shows, and clearing bits cannot lead back
// to it.
static bool IsTargetState(BYTE state) {
    return state == FRAGMENT_ALLOCATED || state == FRAGMENT_VALID || state == FRAGMENT_OBSOLETE;
}

// A move that clears several pairs programs one pair at a time, the
// deciding (highest) pair first: a cut between them leaves a byte that is
// already judged as the new state, never as a state between (a discard cut
// short must not read back as valid).
static FsStatus ProgramStatePairs(VolumeContext* ctx, WORD unit, WORD fragment, BYTE b, BYTE state) {
    // The AND with `b` keeps cleared bits cleared. If the byte is already further on, say state
    // bits 0x03 when 0x0F is asked for, no pair differs and the call succeeds without a write.
    const BYTE target = BYTE(b & (state | FRAGMENT_KIND_MASK));
    for (BYTE pair : {BYTE(0x30u), BYTE(0x0Cu), BYTE(0x03u)}) {
        if ((b & pair) == (target & pair)) continue;
        // Only the current pair changes; the lower ones wait for their own pass. State bits 0x3F
        // moving to 0x03 are written as 0x0F, then 0x03, and the last pair is skipped as equal.
        b = BYTE(b & (target | BYTE(~pair)));
        FsStatus status = WriteStatusByte(ctx, unit, fragment, b);
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

FsStatus SetFragmentState(VolumeContext* ctx, WORD unit, WORD fragment, BYTE state) {
    FsStatus status = CheckFragment(ctx, fragment);
    if (status != STATUS_SUCCESS) return status;
    if (!IsTargetState(state)) return STATUS_INVALID_ARGUMENT;
    BYTE b = 0;
    status = ReadStatusByte(ctx, unit, fragment, &b);
    if (status != STATUS_SUCCESS) return status;
    // This must be tested before programming: for a byte that already equals the target,
    // ProgramStatePairs would write nothing and report success, hiding the repeated move from the
    // caller.
    if (StateAlreadyReached(b, state)) return STATUS_INVALID_ARGUMENT;
    return ProgramStatePairs(ctx, unit, fragment, b, state);
}

FsStatus MirrorFragmentState(VolumeContext* ctx, WORD unit, WORD fragment, BYTE state) {
    FsStatus status = CheckFragment(ctx, fragment);
    if (status != STATUS_SUCCESS) return status;
    if (!IsTargetState(state)) return STATUS_INVALID_ARGUMENT;
    BYTE b = 0;
    status = ReadStatusByte(ctx, unit, fragment, &b);
    if (status != STATUS_SUCCESS) return status;
    return ProgramStatePairs(ctx, unit, fragment, b, state);
}

FsStatus SetFragmentKind(VolumeContext* ctx, WORD unit, WORD fragment, BYTE kind) {
    FsStatus status = CheckFragment(ctx, fragment);
    if (status != STATUS_SUCCESS) return status;
    // State bits in `kind` would be lost in the mask below without notice, so they are refused
    // here.
    if ((kind & FRAGMENT_STATE_MASK) != 0) return STATUS_INVALID_ARGUMENT;
    // The state bits are programmed as they stand: the same cells as with
    // all ones, without asking the array to set a cleared bit.
    BYTE b = 0;
    status = ReadStatusByte(ctx, unit, fragment, &b);
    if (status != STATUS_SUCCESS) return status;
    // The new kind is the old one ANDed with `kind`. Kind bits still at 0xC0 can take any value,
    // but 0x80 asked to become 0x40 ends as 0x00.
    return WriteStatusByte(ctx, unit, fragment, BYTE(b & (kind | FRAGMENT_STATE_MASK)));
}

// Does no bounds check; callers validate the fragment first. Fragment 3 of 512 bytes starts 1536
// bytes past `dataOffset`.
static DWORD FragmentBase(const VolumeContext* ctx, WORD fragment) {
    return ctx->layout.dataOffset + DWORD(fragment) * ctx->layout.fragmentSize;
}

static FsStatus CheckRange(VolumeContext* ctx, WORD fragment, WORD offset, WORD length,
                           BOOL plain) {
    FsStatus status = CheckFragment(ctx, fragment);
    if (status != STATUS_SUCCESS) return status;
    DWORD chunk = ctx->layout.fragmentSize;
    // On a split region, access that is not plain reaches half the fragment: of 512 bytes, 256 are
    // addressable, so offset 200 with length 56 passes and length 57 is refused. Only the exact
    // value 1 counts as plain here.
    if (plain != 1 && ctx->region.splitStride != 0) chunk /= 2;
    // The sum is taken in 32 bits, so two large WORD values cannot wrap round to a small,
    // acceptable end.
    if (DWORD(offset) + length > chunk) return STATUS_INVALID_ARGUMENT;
    return STATUS_SUCCESS;
}

FsStatus ReadFragmentBytes(VolumeContext* ctx, WORD unit, WORD fragment, WORD offset, WORD length,
                           void* buffer, BOOL plain) {
    FsStatus status = CheckRange(ctx, fragment, offset, length, plain);
    if (status != STATUS_SUCCESS) return status;
    return ReadUnitData(ctx, unit, FragmentBase(ctx, fragment), offset, length, buffer, plain);
}

// Whether `length` bytes at `base` of the unit all read 0xFF (plain), read
// `piece` bytes at a time (at most 2048).
static FsStatus RangeErased(VolumeContext* ctx, WORD unit, DWORD base, DWORD length, DWORD piece, BOOL* erased) {
    *erased = FALSE;
    // Declared as 64-bit words so that the buffer is aligned for the word compare below.
    uint64_t chunk[256];
    if (piece > sizeof(chunk)) piece = sizeof(chunk);
    for (DWORD done = 0; done < length; done += piece) {
        // The last read is cut to what remains: 1300 bytes in pieces of 512 are read as 512, 512
        // and 276.
        const WORD n = WORD(length - done < piece ? length - done : piece);
        FsStatus status = ReadUnitData(ctx, unit, base + done, 0, n, chunk, TRUE);
        if (status != STATUS_SUCCESS) return status;
        const BYTE* bytes = reinterpret_cast<const BYTE*>(chunk);
        WORD i = 0;
        // Whole words are compared first, then the loop below takes the tail: 276 bytes are 34
        // words and 4 single bytes. The first mismatch returns success with `erased` still FALSE.
        for (; i + sizeof(uint64_t) <= n; i = WORD(i + sizeof(uint64_t)))
            if (chunk[i / sizeof(uint64_t)] != ~uint64_t(0)) return STATUS_SUCCESS;
        for (; i < n; i++)
            if (bytes[i] != 0xFFu) return STATUS_SUCCESS;
    }
    *erased = TRUE;
    return STATUS_SUCCESS;
}

FsStatus FragmentContentsErased(VolumeContext* ctx, WORD unit, WORD fragment, BOOL* erased) {
    FsStatus status = CheckFragment(ctx, fragment);
    if (status != STATUS_SUCCESS) return status;
    if (erased == nullptr) return STATUS_INVALID_ARGUMENT;
    // One read for the whole fragment: it is compared in full when erased.
    return RangeErased(ctx, unit, FragmentBase(ctx, fragment), ctx->layout.fragmentSize, 2048, erased);
}

FsStatus UnitBodyErased(VolumeContext* ctx, WORD unit, BOOL* erased) {
    if (ctx == nullptr || erased == nullptr || LayoutFragmentsPerUnit(ctx) == 0) return STATUS_INVALID_ARGUMENT;
    const DWORD from = ctx->layout.statusOffset;
    // Starts at the status bytes, so a programmed one among the first 512 bytes settles the answer
    // after a single read.
    return RangeErased(ctx, unit, from, ctx->region.unitSize - from, 512, erased);
}

FsStatus WriteFragmentBytes(VolumeContext* ctx, WORD unit, WORD fragment, WORD offset, WORD length,
                            const void* buffer, BOOL plain) {
    FsStatus status = CheckRange(ctx, fragment, offset, length, plain);
    if (status != STATUS_SUCCESS) return status;
    return WriteUnitData(ctx, unit, FragmentBase(ctx, fragment), offset, length, buffer, plain);
}
