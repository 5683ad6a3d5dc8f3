// On-flash format of an index node of the object store: E primary slots of
// 8-byte entries in the first half of the node, E overflow slots in the
// second. An entry only ever changes by clearing bits, one flag pair per step
// (11 = not yet, 00 = done); tests look at the high bit of a pair. A slot
// goes erased -> claimed (optional) -> written; a written copy may then be
// deleted, or linked to a newer copy: linking, next set, superseded.
#pragma once

#include <cstddef>

#include <wintypes.h>

#pragma pack(push, 1)

struct IndexEntry {
    WORD unit;      // logical unit of the child (index node or chunk)
    WORD fragment;  // fragment index of the child
    WORD next;      // overflow slot of this entry's newer copy; INDEX_NEXT_NONE
    WORD flags;     // INDEX_PAIR_*
};

#pragma pack(pop)

static_assert(sizeof(IndexEntry) == 8);
static_assert(offsetof(IndexEntry, unit) == 0);
static_assert(offsetof(IndexEntry, fragment) == 2);
static_assert(offsetof(IndexEntry, next) == 4);
static_assert(offsetof(IndexEntry, flags) == 6);

#define INDEX_ENTRY_SIZE 8u
#define INDEX_ENTRY_NEXT_OFFSET 4u
#define INDEX_ENTRY_FLAGS_OFFSET 6u
#define INDEX_NEXT_NONE 0xFFFFu
#define INDEX_NODE_BYTES_PER_ENTRY 16u  // a primary and an overflow slot

// Flag pairs.
#define INDEX_PAIR_CLAIMED 0x0003u
#define INDEX_PAIR_WRITTEN 0x000Cu  // contents complete
#define INDEX_PAIR_DELETED 0x0030u
#define INDEX_PAIR_LINKING 0x00C0u     // link to a newer copy being set
#define INDEX_PAIR_SUPERSEDED 0x0300u  // the copy named by next is in force once written
#define INDEX_PAIR_HIGH_BITS 0xAAAAu

// Flag words as programmed.
#define INDEX_FLAGS_ERASED 0xFFFFu
#define INDEX_FLAGS_CLAIMED 0xFFFCu
#define INDEX_FLAGS_WRITTEN 0xFFF3u          // written without a claim first
#define INDEX_FLAGS_CLAIMED_WRITTEN 0xFFF0u  // written after a claim
