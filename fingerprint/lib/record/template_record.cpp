// A slide template written as a template record and read back from one.
#include <cstring>

#include "fixed_math.h"
#include "fq_memory.h"
#include "template_record.h"

namespace ridgemx {
namespace {

// WriteNodes and WriteEdges write only this form. The packed form 1 is only ever read, so
// EntryForm has to keep accepting both.
constexpr uint8_t kEntryPresent = 17;
constexpr uint8_t kEntryPacked = 1;
// The fixed part that WritePatchData puts first: a 4-byte stored size and four 16-bit fields, 4 +
// 4 * 2 = 12. ReadPatchData refuses a non-empty part shorter than this.
constexpr uint32_t kPatchHeaderBytes = 12;
// x, y, blocks and strength at one byte each, then the disc bytes. It has to change together with
// the loops in WritePatchData and ReadPatchData.
constexpr uint32_t kPatchEntryBytes = 66;
constexpr uint16_t kMaxSpan = 511;

// Keeps the low byte only, so -1 becomes 255, which SignedByte turns back into -1.
uint8_t Low8(int32_t v) { return static_cast<uint8_t>(v & 0xFF); }

// A nibble of 15 is no node or no edge.
uint16_t Nibble(uint8_t v) { return v == 15 ? kNoIndex : v; }
// Sign-extends before widening: 127 stays 127, while 255 becomes 0xFFFF, the value a stored -1 had
// before Low8 cut it.
uint16_t SignedByte(uint8_t v) { return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(v))); }

// The region of own slot i, and its patch record when the config has them.
const RegionRecord* SlotRegion(const SlideTemplate* t, int16_t i) { return NodeObject(t, i); }

// Null stands for no patches here, and WritePatchData then writes an empty record. The cast to
// PatchedRegion holds only for form 0 objects under a config with patches, so both are tested
// first.
const PatchRecord* SlotPatches(const SlideTemplate* t, int16_t i) {
    const SegmentSlot* slot = NodeSlot(t, i);
    if (slot == nullptr || slot->object == nullptr || t->config->firstHasPatches == 0 || slot->objectForm != 0)
        return nullptr;
    return &static_cast<const PatchedRegion*>(slot->object)->patches;
}

// Writes one entry per index up to count, gaps included, because the reader takes a node's index
// from its place in the sequence. An empty node costs one byte, a present one three.
FqStatus WriteNodes(RecordWriter* w, const SlideTemplate* t) {
    for (int32_t i = 0; i < t->graph.nodes.count; i++) {
        const GraphNode* n = static_cast<const GraphNode*>(t->graph.nodes.data[i]);
        if (n == nullptr) {
            PutU8(w, 0);
            continue;
        }
        PutU8(w, kEntryPresent);
        PutU8(w, Low8(n->firstEdge));
        PutU8(w, Low8(n->lastEdge));
    }
    return FQ_OK;
}

// Four bytes for a present edge, one for an empty one. Nodes 2 and 5 share the ends byte 2 << 4 |
// 5 = 0x25.
FqStatus WriteEdges(RecordWriter* w, const SlideTemplate* t) {
    for (int32_t e = 0; e < t->graph.edges.count; e++) {
        const GraphEdge* edge = static_cast<const GraphEdge*>(t->graph.edges.data[e]);
        if (edge == nullptr) {
            PutU8(w, 0);
            continue;
        }
        // Ends are stored as nibbles and links as signed bytes.
        if (edge->nodeA >= kMaxRecordNodes || edge->nodeB >= kMaxRecordNodes) return FQ_ERR_CRC;
        // A link above 127 would come back negative through SignedByte. kNoIndex is let through,
        // as its low byte is how the end of a chain is stored.
        if ((edge->nextA != kNoIndex && edge->nextA > 127) || (edge->nextB != kNoIndex && edge->nextB > 127))
            return FQ_ERR_CRC;
        PutU8(w, kEntryPresent);
        PutU8(w, static_cast<uint8_t>(edge->nodeA << 4 | (edge->nodeB & 15)));
        PutU8(w, Low8(edge->nextA));
        PutU8(w, Low8(edge->nextB));
    }
    return FQ_OK;
}

// A pair without a hypothesis is written as empty, just like a missing one. A filled entry takes
// 19 bytes: the flag, 6 for the pose, 3 for the tolerance, 8 for score and areas, and 1 for the
// nodes.
FqStatus WritePairs(RecordWriter* w, const SlideTemplate* t) {
    for (int32_t e = 0; e < t->pairs.count; e++) {
        const PairRecord* p = static_cast<const PairRecord*>(t->pairs.data[e]);
        if (p == nullptr || p->hypothesis == nullptr) {
            PutU8(w, 0);
            continue;
        }
        // nodeB may be -1, a pair with no second node, and passes this test. Its low nibble is
        // then 15, so nodeA 3 with nodeB -1 is stored as 0x3F and read back through Nibble as no
        // node.
        if (p->nodeA < 0 || p->nodeA >= kMaxRecordNodes || p->nodeB >= kMaxRecordNodes) return FQ_ERR_CRC;
        const MatchHypothesis& h = *p->hypothesis;
        PutU8(w, 1);
        PutU16(w, static_cast<uint16_t>(h.pose.angle));
        PutU16(w, static_cast<uint16_t>(h.pose.dx));
        PutU16(w, static_cast<uint16_t>(h.pose.dy));
        PutU8(w, Low8(h.tolerance.angle));
        PutU8(w, Low8(h.tolerance.dx));
        PutU8(w, Low8(h.tolerance.dy));
        PutU16(w, static_cast<uint16_t>(h.score & 0xFFFF));
        PutU16(w, static_cast<uint16_t>(h.firstArea));
        PutU16(w, static_cast<uint16_t>(h.secondArea));
        PutU16(w, static_cast<uint16_t>(h.overlap));
        PutU8(w, static_cast<uint8_t>(p->nodeA << 4 | (p->nodeB & 15)));
    }
    return FQ_OK;
}

