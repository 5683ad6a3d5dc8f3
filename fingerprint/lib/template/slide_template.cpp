// The slide template's slots, pair records and graph, and the measures
// derived from them.
#include "slide_template.h"

#include <cstring>

#include "fq_memory.h"

namespace ridgemx {
namespace {

// Narrows without a range check: a sum above 32767 wraps, so a caller has to bound its value
// first.
int16_t Cut16(int32_t v) { return static_cast<int16_t>(v); }

// Frees the object a slot owns but not the slot record itself; a null object marks a slot that has
// been detached from it.
void DestroySlot(void* record) {
    SegmentSlot* slot = static_cast<SegmentSlot*>(record);
    // slot->config points at the template's own config field, not at the config, so a
    // SlideTemplate must stay at its address while it has slots.
    if (slot->object != nullptr && slot->config != nullptr && *slot->config != nullptr)
        FreeTemplateObject(*slot->config, slot->objectForm, slot->object);
    slot->object = nullptr;
}

void DestroyPair(void* record) {
    PairRecord* p = static_cast<PairRecord*>(record);
    if (p->hypothesis != nullptr) {
        ReleaseHypothesis(p->hypothesis);
        MemFree(p->hypothesis);
        p->hypothesis = nullptr;
    }
}

// Takes 32 bits so that a shifted index can be tested before it is narrowed.
bool InRange(const SlideTemplate* t, int32_t i) { return i >= 0 && i < t->nodeCount; }

// The list and index that hold node i's slot.
void** SlotCell(const SlideTemplate* t, int16_t i) {
    // Own nodes come first, the other nodes after them: with ownCount 6, node 8 is otherSlots
    // entry 2. The cell's address is returned so that callers can replace the slot pointer in
    // place.
    if (!InRange(t, i)) return nullptr;
    const PtrArray& list = i < t->ownCount ? t->ownSlots : t->otherSlots;
    const int32_t k = i < t->ownCount ? i : i - t->ownCount;
    if (list.data == nullptr || k >= list.capacity) return nullptr;
    return &list.data[k];
}

// Other nodes read with selector 0 whatever the template's kind; own nodes read with 1 unless both
// kind and secondSelector are 0.
uint32_t ReadSelector(const SlideTemplate* t, int16_t i) {
    return (i < t->ownCount && (t->kind != 0 || t->config->secondSelector != 0)) ? 1u : 0u;
}

// Frees a slot; the object goes with it unless detached.
void FreeSlot(void** cell, bool detach) {
    SegmentSlot* slot = static_cast<SegmentSlot*>(*cell);
    if (slot == nullptr) return;
    if (detach) slot->object = nullptr;
    DestroySlot(slot);
    MemFree(slot);
    *cell = nullptr;
}

// Bounded by capacity, not count, because the tables are filled by index and may have holes.
PairRecord* PairAt(const PtrArray* list, int32_t e) {
    if (list->data == nullptr || e < 0 || e >= list->capacity) return nullptr;
    return static_cast<PairRecord*>(list->data[e]);
}

bool Push(I16Array* a, int32_t v) {
    if (a->data == nullptr || a->count >= a->capacity) return false;
    a->data[a->count++] = Cut16(v);
    return true;
}

// A chain with room for every node, and a queue.
struct ChainWork {
    // Both members are sized to the node count, which is what PropagateChainPoses needs: one pose
    // per node, and each node queued at most once.
    SegmentHypothesis chain;
    I16Array queue;
};

FqStatus InitChainWork(const SlideTemplate* t, ChainWork* w) {
    // The queue is emptied before anything can fail, so FreeChainWork never meets an unset pointer
    // in it.
    w->queue = I16Array{nullptr, 0, 0};
    FqStatus s = InitSegmentHypothesisWith(Cut16(t->nodeCount), &w->chain);
    if (s == FQ_OK) s = CreateI16Array(Cut16(t->nodeCount), &w->queue);
    return s;
}

void FreeChainWork(ChainWork* w) {
    ReleaseSegmentHypothesis(&w->chain);
    FreeI16Array(&w->queue);
}

}  // namespace

// Zeroes t without releasing anything, so t must not hold a built template. A failure part way
// frees nothing either: the arrays already made stay in t for the caller to release.
FqStatus BuildSlideTemplate(uint32_t kind, MatcherConfig* config, SlideTemplate* t) {
    std::memset(t, 0, sizeof(*t));
    t->config = config;
    t->kind = kind;
    SetPatchScoring(config->patchScoring, 0, config);
    const int32_t S = kind != 0 ? config->segmentsFirst : config->segmentsSecond;
    const int32_t M = config->extraSegments;
    const int32_t N = S + M;
    // The edge table of N(N-1)/2 slots must count in 16 bits.
    if (N > kMaxGraphNodes) return FQ_ERR_PARAM;
    t->nodeCount = static_cast<uint16_t>(N);
    t->ownCount = Cut16(S);
    t->swipeCount = 1;
    // One edge slot for each unordered pair of nodes: 6 own and 4 extra segments give 10 nodes and
    // 45 slots. The narrowing relies on the node limit checked above.
    const int16_t edges = Cut16(N * (N - 1) / 2);
    FqStatus s = CreateGraph(static_cast<uint16_t>(N), &t->graph);
    if (s == FQ_OK) s = CreatePtrArray(Cut16(S), DestroySlot, &t->ownSlots);
    if (s == FQ_OK) s = CreatePtrArray(Cut16(M), DestroySlot, &t->otherSlots);
    if (s == FQ_OK) s = CreatePtrArray(edges, DestroyPair, &t->pairs);
    if (s == FQ_OK) s = CreatePtrArray(Cut16(S), DestroyPair, &t->bestPairs);
    if (s == FQ_OK) s = CreatePtrArray(Cut16(S), DestroyPair, &t->pendingPairs);
    if (s == FQ_OK) s = CreatePairArray(static_cast<uint16_t>(S), &t->candidates);
    if (s != FQ_OK) return FQ_ERR_PARAM;
    ResetPtrArray(Cut16(S), &t->ownSlots);
    ResetPtrArray(Cut16(M), &t->otherSlots);
    ResetPtrArray(edges, &t->pairs);
    ResetPtrArray(Cut16(S), &t->bestPairs);
    ResetPtrArray(Cut16(S), &t->pendingPairs);
    return FQ_OK;
}

void FreeSlideTemplate(SlideTemplate* t) {
    // Other nodes' objects belong to the other template.
    for (int32_t k = 0; t->otherSlots.data != nullptr && k < t->otherSlots.capacity; k++)
        if (SegmentSlot* slot = static_cast<SegmentSlot*>(t->otherSlots.data[k])) slot->object = nullptr;
    FreeGraph(&t->graph);
    // Slots and pairs are stored by index without updating count, so count is raised to capacity
    // to bring each table's full length into the release.
    t->ownSlots.count = t->ownSlots.capacity;
    t->otherSlots.count = t->otherSlots.capacity;
    t->pairs.count = t->pairs.capacity;
    t->bestPairs.count = t->bestPairs.capacity;
    t->pendingPairs.count = t->pendingPairs.capacity;
    FreePtrArray(&t->ownSlots);
    FreePtrArray(&t->otherSlots);
    FreePtrArray(&t->pairs);
    FreePtrArray(&t->bestPairs);
    FreePtrArray(&t->pendingPairs);
    FreePairArray(&t->candidates);
}

// Goes node by node so that pairs and graph edges disappear with their slots. bestPairs and
// pendingPairs are left as they are.
void ClearSegments(SlideTemplate* t) {
    for (int32_t i = 0; i < t->nodeCount; i++) RemoveNode(Cut16(i), t);
}

int16_t NodeCount(const SlideTemplate* t) { return Cut16(t->nodeCount); }
int16_t OwnSegmentCount(const SlideTemplate* t) { return t->ownCount; }

// Counts occupied slots, including one whose object pointer is null.
int16_t FilledSegmentCount(const SlideTemplate* t) {
    int16_t n = 0;
    for (int32_t i = 0; i < t->ownCount; i++)
        if (NodeSlot(t, Cut16(i)) != nullptr) n++;
    return n;
}

// Null means either an index out of range or an empty slot; callers can't tell the two apart.
SegmentSlot* NodeSlot(const SlideTemplate* t, int16_t i) {
    void** cell = SlotCell(t, i);
    return cell != nullptr ? static_cast<SegmentSlot*>(*cell) : nullptr;
}

// Limited to own segments: an other node gives null even when its slot is filled.
void* SegmentObject(const SlideTemplate* t, int16_t i) {
    if (i < 0 || i >= t->ownCount) return nullptr;
    SegmentSlot* slot = NodeSlot(t, i);
    return slot != nullptr ? slot->object : nullptr;
}

// The record is looked up inside the slot's object with the node's read selector. Callers here
// treat it as borrowed and don't free it.
RegionRecord* NodeObject(const SlideTemplate* t, int16_t i) {
    SegmentSlot* slot = NodeSlot(t, i);
    if (slot == nullptr) return nullptr;
    return GetTemplateObject(t->config, ReadSelector(t, i), slot->object);
}

int16_t SegmentCells(const SlideTemplate* t, int16_t i) {
    SegmentSlot* slot = NodeSlot(t, i);
    if (slot == nullptr || slot->object == nullptr) return 0;
    return TemplateCellCount(t->config, ReadSelector(t, i), slot->object);
}

// Differs from SegmentCells in applying the config's secondSelector to whichever node is asked
// for, without regard to kind or to own and other nodes.
int16_t SecondSelectorCells(const SlideTemplate* t, int16_t i) {
    SegmentSlot* slot = NodeSlot(t, i);
    if (slot == nullptr || slot->object == nullptr) return 0;
    return TemplateCellCount(t->config, t->config->secondSelector, slot->object);
}

int16_t FirstFreeSegmentSlot(const SlideTemplate* t) {
    for (int32_t i = 0; i < t->ownCount; i++)
        if (NodeSlot(t, Cut16(i)) == nullptr) return Cut16(i);
    return -1;
}

// Replaces whatever node i held, together with its pairs. On success an own slot owns the object,
// while an other slot only refers to it; on failure the object remains the caller's. Don't pass
// the object an own slot already holds, since RemoveNode frees it first.
FqStatus SetNode(int16_t i, void* object, const char* name, SlideTemplate* t) {
    void** cell = SlotCell(t, i);
    if (cell == nullptr) return FQ_ERR_PARAM;
    RemoveNode(i, t);
    SegmentSlot* slot = static_cast<SegmentSlot*>(MemAlloc(sizeof(SegmentSlot)));
    if (slot == nullptr) return FQ_ERR_PARAM;
    std::memset(slot->name, 0, sizeof(slot->name));
    // Copying one byte less than the buffer into zeroed memory keeps the name terminated; longer
    // names are cut.
    if (name != nullptr) std::strncpy(slot->name, name, sizeof(slot->name) - 1);
    // The form is kept with the object because DestroySlot hands it to FreeTemplateObject later,
    // when the node's index is no longer known.
    slot->objectForm = (i >= t->ownCount || t->kind == 0) ? 1u : 0u;
    slot->object = object;
    slot->config = &t->config;
    *cell = slot;
    if (AddGraphNode(static_cast<uint16_t>(i), &t->graph) != FQ_OK) {
        // Detached, so that undoing the slot doesn't free an object the caller still owns.
        FreeSlot(cell, true);
        return FQ_ERR_PARAM;
    }
    return FQ_OK;
}

// Drops the slot, then the pairs touching the node, then the graph node. An other node's object is
// detached rather than freed, as the other template owns it. For an empty slot the pairs and the
// graph node are still cleared.
void RemoveNode(int16_t i, SlideTemplate* t) {
    void** cell = SlotCell(t, i);
    if (cell == nullptr) return;
    FreeSlot(cell, i >= t->ownCount);
    for (int32_t e = 0; e < t->pairs.capacity; e++) {
        PairRecord* p = PairAt(&t->pairs, e);
        // The remaining pairs must keep their indices here, since a pair's index is also its edge
        // id in the graph.
        if (p != nullptr && (p->nodeA == i || p->nodeB == i)) DeletePtrArrayItem(Cut16(e), &t->pairs);
    }
    DeleteGraphNode(static_cast<uint16_t>(i), &t->graph);
}

// Stores a new record under the first free index and adds the matching graph edge. A full table
// returns FQ_OK with *id still -1, so a caller that needs the pair must check *id as well as the
// status.
FqStatus AddPairRecord(SlideTemplate* t, PairRecord* record, int16_t* id) {
    *id = -1;
    // Both ends must be nodes of the graph before a slot is taken.
    const int16_t a = record->nodeA, b = record->nodeB;
    if (!InRange(t, a) || !InRange(t, b) || t->graph.nodes.data[a] == nullptr || t->graph.nodes.data[b] == nullptr)
        return FQ_ERR_BAD_NODE;
    if (a == b) return FQ_ERR_PARAM;
    // e serves as both the pair's index and the graph's edge id. RemoveNode, RefreshPairNodes and
    // PropagateChainPoses depend on the two being equal.
    int32_t e = 0;
    while (e < t->pairs.capacity && t->pairs.data[e] != nullptr) e++;
    if (e >= t->pairs.capacity) return FQ_OK;
    PairRecord* p = static_cast<PairRecord*>(MemAlloc(sizeof(PairRecord)));
    if (p == nullptr) return FQ_ERR_PARAM;
    p->hypothesis = static_cast<MatchHypothesis*>(MemAlloc(sizeof(MatchHypothesis)));
    if (p->hypothesis == nullptr) {
        MemFree(p);
        return FQ_ERR_PARAM;
    }
    InitHypothesis(p->hypothesis);
    p->nodeA = a;
    p->nodeB = b;
    t->pairs.data[e] = p;
    FqStatus s = AddGraphEdge(static_cast<uint16_t>(e), static_cast<uint16_t>(a), static_cast<uint16_t>(b), &t->graph);
    if (s != FQ_OK) {
        // Without its edge the record would be unreachable through the graph, so it is taken out
        // again.
        DeletePtrArrayItem(Cut16(e), &t->pairs);
        return s;
    }
    // Handed over last, so a failed add leaves the caller's hypothesis untouched.
    if (record->hypothesis != nullptr) MoveHypothesis(record->hypothesis, p->hypothesis);
    *id = Cut16(e);
    return FQ_OK;
}

// Returns the node index, -1 when the own slots are full, or SetNode's status when that fails. In
// both failure cases the caller keeps the object.
int16_t AddSegmentObject(void* object, SlideTemplate* t) {
    const int16_t i = FirstFreeSegmentSlot(t);
    if (i < 0) return -1;
    // The name is one character counted up from '0': node 3 becomes "3", and node 10 would get the
    // character after '9'.
    const char name[2] = {static_cast<char>('0' + i), 0};
    FqStatus s = SetNode(i, object, name, t);
    return s == FQ_OK ? i : s;
}

// The bounds are clipped to the node range, and a last below first removes nothing.
void RemoveNodeRange(int16_t first, int16_t last, SlideTemplate* t) {
    for (int32_t i = first < 0 ? 0 : first; i <= last && i < t->nodeCount; i++) RemoveNode(Cut16(i), t);
}

void RemoveOtherNodes(SlideTemplate* t) { RemoveNodeRange(t->ownCount, Cut16(t->nodeCount - 1), t); }

// Copies the end nodes back from the graph edge with the same index. Needed after a merge, which
// renames nodes in the graph but not in the pair records.
void RefreshPairNodes(SlideTemplate* t) {
    for (int32_t e = 0; e < t->pairs.capacity; e++) {
        PairRecord* p = PairAt(&t->pairs, e);
        if (p == nullptr || e >= t->graph.edges.capacity || t->graph.edges.data[e] == nullptr) continue;
        const GraphEdge* edge = static_cast<const GraphEdge*>(t->graph.edges.data[e]);
        p->nodeA = Cut16(edge->nodeA);
        p->nodeB = Cut16(edge->nodeB);
    }
}

// Empties the target, then renames the node in the graph so that its pairs survive under their old
// ids. An empty source returns FQ_OK, but the target has been cleared by then.
FqStatus MoveNode(int16_t from, int16_t to, SlideTemplate* t) {
    if (!InRange(t, from) || !InRange(t, to)) return FQ_ERR_PARAM;
    // An own object in an other slot would be left behind, never freed.
    if (from < t->ownCount && to >= t->ownCount) return FQ_ERR_PARAM;
    if (from == to) return FQ_OK;
    RemoveNode(to, t);
    void** fromCell = SlotCell(t, from);
    void** toCell = SlotCell(t, to);
    if (*fromCell == nullptr || *toCell != nullptr) return FQ_OK;
    SegmentSlot* old = static_cast<SegmentSlot*>(*fromCell);
    SegmentSlot* moved = old;
    if (from >= t->ownCount && to < t->ownCount) {
        // The other template keeps its object: the own slot takes a copy.
        void* copy = nullptr;
        // With ownCount 6, moving node 7 to node 2 crosses from borrowed to owned, and an own slot
        // frees its object; sharing the pointer would free the other template's object.
        FqStatus s = CloneFirstTemplate(t->config, old->object, &copy);
        if (s != FQ_OK) return s;
        moved = static_cast<SegmentSlot*>(MemAlloc(sizeof(SegmentSlot)));
        if (moved == nullptr) {
            FreeTemplateObject(t->config, 0, copy);
            return FQ_ERR_PARAM;
        }
        std::memcpy(moved->name, old->name, sizeof(moved->name));
        moved->objectForm = 0;
        moved->object = copy;
        moved->config = &t->config;
    }
    // The graph changes before the cells do, so a failed merge leaves the source slot in place and
    // only the clone has to be undone.
    FqStatus s = MergeGraphNode(static_cast<uint16_t>(from), static_cast<uint16_t>(to), &t->graph);
    if (s != FQ_OK) {
        if (moved != old) FreeSlot(reinterpret_cast<void**>(&moved), false);
        return s;
    }
    // The old slot only borrowed its object, so the slot is freed and the object left to its
    // owner.
    if (moved != old) FreeSlot(fromCell, true);
    *fromCell = nullptr;
    *toCell = moved;
    RefreshPairNodes(t);
    return FQ_OK;
}

// Moves in ascending order, so overlapping ranges work only downwards: moving 0 and 1 to 1 and 2
// would overwrite node 1 before its turn. A failure stops the loop and keeps the moves already
// made.
FqStatus MoveNodeRange(int16_t from, int16_t to, int16_t count, SlideTemplate* t) {
    for (int32_t i = 0; i < count; i++) {
        FqStatus s = MoveNode(Cut16(from + i), Cut16(to + i), t);
        if (s != FQ_OK) return s;
    }
    return FQ_OK;
}

// Copies the filled nodes, then the pairs lying wholly inside the range. Without moveObjects both
// templates point at the same objects, so the target range should be other nodes, which never free
// them. A failure leaves what was copied so far in the target.
FqStatus CopyNodeRange(int16_t targetFirst, Pair16 range, uint32_t moveObjects, SlideTemplate* target,
                       SlideTemplate* source) {
    if (!InRange(source, range.first) || !InRange(source, range.second) || range.first > range.second)
        return FQ_ERR_PARAM;
    // The same shift applies to nodes and pair ends: range 0 to 2 copied to 6 gives d = 6, and
    // pair (0, 1) becomes (6, 7).
    const int32_t d = targetFirst - range.first;
    if (!InRange(target, range.first + d) || !InRange(target, range.second + d)) return FQ_ERR_PARAM;
    for (int32_t i = range.first; i <= range.second; i++) {
        SegmentSlot* slot = NodeSlot(source, Cut16(i));
        if (slot == nullptr) continue;
        FqStatus s = SetNode(Cut16(i + d), slot->object, slot->name, target);
        if (s != FQ_OK) return s;
        // Cleared so that the RemoveNodeRange below can't free an object the target now holds.
        if (moveObjects) slot->object = nullptr;
    }
    for (int32_t e = 0; e < source->pairs.capacity; e++) {
        PairRecord* p = PairAt(&source->pairs, e);
        if (p == nullptr || p->nodeA < range.first || p->nodeA > range.second || p->nodeB < range.first ||
            p->nodeB > range.second)
            continue;
        PairRecord shifted{p->hypothesis, Cut16(p->nodeA + d), Cut16(p->nodeB + d)};
        int16_t id = -1;
        FqStatus s = AddPairRecord(target, &shifted, &id);
        if (s != FQ_OK) return s;
    }
    if (moveObjects) RemoveNodeRange(range.first, range.second, source);
    return FQ_OK;
}

// Adds pairs whose nodeA is already numbered for the target; only nodeB is selected by the range
// and shifted. Entries skipped as empty or out of range still count towards limit.
FqStatus AddRenumberedPairs(int16_t targetFirst, Pair16 range, int16_t limit, SlideTemplate* target,
                            const PtrArray* pairList) {
    const int32_t n = pairList->count < limit ? pairList->count : limit;
    const int32_t d = targetFirst - range.first;
    for (int32_t i = 0; i < n && i < pairList->capacity; i++) {
        PairRecord* p = PairAt(pairList, i);
        if (p == nullptr || p->nodeB < range.first || p->nodeB > range.second) continue;
        PairRecord shifted{p->hypothesis, p->nodeA, Cut16(p->nodeB + d)};
        int16_t id = -1;
        FqStatus s = AddPairRecord(target, &shifted, &id);
        if (s != FQ_OK) return s;
    }
    return FQ_OK;
}

// Walks the graph breadth first from firstSegment, giving each reached node the pose of its link
// composed with the pose of the node it was reached from. On a cycle the path with the fewest
// links wins. Nodes not reached keep a null entry, and a failure may leave the list partly filled.
FqStatus PropagateChainPoses(SlideTemplate* t, I16Array* queue, SegmentHypothesis* chain) {
    const int32_t N = t->nodeCount;
    const int16_t start = chain->firstSegment;
    ClearHypothesisPtrList(&chain->subHypotheses);
    if (!InRange(t, start) || chain->subHypotheses.capacity < N) return FQ_ERR_BAD_NODE;
    // Entries are indexed by node, so the list spans the whole template even when few nodes are
    // reached.
    chain->subHypotheses.count = Cut16(N);
    MatchHypothesis** entries = chain->subHypotheses.items;
    entries[start] = CloneHypothesis(&chain->hypothesis);
    if (entries[start] == nullptr) return FQ_ERR_PARAM;
    I16Array neighbours, edges;
    if (CreateI16Array(Cut16(N), &neighbours) != FQ_OK) return FQ_ERR_PARAM;
    if (CreateI16Array(Cut16(N), &edges) != FQ_OK) {
        FreeI16Array(&neighbours);
        return FQ_ERR_PARAM;
    }
    // The queue may already hold nodes from an earlier use; the walk starts at its own first entry
    // and needs room for one more per reached node.
    const int16_t head = queue->count;
    FqStatus s = Push(queue, start) ? FQ_OK : FQ_ERR_PARAM;
    for (int32_t q = head; s == FQ_OK && q < queue->count; q++) {
        const int16_t u = queue->data[q];
        GetNodeNeighbours(&t->graph, static_cast<uint16_t>(u), &neighbours, &edges);
        for (int32_t k = 0; k < neighbours.count && s == FQ_OK; k++) {
            const int16_t v = neighbours.data[k];
            if (!InRange(t, v) || entries[v] != nullptr) continue;
            PairRecord* p = PairAt(&t->pairs, edges.data[k]);
            if (p == nullptr || p->hypothesis == nullptr) continue;
            MatchHypothesis edge;
            InitHypothesis(&edge);
            MoveHypothesis(p->hypothesis, &edge);
            // A stored link is used as it stands when walking from nodeB to nodeA and inverted the
            // other way: pair (2, 3) is inverted when node 3 is reached from 2.
            if (p->nodeA == u) InvertHypothesis(&edge);
            MatchHypothesis* entry = static_cast<MatchHypothesis*>(MemAlloc(sizeof(MatchHypothesis)));
            if (entry == nullptr) {
                ReleaseHypothesis(&edge);
                s = FQ_ERR_PARAM;
                break;
            }
            InitHypothesis(entry);
            ComposeHypotheses(&edge, entries[u], entry);
            // This pose is derived from links, not from a comparison, so it must not carry a match
            // score.
            entry->score = NoMatchScore();
            ReleaseHypothesis(&edge);
            entries[v] = entry;
            if (!Push(queue, v)) s = FQ_ERR_PARAM;
        }
    }
    FreeI16Array(&edges);
    FreeI16Array(&neighbours);
    return s;
}

// Runs the walk with the chain inverted. The second inversion happens on failure too, so the
// caller's chain keeps its direction.
FqStatus PropagateFromChainEnd(SlideTemplate* t, I16Array* queue, SegmentHypothesis* chain) {
    InvertSegmentHypothesis(chain);
    FqStatus s = PropagateChainPoses(t, queue, chain);
    InvertSegmentHypothesis(chain);
    return s;
}

// Copies baseObject, erases from the copy what the first k listed nodes cover at their chain
// poses, and counts what is left. A node without an object or a pose erases nothing. A null base
// or a failed copy gives 0.
int16_t UncoveredCells(const SlideTemplate* t, const I16Array* nodeList, int16_t k, const SegmentHypothesis* chain,
                       const RegionRecord* baseObject) {
    if (baseObject == nullptr) return 0;
    RegionRecord scratch;
    InitRegionRecord(&scratch);
    if (CopyRegionRecord(baseObject, 0, &scratch) != FQ_OK) {
        ResetRegionRecord(&scratch);
        return 0;
    }
    for (int32_t m = 0; m < k && m < nodeList->count; m++) {
        const int16_t node = nodeList->data[m];
        RegionRecord* cover = NodeObject(t, node);
        if (cover == nullptr || node >= chain->subHypotheses.count) continue;
        const MatchHypothesis* entry = chain->subHypotheses.items[node];
        if (entry == nullptr) continue;
        int16_t counts[2];
        EraseRegionCover(cover, &entry->pose, &scratch, counts);
    }
    CountRegionCells(&scratch);
    const int16_t cells = scratch.cellCount;
    ResetRegionRecord(&scratch);
    return cells;
}

// The cells member j adds beyond the members listed before it; the first one counts in full. The
// chain starts at node j, so the earlier members' poses are expressed relative to the record being
// erased. Failure also gives 0.
int16_t NewCellsAt(SlideTemplate* t, int16_t j, const I16Array* nodeList) {
    if (j < 0 || j >= nodeList->count) return 0;
    if (j == 0) return SegmentCells(t, nodeList->data[0]);
    ChainWork w;
    int16_t cells = 0;
    if (InitChainWork(t, &w) == FQ_OK) {
        w.chain.firstSegment = nodeList->data[j];
        if (PropagateChainPoses(t, &w.queue, &w.chain) == FQ_OK)
            cells = UncoveredCells(t, nodeList, j, &w.chain, NodeObject(t, nodeList->data[j]));
    }
    FreeChainWork(&w);
    return cells;
}

// The cells no other node of the same component covers. A node with no links keeps its full cell
// count; an empty slot and a failure both give 0.
int16_t UniqueCells(SlideTemplate* t, int16_t i) {
    if (NodeSlot(t, i) == nullptr) return 0;
    I16Array members;
    if (CreateI16Array(Cut16(t->nodeCount), &members) != FQ_OK) return 0;
    int16_t cells = 0;
    if (ListReachableNodes(&t->graph, static_cast<uint16_t>(i), &members) == FQ_OK && members.count > 0) {
        // Node i is swapped to the end so that NewCellsAt erases all the others: for i = 0, {0, 2,
        // 5} becomes {5, 2, 0}. Meeting i again at the last place swaps it with itself.
        for (int32_t m = 0; m < members.count; m++)
            if (members.data[m] == i) {
                members.data[m] = members.data[members.count - 1];
                members.data[members.count - 1] = i;
            }
        cells = NewCellsAt(t, Cut16(members.count - 1), &members);
    }
    FreeI16Array(&members);
    return cells;
}

// out needs last - first + 1 entries. Empty nodes get -1, which keeps them apart from segments
// that are fully covered.
void UniqueCellsRange(SlideTemplate* t, int16_t first, int16_t last, int16_t* out) {
    for (int32_t i = first; i <= last; i++)
        out[i - first] = NodeSlot(t, Cut16(i)) == nullptr ? -1 : UniqueCells(t, Cut16(i));
}

void AllUniqueCells(SlideTemplate* t, int16_t* out) { UniqueCellsRange(t, 0, Cut16(t->nodeCount - 1), out); }

// An empty own slot counts as -1 and so falls below any limit of 0 or more. Two segments that
// cover each other are both weak, as each is measured against the other.
int16_t CountWeakSegments(SlideTemplate* t) {
    const int32_t n = t->nodeCount < t->ownCount ? t->nodeCount : t->ownCount;
    const int16_t limit = SmallAreaLimit(t->config);
    int16_t weak = 0;
    for (int32_t i = 0; i < n; i++) {
        const int16_t u = NodeSlot(t, Cut16(i)) == nullptr ? -1 : UniqueCells(t, Cut16(i));
        if (u < limit) weak++;
    }
    return weak;
}

// Sums what each member adds to those before it, so overlaps count once: two segments of 100 cells
// sharing 30 give 100 + 70 = 170. The result is {member count, area}, or zeros for a bad node or a
// failure.
void ComponentArea(SlideTemplate* t, int16_t i, Pair16* out) {
    *out = Pair16{0, 0};
    I16Array members;
    if (CreateI16Array(Cut16(t->nodeCount), &members) != FQ_OK) return;
    if (InRange(t, i) && ListReachableNodes(&t->graph, static_cast<uint16_t>(i), &members) == FQ_OK) {
        int32_t area = 0;
        for (int32_t j = 0; j < members.count; j++) area += NewCellsAt(t, Cut16(j), &members);
        *out = Pair16{members.count, Cut16(area)};
    }
    FreeI16Array(&members);
}

// Measures each component through its first labelled node and puts the index of the largest area
// in *best. That index is a component label, not a node. sizes is overwritten with the member
// counts found on the way.
FqStatus RankComponents(SlideTemplate* t, I16Array* labels, I16Array* sizes, I16Array* areas, uint16_t* best) {
    *best = kNoIndex;
    areas->count = 0;
    FqStatus s = LabelComponents(&t->graph, sizes, labels);
    if (s != FQ_OK) return s;
    if (areas->capacity < sizes->count) return FQ_ERR_PARAM;
    for (int32_t c = 0; c < sizes->count; c++) {
        int32_t first = 0;
        while (first < labels->count && labels->data[first] != c) first++;
        Pair16 area{0, 0};
        ComponentArea(t, Cut16(first), &area);
        sizes->data[c] = area.first;
        areas->data[c] = area.second;
    }
    areas->count = sizes->count;
    if (areas->count > 0) *best = static_cast<uint16_t>(ArgMaxI16(areas));
    return FQ_OK;
}

// The results are zeroed first, so any failure reads as no component. IsTemplateConsistent and
// SelectComponent use these stored values, so call this again after the graph changes.
void SummariseBestComponent(SlideTemplate* t) {
    t->bestComponentSize = 0;
    t->bestComponentArea = 0;
    I16Array labels, sizes, areas;
    const int16_t n = Cut16(t->nodeCount);
    FqStatus s = CreateI16Array(n, &labels);
    // An array that was not reached is set to null, which lets the releases at the end run on
    // every path.
    if (s == FQ_OK) s = CreateI16Array(n, &sizes);
    else sizes = I16Array{nullptr, 0, 0};
    if (s == FQ_OK) s = CreateI16Array(n, &areas);
    else areas = I16Array{nullptr, 0, 0};
    uint16_t best = kNoIndex;
    if (s == FQ_OK) {
        // RankComponents searches labels up to its count, so the count must span all nodes.
        labels.count = n;
        s = RankComponents(t, &labels, &sizes, &areas, &best);
    }
    if (s == FQ_OK && best != kNoIndex) {
        t->bestComponentSize = static_cast<uint16_t>(sizes.data[best]);
        t->bestComponentArea = areas.data[best];
    }
    FreeI16Array(&areas);
    FreeI16Array(&sizes);
    FreeI16Array(&labels);
}

// kNoIndex clears the choice. When the best component's size equals the number of filled segments
// its stored figures are reused; otherwise the node's own component is measured.
void SelectComponent(uint16_t node, SlideTemplate* t) {
    if (node == kNoIndex) {
        t->chosenComponentSize = 0;
        t->chosenComponentArea = 0;
    } else if (t->bestComponentSize != static_cast<uint16_t>(FilledSegmentCount(t))) {
        Pair16 area{0, 0};
        ComponentArea(t, static_cast<int16_t>(node), &area);
        t->chosenComponentSize = static_cast<uint16_t>(area.first);
        t->chosenComponentArea = area.second;
    } else {
        t->chosenComponentSize = t->bestComponentSize;
        t->chosenComponentArea = t->bestComponentArea;
    }
}

int16_t IsTemplateConsistent(SlideTemplate* t) {
    if (FilledSegmentCount(t) != t->ownCount) return 0;
    if (CountComponents(&t->graph) != 1) return 0;
    // Integer division: with 7 own segments, 3 weak ones pass and 4 fail.
    if (CountWeakSegments(t) > t->ownCount / 2) return 0;
    // Relies on SummariseBestComponent having run since the last change. The area must average at
    // least LargeAreaLimit over the own segments.
    if (t->bestComponentArea < Cut16(t->ownCount * LargeAreaLimit(t->config))) return 0;
    return 1;
}

// Lists {segment, score} in segment order, falling back to baseScore when score isn't positive.
// Segments without a best pair are left out, so positions in out don't match segment numbers.
void ListSegmentScores(const SlideTemplate* t, PairArray* out) {
    out->count = 0;
    for (int32_t i = 0; i < t->ownCount; i++) {
        const PairRecord* p = PairAt(&t->bestPairs, i);
        if (p == nullptr || p->hypothesis == nullptr || out->count >= out->capacity) continue;
        const MatchHypothesis* h = p->hypothesis;
        out->data[out->count++] = Pair16{Cut16(i), h->score > 0 ? Cut16(h->score) : h->baseScore};
    }
}

// Compares object with each filled own segment, in segment order. Either output may be null, and
// results beyond an output's capacity are dropped.
void CompareWithSegments(void* object, int16_t index, SlideTemplate* t, PairArray* pairsOut,
                         TripleArray* triplesOut) {
    int16_t n = 0;
    for (int32_t i = 0; i < t->ownCount; i++) {
        SegmentSlot* slot = NodeSlot(t, Cut16(i));
        if (slot == nullptr) continue;
        uint16_t shift = 0;
        uint32_t best = 0;
        CompareTemplateDescriptors(t->config, slot->object, object, &shift, &best);
        // Packs both numbers into one id: segment 3 with index 2 gives 203. It can be split again
        // only while segments stay below 100, and fits 16 bits for index up to 326.
        const int16_t id = Cut16(i + 100 * index);
        if (pairsOut != nullptr && n < pairsOut->capacity) pairsOut->data[n] = Pair16{id, Cut16(best)};
        if (triplesOut != nullptr && n < triplesOut->capacity)
            triplesOut->data[n] = Triple16{id, Cut16(shift), Cut16(best)};
        n++;
    }
    if (pairsOut != nullptr) pairsOut->count = n < pairsOut->capacity ? n : pairsOut->capacity;
    if (triplesOut != nullptr) triplesOut->count = n < triplesOut->capacity ? n : triplesOut->capacity;
}

}  // namespace ridgemx
