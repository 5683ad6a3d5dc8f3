// Reading an object, programming bytes of it in place, and measuring a tree.
#include "store_internal.h"

#include "fragment_api.h"

// Walks a tree by recursion, both for reading and for programming bytes in place. ReadObject and
// UpdateObjectBytes check the range, derive the depth from the object size and start the walk;
// MeasureTree instead follows only the last entries down. On return *length holds the bytes
// completed, on failure too, so success with a smaller count means that the tree ended early.
FsStatus ReadRange(VolumeContext* ctx, const FragmentAddress* node, DWORD offset, BYTE depth,
                   DWORD* length, BYTE* buffer, BYTE plain, BOOL program) {
    const StoreGeometry* g = &ctx->store.geometry;
    DWORD remaining = *length;
    *length = 0;
    if (depth > g->maxDepth) return STATUS_INVALID_ARGUMENT;

    if (depth == 0) {
        DWORD chunk = ChunkSize(g, plain);
        if (offset >= chunk || remaining == 0) return STATUS_SUCCESS;
        WORD n = WORD(remaining < chunk - offset ? remaining : chunk - offset);
        FsStatus status = program ? FragmentWrite(ctx, node, WORD(offset), n, buffer)
                                  : FragmentRead(ctx, node, WORD(offset), n, buffer, plain);
        if (status == STATUS_SUCCESS) *length = n;
        return status;
    }

    DWORD shift = EntryShift(g, depth, plain);
    // Held in 64 bits so that neither the position nor base + span wraps near the 4 GiB limit.
    unsigned long long x = offset;
    unsigned long long span = 1ull << shift;
    // Entry i covers span bytes from i * span. With a shift of 12, offset 5000 falls in entry 1,
    // at offset 904 of that child.
    DWORD i = DWORD(x >> shift);
    if (i >= g->entriesPerNode) return STATUS_INVALID_ARGUMENT;
    DWORD total = 0;
    while (remaining > 0 && i < g->entriesPerNode) {
        IndexEntry e;
        FsStatus status = ReadIndexEntry(ctx, &e, nullptr, nullptr, node, WORD(i));
        // A missing entry is the end of the data, not an error.
        if (status == STATUS_NO_ENTRY) break;
        if (status != STATUS_SUCCESS) {
            *length = total;
            return status;
        }
        FragmentAddress child = EntryChild(&e);
        unsigned long long base = i * span;
        // The child gets all that remains, stops at its own end and returns in n what it did.
        DWORD n = remaining;
        status = ReadRange(ctx, &child, DWORD(x - base), BYTE(depth - 1), &n, buffer + total, plain,
                           program);
        // Added before the status is tested, so a failure still reports the bytes finished ahead
        // of it.
        total += n;
        x += n;
        remaining -= n;
        if (status != STATUS_SUCCESS) {
            *length = total;
            return status;
        }
        // A child that ended early ends the range: its next sibling does not
        // continue where it stopped.
        if (remaining > 0 && x != base + span) break;
        i++;
    }
    *length = total;
    return STATUS_SUCCESS;
}

// offset + length within the size, without wrapping, and the size within
// what the geometry allows.
static bool RangeInside(const StoreGeometry* g, DWORD offset, DWORD length, DWORD size,
                        BYTE plain) {
    // With size 100 and offset 90, a length of 20 fails because only 10 bytes remain.
    return offset <= size && length <= size - offset && size <= MaxObjectSize(g, plain);
}

FsStatus ReadObject(VolumeContext* ctx, void* buffer, const FragmentAddress* root, DWORD* length,
                    DWORD offset, DWORD size, BYTE plain) {
    if (ctx == nullptr || buffer == nullptr || length == nullptr || root == nullptr ||
        !GeometryReady(ctx))
        return STATUS_INVALID_ARGUMENT;
    const StoreGeometry* g = &ctx->store.geometry;
    DWORD wanted = *length;
    if (!RangeInside(g, offset, wanted, size, plain)) return STATUS_INVALID_ARGUMENT;
    *length = 0;
    if (wanted == 0 || FragmentAddressIsNone(root)) return STATUS_SUCCESS;
    DWORD n = wanted;
    // The depth follows from size alone, so size must match the tree's real shape; otherwise index
    // nodes would be taken for data, or data for index nodes.
    FsStatus status = ReadRange(ctx, root, offset, ShapeDepth(g, size, plain), &n,
                                static_cast<BYTE*>(buffer), plain, FALSE);
    *length = n;
    return status;
}

FsStatus UpdateObjectBytes(VolumeContext* ctx, const void* data, const FragmentAddress* root,
                           DWORD length, DWORD offset, DWORD size) {
    if (ctx == nullptr || data == nullptr || root == nullptr || !GeometryReady(ctx))
        return STATUS_INVALID_ARGUMENT;
    const StoreGeometry* g = &ctx->store.geometry;
    if (!RangeInside(g, offset, length, size, 0)) return STATUS_INVALID_ARGUMENT;
    if (length == 0) return STATUS_SUCCESS;
    if (FragmentAddressIsNone(root)) return STATUS_INVALID_ARGUMENT;
    DWORD n = length;
    // The walk only reads from the buffer when it programs.
    FsStatus status = ReadRange(ctx, root, offset, ShapeDepth(g, size, 0), &n,
                                const_cast<BYTE*>(static_cast<const BYTE*>(data)), 0, TRUE);
    // Unlike a read, a short update is an error: the tree lacks bytes its size promises. Those
    // before the gap are already programmed.
    if (status == STATUS_SUCCESS && n != length) return STATUS_TREE_CORRUPT;
    return status;
}

FsStatus MeasureTree(VolumeContext* ctx, DWORD* size, FragmentAddress root, BYTE depth,
                     WORD lastChunkBytes, BYTE plain) {
    const StoreGeometry* g = &ctx->store.geometry;
    unsigned long long total = 0;
    FragmentAddress node = root;
    for (; depth > 0; depth--) {
        IndexEntry e;
        WORD m = 0;
        FsStatus status = FindLastEntry(ctx, &e, &m, &node);
        if (status != STATUS_SUCCESS) return status;
        // The m entries before the last one count as full. With m = 2, a shift of 12 and 100 bytes
        // in the last chunk, a tree of depth 1 measures 8292.
        total += static_cast<unsigned long long>(m) << EntryShift(g, depth, plain);
        node = EntryChild(&e);
    }
    total += lastChunkBytes;
    // *size is written only when the sum fits in 32 bits.
    if (total > 0xFFFFFFFFull) return STATUS_TREE_CORRUPT;
    *size = DWORD(total);
    return STATUS_SUCCESS;
}

// At depth 0 the result is lastChunkBytes itself and nothing is read. If the walk fails, *size
// stays 0.
FsStatus MeasureObject(VolumeContext* ctx, DWORD* size, FragmentAddress root, BYTE depth,
                       WORD lastChunkBytes, BYTE plain) {
    if (ctx == nullptr || size == nullptr || !GeometryReady(ctx)) return STATUS_INVALID_ARGUMENT;
    const StoreGeometry* g = &ctx->store.geometry;
    if (lastChunkBytes > ChunkSize(g, plain) || depth > g->maxDepth) return STATUS_INVALID_ARGUMENT;
    *size = 0;
    return MeasureTree(ctx, size, root, depth, lastChunkBytes, plain);
}
