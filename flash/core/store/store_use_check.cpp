// The check of a clean mount over the trees in force. After a clean close
// every fragment a tree names (root, index nodes, chunks) is a valid store
// fragment that no other tree names, and every header a folder names is
// valid and named by no other entry; a byte changed since would let the
// reclaim erase a file's fragment, or an allocation hand it out again. The
// check writes nothing: a fragment whose byte says free or allocated (its
// bytes are still the tree's) is noted and taken back in use only when every
// tree passed; one obsolete, of another kind or named twice refuses the
// medium. Status bytes come from the mount scan, index nodes are read whole.
#include "store_internal.h"

#include <cstring>

#include "fragment_api.h"

struct StoreUseCheck {
    WORD units;        // logical units with data
    WORD perUnit;      // n
    DWORD* named;      // bitmaps, one bit per fragment: named by a tree,
    DWORD* asRoot;     // named as a tree's root,
    DWORD* takeBack;   // to be taken back in use
    BYTE* nodes;       // one node buffer per level
    DWORD takenBack;
};

namespace {

DWORD BitIndex(const StoreUseCheck* c, const FragmentAddress* at) {
    return DWORD(at->unit) * c->perUnit + at->fragment;
}
bool TestBit(const DWORD* map, DWORD i) { return (map[i / 32] >> (i % 32) & 1u) != 0; }
void SetBit(DWORD* map, DWORD i) { map[i / 32] |= 1u << (i % 32); }

bool AddressInRange(const StoreUseCheck* c, const FragmentAddress* at) {
    return at->unit < c->units && at->fragment < c->perUnit;
}

FsStatus Refuse(const char16_t* why) {
    OutputDebugStringW(why);
    return STATUS_TREE_CORRUPT;
}

// One fragment a tree names (of the store's kind) or a folder entry names (a
// header, which must be valid). *walk is false for a root another header's
// slot already named (a header copy that was given up names what the copy in
// force names): its tree was checked once.
FsStatus NameFragment(VolumeContext* ctx, StoreUseCheck* c, const FragmentAddress* at, BYTE kindNamed,
                      bool root, bool* walk) {
    *walk = true;
    const DWORD i = BitIndex(c, at);
    if (TestBit(c->named, i)) {
        if (root && TestBit(c->asRoot, i)) {
            *walk = false;
            return STATUS_SUCCESS;
        }
        return Refuse(u"QORFSD: two trees name one fragment: the volume is refused\r\n");
    }
    SetBit(c->named, i);
    if (root) SetBit(c->asRoot, i);
    BYTE kind = 0, state = 0;
    if (FragmentScannedStatus(ctx, at, &kind, &state) == STATUS_SUCCESS && kind == kindNamed && StateValid(state))
        return STATUS_SUCCESS;
    FsStatus status = FragmentQuery(ctx, at, &kind, &state);
    if (status != STATUS_SUCCESS) return status;
    if (kind != kindNamed || !StateLive(state) || (kind != FRAGMENT_KIND_STORE && !StateValid(state)))
        return Refuse(u"QORFSD: a tree or folder names a fragment that is not in use: the volume is refused\r\n");
    if (!StateValid(state)) SetBit(c->takeBack, i);
    return STATUS_SUCCESS;
}

// The copy in force of a slot, from the node's bytes as ReadIndexEntry finds
// it. A slot whose primary entry is not live (never written, deleted) has
// none; a live one whose chain of copies breaks off (a link past the
// overflow slots, a loop) has none either, and after a clean close no
// operation leaves one so.
enum class Slot { InForce, None, Broken };

Slot EntryInForce(const StoreGeometry* g, const BYTE* node, WORD slot, IndexEntry* out) {
    IndexEntry current;
    std::memcpy(&current, node + PrimaryOffset(slot), sizeof(current));
    if (!IndexEntryLive(&current)) return Slot::None;
    IndexEntry probe = current;
    for (WORD links = 0; IndexEntrySuperseded(&probe); links++) {
        if (links >= g->overflowSlots || probe.next >= g->overflowSlots) return Slot::Broken;
        std::memcpy(&probe, node + OverflowOffset(g, probe.next), sizeof(probe));
        if (IndexEntryLive(&probe)) current = probe;
    }
    *out = current;
    return Slot::InForce;
}

// The children of a node of `level` (1 or more), slot by slot while readers
// find one. A child outside the medium is left to the readers, which report it.
FsStatus CheckNode(VolumeContext* ctx, StoreUseCheck* c, const FragmentAddress* node, BYTE level) {
    const StoreGeometry* g = &ctx->store.geometry;
    BYTE* bytes = c->nodes + DWORD(level - 1) * g->splitChunk;
    FsStatus status = FragmentRead(ctx, node, 0, g->splitChunk, bytes, FALSE);
    bool ended = false;  // a slot without a copy in force was met
    for (WORD slot = 0; slot < g->entriesPerNode && status == STATUS_SUCCESS; slot++) {
        IndexEntry e;
        const Slot found = EntryInForce(g, bytes, slot, &e);
        if (found == Slot::Broken)
            return Refuse(u"QORFSD: an index entry's chain of copies breaks off: the volume is refused\r\n");
        if (found == Slot::None) {
            ended = true;
            continue;
        }
        // Readers end the tree at the first slot without a copy in force, and
        // a write there copies only the slots before it: what follows would
        // be lost.
        if (ended) return Refuse(u"QORFSD: an index node has a slot in force after a gap: the volume is refused\r\n");
        const FragmentAddress child = EntryChild(&e);
        if (!AddressInRange(c, &child)) continue;
        bool walk = true;
        status = NameFragment(ctx, c, &child, FRAGMENT_KIND_STORE, false, &walk);
        if (status == STATUS_SUCCESS && level > 1) status = CheckNode(ctx, c, &child, BYTE(level - 1));
    }
    return status;
}

}  // namespace