// The patch part of a segment, read back by ReadPatchData. A null record is replaced by a freshly
// initialised one, so the part still has its header.
FqStatus WritePatchData(RecordWriter* w, const PatchRecord* p) {
    PatchRecord empty;
    if (p == nullptr) {
        InitPatchRecord(&empty);
        p = &empty;
    }
    // The count is clamped to 0..kMaxPatches before it is used, so the loop stays inside entries
    // and the stored count agrees with the entries that follow.
    const int16_t n = p->count < 0 ? 0 : (p->count > kMaxPatches ? kMaxPatches : p->count);
    PutU32(w, p->storedSize);
    PutU16(w, static_cast<uint16_t>(p->patchSide));
    PutU16(w, static_cast<uint16_t>(p->spread));
    PutU16(w, static_cast<uint16_t>(n));
    PutU16(w, static_cast<uint16_t>(p->capacity));
    for (int16_t k = 0; k < n; k++) {
        const PatchEntry& e = p->entries[k];
        PutU8(w, static_cast<uint8_t>(e.x));
        PutU8(w, static_cast<uint8_t>(e.y));
        PutU8(w, e.blocks);
        PutU8(w, e.strength);
        PutBytes(w, e.disc, kDiscBytes);
    }
    return FQ_OK;
}

// The mask's corner points and cumulative counts, on every second row and
// column of a full-size coarse mask.
FqStatus WriteDescriptors(RecordWriter* w, const RegionRecord* region) {
    // All three maps start out empty so that the shared clean-up below can free them whether or
    // not they were filled.
    ByteMap reduced{nullptr, 0, 0};
    const ByteMap* source = &region->mask;
    if (region->mask.rows == kMaxMaskSide && region->mask.cols == kMaxMaskSide && region->scaleFlag != 0) {
        if (CopyByteMapSampled(&region->mask, &reduced, 1) != FQ_OK) return FQ_ERR_CRC;
        source = &reduced;
    }
    KeyPointList corners{nullptr, 0, 0};
    ByteMap counts{nullptr, 0, 0};
    // Both results are computed before either is written, so a failure in the second leaves no
    // half descriptor part in the record.
    FqStatus s = OrientationCornerPoints(source, &corners) == FQ_OK ? FQ_OK : FQ_ERR_CRC;
    if (s == FQ_OK && CumulativeCountMap(source, &counts) != FQ_OK) s = FQ_ERR_CRC;
    if (s == FQ_OK) WriteKeyPointList(w, &corners);
    if (s == FQ_OK) WriteByteMap(w, &counts);
    FreeKeyPointList(&corners);
    FreeByteMap(&counts);
    FreeByteMap(&reduced);
    return s;
}

// The last section of a full record: tag, length, two count bytes, then the key points of each
// entry. A full buffer is not reported here; WriteSlideTemplate tests w.full after the call.
FqStatus WriteIndexSection(RecordWriter* w, const SlideTemplate* t) {
    IndexEntryList list{nullptr, 0, 0};
    if (BuildChainFeatureMaps(t, &list, 0, 2, 0) != FQ_OK) {
        FreeIndexEntryList(&list);
        return FQ_ERR_NO_MEMORY;
    }
    PutU32(w, kIndexSectionTag);
    // The length is known only after the lists are written, so its place is remembered and filled
    // with zero for now.
    const uint32_t lengthAt = CursorOffset(w->cursor);
    PutU32(w, 0);
    PutU8(w, Low8(list.count));
    PutU8(w, Low8(list.capacity));
    for (int16_t i = 0; i < list.count; i++) WriteKeyPointList(w, &list.data[i].keyPoints);
    // The length leaves out the tag and the length field itself. An empty list gives 2, for the
    // two count bytes alone.
    if (!w->full) PatchU32(w, lengthAt, CursorOffset(w->cursor) - lengthAt - 4);
    FreeIndexEntryList(&list);
    return FQ_OK;
}

// ------------------------------------------------------------ reading

// Everything a read put into the template goes again.
void EmptyTemplate(SlideTemplate* t) {
    // The loops run to capacity and not to count, since the readers store straight into data[i].
    for (int16_t i = 0; i < t->ownSlots.capacity; i++) DeletePtrArrayItem(i, &t->ownSlots);
    for (int16_t i = 0; i < t->otherSlots.capacity; i++)
        if (SegmentSlot* slot = static_cast<SegmentSlot*>(t->otherSlots.data[i])) {
            // The object is detached before the slot is deleted, so that deleting a slot of the
            // other side does not reach the object it points to.
            slot->object = nullptr;
            DeletePtrArrayItem(i, &t->otherSlots);
        }
    for (int16_t e = 0; e < t->pairs.capacity; e++) DeletePtrArrayItem(e, &t->pairs);
    for (int16_t e = 0; e < t->graph.edges.capacity; e++) DeletePtrArrayItem(e, &t->graph.edges);
    for (int16_t i = 0; i < t->graph.nodes.capacity; i++) DeletePtrArrayItem(i, &t->graph.nodes);
}

