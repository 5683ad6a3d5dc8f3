// What a write may take from the medium, counted from the object's size
// alone, and whether a recorded shape fits a size.
#include "store_internal.h"

BYTE TreeShapeMatches(VolumeContext* ctx, DWORD size, WORD lastChunkBytes, BYTE depth, BYTE plain) {
    if (ctx == nullptr || !GeometryReady(ctx)) return 0;
    const StoreGeometry* g = &ctx->store.geometry;
    plain = plain ? 1 : 0;
    return ShapeLastChunkBytes(g, size, plain) == lastChunkBytes &&
                   ShapeDepth(g, size, plain) == depth
               ? 1
               : 0;
}

// An upper bound of the fragments the write can allocate, in either mode:
// - every chunk it rewrites (a partly covered first or last chunk too) and
//   every chunk it appends;
// - one copy of each index node above the rewritten chunks (a node short of
//   overflow slots is copied once, before its first update);
// - the index nodes the appended chunks add, new roots included;
// - on the append path, copies of the nodes above a slot left unusable (by a
//   cut or a deleted entry): at most one per level for each of the depth
//   nodes of the rightmost path.
FsStatus CountFragmentsForWrite(VolumeContext* ctx, DWORD* count, DWORD size, DWORD length,
                                DWORD offset, BYTE plain) {
    if (ctx == nullptr || count == nullptr || !GeometryReady(ctx)) return STATUS_INVALID_ARGUMENT;
    if (offset > size) return STATUS_INVALID_ARGUMENT;
    *count = 0;
    if (length == 0) return STATUS_SUCCESS;
    const StoreGeometry* g = &ctx->store.geometry;
    plain = plain ? 1 : 0;
    unsigned long long chunk = ChunkSize(g, plain);
    unsigned long long end = static_cast<unsigned long long>(offset) + length;
    unsigned long long oldChunks = (size + chunk - 1) / chunk;
    unsigned long long total = 0;

    if (offset < oldChunks * chunk) {
        unsigned long long first = offset / chunk;
        unsigned long long stop = end < oldChunks * chunk ? end : oldChunks * chunk;
        unsigned long long last = (stop - 1) / chunk;
        total += last - first + 1;
        BYTE depth = ShapeDepth(g, size, plain);
        for (BYTE j = 1; j <= depth; j++) {
            DWORD shift = DWORD(j) * g->log2Entries;
            total += (last >> shift) - (first >> shift) + 1;
        }
    }
    unsigned long long newChunks = (end + chunk - 1) / chunk;
    if (newChunks > oldChunks) {
        DWORD capped = newChunks > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(newChunks);
        total += newChunks - oldChunks;
        total += CountIndexNodes(g, capped) - CountIndexNodes(g, DWORD(oldChunks));
        unsigned long long depth = ShapeDepth(g, end > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(end),
                                              plain);
        total += depth * depth;
    }
    *count = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(total);
    return STATUS_SUCCESS;
}
