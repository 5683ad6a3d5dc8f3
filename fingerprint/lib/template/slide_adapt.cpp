// Adapting a stored template from a good live match, and the node values,
// windows and splice that the enrolment's combination shares.
#include "slide_adapt.h"

#include "fq_memory.h"
#include "slide_match.h"

namespace ridgemx {
namespace {

int16_t Cut16(int32_t v) { return static_cast<int16_t>(v); }

// Ranges include both ends, so {3, 6} has width 4.
int16_t Width(Pair16 r) { return IsEmptyRange(r) ? 0 : Cut16(r.second - r.first + 1); }

// The item callback of the pair array in SpliceLiveRange. The hypothesis is released before its
// memory is freed, because its patch lists could not be reached afterwards.
void DestroyPairRecord(void* record) {
    PairRecord* p = static_cast<PairRecord*>(record);
    if (p->hypothesis != nullptr) {
        ReleaseHypothesis(p->hypothesis);
        MemFree(p->hypothesis);
        p->hypothesis = nullptr;
    }
}

// The pose, scores and flags of a hypothesis without its patch lists.
void CopyHead(const MatchHypothesis* source, MatchHypothesis* target) {
    // Whatever the target holds is released before the assignment replaces its pointers. The
    // copied list pointers are nulled so that the source stays the one owner of its lists.
    ReleaseHypothesis(target);
    MatchHypothesis h = *source;
    h.patchValues = nullptr;
    h.patchPoints = nullptr;
    h.patchPoses = nullptr;
    *target = h;
}

// The same kind of chain is indexed by guest nodes in PlaceGuestNodes and by host nodes when the
// host is propagated, so the larger node count has to fit.
int16_t ChainRoom(const SlideTemplate* a, const SlideTemplate* b) {
    return Cut16(a->nodeCount > b->nodeCount ? a->nodeCount : b->nodeCount);
}

// A chain with the head and ends of `source` and room for either template.
FqStatus StartChain(const SegmentHypothesis* source, int16_t room, SegmentHypothesis* out) {
    if (InitSegmentHypothesisWith(room, out) != FQ_OK) return FQ_ERR_PARAM;
    CopyHead(&source->hypothesis, &out->hypothesis);
    out->firstSegment = source->firstSegment;
    out->secondSegment = source->secondSegment;
    return FQ_OK;
}

// The guest's nodes placed through the chain: poses over the guest from
// the chain's secondSegment, the visit order in queue.
FqStatus PlaceGuestNodes(const SegmentHypothesis* chain, SlideTemplate* host, SlideTemplate* guest,
                         SegmentHypothesis* placed, I16Array* queue) {
    *queue = I16Array{nullptr, 0, 0};
    // The steps run under one status, and the caller releases placed and queue after a failure as
    // well as after success.
    FqStatus s = StartChain(chain, ChainRoom(host, guest), placed);
    if (s == FQ_OK) s = CreateI16Array(Cut16(guest->nodeCount), queue);
    if (s == FQ_OK) s = PropagateFromChainEnd(guest, queue, placed);
    return s;
}

int16_t LimitIndex(uint32_t patchScoring) { return patchScoring != 0 ? 1 : 0; }

bool IsGoodChain(const SegmentHypothesis* chain, const SlideTemplate* host) {
    return chain->hypothesis.score > ChainTypeLimits[LimitIndex(host->config->patchScoring)];
}

// The best window entry of width w, inside `within` when that is not empty.
FqStatus BestWindow(const I16Array* values, const I16Array* anchors, int16_t w, Pair16 within, Pair16* out) {
    *out = kEmptyRange;
    TripleArray entries;
    // At most one window begins at each value, so an array as long as the values holds them all.
    if (CreateTripleArray(static_cast<uint16_t>(values->count), &entries) != FQ_OK) return FQ_ERR_PARAM;
    ScoreNodeWindows(values, anchors, w, 0, 1, &entries);
    SortTriplesDescending(&entries);
    for (int32_t k = 0; k < entries.count; k++) {
        const Pair16 r = WindowRange(entries.data[k].second);
        // The entries are sorted best first, so the first one that fits wins. Within {4, 9}, a
        // better window {3, 5} is passed over for {5, 7}. If none fits, the range stays empty and
        // the status is still ok.
        if (IsEmptyRange(within) || (r.first >= within.first && r.second <= within.second)) {
            *out = r;
            break;
        }
    }
    FreeTripleArray(&entries);
    return FQ_OK;
}

// A negative moved means that nothing was replaced: both segment fields become -1 and flag 0. Zero
// or more counts as matched, with flag giving the number of nodes moved.
void ReportAdaptation(SlideTemplate* host, int16_t replacedFirst, int16_t liveFirst, int16_t moved,
                      MatchResult* result) {
    if (result == nullptr) return;
    result->matched = moved >= 0 ? 1u : 0u;
    result->extent = host->merged;
    SetResultOrigin(result, static_cast<int16_t>(host->bestComponentSize), host->bestComponentArea);
    result->firstSegment = moved >= 0 ? replacedFirst : -1;
    result->lastSegment = moved >= 0 ? liveFirst : -1;
    result->flag = static_cast<uint16_t>(moved >= 0 ? moved : 0);
}

// The merged flag also ends adaptation for good matches: FinishAdaptation sets it once the
// coverage gained is large enough, and from then on the template is left as it is. More than one
// swipe is needed because the first one is not replaceable.
bool AdaptationApplies(uint32_t adapt, const SlideTemplate* host, const SegmentHypothesis* chain) {
    return adapt != 0 && IsGoodChain(chain, host) && host->merged == 0 && host->swipeCount > 1;
}

}  // namespace

// Neighbours in one swipe lie exactly one segment height apart without rotation. The test is on
// equality and ignores dx, so a pair found by matching with a slightly different dy or angle does
// not count as consecutive.
bool IsConsecutivePair(const SlideTemplate* t, int16_t edge) {
    if (t->pairs.data == nullptr || edge < 0 || edge >= t->pairs.capacity) return false;
    const PairRecord* p = static_cast<const PairRecord*>(t->pairs.data[edge]);
    return p != nullptr && p->hypothesis != nullptr && p->hypothesis->pose.angle == 0 &&
           p->hypothesis->pose.dy == t->config->firstHeight;
}

// The return value depends on the path. After an adaptation attempt it is the number of nodes
// moved, or -1 when nothing was replaced; without one it is 1 for a good chain and 0 otherwise.
int16_t MatchSlideTemplates(uint32_t adapt, SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain,
                            MatchResult* result) {
    const FqStatus s = MatchTemplates(host, guest, 1, chain, result);
    // A stored template is changed only after a complete comparison.
    if (s == FQ_OK && AdaptationApplies(adapt, host, chain))
        return AdaptStoredTemplate(adapt, host, guest, chain, result);
    return IsGoodChain(chain, host) ? 1 : 0;
}

int16_t AdaptStoredTemplate(uint32_t adapt, SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain,
                            MatchResult* result) {
    // MatchSlideTemplates has already made this test; it is repeated for callers that come here
    // directly, who get -1 and an untouched template.
    if (!AdaptationApplies(adapt, host, chain)) return -1;
    return PlaceLiveRange(host, guest, chain, result);
}

int16_t PlaceLiveRange(SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain, MatchResult* result) {
    Pair16 r1 = kEmptyRange, r2 = kEmptyRange;
    // A failure is treated like finding no window: the host loses its other nodes and the result
    // reports no replacement.
    if (ChooseLiveRanges(chain, host, guest, &r1, &r2) != FQ_OK) r1 = r2 = kEmptyRange;
    if (IsEmptyRange(r1)) {
        RemoveOtherNodes(host);
        ReportAdaptation(host, -1, -1, -1, result);
        return -1;
    }
    const int16_t S = host->ownCount;
    uint32_t spliced = 0;
    // A failed splice leaves fewer other nodes: the scores below decide.
    SpliceLiveRange(chain, Pair16{Cut16(S + r1.first), Cut16(S + r1.second)}, r1, 1, 1, host, guest, &spliced);
    return FinishAdaptation(r1, r2, host, result);
}

// Picks live windows as wide as the host's swipe slots: r1 for the last swipe, of width b, and r2
// for an earlier one, of width a and lying inside r1. SpliceLiveRange can then enter r1 alone and
// still have the nodes of r2 in the host.
FqStatus ChooseLiveRanges(const SegmentHypothesis* chain, SlideTemplate* host, SlideTemplate* guest, Pair16* r1,
                          Pair16* r2) {
    *r1 = *r2 = kEmptyRange;
    int16_t a = 0, b = 0;
    SwipeSlots(host, &a, &b);
    I16Array values, anchors{nullptr, 0, 0};
    FqStatus s = CreateI16Array(Cut16(guest->nodeCount), &values);
    if (s == FQ_OK) s = CreateI16Array(Cut16(guest->nodeCount), &anchors);
    if (s == FQ_OK) s = HostOverlayValues(chain, host, guest, &values);
    if (s == FQ_OK) {
        // The anchors are derived from the overlay values, so they have to be marked after those
        // are filled and before a window is chosen.
        MarkAnchorNodes(guest, &values, &anchors);
        s = BestWindow(&values, &anchors, b, kEmptyRange, r1);
    }
    // When both widths are equal, or no r1 was found, r2 stays empty and scores 0 later.
    if (s == FQ_OK && a != b && !IsEmptyRange(*r1)) s = BestWindow(&values, &anchors, a, *r1, r2);
    FreeI16Array(&anchors);
    FreeI16Array(&values);
    return s;
}

// Gives each guest node the number of its cells the host does not cover. The value -1 stands for a
// node that was not placed and differs from 0, which means fully covered.
FqStatus HostOverlayValues(const SegmentHypothesis* chain, SlideTemplate* host, SlideTemplate* guest,
                           I16Array* values) {
    const int16_t n = Cut16(guest->nodeCount);
    if (values->data == nullptr || values->capacity < n) return FQ_ERR_PARAM;
    values->count = n;
    FillI16Array(-1, values);
    if (chain == nullptr) {
        // Without a placement: the cells of the largest component's nodes.
        I16Array labels{nullptr, 0, 0}, sizes{nullptr, 0, 0}, areas{nullptr, 0, 0};
        FqStatus s = CreateI16Array(n, &labels);
        if (s == FQ_OK) s = CreateI16Array(n, &sizes);
        if (s == FQ_OK) s = CreateI16Array(n, &areas);
        // Stays at kNoIndex when no component is found, and the loop below then leaves the values
        // at -1.
        uint16_t best = kNoIndex;
        if (s == FQ_OK) {
            labels.count = n;
            s = RankComponents(guest, &labels, &sizes, &areas, &best);
        }
        for (int32_t i = 0; s == FQ_OK && best != kNoIndex && i < n; i++)
            if (labels.data[i] == static_cast<int16_t>(best) && NodeSlot(guest, Cut16(i)) != nullptr)
                values->data[i] = SegmentCells(guest, Cut16(i));
        FreeI16Array(&areas);
        FreeI16Array(&sizes);
        FreeI16Array(&labels);
        return s;
    }
    // A chain whose end node the guest has lost places nothing.
    if (NodeSlot(guest, chain->secondSegment) == nullptr) return FQ_OK;
    SegmentHypothesis placed, node;
    I16Array guestOrder, hostOrder{nullptr, 0, 0};
    FqStatus s = PlaceGuestNodes(chain, host, guest, &placed, &guestOrder);
    // Remembers whether node was set up, since the cleanup may release it just in that case.
    const bool nodeMade = s == FQ_OK && StartChain(chain, ChainRoom(host, guest), &node) == FQ_OK;
    if (s == FQ_OK && !nodeMade) s = FQ_ERR_PARAM;
    if (s == FQ_OK) s = CreateI16Array(Cut16(host->nodeCount), &hostOrder);
    for (int32_t q = 0; s == FQ_OK && q < guestOrder.count; q++) {
        const int16_t v = guestOrder.data[q];
        const MatchHypothesis* entry = v < placed.subHypotheses.count ? placed.subHypotheses.items[v] : nullptr;
        if (entry == nullptr || NodeSlot(guest, v) == nullptr) continue;
        // The host placed through the chain as far as the live node: what
        // of the node its reached segments leave uncovered.
        CopyHead(entry, &node.hypothesis);
        node.firstSegment = chain->firstSegment;
        node.secondSegment = v;
        // The queue is shared by the passes, so it is emptied first; otherwise segments reached
        // for the previous node would count as covering this one.
        hostOrder.count = 0;
        s = PropagateChainPoses(host, &hostOrder, &node);
        if (s == FQ_OK)
            values->data[v] = UncoveredCells(host, &hostOrder, hostOrder.count, &node, NodeObject(guest, v));
    }
    if (nodeMade) ReleaseSegmentHypothesis(&node);
    FreeI16Array(&hostOrder);
    FreeI16Array(&guestOrder);
    ReleaseSegmentHypothesis(&placed);
    return s;
}

void MarkAnchorNodes(const SlideTemplate* guest, const I16Array* values, I16Array* anchors) {
    anchors->count = values->count < anchors->capacity ? values->count : anchors->capacity;
    for (int32_t i = 0; i < anchors->count; i++) {
        const int16_t v = values->data[i];
        // The difference is the number of cells the host covers, and 101 of them make an anchor. A
        // node of 300 cells with 180 uncovered has 120 covered and is marked; with 220 uncovered
        // it has 80 and is not. Nodes at -1 are excluded, since the subtraction would make them
        // look covered.
        anchors->data[i] = (v >= 0 && SegmentCells(guest, Cut16(i)) - v >= 101) ? 1 : 0;
    }
}

// Scores the window starting at each index of the span by the uncovered cells it would bring in.
// Anchored nodes show that the window really joins the host, so they weigh more, and windows
// without one are dropped unless keepUnanchored is set.
void ScoreNodeWindows(const I16Array* values, const I16Array* anchors, int16_t w, uint32_t keepUnanchored,
                      int16_t tag, TripleArray* entries) {
    if (w <= 0) return;
    Pair16 span{0, -1};
    NonNegativeSpan(values, &span);
    for (int32_t i = span.first; i <= span.second; i++) {
        // Windows near the end are cut at the span instead of being left out, so a range may come
        // out narrower than w.
        const int32_t last = i + w - 1 < span.second ? i + w - 1 : span.second;
        bool anchored = false;
        int32_t sum = 0;
        for (int32_t j = i; j <= last; j++) {
            const bool marked = j < anchors->count && anchors->data[j] != 0;
            anchored = anchored || marked;
            // Anchors get a quarter extra in integer arithmetic, so 90 counts as 112.
            sum += marked ? values->data[j] * 5 / 4 : values->data[j];
        }
        if (!anchored && keepUnanchored == 0) continue;
        const int16_t score = Cut16(sum);
        if (score < 0 || entries->count >= entries->capacity) continue;
        // Packs the range into one number: start 3 and last 5 give 305, or 10305 when anchored.
        // The last index must stay below 100 or it would spill into the start's digits. BestWindow
        // turns the code back into a range with WindowRange.
        const int16_t code = Cut16((anchored ? 100 + i : i) * 100 + last);
        entries->data[entries->count++] = Triple16{tag, code, score};
    }
}

FqStatus CollectLivePairs(const SegmentHypothesis* chain, Pair16 source, SlideTemplate* host, SlideTemplate* guest,
                          PtrArray* pairs) {
    if (NodeSlot(guest, chain->secondSegment) == nullptr) return FQ_OK;
    SegmentHypothesis placed;
    I16Array order;
    FqStatus s = PlaceGuestNodes(chain, host, guest, &placed, &order);
    // Reverse breadth-first order: the nodes farthest from the chain's end
    // first.
    for (int32_t q = order.count - 1; s == FQ_OK && q >= 0; q--) {
        const int16_t v = order.data[q];
        // Nodes outside the source range are not spliced in, so pairs to them would have no node
        // to refer to.
        if (v < source.first || v > source.second) continue;
        const MatchHypothesis* entry = v < placed.subHypotheses.count ? placed.subHypotheses.items[v] : nullptr;
        if (entry == nullptr || NodeSlot(guest, v) == nullptr) continue;
        SegmentHypothesis c;
        s = StartChain(chain, ChainRoom(host, guest), &c);
        if (s != FQ_OK) break;
        CopyHead(entry, &c.hypothesis);
        c.secondSegment = v;
        MatchResult scratch;
        InitMatchResult(&scratch);
        s = RematchSegment(host, guest, &c, Cut16(v - chain->secondSegment), &scratch);
        ReleaseSegmentHypothesis(&c);
        // Two pairs at most are taken per live node, in rising order of host segment.
        // SpliceLiveRange sizes the array by this same limit.
        int taken = 0;
        for (int32_t j = 0; j < host->pendingPairs.capacity && taken < 2 && pairs->count < pairs->capacity; j++) {
            PairRecord* p = static_cast<PairRecord*>(host->pendingPairs.data[j]);
            if (p == nullptr) continue;
            // The record is renamed to the guest's node number; AddRenumberedPairs gets it
            // together with the target start and source range.
            p->nodeB = v;
            pairs->data[pairs->count++] = p;
            // Ownership passes to pairs. Without clearing the slot, the reset below would destroy
            // a record that the new array still holds.
            host->pendingPairs.data[j] = nullptr;
            taken++;
        }
        ResetPtrArray(host->ownCount, &host->pendingPairs);
    }
    FreeI16Array(&order);
    ReleaseSegmentHypothesis(&placed);
    return s;
}

// Replaces the host's other nodes with a range of guest nodes and the pairs that tie them to the
// host. Both templates run on one temporary config meanwhile, and there is no return between the
// swap and its undoing, which new code must preserve.
FqStatus SpliceLiveRange(const SegmentHypothesis* chain, Pair16 target, Pair16 source, uint32_t collect,
                         uint32_t requirePairs, SlideTemplate* host, SlideTemplate* guest, uint32_t* spliced) {
    *spliced = 0;
    RemoveOtherNodes(host);
    if (!IsEmptyRange(target)) RemoveNodeRange(target.first, target.second, host);
    if (IsEmptyRange(source)) return FQ_OK;
    const uint32_t guestKind = guest->kind;
    MatcherConfig shared;
    if (guestKind == 1)
        DeriveSelfMatchConfig(host->config, &shared);
    else
        shared = *host->config;
    // Keeps the pending pairs from being dropped at the end of a segment search; CollectLivePairs
    // depends on finding them.
    shared.reservedFlag = 1;
    if (shared.stage == 1) shared.patchScoring = 0;
    MatcherConfig* const hostConfig = host->config;
    MatcherConfig* const guestConfig = guest->config;
    host->config = guest->config = &shared;
    if (guestKind == 1) guest->kind = 0;

    // Two pairs per live node: a range of 3 nodes gives room for 6.
    const int16_t limit = Cut16(2 * Width(source));
    PtrArray pairs;
    FqStatus s = CreatePtrArray(limit, DestroyPairRecord, &pairs);
    if (s == FQ_OK && collect != 0) s = CollectLivePairs(chain, source, host, guest, &pairs);
    // With requirePairs set and no pair found, nothing is copied and spliced stays 0. The previous
    // other nodes are gone by then in either case.
    if (s == FQ_OK && (pairs.count > 0 || requirePairs == 0)) {
        *spliced = 1;
        s = CopyNodeRange(target.first, source, guestKind == 1 ? 1u : 0u, host, guest);
        if (s == FQ_OK) s = AddRenumberedPairs(target.first, source, limit, host, &pairs);
    }
    FreePtrArray(&pairs);
    ResetPtrArray(host->ownCount, &host->pendingPairs);
    // Both pointers refer to a local struct, so they must be restored before it is released and
    // goes out of scope.
    host->config = hostConfig;
    guest->config = guestConfig;
    guest->kind = guestKind;
    FreeMatcherConfig(&shared);
    return s;
}

// Compares the live ranges with the stored swipes, replaces one if that pays, and clears the other
// nodes. The replacement has to come before the clearing, because it moves its nodes from there.
int16_t FinishAdaptation(Pair16 r1, Pair16 r2, SlideTemplate* host, MatchResult* result) {
    const int32_t c = host->swipeCount;
    int16_t k = -1;
    Pair16 live = kEmptyRange;
    I16Array scores{nullptr, 0, 0};
    // The part count comes with stored templates: only one the own slots
    // can hold is scored.
    if (c >= 2 && c <= host->ownCount && CreateI16Array(Cut16(c + 1), &scores) == FQ_OK) {
        ScoreSwipeRanges(r1, r2, host, scores.data);
        k = ChooseSwipeToReplace(scores.data, Cut16(c + 1));
        // The last swipe can be wider than the others, so it takes r1 and an earlier one takes r2.
        // When k is -1 the choice has no effect, as nothing is moved.
        live = k == c - 2 ? r1 : r2;
    }
    FreeI16Array(&scores);
    const int16_t replacedFirst = k >= 0 ? SwipeRange(host, k).first : -1;
    const int16_t moved = k >= 0 ? ReplaceSwipe(k, live, host) : -1;
    RemoveOtherNodes(host);
    if (moved >= 0) {
        // Summarised after the other nodes are gone, so that the area GainedCoverage reads comes
        // from the host's own segments.
        SummariseBestComponent(host);
        host->merged = GainedCoverage(host);
    }
    ReportAdaptation(host, replacedFirst, live.first, moved, result);
    return moved;
}

// Values a range by the cells that its nodes alone contribute, provided something ties it to the
// rest. With three nodes of 100 cells, one linked node gives 125 + 100 + 100 = 325; without a link
// the range scores 20 per node, or 60. An empty or out-of-range input scores 0.
int16_t ScoreNodeRange(SlideTemplate* t, Pair16 range) {
    if (IsEmptyRange(range) || range.first < 0 || range.second >= t->nodeCount) return 0;
    int32_t marked = 0, plain = 0;
    bool anyMarked = false;
    for (int32_t i = range.first; i <= range.second; i++) {
        int16_t value = -1;
        UniqueCellsRange(t, Cut16(i), Cut16(i), &value);
        // Linked to a segment other than its swipe neighbour.
        bool linked = false;
        for (int32_t e = 0; e < t->pairs.capacity && !linked; e++) {
            const PairRecord* p = static_cast<const PairRecord*>(t->pairs.data[e]);
            // The edge between swipe neighbours comes from the swipe itself and says nothing about
            // a tie to other swipes, so it does not count as a link.
            linked = p != nullptr && (p->nodeA == i || p->nodeB == i) && !IsConsecutivePair(t, Cut16(e));
        }
        anyMarked = anyMarked || linked;
        marked += linked ? value * 5 / 4 : value;
        plain += value / 5;
    }
    return Cut16(anyMarked ? marked : plain);
}

void ScoreSwipeRanges(Pair16 r1, Pair16 r2, SlideTemplate* host, int16_t* scores) {
    const int16_t c = host->swipeCount;
    const int16_t S = host->ownCount;
    // With c swipes there are c - 1 replaceable parts, scored at 0 to c - 2. The live ranges
    // follow at c - 1 and c, so the array needs c + 1 places.
    for (int16_t k = 0; k + 1 < c; k++) scores[k] = ScoreNodeRange(host, SwipeRange(host, k));
    auto asOther = [S](Pair16 r) {
        return IsEmptyRange(r) ? kEmptyRange : Pair16{Cut16(S + r.first), Cut16(S + r.second)};
    };
    scores[c - 1] = ScoreNodeRange(host, asOther(r1));
    scores[c] = ScoreNodeRange(host, asOther(r2));
}

// Two exchanges compete: r1 for the last part, and r2 for the weakest earlier part. For scores
// 200, 120, 180, 210, 190 the gains are 210 - 180 = 30 and 190 - 120 = 70, so part 1 is replaced.
// A gain must exceed 25, and equal gains replace nothing.
int16_t ChooseSwipeToReplace(const int16_t* scores, int16_t n) {
    if (n < 3) return -1;
    const int32_t d1 = scores[n - 2] - scores[n - 3];
    int32_t d2 = -1;
    int16_t m = -1;
    // With three scores there is no earlier part; d2 stays at -1 and the last part is the one
    // possible choice.
    if (n - 3 >= 1) {
        m = 0;
        for (int16_t i = 1; i <= n - 4; i++)
            if (scores[i] < scores[m]) m = i;
        d2 = scores[n - 1] - scores[m];
    }
    if (d2 < d1 && d1 > 25) return Cut16(n - 3);
    if (d2 > d1 && d2 > 25) return m;
    return -1;
}

int16_t ReplaceSwipe(int16_t k, Pair16 live, SlideTemplate* host) {
    const Pair16 part = SwipeRange(host, k);
    if (IsEmptyRange(part) || part.first < 0 || part.second >= host->ownCount) return -1;
    // The whole part is emptied first, so when the live range is shorter the remaining slots stay
    // empty and no old segments mix with the new ones.
    RemoveNodeRange(part.first, part.second, host);
    const int16_t count = Width(live) < Width(part) ? Width(live) : Width(part);
    int16_t moved = 0;
    for (int16_t i = 0; i < count; i++) {
        if (MoveNode(Cut16(host->ownCount + live.first + i), Cut16(part.first + i), host) != FQ_OK) break;
        // A node the splice could not enter moves nothing.
        if (NodeSlot(host, Cut16(part.first + i)) != nullptr) moved++;
    }
    return moved;
}

// Splits the slots behind the filled ones among the c - 1 further swipes, the last taking the
// remainder, each capped by segmentsSecond. With 22 own slots, 8 filled, 4 swipes and a cap of 5,
// 14 slots give a = 4 and a rest of 6, so b = 5.
void SwipeSlots(const SlideTemplate* t, int16_t* a, int16_t* b) {
    const int32_t e = t->ownCount - t->filledCount;
    const int32_t c = t->swipeCount;
    *a = *b = 0;
    if (c <= 1 || e <= 0) return;
    const int32_t limit = t->config->segmentsSecond;
    const int32_t sa = e / (c - 1) < limit ? e / (c - 1) : limit;
    const int32_t rest = e - (c - 2) * sa;
    *a = Cut16(sa);
    *b = Cut16(rest < limit ? rest : limit);
}

// Part k starts after the filled segments and k parts of width a. With 8 filled, 4 swipes, a = 4
// and b = 5, part 2 is the last and covers 16 to 20. A width of 0 gives a range that ends before
// it starts.
Pair16 SwipeRange(const SlideTemplate* t, int16_t k) {
    int16_t a = 0, b = 0;
    SwipeSlots(t, &a, &b);
    const int32_t first = t->filledCount + k * a;
    return Pair16{Cut16(first), Cut16(first + (k == t->swipeCount - 2 ? b : a) - 1)};
}

// Finds the largest cell total over a run of consecutively linked segments. With cells 100, 120,
// 90 and a single edge between the first two, the runs are 220 and 90 and the result is 220.
int16_t BestLinkedRunCoverage(const SlideTemplate* t, int16_t first, int16_t last) {
    if (first > last) return -1;
    int32_t best = 0, run = 0;
    for (int32_t i = first; i <= last; i++) {
        run += SegmentCells(t, Cut16(i));
        // At the last index next equals i, and it is the lack of an edge from a node to itself
        // that closes the final run. Such an edge in the graph would leave that run uncounted.
        const int32_t next = i + 1 < last ? i + 1 : last;
        if (FindGraphEdge(&t->graph, static_cast<uint16_t>(i), static_cast<uint16_t>(next)) < 0) {
            if (run > best) best = run;
            run = 0;
        }
    }
    return Cut16(best);
}

// Reports whether the whole template now covers clearly more than the first swipe did alone. The
// limit grows with the number of slots behind it: 12 slots at an area limit of 50 require a gain
// above 600. A template with empty own slots does not qualify.
uint32_t GainedCoverage(const SlideTemplate* t) {
    if (FilledSegmentCount(t) != t->ownCount) return 0;
    const int16_t limit = Cut16((t->ownCount - t->filledCount) * LargeAreaLimit(t->config));
    const int32_t gain = t->bestComponentArea - BestLinkedRunCoverage(t, 0, Cut16(t->filledCount - 1));
    return gain > limit ? 1u : 0u;
}

}  // namespace ridgemx