// A record is read only into a template whose config has the same layout and image sizes.
// patchScoring is only checked to be 0 or 1 and not compared, so a record written under the other
// setting is still accepted.
bool SameConfig(const TemplateRecord& h, const MatcherConfig* c) {
    return h.firstHasPatches == c->firstHasPatches && h.patchScoring <= 1 && h.segmentCount == c->segmentsFirst &&
           h.firstWidth == static_cast<uint16_t>(c->firstWidth) &&
           h.firstHeight == static_cast<uint16_t>(c->firstHeight) && h.scaleFlag == c->scaleFlag &&
           h.secondWidth == static_cast<uint16_t>(c->secondWidth) &&
           h.secondHeight == static_cast<uint16_t>(c->secondHeight) && h.secondScaleFlag == c->secondScaleFlag &&
           h.geometry[0] == static_cast<uint16_t>(c->geometry[0]) &&
           h.geometry[1] == static_cast<uint16_t>(c->geometry[1]);
}

// Each count is at most its record capacity, and that at most the template's own, so the readers
// can index data[i] up to the count without another bound check.
bool FitsTemplate(const TemplateRecord& h, const SlideTemplate* t) {
    return h.nodeCapacity <= t->graph.nodes.capacity && h.edgeCapacity <= t->graph.edges.capacity &&
           h.slotCapacity <= t->ownSlots.capacity && h.pairCapacity <= t->pairs.capacity &&
           h.nodeCount <= h.nodeCapacity && h.edgeCount <= h.edgeCapacity && h.slotCount <= h.slotCapacity &&
           h.pairCount <= h.pairCapacity && t->nodeCount <= kMaxRecordNodes;
}

// An entry's flag: 0 empty, 1 packed, 17 present, -1 refused.
int EntryForm(uint8_t flag) {
    // Bit 0 alone decides whether an entry is there: 16 counts as empty, while 3 has the bit set
    // but is no known form and is refused.
    if ((flag & 1) == 0) return 0;
    if (flag == kEntryPacked || flag == kEntryPresent) return flag;
    return -1;
}

// The two links of a node or edge entry: two signed bytes, or two nibbles
// of one byte in the packed form.
void TakeLinks(RecordReader* r, int form, uint16_t* a, uint16_t* b) {
    if (form == kEntryPresent) {
        *a = SignedByte(TakeU8(r));
        *b = SignedByte(TakeU8(r));
    } else {
        // One byte holds both links: 0x2F gives link 2 and no link. This form can therefore name
        // only edges 0 to 14.
        const uint8_t packed = TakeU8(r);
        *a = Nibble(packed >> 4);
        *b = Nibble(packed & 15);
    }
}

// Each node is stored in the template as soon as it is built, so on an error the caller frees the
// earlier ones with EmptyTemplate. Empty entries leave the null that EmptyTemplate left there.
FqStatus ReadNodes(RecordReader* r, const TemplateRecord& h, SlideTemplate* t) {
    for (int16_t i = 0; i < h.nodeCount; i++) {
        const int form = EntryForm(TakeU8(r));
        if (form < 0) return FQ_ERR_RECORD;
        if (form == 0) continue;
        uint16_t first, last;
        TakeLinks(r, form, &first, &last);
        // Tested before the allocation, so a node is never built from bytes past the end of the
        // record.
        if (r->failed) return FQ_ERR_RECORD;
        GraphNode* n = static_cast<GraphNode*>(MemAlloc(sizeof(GraphNode)));
        if (n == nullptr) return FQ_ERR_NO_MEMORY;
        n->firstEdge = static_cast<int16_t>(first);
        n->lastEdge = static_cast<int16_t>(last);
        t->graph.nodes.data[i] = n;
    }
    // An entry taken as empty skips the test inside the loop, so a read that failed on a flag byte
    // is caught here.
    return r->failed ? FQ_ERR_RECORD : FQ_OK;
}

// Takes the ends and links as they stand. Whether they name real nodes and edges is left to
// IsGraphSound, which needs the slots and pairs as well.
FqStatus ReadEdges(RecordReader* r, const TemplateRecord& h, SlideTemplate* t) {
    for (int16_t e = 0; e < h.edgeCount; e++) {
        const int form = EntryForm(TakeU8(r));
        if (form < 0) return FQ_ERR_RECORD;
        if (form == 0) continue;
        const uint8_t ends = TakeU8(r);
        uint16_t nextA, nextB;
        TakeLinks(r, form, &nextA, &nextB);
        if (r->failed) return FQ_ERR_RECORD;
        GraphEdge* edge = static_cast<GraphEdge*>(MemAlloc(sizeof(GraphEdge)));
        if (edge == nullptr) return FQ_ERR_NO_MEMORY;
        *edge = GraphEdge{Nibble(ends >> 4), Nibble(ends & 15), nextA, nextB};
        t->graph.edges.data[e] = edge;
    }
    return r->failed ? FQ_ERR_RECORD : FQ_OK;
}

