// The store's view of the fragment medium: single fragments, counts and
// statistics, and the state tests of the tree code.
#include "store_internal.h"

#include "fragment_api.h"
#include "unit_format.h"

// Passes a null kind because the callers here need only the state; GetFragmentStatus asks for
// both.
FsStatus QueryState(VolumeContext* ctx, const FragmentAddress* address, BYTE* state) {
    return FragmentQuery(ctx, address, nullptr, state);
}

// Callers must look at *discarded as well as the status: a fragment in another state is left alone
// and still returns STATUS_SUCCESS. The flag is cleared first, so a failed query or discard also
// leaves it false.
FsStatus DiscardIfAllocated(VolumeContext* ctx, const FragmentAddress* address, bool* discarded) {
    *discarded = false;
    BYTE state = 0;
    FsStatus status = QueryState(ctx, address, &state);
    if (status != STATUS_SUCCESS || !StateAllocated(state)) return status;
    status = FragmentDiscard(ctx, address);
    *discarded = status == STATUS_SUCCESS;
    return status;
}

// Fixes the kind to FRAGMENT_KIND_STORE, while AllocateStoreFragment lets the caller choose it.
FsStatus AllocateStoreChunk(VolumeContext* ctx, FragmentAddress* out, const FragmentAddress* hint) {
    return FragmentAllocate(ctx, out, hint, FRAGMENT_KIND_STORE);
}

FsStatus AllocateStoreFragment(VolumeContext* ctx, FragmentAddress* out,
                               const FragmentAddress* hint, BYTE kind) {
    return FragmentAllocate(ctx, out, hint, kind);
}

FsStatus CommitFragment(VolumeContext* ctx, const FragmentAddress* address) {
    return FragmentCommit(ctx, address);
}

FsStatus DiscardFragment(VolumeContext* ctx, const FragmentAddress* address) {
    return FragmentDiscard(ctx, address);
}

FsStatus GetFragmentStatus(VolumeContext* ctx, const FragmentAddress* address, BYTE* kind,
                           BYTE* state) {
    return FragmentQuery(ctx, address, kind, state);
}

FsStatus EnumerateFragments(VolumeContext* ctx, const FragmentAddress* from, FragmentAddress* out,
                            BYTE kind, BYTE state) {
    return FragmentEnumerate(ctx, from, out, kind, state);
}

void KeepStatusBytes(VolumeContext* ctx, BOOL keep) { FragmentKeepStatusBytes(ctx, keep); }

void KeepMountReads(VolumeContext* ctx, BOOL keep) { FragmentKeepReads(ctx, keep); }

// Compares against the free count at this moment and reserves nothing, so a later allocation can
// still find less room. An exact fit passes: with 5 free, a count of 5 succeeds and 6 gives
// STATUS_MEDIUM_FULL.
FsStatus CheckFreeFragments(VolumeContext* ctx, DWORD count) {
    DWORD free = 0;
    FsStatus status = FragmentCountFree(ctx, &free);
    if (status != STATUS_SUCCESS) return status;
    return count > free ? STATUS_MEDIUM_FULL : STATUS_SUCCESS;
}

// The counts go into locals and the first failure ends the queries, so *statistics is written only
// when all three succeed and never holds a partial result.
FsStatus GetStoreStatistics(VolumeContext* ctx, StoreStatistics* statistics) {
    if (ctx == nullptr || statistics == nullptr) return STATUS_INVALID_ARGUMENT;
    DWORD total = 0, free = 0, dirty = 0;
    FsStatus status = FragmentCountTotal(ctx, &total);
    if (status == STATUS_SUCCESS) status = FragmentCountFree(ctx, &free);
    if (status == STATUS_SUCCESS) status = FragmentCountDirty(ctx, &dirty);
    if (status != STATUS_SUCCESS) return status;
    statistics->totalFragments = total;
    statistics->freeFragments = free;
    statistics->dirtyFragments = dirty;
    statistics->plainChunkSize = ctx->store.geometry.plainChunk;
    return STATUS_SUCCESS;
}