FsStatus BeginStoreUseCheck(VolumeContext* ctx, BOOL scanStands) {
    if (ctx == nullptr || !GeometryReady(ctx)) return STATUS_INVALID_ARGUMENT;
    if (ctx->store.useCheck != nullptr) return STATUS_INVALID_ARGUMENT;
    if (!scanStands) FragmentDropScannedStatus(ctx);
    const WORD units = ctx->units.spareIndex, perUnit = ctx->units.fragmentsPerUnit;
    const DWORD words = (DWORD(units) * perUnit + 31) / 32;
    const StoreGeometry* g = &ctx->store.geometry;
    const DWORD bytes = sizeof(StoreUseCheck) + 3 * words * sizeof(DWORD) + DWORD(g->maxDepth) * g->splitChunk;
    BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, bytes));
    if (block == nullptr) return STATUS_NO_MEMORY;
    StoreUseCheck* c = reinterpret_cast<StoreUseCheck*>(block);
    c->units = units;
    c->perUnit = perUnit;
    c->named = reinterpret_cast<DWORD*>(block + sizeof(StoreUseCheck));
    c->asRoot = c->named + words;
    c->takeBack = c->asRoot + words;
    c->nodes = reinterpret_cast<BYTE*>(c->takeBack + words);
    ctx->store.useCheck = c;
    return STATUS_SUCCESS;
}

FsStatus CheckTreeInUse(VolumeContext* ctx, const FragmentAddress* root, BYTE depth, BOOL* checkedBefore) {
    if (ctx == nullptr || root == nullptr || ctx->store.useCheck == nullptr) return STATUS_INVALID_ARGUMENT;
    StoreUseCheck* c = ctx->store.useCheck;
    if (checkedBefore != nullptr) *checkedBefore = FALSE;
    if (FragmentAddressIsNone(root) || !AddressInRange(c, root)) return STATUS_SUCCESS;
    bool walk = true;
    FsStatus status = NameFragment(ctx, c, root, FRAGMENT_KIND_STORE, true, &walk);
    if (checkedBefore != nullptr) *checkedBefore = walk ? FALSE : TRUE;
    // A depth beyond L: readers refuse the object, and so its tree is not walked.
    if (status == STATUS_SUCCESS && walk && depth > 0 && depth <= ctx->store.geometry.maxDepth)
        status = CheckNode(ctx, c, root, depth);
    return status;
}

FsStatus CheckHeaderInUse(VolumeContext* ctx, const FragmentAddress* header) {
    if (ctx == nullptr || header == nullptr || ctx->store.useCheck == nullptr) return STATUS_INVALID_ARGUMENT;
    StoreUseCheck* c = ctx->store.useCheck;
    if (!AddressInRange(c, header))
        return Refuse(u"QORFSD: a folder names a fragment outside the medium: the volume is refused\r\n");
    bool walk = true;
    return NameFragment(ctx, c, header, FRAGMENT_KIND_HEADER, false, &walk);
}

FsStatus EndStoreUseCheck(VolumeContext* ctx, BOOL apply) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    StoreUseCheck* c = ctx->store.useCheck;
    ctx->store.useCheck = nullptr;
    FragmentDropScannedStatus(ctx);
    if (c == nullptr) return STATUS_SUCCESS;
    FsStatus status = STATUS_SUCCESS;
    const DWORD count = DWORD(c->units) * c->perUnit;
    for (DWORD i = 0; apply && i < count && status == STATUS_SUCCESS; i++) {
        if (!TestBit(c->takeBack, i)) continue;
        const FragmentAddress at{WORD(i / c->perUnit), WORD(i % c->perUnit)};
        status = FragmentTakeBack(ctx, &at);
        if (status == STATUS_SUCCESS) c->takenBack++;
    }
    if (c->takenBack != 0)
        OutputDebugStringW(u"QORFSD: fragments of a tree whose bytes said free or allocated were taken back in use\r\n");
    LocalFree(c);
    return status;
}