// Reads a part of exactly length bytes. An empty part leaves the freshly initialised record, and
// bytes after the last entry are allowed and skipped.
FqStatus ReadPatchData(RecordReader* r, uint16_t length, PatchRecord* p) {
    InitPatchRecord(p);
    if (length == 0) return FQ_OK;
    // Works on a copy of the reader that ends where the part ends. The entries cannot run into the
    // descriptors, and r itself moves only once, at the end, by the whole length.
    RecordReader part = *r;
    if (length < kPatchHeaderBytes || length > ReaderLeft(r)) return FQ_ERR_RECORD;
    part.size = r->position + length;
    const uint32_t storedSize = TakeU32(&part);
    const int16_t side = static_cast<int16_t>(TakeU16(&part));
    const int16_t spread = static_cast<int16_t>(TakeU16(&part));
    const int16_t count = static_cast<int16_t>(TakeU16(&part));
    const int16_t capacity = static_cast<int16_t>(TakeU16(&part));
    // The count is bounded by capacity and kMaxPatches, which keeps entries[k] in range, and by
    // the length: 3 entries need at least 12 + 66 * 3 = 210 bytes.
    if (side != kPatchSide || count < 0 || count > capacity || capacity > kMaxPatches ||
        kPatchHeaderBytes + kPatchEntryBytes * uint32_t(count) > length)
        return FQ_ERR_RECORD;
    p->storedSize = storedSize;  // kept, never a length
    p->patchSide = side;
    p->spread = spread;
    p->capacity = capacity;
    for (int16_t k = 0; k < count; k++) {
        PatchEntry& e = p->entries[k];
        e.x = static_cast<int8_t>(TakeU8(&part));
        e.y = static_cast<int8_t>(TakeU8(&part));
        e.blocks = TakeU8(&part);
        e.strength = TakeU8(&part);
        TakeBytes(&part, e.disc, kDiscBytes);
    }
    if (part.failed) return FQ_ERR_RECORD;
    // Set last, after every entry was read without failure, so the count never covers entries that
    // were not filled.
    p->count = count;
    return SkipBytes(r, length) ? FQ_OK : FQ_ERR_RECORD;
}

// One filled segment entry (after its flag) into own slot i.
FqStatus ReadSegment(RecordReader* r, SlideTemplate* t, int16_t i) {
    const MatcherConfig* c = t->config;
    char name[kSegmentNameBytes];
    const uint8_t form = TakeU8(r);
    TakeBytes(r, name, sizeof(name));
    // The byte lengths of the three parts that follow the fixed fields, in this order: mask,
    // patches, descriptors. C and R are the mask's columns and rows.
    const uint16_t M = TakeU16(r), P = TakeU16(r), D = TakeU16(r);
    const uint8_t C = TakeU8(r), R = TakeU8(r);
    const uint16_t span = TakeU16(r), spanAux = TakeU16(r);
    const uint8_t scale = TakeU8(r), zero = TakeU8(r);
    // The name must hold its own zero byte, as it is copied whole into the slot. r->failed is
    // tested first, so the name is not searched when it was not fully read.
    if (r->failed || form != 0 || zero != 0 || std::memchr(name, 0, sizeof(name)) == nullptr) return FQ_ERR_RECORD;
    if (C == 0 || R == 0 || C > kMaxMaskSide || R > kMaxMaskSide) return FQ_ERR_RECORD;
    // The writer's root is at most 511; a larger one has no square in 32 bits.
    if (span > kMaxSpan) return FQ_ERR_RECORD;
    // Summed in 32 bits: three 16-bit lengths can reach 196605, which would wrap in 16 bits and
    // pass as a small part.
    if (uint32_t(M) + P + D > ReaderLeft(r)) return FQ_ERR_RECORD;
    if (c->firstHasPatches == 0 && P != 0) return FQ_ERR_RECORD;

    // The config alone decides the object's type, the same choice FreeTemplateObject is given when
    // it frees it. The region is reached through the same pointer in both cases, so it has to stay
    // at the start of PatchedRegion.
    const bool patched = c->firstHasPatches != 0;
    void* object = patched ? MemAlloc(sizeof(PatchedRegion)) : MemAlloc(sizeof(RegionRecord));
    if (object == nullptr) return FQ_ERR_NO_MEMORY;
    PatchedRegion* pr = static_cast<PatchedRegion*>(object);
    RegionRecord* region = static_cast<RegionRecord*>(object);
    if (patched)
        InitPatchedRegion(pr);
    else
        InitRegionRecord(region);
    // Until the slot takes the object over, nothing else owns it, so each error return from here
    // on goes through drop.
    const auto drop = [&](FqStatus s) {
        FreeTemplateObject(c, 0, object);
        return s;
    };
    if (AllocRegionMask(C, R, scale, region) != FQ_OK) return drop(FQ_ERR_NO_MEMORY);
    // A copy of the reader limited to the M mask bytes. The main reader then skips M bytes however
    // many the runs used, so the patch part starts at the right place.
    RecordReader mask = *r;
    mask.size = r->position + M;
    FqStatus s = ReadMaskRuns(&mask, M, &region->mask);
    if (s != FQ_OK) return drop(s);
    SkipBytes(r, M);
    region->refWidth = C;
    // Only the root is stored. 20 gives 400, and 0 gives -1. A spanSquared that was not a perfect
    // square does not come back exactly.
    region->spanSquared = span != 0 ? int32_t(span) * span : -1;
    region->spanAux = static_cast<int16_t>(spanAux);
    // The record does not carry these results, so they are worked out from the mask, which has to
    // be filled by now.
    CountRegionCells(region);
    MeasureRegionExtent(region);
    if (patched && (s = ReadPatchData(r, P, &pr->patches)) != FQ_OK) return drop(s);
    // The descriptors are made again when needed.
    if (!SkipBytes(r, D)) return drop(FQ_ERR_RECORD);

    // The last step that can fail. Once the slot is stored in ownSlots, EmptyTemplate is what
    // releases it.
    SegmentSlot* slot = static_cast<SegmentSlot*>(MemAlloc(sizeof(SegmentSlot)));
    if (slot == nullptr) return drop(FQ_ERR_NO_MEMORY);
    std::memcpy(slot->name, name, sizeof(slot->name));
    slot->objectForm = 0;
    slot->object = object;
    // Points at the template's own config field and not at the config, so the slot depends on this
    // template staying where it is.
    slot->config = &t->config;
    t->ownSlots.data[i] = slot;
    return FQ_OK;
}

