// Two slide templates compared: the guest's segments most like the host's
// are placed on it one at a time, the best placement is rescored over the
// chosen components, and a good enough one grows into a chain along the
// consecutive segments of both templates.
#include "slide_match.h"

#include <cstring>

#include "fq_memory.h"
#include "segment_pairs.h"

namespace ridgemx {
namespace {

int16_t Cut16(int32_t v) { return static_cast<int16_t>(v); }
int32_t Abs32(int32_t v) { return v < 0 ? -v : v; }

constexpr int32_t kTopTriples = 5;
constexpr int32_t kGuestSegmentsTried = 5;
// The least a single placement can add to a chain's base score, so that one poor segment does not
// outweigh the rest; AccumulateChain applies it.
constexpr int16_t kChainBaseFloor = -325;
constexpr Pair16 kChainAreaParams = {40, 20};
constexpr Pair16 kChainOverlapParams = {50, 3840};

// Width in the low 16 bits, height in the high ones: 128 by 64 packs to 64 x 65536 + 128 =
// 4194432.
uint32_t SizeWord(const SlideTemplate* t) { return static_cast<uint32_t>(t->width) | static_cast<uint32_t>(t->height) << 16; }

// Null stands both for a node outside the list and for one no walk has reached; callers then keep
// the pose they already have or pass over the node.
MatchHypothesis* Entry(const SegmentHypothesis* chain, int32_t node) {
    const HypothesisPtrList& l = chain->subHypotheses;
    if (l.items == nullptr || node < 0 || node >= l.count || node >= l.capacity) return nullptr;
    return l.items[node];
}

// The numbers of a hypothesis without its lists.
void CopyNumbers(const MatchHypothesis* source, MatchHypothesis* target) {
    ResetHypothesis(target);
    *target = *source;
    // The lists stay with the source. A pointer left in the copy would give them two owners, and
    // releasing both hypotheses would free them twice.
    target->patchValues = nullptr;
    target->patchPoints = nullptr;
    target->patchPoses = nullptr;
}

// A chain header with room for every node of either template.
FqStatus NewChain(const SlideTemplate* host, const SlideTemplate* guest, SegmentHypothesis* c) {
    return InitSegmentHypothesisWith(ChainCapacity(host, guest), c);
}

// A caller's chain too small for the walks over both templates gets a
// list that fits.
FqStatus FitChain(const SlideTemplate* host, const SlideTemplate* guest, SegmentHypothesis* chain) {
    const int16_t n = ChainCapacity(host, guest);
    // A list that is large enough is kept as it is; otherwise the old entries are dropped with
    // their list, so this has to run before anything is stored in the chain.
    if (chain->subHypotheses.items != nullptr && chain->subHypotheses.capacity >= n) return FQ_OK;
    FreeHypothesisPtrList(&chain->subHypotheses);
    if (InitHypothesisPtrList(n, &chain->subHypotheses) != FQ_OK) return FQ_ERR_PARAM;
    // The entries are nulled up to n although count goes back to 0, because ExtendChain raises
    // count over unused entries and tests the pointer it finds there.
    NullHypothesisPtrList(n, &chain->subHypotheses);
    chain->subHypotheses.count = 0;
    return FQ_OK;
}

int16_t LimitIndex(const MatcherConfig* config) { return config->patchScoring != 0 ? 1 : 0; }

}  // namespace

// One list serves walks over the guest's nodes and walks over the host's, so it has to fit the
// larger template: 8 and 12 nodes need 12 entries.
int16_t ChainCapacity(const SlideTemplate* host, const SlideTemplate* guest) {
    return Cut16(host->nodeCount > guest->nodeCount ? host->nodeCount : guest->nodeCount);
}

FqStatus MatchTemplates(SlideTemplate* host, SlideTemplate* guest, uint32_t stage, SegmentHypothesis* chain,
                        MatchResult* result) {
    MatcherConfig* hc = host->config;
    MatcherConfig* gc = guest->config;
    // Read once before either call, so the guest's config is set from the host's value as it was
    // on entry, even if the first call changes it.
    const uint32_t patchScoring = hc->patchScoring;
    SetPatchScoring(patchScoring, stage, hc);
    SetPatchScoring(patchScoring, stage, gc);
    SetPairImageSizes(SizeWord(host), SizeWord(guest), hc);
    SetPairImageSizes(SizeWord(host), SizeWord(guest), gc);
    FqStatus s = FitChain(host, guest, chain);
    if (s == FQ_OK) s = MatchGuestSegments(host, guest, chain, result);
    // An error leaves an emptied chain with score 0, the same as a rejected match below; just the
    // status tells the two apart.
    if (s != FQ_OK) {
        ResetSegmentHypothesis(chain);
        chain->hypothesis.score = 0;
        return s;
    }
    // The components holding the two placed segments are chosen first, because the rescoring
    // weighs the placement against the areas of the chosen components.
    SelectComponent(static_cast<uint16_t>(chain->firstSegment), host);
    SelectComponent(static_cast<uint16_t>(chain->secondSegment), guest);
    ScorePendingHypothesis(hc, 1, host->chosenComponentArea, guest->chosenComponentArea, hc->areaPenaltyParams,
                           hc->overlapPenaltyParams, &chain->hypothesis);
    // A score equal to the floor is rejected too. Finding no match is not an error, hence FQ_OK.
    if (chain->hypothesis.score <= RejectFloor(hc)) {
        ResetSegmentHypothesis(chain);
        chain->hypothesis.score = 0;
        return FQ_OK;
    }
    return RefineChain(host, guest, chain, result);
}

// Gathers the triples of one guest segment at a time, best first, and notes that segment's best
// score in tops. The triples therefore stay grouped by guest segment, an order MatchGuestSegments
// relies on when it fills the host's candidates.
void CompareTemplateSegments(SlideTemplate* host, SlideTemplate* guest, TripleArray* triples, PairArray* tops) {
    triples->count = 0;
    tops->count = 0;
    TripleArray one;
    // Without this buffer both lists stay empty, and MatchGuestSegments then has no guest segment
    // to try.
    if (CreateTripleArray(static_cast<uint16_t>(host->ownCount), &one) != FQ_OK) return;
    const int16_t filled = FilledSegmentCount(guest);
    for (int16_t i = 0; i < filled && i < guest->ownCount; i++) {
        void* object = SegmentObject(guest, i);
        if (object == nullptr) continue;
        CompareWithSegments(object, i, host, nullptr, &one);
        // The sort has to come before tops is written, since data[0] is taken as the segment's
        // best triple; a segment without triples gets 0.
        SortTriplesDescending(&one);
        AppendTripleArray(&one, triples);
        if (tops->data != nullptr && tops->count < tops->capacity)
            tops->data[tops->count++] = Pair16{i, one.count > 0 ? one.data[0].third : int16_t(0)};
    }
    FreeTripleArray(&one);
}

// Counts how often each guest segment appears among the five best triples. If those belong to
// guests 3, 3, 1, 3 and 0, counts[3] is 3 and counts[2] is 0. The triples are sorted in place, so
// the caller passes a second list and keeps its grouped one.
void CountTopTriples(TripleArray* triples, I16Array* counts) {
    counts->count = counts->capacity;
    FillI16Array(0, counts);
    SortTriplesDescending(triples);
    const int32_t n = triples->count < kTopTriples ? triples->count : kTopTriples;
    for (int32_t k = 0; k < n; k++) {
        // first holds guest x 100 + host, so 307 is guest segment 3 against host segment 7.
        const int32_t g = triples->data[k].first / 100;
        if (g >= 0 && g < counts->count) counts->data[g]++;
    }
}

// Tries the guest segments in order of their best single comparison and keeps the best placement
// in chain. A segment takes part when it has a triple among the overall five best, and their
// number becomes minSegments for its try. When nothing is placed, chain keeps the no-match score.
FqStatus MatchGuestSegments(SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain,
                            MatchResult* result, PairArray* tried) {
    MatcherConfig* hc = host->config;
    if (tried != nullptr) tried->count = 0;
    const int16_t filled = FilledSegmentCount(guest);
    // The arrays start as null so that the frees at the end can run whichever of the creations
    // failed.
    TripleArray perSegment{nullptr, 0, 0}, all{nullptr, 0, 0};
    PairArray tops{nullptr, 0, 0};
    I16Array counts{nullptr, 0, 0};
    SegmentHypothesis work;
    FqStatus s = NewChain(host, guest, &work);
    const int32_t room = static_cast<int32_t>(filled) * host->ownCount;
    if (s == FQ_OK && CreateTripleArray(static_cast<uint16_t>(room), &perSegment) != FQ_OK) s = FQ_ERR_PARAM;
    if (s == FQ_OK && CreateTripleArray(static_cast<uint16_t>(room), &all) != FQ_OK) s = FQ_ERR_PARAM;
    if (s == FQ_OK && CreatePairArray(static_cast<uint16_t>(guest->ownCount), &tops) != FQ_OK) s = FQ_ERR_PARAM;
    if (s == FQ_OK && CreateI16Array(Cut16(guest->nodeCount), &counts) != FQ_OK) s = FQ_ERR_PARAM;
    ResetSegmentHypothesis(chain);
    chain->hypothesis.score = NoMatchScore();
    if (s == FQ_OK) {
        CompareTemplateSegments(host, guest, &perSegment, &tops);
        AppendTripleArray(&perSegment, &all);
        CountTopTriples(&all, &counts);
        SortPairsDescending(&tops);
        work.hypothesis.score = NoMatchScore();
        // minSegments is overwritten in the config for each try and put back after the loop. A
        // return added inside the loop would leave the host's config changed for later matches.
        const int16_t minSegments = hc->minSegments;
        for (int32_t k = 0; k < tops.count && k < kGuestSegmentsTried && k < filled &&
                            !MeetsAcceptThreshold(&work.hypothesis, hc);
             k++) {
            const int16_t i = tops.data[k].first;
            hc->minSegments = counts.data[i];
            // A segment passed over here still uses up one of the five tries, because k counts
            // places in tops.
            if (hc->minSegments <= 0) continue;
            host->candidates.count = 0;
            // The triples are already best first within a segment, so when the candidate list is
            // full it is the weaker host segments that are left out. Triple 307 for guest 3
            // becomes candidate 7 with its score.
            for (int32_t e = 0; e < perSegment.count && host->candidates.count < host->candidates.capacity; e++) {
                const Triple16 t = perSegment.data[e];
                if (t.first / 100 == i)
                    host->candidates.data[host->candidates.count++] = Pair16{Cut16(t.first - 100 * i), t.third};
            }
            if (tried != nullptr && tried->data != nullptr && tried->count < tried->capacity)
                tried->data[tried->count++] = Pair16{i, hc->minSegments};
            MatchGuestSegment(host, guest, i, 0, &work, result);
            host->candidates.count = 0;
            // A later placement has to be strictly better, so on equal scores the segment that
            // ranked higher in tops stays.
            if (work.hypothesis.score > chain->hypothesis.score) MoveSegmentHypothesis(&work, chain);
        }
        hc->minSegments = minSegments;
    }
    ReleaseSegmentHypothesis(&work);
    FreeI16Array(&counts);
    FreePairArray(&tops);
    FreeTripleArray(&all);
    FreeTripleArray(&perSegment);
    return s;
}

FqStatus MatchGuestSegment(SlideTemplate* host, SlideTemplate* guest, int16_t i, uint32_t givenPose,
                           SegmentHypothesis* chain, MatchResult* result) {
    MatcherConfig* hc = host->config;
    void* object = SegmentObject(guest, i);
    char name[kSegmentNameBytes];
    std::memcpy(name, guest->name, sizeof(name));
    name[kSegmentNameBytes - 1] = 0;
    // Adds the segment's digit at the end of the template's name: AB with segment 3 becomes AB3. A
    // name that fills all 15 places goes on unchanged.
    for (int32_t p = 0; p < 15; p++)
        if (name[p] == 0) {
            name[p] = static_cast<char>('0' + i);
            name[p + 1] = 0;
            break;
        }
    // A guest of kind 1 is matched without patch scoring, whatever the host's config says.
    const uint32_t patchFlag = guest->kind == 1 ? 0 : hc->patchScoring;
    const FqStatus s = MatchSegmentIntoHost(object, name, host, givenPose, hc->stage, patchFlag, chain, result);
    chain->secondSegment = i;
    // The features are let go after every try, matched or not, so they do not pile up over the
    // guest segments.
    if (RegionRecord* r = GetTemplateObject(hc, hc->secondSelector, object)) ReleaseRegionFeatures(r);
    return s;
}

// Turns the single placement into a chain. The placement moves to seed and chain is rebuilt from
// it as a running total, which ExtendChain fills by walking from the seed's guest segment to its
// neighbours.
FqStatus RefineChain(SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain, MatchResult* result) {
    SegmentHypothesis seed;
    FqStatus s = NewChain(host, guest, &seed);
    I16Array visited{nullptr, 0, 0};
    if (s == FQ_OK) s = MoveSegmentHypothesis(chain, &seed);
    if (s == FQ_OK && CreateI16Array(Cut16(guest->nodeCount), &visited) != FQ_OK) s = FQ_ERR_PARAM;
    if (s != FQ_OK) {
        // The placement found stays the answer.
        if (seed.subHypotheses.items != nullptr) MoveSegmentHypothesis(&seed, chain);
        ReleaseSegmentHypothesis(&seed);
        FreeI16Array(&visited);
        return s;
    }
    visited.count = visited.capacity;
    FillI16Array(0, &visited);
    // Just the flags, the pose and the two segments are carried over. The seed's scores are left
    // out because ExtendChain adds them at step 0, and they would otherwise count twice.
    ResetSegmentHypothesis(chain);
    chain->hypothesis.found = seed.hypothesis.found;
    chain->hypothesis.unscored = seed.hypothesis.unscored;
    chain->hypothesis.pose = seed.hypothesis.pose;
    chain->firstSegment = seed.firstSegment;
    chain->secondSegment = seed.secondSegment;
    NullHypothesisPtrList(FilledSegmentCount(guest), &chain->subHypotheses);
    // Room for five patch entries per pair of filled segments: 4 host and 6 guest segments give
    // 120. AccumulateChain appends the patches of every step to these lists.
    const int32_t lists = 5 * FilledSegmentCount(host) * FilledSegmentCount(guest);
    PrepareHypothesisLists(Cut16(lists), &chain->hypothesis);
    // Step 0 takes the seed as already placed, so it is added to the chain without being matched
    // again.
    s = ExtendChain(host, guest, &seed, chain, 0, &visited, result);
    FreeI16Array(&visited);
    ReleaseSegmentHypothesis(&seed);
    return s;
}

// Adds one placement to acc, then tries the guest's neighbour on either side. ExtendChain and
// StepChain call each other, all with the same acc and visited, so what one direction has added is
// already in the score when the other is tried.
FqStatus ExtendChain(SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* current, SegmentHypothesis* acc,
                     int16_t step, I16Array* visited, MatchResult* result) {
    MatcherConfig* hc = host->config;
    SegmentHypothesis w;
    FqStatus s = NewChain(host, guest, &w);
    if (s == FQ_OK) s = MoveSegmentHypothesis(current, &w);
    if (s != FQ_OK) {
        ReleaseSegmentHypothesis(&w);
        return FQ_ERR_PARAM;
    }
    if (step != 0) {
        MatchResult stepResult;
        InitMatchResult(&stepResult);
        // Matched into a result of its own, so that fields this step leaves unset do not wipe out
        // what earlier steps reported.
        s = RematchSegment(host, guest, &w, step, &stepResult);
        if (result != nullptr) MergeMatchResults(&stepResult, result);
    }
    AccumulateChain(&w.hypothesis, acc);
    // The entry of the guest node just placed.
    const int16_t g = w.secondSegment;
    HypothesisPtrList& entries = acc->subHypotheses;
    if (entries.items != nullptr && g >= 0 && g < entries.capacity) {
        if (g >= entries.count) entries.count = Cut16(g + 1);
        // The list owns its entries: an earlier clone for the same guest node is released and
        // freed before the new one takes its place.
        if (entries.items[g] != nullptr) {
            ReleaseHypothesis(entries.items[g]);
            MemFree(entries.items[g]);
        }
        entries.items[g] = CloneHypothesis(&w.hypothesis);
    }
    // The total is scored again after every placement, because StepChain reads acc's score to
    // decide whether to go on.
    ScorePendingHypothesis(hc, Cut16(hc->segmentsSecond), host->chosenComponentArea, guest->chosenComponentArea,
                           kChainAreaParams, kChainOverlapParams, &acc->hypothesis);
    // The new placement serves as the base for the next steps if it was scored and reached at
    // least 1; otherwise they start from the one handed in.
    SegmentHypothesis* base = (w.hypothesis.unscored == 0 && w.hypothesis.score >= 1) ? &w : current;
    // Marked before either step is taken. Without the mark two neighbouring nodes could call each
    // other back and be added again and again.
    if (current->secondSegment >= 0 && current->secondSegment < visited->count)
        visited->data[current->secondSegment] = 1;
    if (s == FQ_OK) s = StepChain(host, guest, -1, base, acc, visited, result);
    if (s == FQ_OK) s = StepChain(host, guest, 1, base, acc, visited, result);
    ReleaseSegmentHypothesis(&w);
    return s;
}

// Sums one placement into the chain's totals, which are cut to 16 bits. A base score of -500
// counts as -325, while 40 counts as 40. Patch lists are joined when both sides have them.
void AccumulateChain(MatchHypothesis* w, SegmentHypothesis* acc) {
    MatchHypothesis& a = acc->hypothesis;
    a.secondArea = Cut16(a.secondArea + w->secondArea);
    a.overlap = Cut16(a.overlap + w->overlap);
    a.pairScore = Cut16(a.pairScore + w->pairScore);
    a.patchBonus = Cut16(a.patchBonus + w->patchBonus);
    a.baseScore = Cut16(a.baseScore + (w->baseScore > kChainBaseFloor ? w->baseScore : kChainBaseFloor));
    if (w->patchValues != nullptr && a.patchValues != nullptr) AppendI16Array(w->patchValues, a.patchValues);
    if (w->patchPoses != nullptr && a.patchPoses != nullptr) AppendTripleArray(w->patchPoses, a.patchPoses);
}

FqStatus StepChain(SlideTemplate* host, SlideTemplate* guest, int16_t dir, SegmentHypothesis* base,
                   SegmentHypothesis* acc, I16Array* visited, MatchResult* result) {
    const int32_t score = acc->hypothesis.score;
    // The chain stops growing once its score is above the limit, as more segments would not change
    // the outcome here, and also when it falls below 1. Both count as a normal end.
    if (score > ChainTypeLimits[LimitIndex(host->config)] || score < 1) return FQ_OK;
    const int16_t node = base->secondSegment;
    if (node < 0 || node >= guest->nodeCount) return FQ_OK;
    I16Array members;
    if (CreateI16Array(Cut16(guest->nodeCount), &members) != FQ_OK) return FQ_ERR_PARAM;
    FqStatus s = ListReachableNodes(&guest->graph, static_cast<uint16_t>(node), &members);
    const int16_t n = s == FQ_OK ? NextComponentNode(guest, &members, node, dir) : node;
    FreeI16Array(&members);
    if (s != FQ_OK) return s;
    // NextComponentNode answers with the node itself when there is no neighbour to go to, so a
    // marked node ends the walk in this direction as well.
    if (n < 0 || n >= visited->count || visited->data[n] != 0) return FQ_OK;
    SegmentHypothesis seed;
    s = NewChain(host, guest, &seed);
    if (s == FQ_OK) s = ChooseChainBase(host, guest, base, n, &seed);
    if (s == FQ_OK) s = ExtendChain(host, guest, &seed, acc, dir, visited, result);
    ReleaseSegmentHypothesis(&seed);
    return s;
}

// Looks for the member closest to node + dir and accepts it if a consecutive-strip edge joins the
// two. With members 2, 4 and 7, node 4 and dir 1, the closest to 5 is 4 itself, so the answer is 4
// and the walk stops. Other edges, such as those with a turned pose, are refused too.
int16_t NextComponentNode(const SlideTemplate* t, const I16Array* members, int16_t node, int16_t dir) {
    if (members->data == nullptr || members->count <= 0) return node;
    const int16_t k = FindNearestI16(Cut16(node + dir), members);
    const int16_t m = members->data[k];
    if (m == node || m < 0 || node < 0) return node;
    const int16_t e = FindGraphEdge(&t->graph, static_cast<uint16_t>(m), static_cast<uint16_t>(node));
    if (e < 0 || e >= t->pairs.capacity || t->pairs.data == nullptr) return node;
    const PairRecord* p = static_cast<const PairRecord*>(t->pairs.data[e]);
    if (p == nullptr || p->hypothesis == nullptr) return node;
    const Pose& pose = p->hypothesis->pose;
    return pose.angle == 0 && pose.dy == t->config->firstHeight ? m : node;
}

// Decides from which host segment the pose of guest node n is predicted. Every host segment j with
// a good enough entry in source is tried: its pose is carried through the guest's graph, and the
// one that puts n nearest to the origin wins. Landings of (30, -20) and (-5, 40) measure 50 and
// 45, so the second is taken.
FqStatus ChooseChainBase(SlideTemplate* host, SlideTemplate* guest, const SegmentHypothesis* source, int16_t n,
                         SegmentHypothesis* out) {
    const int16_t strict = StrictScoreThreshold(host->config);
    I16Array queue;
    if (CreateI16Array(Cut16(guest->nodeCount), &queue) != FQ_OK) return FQ_ERR_PARAM;
    SegmentHypothesis trial;
    FqStatus s = NewChain(host, guest, &trial);
    // Used when no entry qualifies or none brings n nearer than 10000: the base then stays on the
    // host segment it already had.
    int16_t winner = source->firstSegment;
    int32_t nearest = 10000;
    for (int32_t j = 0; s == FQ_OK && j < source->subHypotheses.count; j++) {
        const MatchHypothesis* e = Entry(source, j);
        if (e == nullptr || e->unscored != 0 || e->score <= strict) continue;
        CopyNumbers(e, &trial.hypothesis);
        // The entries of source are read by host segment here, whereas those ExtendChain stores in
        // acc go by guest node.
        trial.firstSegment = Cut16(j);
        trial.secondSegment = source->secondSegment;
        // The queue is shared by all the walks and has to be empty at the start of each, or nodes
        // of the previous trial would be carried into this one.
        queue.count = 0;
        s = PropagateFromChainEnd(guest, &queue, &trial);
        const MatchHypothesis* at = s == FQ_OK ? Entry(&trial, n) : nullptr;
        if (at == nullptr) continue;
        const int32_t d = Abs32(at->pose.dx) + Abs32(at->pose.dy);
        if (d < nearest) {
            nearest = d;
            winner = Cut16(j);
        }
    }
    ReleaseSegmentHypothesis(&trial);
    if (s == FQ_OK) {
        CopyNumbers(&source->hypothesis, &out->hypothesis);
        // Without an entry for the winner, the pose and tolerance copied from source just above
        // remain.
        if (const MatchHypothesis* e = Entry(source, winner)) {
            out->hypothesis.pose = e->pose;
            out->hypothesis.tolerance = e->tolerance;
        }
        out->firstSegment = winner;
        out->secondSegment = source->secondSegment;
        queue.count = 0;
        // The walk is repeated for the winner because trial holds the poses of the last segment
        // tried, which need not be the best.
        s = PropagateFromChainEnd(guest, &queue, out);
    }
    if (s == FQ_OK) {
        if (const MatchHypothesis* e = Entry(out, n)) {
            out->hypothesis.pose = e->pose;
            out->hypothesis.tolerance = e->tolerance;
        }
        // The entries were needed just to find the pose of n. They are cleared so that out goes
        // back as a plain starting point, and RematchSegment can fill the list anew with host
        // nodes.
        ClearHypothesisPtrList(&out->subHypotheses);
        out->secondSegment = n;
    }
    FreeI16Array(&queue);
    return s;
}

// Follows the guest's step on the host's side: the pose is carried over the host's graph, and the
// neighbour of firstSegment in the same direction becomes the new host segment. If there is none,
// the new guest segment is matched from the old host segment. The queue filled by the walk doubles
// as the list of reachable nodes.
FqStatus RematchSegment(SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain, int16_t step,
                        MatchResult* result) {
    I16Array queue;
    if (CreateI16Array(Cut16(host->nodeCount), &queue) != FQ_OK) return FQ_ERR_PARAM;
    FqStatus s = PropagateChainPoses(host, &queue, chain);
    if (s == FQ_OK) {
        const int16_t m = NextComponentNode(host, &queue, chain->firstSegment, step);
        if (const MatchHypothesis* e = Entry(chain, m)) {
            chain->hypothesis.pose = e->pose;
            chain->hypothesis.tolerance = e->tolerance;
        }
        chain->firstSegment = m;
        // The 1 says that the pose is given, so the predicted pose and tolerance have to be in the
        // chain before this call.
        s = MatchGuestSegment(host, guest, chain->secondSegment, 1, chain, result);
    }
    FreeI16Array(&queue);
    return s;
}

// Lays a step's result over the running one. A segment of -1 means not set and leaves the earlier
// value, the flags gather by OR, and the origin is replaced when the step has a nonzero area.
void MergeMatchResults(const MatchResult* src, MatchResult* dst) {
    if (src->firstSegment != -1) dst->firstSegment = src->firstSegment;
    if (src->lastSegment != -1) dst->lastSegment = src->lastSegment;
    dst->matched |= src->matched;
    dst->extent |= src->extent;
    int16_t size = 0, area = 0;
    GetResultOrigin(src, &size, &area);
    if (area != 0) std::memcpy(dst->origin, src->origin, sizeof(dst->origin));
}

}  // namespace ridgemx
