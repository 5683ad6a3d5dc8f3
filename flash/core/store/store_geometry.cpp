// Tree geometry and the shape of an object of a given size.
#include "store_internal.h"

// A power of two has one bit set, so clearing its lowest bit with value - 1 must leave zero. 255
// means no exact logarithm and cannot clash with a result, which is at most 31; 512 gives 9.
BYTE Log2Exact(DWORD value) {
    if (value == 0 || (value & (value - 1)) != 0) return 255;
    BYTE i = 0;
    while ((value >> i) != 1) i++;
    return i;
}

FsStatus ComputeTreeGeometry(StoreGeometry* g, WORD plainChunk, WORD splitChunk) {
    if (g == nullptr) return STATUS_INVALID_ARGUMENT;
    BYTE log2Plain = Log2Exact(plainChunk);
    BYTE log2Split = Log2Exact(splitChunk);
    // A node needs at least two primary slots, or the tree never branches.
    if (log2Plain == 255 || log2Split == 255 || splitChunk > plainChunk ||
        splitChunk < 2 * INDEX_NODE_BYTES_PER_ENTRY)
        return STATUS_INVALID_ARGUMENT;
    // Built in a local so that rejected chunk sizes leave *g as it was.
    StoreGeometry out;
    out.plainChunk = plainChunk;
    out.log2Plain = log2Plain;
    out.splitChunk = splitChunk;
    out.log2Split = log2Split;
    out.entriesPerNode = WORD(splitChunk / INDEX_NODE_BYTES_PER_ENTRY);
    out.overflowSlots = out.entriesPerNode;
    out.overflowOffset = WORD(splitChunk / 2);
    out.highestSlot = WORD(2 * out.entriesPerNode - 1);
    out.log2Entries = Log2Exact(out.entriesPerNode);
    // Rounding down keeps the chunk bits plus the index bits within a 32-bit offset. With
    // log2Plain 9 and log2Entries 5, 23 / 5 gives 4 levels.
    out.maxDepth = BYTE((32 - log2Plain) / out.log2Entries);
    *g = out;
    return STATUS_SUCCESS;
}

bool GeometryReady(const VolumeContext* ctx) {
    // ComputeTreeGeometry stores at least 2 here, so zero means unset. ctx is not tested; callers
    // check it first.
    return ctx->store.geometry.entriesPerNode != 0;
}

unsigned long long MaxObjectSize(const StoreGeometry* g, BYTE plain) {
    return 1ull << (DWORD(g->maxDepth) * g->log2Entries + ChunkLog2(g, plain));
}

static DWORD CeilDiv(DWORD a, DWORD b) {
    // The sum is 64-bit because a + b - 1 can pass 2^32 for sizes near the top of the range.
    return DWORD((static_cast<unsigned long long>(a) + b - 1) / b);
}

// Adds up the levels from the bottom until one root remains. With 32 entries per node, 33 chunks
// need 2 + 1 = 3 nodes; a single chunk is its own root and needs none.
DWORD CountIndexNodes(const StoreGeometry* g, DWORD chunks) {
    if (chunks < 2) return 0;
    DWORD nodes = 0;
    while (chunks > 1) {
        chunks = CeilDiv(chunks, g->entriesPerNode);
        nodes += chunks;
    }
    return nodes;
}

// Size 0 gives depth 0, the same as a single chunk.
BYTE ShapeDepth(const StoreGeometry* g, DWORD size, BYTE plain) {
    DWORD chunks = CeilDiv(size, ChunkSize(g, plain));
    BYTE depth = 0;
    while (chunks > 1) {
        chunks = CeilDiv(chunks, g->entriesPerNode);
        depth++;
    }
    return depth;
}

DWORD ShapeLastChunkBytes(const StoreGeometry* g, DWORD size, BYTE plain) {
    DWORD c = ChunkSize(g, plain);
    DWORD rest = size & (c - 1);
    // A full last chunk leaves no remainder, so c is returned, for size 0 too. With 512-byte
    // chunks, 1300 gives 276 and 1024 gives 512.
    return rest == 0 ? c : rest;
}

FsStatus GetTreeShape(VolumeContext* ctx, DWORD* lastChunkBytes, BYTE* depth, DWORD size,
                      BYTE plain) {
    if (ctx == nullptr || !GeometryReady(ctx)) return STATUS_INVALID_ARGUMENT;
    const StoreGeometry* g = &ctx->store.geometry;
    if (lastChunkBytes != nullptr) *lastChunkBytes = ShapeLastChunkBytes(g, size, plain);
    if (depth != nullptr) *depth = ShapeDepth(g, size, plain);
    return STATUS_SUCCESS;
}