// Each flag other than 1 counts as an empty entry here, unlike nodes and edges, where an unknown
// flag is refused.
FqStatus ReadPairs(RecordReader* r, const TemplateRecord& h, SlideTemplate* t) {
    for (int16_t e = 0; e < h.pairCount; e++) {
        if (TakeU8(r) != 1) {
            if (r->failed) return FQ_ERR_RECORD;
            continue;
        }
        // The fields are collected in a local and memory is taken only after the whole entry was
        // read, so a cut-off entry needs no clean-up. InitHypothesis covers the fields that the
        // record does not store.
        MatchHypothesis read;
        InitHypothesis(&read);
        read.pose.angle = static_cast<int16_t>(TakeU16(r));
        read.pose.dx = static_cast<int16_t>(TakeU16(r));
        read.pose.dy = static_cast<int16_t>(TakeU16(r));
        read.tolerance.angle = static_cast<int8_t>(TakeU8(r));
        read.tolerance.dx = static_cast<int8_t>(TakeU8(r));
        read.tolerance.dy = static_cast<int8_t>(TakeU8(r));
        read.score = static_cast<int16_t>(TakeU16(r));
        read.firstArea = static_cast<int16_t>(TakeU16(r));
        read.secondArea = static_cast<int16_t>(TakeU16(r));
        read.overlap = static_cast<int16_t>(TakeU16(r));
        const uint8_t nodes = TakeU8(r);
        if (r->failed) return FQ_ERR_RECORD;
        PairRecord* p = static_cast<PairRecord*>(MemAlloc(sizeof(PairRecord)));
        if (p == nullptr) return FQ_ERR_NO_MEMORY;
        p->hypothesis = static_cast<MatchHypothesis*>(MemAlloc(sizeof(MatchHypothesis)));
        // The pair is not in the template yet, so EmptyTemplate would not find it and it is freed
        // here.
        if (p->hypothesis == nullptr) {
            MemFree(p);
            return FQ_ERR_NO_MEMORY;
        }
        *p->hypothesis = read;
        p->nodeA = static_cast<int16_t>(nodes >> 4);
        // A nibble of 15 becomes no node again, which IsGraphSound sees as -1.
        p->nodeB = static_cast<int16_t>(Nibble(nodes & 15));
        t->pairs.data[e] = p;
    }
    return FQ_OK;
}

// kNoIndex and links that were negative bytes are large as unsigned values, so the single test
// against capacity turns them away too.
const GraphEdge* EdgeAt(const SlideTemplate* t, uint16_t e) {
    if (e >= t->graph.edges.capacity) return nullptr;
    return static_cast<const GraphEdge*>(t->graph.edges.data[e]);
}

// The graph, the slots and the pair records agree: every node a filled own
// slot; every edge between two distinct nodes, with its pair record, on the
// chains of both its ends exactly once; every chain ends at its tail; every
// pair record inside the image width.
bool IsGraphSound(const SlideTemplate* t) {
    const int32_t N = t->nodeCount, E = t->graph.edges.capacity;
    const int16_t width = t->kind != 0 ? t->config->firstWidth : t->config->secondWidth;
    for (int32_t i = 0; i < N; i++) {
        const bool node = t->graph.nodes.data[i] != nullptr;
        // Own slot i is the object of node i: a node without a slot fails, and so does a slot
        // without a node.
        if (node != (i < t->ownCount && t->ownSlots.data[i] != nullptr)) return false;
    }
    for (int32_t e = 0; e < t->pairs.capacity; e++) {
        const PairRecord* p = static_cast<const PairRecord*>(t->pairs.data[e]);
        // Pair e belongs to edge e. The pair list may be longer than the edge list, and past its
        // end there is no edge.
        const GraphEdge* edge = e < E ? static_cast<const GraphEdge*>(t->graph.edges.data[e]) : nullptr;
        if (p == nullptr) {
            if (edge != nullptr) return false;
            continue;
        }
        if (p->nodeA >= N || p->nodeA < 0 || t->graph.nodes.data[p->nodeA] == nullptr) return false;
        const MatchHypothesis& h = *p->hypothesis;
        if (h.pose.dx <= -width || h.pose.dx >= width) return false;
        // A pair with only a first node is allowed, but no edge may stand at its index.
        if (p->nodeB == -1) {
            if (edge != nullptr) return false;
            continue;
        }
        if (p->nodeB >= N || p->nodeB == p->nodeA || t->graph.nodes.data[p->nodeB] == nullptr) return false;
        // The ends must agree in order too: a pair 2, 5 with an edge 5, 2 is refused.
        if (edge == nullptr || edge->nodeA != uint16_t(p->nodeA) || edge->nodeB != uint16_t(p->nodeB)) return false;
    }
    for (int32_t e = E; e < t->pairs.capacity; e++)
        if (t->pairs.data[e] != nullptr) return false;
    // Each present edge is met once from each end.
    uint8_t met[kMaxRecordNodes * (kMaxRecordNodes - 1) / 2] = {};
    if (E > int32_t(sizeof(met))) return false;
    // Follows the chain of edges from each node. An edge has one next link per end, and the end
    // that equals u decides which one continues u's chain.
    for (int32_t u = 0; u < N; u++) {
        const GraphNode* n = static_cast<const GraphNode*>(t->graph.nodes.data[u]);
        if (n == nullptr) continue;
        // A node without edges has both ends at -1; one end alone would be a chain without a head
        // or a tail.
        if ((n->firstEdge == -1) != (n->lastEdge == -1)) return false;
        uint16_t e = static_cast<uint16_t>(n->firstEdge), previous = kNoIndex;
        for (int32_t steps = 0; e != kNoIndex; steps++) {
            const GraphEdge* edge = EdgeAt(t, e);
            // A link to an empty or out-of-range edge ends the check, and a chain can have no more
            // steps than there are edges, so a ring of links cannot loop forever.
            if (edge == nullptr || steps >= E) return false;
            const bool isA = edge->nodeA == u;
            if (!isA && edge->nodeB != u) return false;
            // One bit per end. For an edge 2, 5 the walk from node 2 sets 1 and the walk from node
            // 5 sets 2, giving 3. A bit that is already set means the edge was met twice from the
            // same end.
            const uint8_t bit = isA ? 1 : 2;
            if (met[e] & bit) return false;
            met[e] |= bit;
            previous = e;
            e = isA ? edge->nextA : edge->nextB;
        }
        // For a node without edges the walk takes no step, and previous is still kNoIndex, which
        // has to equal a lastEdge of -1.
        if (previous != static_cast<uint16_t>(n->lastEdge)) return false;
    }
    for (int32_t e = 0; e < E; e++)
        if (t->graph.edges.data[e] != nullptr && met[e] != 3) return false;
    return true;
}

}  // namespace

