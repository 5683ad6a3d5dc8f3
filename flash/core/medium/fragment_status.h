// The one-byte status of every fragment (kind in bits 7-6, state in three
// 2-bit pairs) and the fragment's bytes, by physical unit and index.
#pragma once

#include <windows.h>

#include "fragment_state.h"
#include "fs_status.h"
#include "unit_format.h"
#include "volume_context.h"

// Completes every torn state pair (01 or 10 becomes 00), then finishes a
// move that was cut between its pairs: the state is the one its highest
// cleared pair decides (moves clear that pair first). Kind bits untouched.
inline BYTE CompleteTornStatePairs(BYTE b) {
    BYTE torn = BYTE((b ^ (b << 1)) & FRAGMENT_PAIR_HIGH_BITS);
    b = BYTE(b & ~(torn | (torn >> 1)));
    return BYTE((b & FRAGMENT_KIND_MASK) | FragmentStateByte(DecodeFragmentState(b)));
}

// n for the fragment layout in use; 0 while none is set.
WORD LayoutFragmentsPerUnit(const VolumeContext* ctx);

// Whether every byte of the fragment's contents (plain access) reads erased.
FsStatus FragmentContentsErased(VolumeContext* ctx, WORD unit, WORD fragment, BOOL* erased);
// Whether everything of the unit after its header (status bytes and
// fragments) reads erased, as a spare's must before a copy into it.
FsStatus UnitBodyErased(VolumeContext* ctx, WORD unit, BOOL* erased);

// `kind` and `state` may be null.
FsStatus ReadFragmentStatus(VolumeContext* ctx, WORD unit, WORD fragment, BYTE* kind, BYTE* state);
// As the read, with torn state pairs completed on the medium.
FsStatus RepairFragmentStatus(VolumeContext* ctx, WORD unit, WORD fragment, BYTE* kind, BYTE* state);
// The status bytes of fragments 0 to count - 1 of a unit in one read.
FsStatus ReadStatusArea(VolumeContext* ctx, WORD unit, WORD count, BYTE* bytes);
// As the read, with the torn state pairs of each byte completed on the medium.
FsStatus RepairStatusArea(VolumeContext* ctx, WORD unit, WORD count, BYTE* bytes);
// Moves to FRAGMENT_ALLOCATED, FRAGMENT_VALID or FRAGMENT_OBSOLETE; a move to
// the state the fragment is in, or to any other state, is refused
// (STATUS_INVALID_ARGUMENT).
FsStatus SetFragmentState(VolumeContext* ctx, WORD unit, WORD fragment, BYTE state);
// Brings a fragment to at least `state` without refusing one already there:
// the repeat of a state write on a transfer's spare, which the copy may have
// reached first.
FsStatus MirrorFragmentState(VolumeContext* ctx, WORD unit, WORD fragment, BYTE state);
FsStatus SetFragmentKind(VolumeContext* ctx, WORD unit, WORD fragment, BYTE kind);

FsStatus ReadFragmentBytes(VolumeContext* ctx, WORD unit, WORD fragment, WORD offset, WORD length,
                           void* buffer, BOOL plain);
FsStatus WriteFragmentBytes(VolumeContext* ctx, WORD unit, WORD fragment, WORD offset, WORD length,
                            const void* buffer, BOOL plain);
