// Reading the flag pairs of an index entry (index_format.h).
#pragma once

#include "index_format.h"

// A pair is done once its high bit is cleared.
inline bool IndexPairDone(WORD flags, WORD pair) {
    return (flags & pair & INDEX_PAIR_HIGH_BITS) == 0;
}

inline bool IndexEntryClaimed(const IndexEntry* e) {
    return IndexPairDone(e->flags, INDEX_PAIR_CLAIMED);
}
inline bool IndexEntryWritten(const IndexEntry* e) {
    return IndexPairDone(e->flags, INDEX_PAIR_WRITTEN);
}
inline bool IndexEntryDeleted(const IndexEntry* e) {
    return IndexPairDone(e->flags, INDEX_PAIR_DELETED);
}
inline bool IndexEntryLinking(const IndexEntry* e) {
    return IndexPairDone(e->flags, INDEX_PAIR_LINKING);
}
inline bool IndexEntrySuperseded(const IndexEntry* e) {
    return IndexPairDone(e->flags, INDEX_PAIR_SUPERSEDED);
}

// Written and not deleted.
inline bool IndexEntryLive(const IndexEntry* e) {
    return IndexEntryWritten(e) && !IndexEntryDeleted(e);
}

// Never touched: every pair's high bit set and unit, fragment and next erased.
inline bool IndexEntryFree(const IndexEntry* e) {
    return (e->flags & INDEX_PAIR_HIGH_BITS) == INDEX_PAIR_HIGH_BITS && e->unit == 0xFFFFu &&
           e->fragment == 0xFFFFu && e->next == 0xFFFFu;
}

inline void IndexEntryClear(IndexEntry* e) {
    e->unit = 0xFFFFu;
    e->fragment = 0xFFFFu;
    e->next = 0xFFFFu;
    e->flags = 0xFFFFu;
}