// ------------------------------------------------------------- segments

FqStatus WriteMaskRuns(RecordWriter* w, const ByteMap* mask) {
    const int32_t rows = mask->rows, cols = mask->cols;
    if (cols > 255 || mask->data == nullptr) return FQ_ERR_CRC;
    int32_t runBytes = 0;
    for (int32_t y = 0; y < rows; y++) {
        const uint8_t* row = mask->data + y * cols;
        int32_t first = 0, last = -1;
        for (int32_t x = 0; x < cols; x++)
            if (row[x] != 0) {
                if (last < 0) first = x;
                last = x;
            }
        runBytes += 2 + (last < 0 ? 0 : last - first + 1);
    }
    // The runs are measured first and used only when strictly shorter than the plain cells. No
    // flag is stored: ReadMaskRuns tells the two forms apart by the part's length, so a tie has to
    // go to the plain form.
    if (runBytes >= rows * cols) {
        PutBytes(w, mask->data, uint32_t(rows * cols));
        return FQ_OK;
    }
    for (int32_t y = 0; y < rows; y++) {
        const uint8_t* row = mask->data + y * cols;
        int32_t first = 0, last = -1;
        for (int32_t x = 0; x < cols; x++)
            if (row[x] != 0) {
                if (last < 0) first = x;
                last = x;
            }
        if (last < 0) {
            PutU8(w, 0);
            PutU8(w, 0);
            continue;
        }
        PutU8(w, Low8(first));
        PutU8(w, Low8(last - first + 1));
        PutBytes(w, row + first, uint32_t(last - first + 1));
    }
    return FQ_OK;
}

// The mask must already have its size and its memory, and hold zeros: cells outside the runs are
// not written here.
FqStatus ReadMaskRuns(RecordReader* r, uint16_t maskBytes, ByteMap* mask) {
    const uint32_t rows = mask->rows, cols = mask->cols;
    // A part at least as long as the cells is the plain form. Bytes beyond the cells are left
    // unread for the caller to skip.
    if (maskBytes >= rows * cols) return TakeBytes(r, mask->data, rows * cols) ? FQ_OK : FQ_ERR_RECORD;
    for (uint32_t y = 0; y < rows; y++) {
        const uint8_t first = TakeU8(r), n = TakeU8(r);
        // Keeps a run inside its row. With 40 columns, a start of 30 and a length of 11 is
        // refused, as it would spill into the next row.
        if (r->failed || uint32_t(first) + n > cols) return FQ_ERR_RECORD;
        if (!TakeBytes(r, mask->data + y * cols + first, n)) return FQ_ERR_RECORD;
    }
    return FQ_OK;
}

// Writes what ReadSegments and ReadSegment take back, in the same order: the filled flag, the
// form, the name, three part lengths, the fixed fields and then the parts.
FqStatus WriteSegment(RecordWriter* w, const SlideTemplate* t, int16_t i) {
    const SegmentSlot* slot = NodeSlot(t, i);
    const RegionRecord* region = SlotRegion(t, i);
    if (slot == nullptr || region == nullptr || region->mask.data == nullptr) return FQ_ERR_CRC;
    if (region->mask.rows > kMaxMaskSide || region->mask.cols > kMaxMaskSide) return FQ_ERR_CRC;
    PutU8(w, 1);
    PutU8(w, 0);
    char name[kSegmentNameBytes];
    std::memcpy(name, slot->name, sizeof(name));
    // The last byte is forced to zero because ReadSegment refuses a name without one. A name that
    // fills the field loses its last character.
    name[kSegmentNameBytes - 1] = 0;
    PutBytes(w, name, sizeof(name));
    // The three lengths are not known yet. Their place is kept with zeros and filled in after the
    // parts are written.
    const uint32_t lengthsAt = CursorOffset(w->cursor);
    PutU16(w, 0);
    PutU16(w, 0);
    PutU16(w, 0);
    PutU8(w, Low8(region->mask.cols));
    PutU8(w, Low8(region->mask.rows));
    PutU16(w, static_cast<uint16_t>(IntSqrt16(region->spanSquared)));
    PutU16(w, static_cast<uint16_t>(region->spanAux & 0xFFFF));
    PutU8(w, Low8(static_cast<int32_t>(region->scaleFlag)));
    PutU8(w, 0);
    uint32_t at = CursorOffset(w->cursor);
    FqStatus s = WriteMaskRuns(w, &region->mask);
    const uint32_t M = CursorOffset(w->cursor) - at;
    at = CursorOffset(w->cursor);
    // Without patches in the config nothing is written and P stays 0, the only value ReadSegment
    // accepts for such a config.
    if (s == FQ_OK && t->config->firstHasPatches != 0) s = WritePatchData(w, SlotPatches(t, i));
    const uint32_t P = CursorOffset(w->cursor) - at;
    at = CursorOffset(w->cursor);
    if (s == FQ_OK) s = WriteDescriptors(w, region);
    const uint32_t D = CursorOffset(w->cursor) - at;
    // When the buffer is full the lengths are left unpatched and s may still be FQ_OK.
    // WriteRecordBody tests w->full itself and reports the small buffer.
    if (s != FQ_OK || w->full) return s;
    PatchU16(w, lengthsAt, static_cast<uint16_t>(M));
    PatchU16(w, lengthsAt + 2, static_cast<uint16_t>(P));
    PatchU16(w, lengthsAt + 4, static_cast<uint16_t>(D));
    return FQ_OK;
}

