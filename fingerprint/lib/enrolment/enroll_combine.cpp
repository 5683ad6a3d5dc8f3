// Aligning the swipes of an enrolment and combining them into one template.
#include "enroll_combine.h"

#include <cstring>

#include "fq_memory.h"
#include "slide_match.h"

namespace ridgemx {
namespace {

int16_t Cut16(int32_t v) { return static_cast<int16_t>(v); }

// Bounded by the capacity and not the count, so a loop over edge slots can pass any index and skip
// the nulls.
PairRecord* PairIn(const SlideTemplate* t, int32_t e) {
    if (t->pairs.data == nullptr || e < 0 || e >= t->pairs.capacity) return nullptr;
    return static_cast<PairRecord*>(t->pairs.data[e]);
}

// Chains are stored under the same edge slot as the pair records, so one index e serves for PairIn
// and ChainIn.
SegmentHypothesis* ChainIn(const EnrollCollection* c, int32_t e) {
    if (c->chains.data == nullptr || e < 0 || e >= c->chains.capacity) return nullptr;
    return static_cast<SegmentHypothesis*>(c->chains.data[e]);
}

void FreeSwipe(SlideTemplate* t) {
    FreeSlideTemplate(t);
    MemFree(t);
}

// The pair's chain seen from the seed (its firstSegment a seed segment),
// without the sub-hypotheses.
FqStatus SeedChain(const EnrollCollection* c, int16_t seed, int32_t e, SegmentHypothesis* out) {
    const PairRecord* p = PairIn(&c->nodes, e);
    const SegmentHypothesis* chain = ChainIn(c, e);
    if (p == nullptr || chain == nullptr) return FQ_ERR_PARAM;
    if (InitSegmentHypothesisWith(0, out) != FQ_OK) return FQ_ERR_PARAM;
    MatchHypothesis head = chain->hypothesis;
    // The head is a plain member copy, so these pointers would still refer to the stored chain's
    // arrays. Clearing them keeps the caller's release of out away from those arrays.
    head.patchValues = nullptr;
    head.patchPoints = nullptr;
    head.patchPoses = nullptr;
    out->hypothesis = head;
    out->firstSegment = chain->firstSegment;
    out->secondSegment = chain->secondSegment;
    // A stored chain is seen from nodeA. If the seed is the other end, the chain is inverted so
    // that firstSegment refers to the seed. The seed must be one of the pair's ends.
    if (p->nodeA != seed) InvertSegmentHypothesis(out);
    return FQ_OK;
}

}  // namespace

// Null for an index outside the own slots and for a slot that holds no swipe, including one whose
// template CombineEnrollSwipes has handed out.
SlideTemplate* SwipeAt(const EnrollCollection* collection, int16_t i) {
    if (i < 0 || i >= collection->nodes.ownCount) return nullptr;
    SegmentSlot* slot = NodeSlot(&collection->nodes, i);
    return slot != nullptr ? static_cast<SlideTemplate*>(slot->object) : nullptr;
}

FqStatus AlignEnrollSwipe(ReconstructionSet* swipe, EnrollCollection* collection) {
    if (collection->builder == nullptr) return FQ_ERR_PARAM;
    const int16_t i = FirstFreeSegmentSlot(&collection->nodes);
    // A full collection is no error: the swipe is left out and the call reports success.
    if (i < 0) return FQ_OK;
    // A swipe whose template cannot be made whole is not entered.
    SlideTemplate* t = static_cast<SlideTemplate*>(MemAlloc(sizeof(SlideTemplate)));
    if (t == nullptr) return FQ_ERR_PARAM;
    // Cleared before building, because the failure path hands the template to FreeSwipe however
    // far the build got.
    std::memset(t, 0, sizeof(*t));
    MatchResult built;
    InitMatchResult(&built);
    FqStatus s = BuildLiveTemplate(swipe, &collection->builder->swipe, 1, t, &built);
    if (s != FQ_OK) {
        FreeSwipe(t);
        return s;
    }
    // The node is named by one character counted from '0', so slot 3 is called "3".
    const char name[2] = {static_cast<char>('0' + i), 0};
    s = SetNode(i, t, name, &collection->nodes);
    if (s != FQ_OK) {
        // SetNode did not take the template over, so it is still owned here.
        FreeSwipe(t);
        return s;
    }
    // The swipe is held from here on; a link that cannot be made is
    // missing, as a failed match would leave it unweighted.
    AlignWithEarlierSwipes(i, collection);
    return FQ_OK;
}

// Links swipe i with every other swipe held, whether its slot is lower or higher. A failure on one
// pair does not stop the others; the first error is kept and returned at the end.
FqStatus AlignWithEarlierSwipes(int16_t i, EnrollCollection* collection) {
    SlideTemplate* t = SwipeAt(collection, i);
    if (t == nullptr) return FQ_ERR_PARAM;
    FqStatus first = FQ_OK;
    for (int16_t j = 0; j < collection->nodes.ownCount; j++) {
        SlideTemplate* other = j != i ? SwipeAt(collection, j) : nullptr;
        if (other == nullptr) continue;
        SegmentHypothesis* c = static_cast<SegmentHypothesis*>(MemAlloc(sizeof(SegmentHypothesis)));
        if (c == nullptr) {
            if (first == FQ_OK) first = FQ_ERR_PARAM;
            continue;
        }
        const int16_t room = Cut16(t->nodeCount > 15 ? t->nodeCount : 15);
        FqStatus s = InitSegmentHypothesisWith(room, c);
        if (s == FQ_OK) MatchSwipePair(t, other, c);
        // The record takes the chain's head; the chain itself is kept by
        // edge slot.
        MatchHypothesis head;
        InitHypothesis(&head);
        head.pose = c->hypothesis.pose;
        head.tolerance = c->hypothesis.tolerance;
        head.score = c->hypothesis.score;
        // Swipe i is the host of the match and is stored as nodeA, so the chain's firstSegment
        // belongs to nodeA. SeedChain relies on this when it decides whether to invert.
        PairRecord r{&head, i, j};
        int16_t id = -1;
        if (s == FQ_OK) s = AddPairRecord(&collection->nodes, &r, &id);
        if (s == FQ_OK && id < 0) s = FQ_ERR_PARAM;
        if (s != FQ_OK) {
            // The chain has not been put into the collection yet, so it is released here, contents
            // first and then the record.
            ReleaseSegmentHypothesis(c);
            MemFree(c);
            if (first == FQ_OK) first = s;
            continue;
        }
        // A chain left in this slot from before is destroyed first, since overwriting the pointer
        // would lose it. From the next line on the collection owns c.
        DeletePtrArrayItem(id, &collection->chains);
        collection->chains.data[id] = c;
    }
    return first;
}

// Matches both swipes under one temporary configuration derived from the host's. The templates are
// changed for the duration of the call, so neither may be used elsewhere meanwhile.
FqStatus MatchSwipePair(SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain) {
    MatcherConfig shared;
    DeriveSelfMatchConfig(host->config, &shared);
    MatcherConfig* const hostConfig = host->config;
    MatcherConfig* const guestConfig = guest->config;
    const uint32_t guestKind = guest->kind;
    host->config = guest->config = &shared;
    guest->kind = 0;
    MatchResult scratch;
    InitMatchResult(&scratch);
    const FqStatus s = MatchTemplates(host, guest, 0, chain, &scratch);
    // Restored on failure as well as success, and before shared is freed, so that neither template
    // is left pointing at a local configuration.
    host->config = hostConfig;
    guest->config = guestConfig;
    guest->kind = guestKind;
    FreeMatcherConfig(&shared);
    return s;
}

SlideTemplate* CombineEnrollSwipes(EnrollCollection* collection, uint32_t requirePairs, uint32_t final) {
    if (collection->builder == nullptr) return nullptr;
    const int16_t seed = PickSeedSwipe(collection, final);
    if (seed < 0) return nullptr;
    // The seed is extended in place, so the template handed out below is the swipe's own record
    // and not a copy.
    BuildCombinedTemplate(seed, requirePairs, collection);
    // Handed over: the slot no longer frees it.
    SegmentSlot* slot = NodeSlot(&collection->nodes, seed);
    SlideTemplate* t = static_cast<SlideTemplate*>(slot->object);
    // After this SwipeAt gives null for the seed, and the caller has to free the template. Its
    // pair records and chains remain in the collection.
    slot->object = nullptr;
    return t;
}

// Packs two measures into one number: link weight in thousands and component area in hundreds
// below that. An area of 2500 scales to 25; links of weight 2 and 1 add 3000, giving 3025. That
// splits into k = 3 and r = 2500, enough for the stricter test. Of equal values the lowest slot
// wins.
int16_t PickSeedSwipe(const EnrollCollection* collection, uint32_t final) {
    const SlideTemplate* nodes = &collection->nodes;
    int16_t v[kMaxGraphNodes] = {};
    // The array header borrows stack storage, so it must not be passed to FreeI16Array.
    I16Array values{v, 0, Cut16(kMaxGraphNodes)};
    values.count = nodes->ownCount < values.capacity ? nodes->ownCount : values.capacity;
    for (int16_t i = 0; i < values.count; i++) {
        const SlideTemplate* t = SwipeAt(collection, i);
        v[i] = t != nullptr ? t->bestComponentArea : 0;
    }
    // Scaling comes before the link weights are added. A 16-bit area shrinks to at most 328, so it
    // cannot carry into the thousands.
    ScaleI16Array(1, 100, &values);
    for (int32_t e = 0; e < nodes->pairs.capacity; e++) {
        const PairRecord* p = PairIn(nodes, e);
        const SegmentHypothesis* chain = ChainIn(collection, e);
        if (p == nullptr || chain == nullptr) continue;
        int32_t w = chain->hypothesis.score / (ChainTypeLimits[0] / 2);
        // A link counts 0, 1 or 2 and is credited to both of its swipes, so one very high score
        // cannot outweigh several links.
        w = w < 0 ? 0 : (w > 2 ? 2 : w);
        const int16_t ends[2] = {p->nodeA, p->nodeB};
        for (int16_t end : ends)
            if (end >= 0 && end < values.count) v[end] = Cut16(v[end] + 1000 * w);
    }
    const int16_t seed = ArgMaxI16(&values);
    if (seed < 0) return -1;
    const int32_t k = v[seed] / 1000;
    const int32_t r = (v[seed] - 1000 * k) * 100;
    // The final attempt refuses a seed only if it has neither link weight nor enough area;
    // otherwise both are required. The area was rounded to hundreds, so 1250 becomes 13 and
    // reaches 1300.
    if (final != 0) return (k < 1 && r < 1300) ? -1 : seed;
    return (k < 2 || r < 2000) ? -1 : seed;
}

void TrimSeedSwipe(int16_t seed, int16_t parts, EnrollCollection* collection) {
    SlideTemplate* t = SwipeAt(collection, seed);
    if (t == nullptr || parts <= 0) return;
    const int16_t F = FilledSegmentCount(t);
    const int16_t L = Cut16(F - 1);
    // A swipe with a single filled segment, or none, is not trimmed.
    if (L <= 0) return;
    for (int32_t e = 0; e < collection->nodes.pairs.capacity; e++) {
        const PairRecord* p = PairIn(&collection->nodes, e);
        const SegmentHypothesis* chain = ChainIn(collection, e);
        if (p == nullptr || chain == nullptr) continue;
        // A chain that meets the seed at its last segment needs that segment, so nothing is
        // removed.
        if ((p->nodeA == seed && chain->firstSegment == L) || (p->nodeB == seed && chain->secondSegment == L)) return;
    }
    const RegionRecord* last = NodeObject(t, L);
    const int16_t coverage = last != nullptr ? RegionCoverage(last) : 0;
    // Removes the last segment only if it covers little and free space is short. With 20 own
    // slots, 12 filled and 2 parts, 8 / 2 = 4 is below 5, so a segment of coverage under 70 goes.
    if (coverage < 70 && (t->ownCount - F) / parts < 5) RemoveNode(L, t);
}

void BuildCombinedTemplate(int16_t seed, uint32_t requirePairs, EnrollCollection* collection) {
    SlideTemplate* t = SwipeAt(collection, seed);
    if (t == nullptr) return;
    const int16_t parts = collection->builder->swipe.firstEffWidth == 128 ? 3 : 2;
    // Trimming can lower the number of filled segments, so it must come before filledCount is
    // stored and before the first target is computed.
    TrimSeedSwipe(seed, parts, collection);
    t->swipeCount = parts;
    t->filledCount = FilledSegmentCount(t);
    int16_t a = 0, b = 0;
    SwipeSlots(t, &a, &b);
    int16_t n = FilledSegmentCount(t);
    for (int16_t p = 2; p <= parts; p++) {
        // The last part takes width b and the parts before it take a.
        const int16_t w = p == parts ? b : a;
        if (w <= 0) break;
        // The target range includes both ends: with n = 12 and w = 4 it is 12 to 15, and the next
        // part starts at 16.
        const Pair16 target{n, Cut16(n + w - 1)};
        int16_t donor = -1;
        Pair16 range = kEmptyRange;
        uint32_t anchor = 0;
        if (!ChooseDonorRange(seed, requirePairs, w, collection, &donor, &range, &anchor)) break;
        SpliceDonorRange(seed, donor, target, range, anchor, requirePairs, collection);
        n = Cut16(n + w);
    }
    t->merged = GainedCoverage(t);
}

// Rates windows of width w in the swipes linked to the seed and returns the best one. False leaves
// donor at -1 and range empty, which ends the extension in BuildCombinedTemplate.
bool ChooseDonorRange(int16_t seed, uint32_t requirePairs, int16_t w, EnrollCollection* collection, int16_t* donor,
                      Pair16* range, uint32_t* anchor) {
    *donor = -1;
    *range = kEmptyRange;
    *anchor = 0;
    SlideTemplate* t = SwipeAt(collection, seed);
    const SlideTemplate* nodes = &collection->nodes;
    if (t == nullptr) return false;
    const int16_t n = Cut16(nodes->nodeCount);
    // The headers start empty because the chain of creations below stops at its first failure,
    // while the release at the end runs over all five.
    I16Array neighbours{nullptr, 0, 0}, edges{nullptr, 0, 0}, values{nullptr, 0, 0}, anchors{nullptr, 0, 0};
    TripleArray entries{nullptr, 0, 0};
    bool ok = CreateI16Array(n, &neighbours) == FQ_OK && CreateI16Array(n, &edges) == FQ_OK &&
              CreateI16Array(Cut16(t->nodeCount), &values) == FQ_OK &&
              CreateI16Array(Cut16(t->nodeCount), &anchors) == FQ_OK &&
              CreateTripleArray(static_cast<uint16_t>(n * t->nodeCount), &entries) == FQ_OK;
    if (ok) GetNodeNeighbours(&nodes->graph, static_cast<uint16_t>(seed), &neighbours, &edges);
    for (int32_t k = 0; ok && k < neighbours.count; k++) {
        const int16_t d = neighbours.data[k];
        SlideTemplate* other = SwipeAt(collection, d);
        // The values and anchors arrays are sized by the seed's node count, so a swipe with a
        // different count cannot be rated with them.
        if (other == nullptr || other->nodeCount != t->nodeCount || FilledSegmentCount(other) == 0) continue;
        SegmentHypothesis chain;
        if (SeedChain(collection, seed, edges.data[k], &chain) != FQ_OK) continue;
        const bool good = chain.hypothesis.score > DonorChainLimits[0];
        if (good || requirePairs == 0) {
            // A weak link is used only when pairs are not required, and then without its chain, so
            // its alignment does not enter the values.
            if (HostOverlayValues(good ? &chain : nullptr, t, other, &values) == FQ_OK) {
                MarkAnchorNodes(other, &values, &anchors);
                ScoreNodeWindows(&values, &anchors, w, requirePairs == 0 ? 1u : 0u, d, &entries);
            }
        }
        ReleaseSegmentHypothesis(&chain);
    }
    if (ok && entries.count > 0) {
        // Entries from all donors compete in one list; the first member names the donor and the
        // third is the score sorted on.
        SortTriplesDescending(&entries);
        *donor = entries.data[0].first;
        *range = WindowRange(entries.data[0].second);
        *anchor = WindowHasAnchor(entries.data[0].second) ? 1u : 0u;
    }
    FreeTripleArray(&entries);
    FreeI16Array(&anchors);
    FreeI16Array(&values);
    FreeI16Array(&edges);
    FreeI16Array(&neighbours);
    return *donor >= 0;
}

void SpliceDonorRange(int16_t seed, int16_t donor, Pair16 target, Pair16 source, uint32_t anchor,
                      uint32_t requirePairs, EnrollCollection* collection) {
    SlideTemplate* t = SwipeAt(collection, seed);
    SlideTemplate* other = SwipeAt(collection, donor);
    // The graph's edge index is also the slot of the pair record and the chain, so it can be
    // passed straight to SeedChain.
    const int16_t e = FindGraphEdge(&collection->nodes.graph, static_cast<uint16_t>(seed), static_cast<uint16_t>(donor));
    if (t == nullptr || other == nullptr || e < 0) return;
    SegmentHypothesis chain;
    if (SeedChain(collection, seed, e, &chain) != FQ_OK) return;
    uint32_t spliced = 0;
    SpliceLiveRange(&chain, target, source, anchor, requirePairs, t, other, &spliced);
    ReleaseSegmentHypothesis(&chain);
    // The seed's component summary is computed again only if segments were actually added.
    if (spliced != 0) SummariseBestComponent(t);
}

}  // namespace ridgemx
