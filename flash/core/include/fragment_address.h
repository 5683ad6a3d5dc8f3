// Address of a fragment on the medium: a logical unit and a fragment index.
#pragma once

#include <wintypes.h>

struct FragmentAddress {
    WORD unit;      // logical unit
    WORD fragment;  // index within the unit
};
static_assert(sizeof(FragmentAddress) == 4);

#define FRAGMENT_ADDRESS_NONE 0xFFFFu

inline bool FragmentAddressIsNone(const FragmentAddress* a) {
    return a->unit == FRAGMENT_ADDRESS_NONE && a->fragment == FRAGMENT_ADDRESS_NONE;
}

inline bool SameFragment(const FragmentAddress* a, const FragmentAddress* b) {
    return a->unit == b->unit && a->fragment == b->fragment;
}