// The entry's position is the slot index, so empty slots must have their flag too. Flags other
// than 0 and 1 are refused.
FqStatus ReadSegments(RecordReader* r, const TemplateRecord* h, SlideTemplate* t) {
    for (int16_t i = 0; i < h->slotCount; i++) {
        const uint8_t flag = TakeU8(r);
        if (r->failed || flag > 1) return FQ_ERR_RECORD;
        if (flag == 0) continue;
        const FqStatus s = ReadSegment(r, t, i);
        if (s != FQ_OK) return s;
    }
    return FQ_OK;
}

// ------------------------------------------------------------- the body

FqStatus WriteRecordBody(RecordWriter* w, const SlideTemplate* t, uint16_t quality) {
    const MatcherConfig* c = t->config;
    if (c == nullptr || t->nodeCount > kMaxRecordNodes) return FQ_ERR_CRC;
    PutU32(w, 0);
    PutU32(w, kRecordVersionOpen);
    PutU32(w, 0);
    PutU16(w, quality);
    PutU8(w, Low8(static_cast<int32_t>(c->firstHasPatches)));
    PutU8(w, Low8(static_cast<int32_t>(c->patchScoring)));
    PutU8(w, Low8(static_cast<int32_t>(t->kind)));
    PutU8(w, Low8(t->ownCount));
    PutU8(w, Low8(t->graph.nodes.count));
    PutU8(w, Low8(t->graph.nodes.capacity));
    PutU8(w, Low8(t->graph.edges.count));
    PutU8(w, Low8(t->graph.edges.capacity));
    PutU8(w, Low8(t->ownSlots.count));
    PutU8(w, Low8(t->ownSlots.capacity));
    PutU8(w, Low8(t->pairs.count));
    PutU8(w, Low8(t->pairs.capacity));
    PutU8(w, Low8(static_cast<int32_t>(t->merged)));
    PutU8(w, Low8(t->bestComponentSize));
    PutU16(w, static_cast<uint16_t>(t->bestComponentArea));
    PutU16(w, static_cast<uint16_t>(c->firstWidth));
    PutU16(w, static_cast<uint16_t>(c->firstHeight));
    PutU8(w, Low8(static_cast<int32_t>(c->scaleFlag)));
    PutU16(w, static_cast<uint16_t>(c->secondWidth));
    PutU16(w, static_cast<uint16_t>(c->secondHeight));
    PutU8(w, Low8(static_cast<int32_t>(c->secondScaleFlag)));
    PutU16(w, static_cast<uint16_t>(c->geometry[0]));
    PutU16(w, static_cast<uint16_t>(c->geometry[1]));
    PutU16(w, 0);
    PutU16(w, 0);
    FqStatus s = WriteNodes(w, t);
    if (s == FQ_OK) s = WriteEdges(w, t);
    // Stops at the first error or when the buffer is full. An empty slot is a single zero byte,
    // and the comma expression then yields FQ_OK.
    for (int16_t i = 0; s == FQ_OK && !w->full && i < t->ownSlots.count; i++)
        s = t->ownSlots.data[i] == nullptr ? (PutU8(w, 0), FQ_OK) : WriteSegment(w, t, i);
    if (s == FQ_OK) s = WritePairs(w, t);
    // Tested before s, so that a record that did not fit is reported as a small buffer even if a
    // later step failed. Other errors all become FQ_ERR_CRC.
    if (w->full) return FQ_ERR_BUFFER_SMALL;
    if (s != FQ_OK) return FQ_ERR_CRC;
    const uint32_t end = CursorOffset(w->cursor);
    // Total and body length are equal here. WriteSlideTemplate later raises the total but leaves
    // offset 8, which is how the reader finds where the tail starts.
    PatchU32(w, 0, end);
    PatchU32(w, 8, end);
    return FQ_OK;
}

