// What a fragment status byte's state pairs say, each pair judged by its
// high bit: the byte as the fragment interface reports it (torn pairs
// completed), or a raw byte while a move, which clears that bit first, is
// judged. The kind bits are ignored.
#pragma once

#include <wintypes.h>

#include "unit_format.h"

enum class FragmentState { Free, Allocated, Valid, Obsolete };

inline FragmentState DecodeFragmentState(BYTE b) {
    if ((b & (FRAGMENT_PAIR_OBSOLETE & FRAGMENT_PAIR_HIGH_BITS)) == 0) return FragmentState::Obsolete;
    if ((b & (FRAGMENT_PAIR_VALID & FRAGMENT_PAIR_HIGH_BITS)) == 0) return FragmentState::Valid;
    if ((b & (FRAGMENT_PAIR_ALLOCATED & FRAGMENT_PAIR_HIGH_BITS)) == 0) return FragmentState::Allocated;
    return FragmentState::Free;
}

// The state byte (0x3F, 0x3C, 0x30, 0x00) a decoded state is written as.
inline BYTE FragmentStateByte(FragmentState s) {
    switch (s) {
    case FragmentState::Free: return FRAGMENT_FREE;
    case FragmentState::Allocated: return FRAGMENT_ALLOCATED;
    case FragmentState::Valid: return FRAGMENT_VALID;
    case FragmentState::Obsolete: break;
    }
    return FRAGMENT_OBSOLETE;
}

inline bool StateAllocated(BYTE s) {
    return DecodeFragmentState(s) == FragmentState::Allocated;
}
inline bool StateValid(BYTE s) {
    return DecodeFragmentState(s) == FragmentState::Valid;
}
// Not yet obsolete; a free fragment (never allocated) is live too.
inline bool StateLive(BYTE s) {
    return DecodeFragmentState(s) != FragmentState::Obsolete;
}
// Allocated or valid: a fragment that can still be discarded.
inline bool StateInUse(BYTE s) {
    return StateAllocated(s) || StateValid(s);
}