// Refusals up to the array check leave the template as it was. After that its old content is gone,
// and an error leaves it empty. bodyEnd must not be null, while quality may be.
FqStatus ReadRecordBody(RecordReader* r, SlideTemplate* t, uint16_t* quality, uint32_t* bodyEnd) {
    // Stored templates are read into kind-1 templates only: their objects
    // are freed in the first side's form.
    if (r == nullptr || r->data == nullptr || t == nullptr || t->config == nullptr || t->kind == 0)
        return FQ_ERR_FORMAT;
    if (!SeekReader(r, 0)) return FQ_ERR_CRC;
    TemplateRecord h;
    if (!ReadRecordHeader(r, &h) || h.total < kRecordMinimumTotal) return FQ_ERR_CRC;
    if (h.total > r->size || h.version < kRecordVersionFirst || h.version > kRecordVersionLast ||
        h.bodyLength < kRecordHeaderBytes || h.bodyLength > h.total)
        return FQ_ERR_RECORD;
    // Nothing past the record's own end is read.
    r->size = h.total;
    // Both tests have to come before EmptyTemplate and the readers: they keep a mismatched record
    // from wiping the template, and they bound each index used below.
    if (!SameConfig(h, t->config) || !FitsTemplate(h, t)) return FQ_ERR_RECORD;
    if (t->graph.nodes.data == nullptr || t->graph.edges.data == nullptr || t->ownSlots.data == nullptr ||
        t->pairs.data == nullptr)
        return FQ_ERR_FORMAT;
    EmptyTemplate(t);
    FqStatus s = ReadNodes(r, h, t);
    if (s == FQ_OK) s = ReadEdges(r, h, t);
    if (s == FQ_OK) s = ReadSegments(r, &h, t);
    if (s == FQ_OK) s = ReadPairs(r, h, t);
    // The entries must end exactly at the stored body length. The graph is checked only now,
    // because it needs nodes, edges, slots and pairs together.
    if (s == FQ_OK && (r->failed || r->position != h.bodyLength || !IsGraphSound(t))) s = FQ_ERR_RECORD;
    if (s != FQ_OK) {
        EmptyTemplate(t);
        return s;
    }
    // The plain fields are taken over only after the whole body was accepted.
    t->merged = h.merged;
    t->bestComponentSize = h.bestComponentSize;
    t->bestComponentArea = static_cast<int16_t>(h.bestComponentArea);
    if (quality != nullptr) *quality = h.quality;
    *bodyEnd = r->position;
    return FQ_OK;
}

// ------------------------------------------------------------- the record

FqStatus WriteSlideTemplate(const SlideTemplate* t, uint16_t quality, void* output, uint32_t size) {
    if (t == nullptr || output == nullptr) return FQ_ERR_FORMAT;
    ByteCursor* cursor = CreateByteCursor(output, size);
    if (cursor == nullptr) return FQ_ERR_NO_MEMORY;
    RecordWriter w{cursor, false};
    if (size < kRecordMinimumBuffer) {
        PutU32(&w, 0);
        FreeByteCursor(cursor);
        return FQ_ERR_BUFFER_SMALL;
    }
    FqStatus s = WriteRecordBody(&w, t, quality);
    if (s == FQ_OK) {
        char name[kSegmentNameBytes];
        std::memcpy(name, t->name, sizeof(name));
        name[kSegmentNameBytes - 1] = 0;
        PutU16(&w, t->width);
        PutU16(&w, t->height);
        PutBytes(&w, name, sizeof(name));
        PutU16(&w, static_cast<uint16_t>(t->filledCount));
        PutU16(&w, static_cast<uint16_t>(t->swipeCount));
        if (!w.full) s = WriteIndexSection(&w, t);
        if (w.full) s = FQ_ERR_BUFFER_SMALL;
        if (s == FQ_OK) {
            // The total grows from the body alone to the whole record, and only now does the
            // version at offset 4 change from the open one to the final one.
            PatchU32(&w, 0, CursorOffset(cursor));
            PatchU32(&w, 4, kRecordVersion);
        } else {
            // An unfinished record shows no length.
            PatchU32(&w, 0, 0);
        }
    }
    FreeByteCursor(cursor);
    return s;
}

// Reads the body through ReadRecordBody, then the tail behind it. The index section is not read.
// On an error the caller should go by the status alone, as *quality may already have been set.
FqStatus ReadSlideTemplate(const void* record, uint32_t length, SlideTemplate* t, uint16_t* quality) {
    if (record == nullptr || t == nullptr) return FQ_ERR_FORMAT;
    RecordReader r = MakeRecordReader(record, length);
    uint32_t bodyEnd = 0;
    FqStatus s = ReadRecordBody(&r, t, quality, &bodyEnd);
    if (s != FQ_OK) return s;
    // The body reader does not hand out the version, so it is fetched again from offset 4 before
    // going on to the tail at bodyEnd.
    SeekReader(&r, 4);
    const uint32_t version = TakeU32(&r);
    char name[kSegmentNameBytes];
    SeekReader(&r, bodyEnd);
    const uint16_t width = TakeU16(&r), height = TakeU16(&r);
    TakeBytes(&r, name, sizeof(name));
    // Records up to version 403 have no such counts, and the template then keeps the values it
    // had. From 404 on they follow the name.
    int16_t filled = t->filledCount, swipes = t->swipeCount;
    if (version > 403) {
        filled = static_cast<int16_t>(TakeU16(&r));
        swipes = static_cast<int16_t>(TakeU16(&r));
    }
    const MatcherConfig* c = t->config;
    const uint16_t wantWidth = static_cast<uint16_t>(t->kind != 0 ? c->firstWidth : c->secondWidth);
    const uint16_t wantHeight = static_cast<uint16_t>(t->kind != 0 ? c->firstHeight : c->secondHeight);
    // The body is already in the template at this point, so a bad tail has to empty it again.
    // r.failed is tested first, so the fields are compared only when they were really read.
    if (r.failed || width != wantWidth || height != wantHeight || std::memchr(name, 0, sizeof(name)) == nullptr) {
        EmptyTemplate(t);
        return FQ_ERR_RECORD;
    }
    // Written only after the last test, so a refused tail does not change the template's size,
    // name or counts.
    t->width = width;
    t->height = height;
    std::memcpy(t->name, name, sizeof(name));
    t->filledCount = filled;
    t->swipeCount = swipes;
    return FQ_OK;
}

}  // namespace ridgemx
