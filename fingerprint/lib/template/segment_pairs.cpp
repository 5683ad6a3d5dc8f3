// The pair search that places one guest segment on a host template.
#include "segment_pairs.h"

#include "fq_memory.h"

namespace ridgemx {
namespace {

// Narrows without a clamp: a value outside -32768 to 32767 comes out as a different number, so
// callers must keep counts and sums in range.
int16_t Cut16(int32_t v) { return static_cast<int16_t>(v); }

// The bound is the capacity, not the count, because records sit at the index of their host segment
// and the array may have holes. Null therefore means either no such slot or no pair there yet.
PairRecord* PairIn(const PtrArray* list, int32_t i) {
    if (list->data == nullptr || i < 0 || i >= list->capacity) return nullptr;
    return static_cast<PairRecord*>(list->data[i]);
}

MatchHypothesis* BestPairHypothesis(const SlideTemplate* host, int32_t i) {
    PairRecord* p = PairIn(&host->bestPairs, i);
    return p != nullptr ? p->hypothesis : nullptr;
}

MatchHypothesis* ChainEntry(const SegmentHypothesis* chain, int32_t node) {
    const HypothesisPtrList& l = chain->subHypotheses;
    if (l.items == nullptr || node < 0 || node >= l.count || node >= l.capacity) return nullptr;
    return l.items[node];
}

// A fresh pair record {new hypothesis, a, b}, or null.
PairRecord* NewPairRecord(int16_t a, int16_t b) {
    PairRecord* p = static_cast<PairRecord*>(MemAlloc(sizeof(PairRecord)));
    if (p == nullptr) return nullptr;
    p->hypothesis = static_cast<MatchHypothesis*>(MemAlloc(sizeof(MatchHypothesis)));
    // The half-made record is freed here, so a caller sees either a whole record or null and has
    // nothing to clean up.
    if (p->hypothesis == nullptr) {
        MemFree(p);
        return nullptr;
    }
    InitHypothesis(p->hypothesis);
    p->nodeA = a;
    p->nodeB = b;
    return p;
}

// Room for one flag per node of the host, all clear.
FqStatus CreateMarks(const SlideTemplate* host, I16Array* marks) {
    if (CreateI16Array(Cut16(host->nodeCount), marks) != FQ_OK) return FQ_ERR_PARAM;
    // The flags are addressed by node number rather than appended, so the count is raised to the
    // full capacity before they are cleared.
    marks->count = marks->capacity;
    FillI16Array(0, marks);
    return FQ_OK;
}

// The hypothesis' numbers without its lists.
void CopyHypothesisFields(const MatchHypothesis* source, MatchHypothesis* target) {
    // The target is reset first because the struct copy overwrites its list pointers, and lists it
    // still held could no longer be reached. The three pointers are then nulled: otherwise source
    // and target would both own the same lists and releasing both would free them twice.
    ResetHypothesis(target);
    *target = *source;
    target->patchValues = nullptr;
    target->patchPoints = nullptr;
    target->patchPoses = nullptr;
}

// Chain poses propagated over the host from a copy of the chain's start, so
// that the chain itself keeps its lists and entries.
struct PropagatedCopy {
    SegmentHypothesis chain;
    I16Array queue;
};

FqStatus PropagateCopy(const SegmentHypothesis* chain, SlideTemplate* host, PropagatedCopy* out) {
    // Set before the first return, so that FreePropagatedCopy finds an empty queue and not a stray
    // pointer when a step ahead of its creation fails.
    out->queue = I16Array{nullptr, 0, 0};
    FqStatus s = InitSegmentHypothesisWith(Cut16(host->nodeCount), &out->chain);
    if (s != FQ_OK) return FQ_ERR_PARAM;
    CopyHypothesisFields(&chain->hypothesis, &out->chain.hypothesis);
    out->chain.firstSegment = chain->firstSegment;
    out->chain.secondSegment = chain->secondSegment;
    if (CreateI16Array(Cut16(host->nodeCount), &out->queue) != FQ_OK) return FQ_ERR_PARAM;
    return PropagateChainPoses(host, &out->queue, &out->chain);
}

void FreePropagatedCopy(PropagatedCopy* c) {
    ReleaseSegmentHypothesis(&c->chain);
    FreeI16Array(&c->queue);
}

// A prior that keeps the search inside a chain entry's window.
void WindowPrior(const MatchHypothesis* entry, PosePrior* prior) {
    const PoseWindow window{entry->pose, entry->tolerance};
    InitPosePrior(prior);
    SetPosePriorFromWindow(&window, 1, 0, prior);
}

// Own segments take indexes 0 to ownCount - 1, so the guest sits at ownCount. Null means an empty
// guest node; PairSearch then makes no comparison and BuildChain ends with score 0.
void* GuestObject(const SlideTemplate* host) {
    SegmentSlot* slot = NodeSlot(host, host->ownCount);
    return slot != nullptr ? slot->object : nullptr;
}

}  // namespace

FqStatus MatchSegmentIntoHost(void* object, const char* name, SlideTemplate* host, uint32_t givenPose,
                              uint32_t stageWord, uint32_t patchFlag, SegmentHypothesis* chain, MatchResult* result) {
    SetPatchScoring(patchFlag, stageWord, host->config);
    // A guest that cannot be entered is searched as an empty node: it pairs
    // with nothing and leaves the chain at 0.
    SetNode(host->ownCount, object, name, host);
    SearchSegmentPairs(givenPose, chain, host);
    // The result has to be written before the reset, and the guest node is removed before the
    // component is summarised, so the reported size and area describe the host without the guest.
    FinishSegmentSearch(host, result);
    ResetSegmentSearch(host);
    return FQ_OK;
}

void FinishSegmentSearch(SlideTemplate* host, MatchResult* result) {
    if (result != nullptr) InitMatchResult(result);
    RemoveNode(host->ownCount, host);
    // The summary is computed just at stage 0 while no area is known. Otherwise the numbers the
    // host already carries, including merged, are reported unchanged.
    if (host->config->stage == 0 && host->bestComponentArea == 0) {
        SummariseBestComponent(host);
        host->chosenComponentSize = host->bestComponentSize;
        host->chosenComponentArea = host->bestComponentArea;
        host->merged = static_cast<uint32_t>(IsTemplateConsistent(host));
    }
    if (result != nullptr) {
        SetResultOrigin(result, Cut16(host->bestComponentSize), host->bestComponentArea);
        result->extent = host->merged;
    }
}

void ResetSegmentSearch(SlideTemplate* host) {
    ResetPtrArray(host->ownCount, &host->bestPairs);
    // With reservedFlag set, the pending pairs outlive the search so that the caller can take
    // them. SpliceLiveRange sets the flag for this, and CollectLivePairs reads the list after its
    // rematch.
    if (host->config->reservedFlag == 0) ResetPtrArray(host->ownCount, &host->pendingPairs);
    host->candidates.count = 0;
    RemoveNode(host->ownCount, host);
}

FqStatus SearchSegmentPairs(uint32_t givenPose, SegmentHypothesis* chain, SlideTemplate* host) {
    // Without a given pose the chain is output alone and starts blank. With one, its pose and
    // firstSegment are input to the candidate search and must survive until then.
    if (givenPose == 0) ResetSegmentHypothesis(chain);
    PairArray starts;
    FqStatus s = CreatePairArray(static_cast<uint16_t>(host->ownCount), &starts);
    if (s == FQ_OK) s = FindStartSegments(givenPose, chain, host, &starts);
    else s = FQ_ERR_PARAM;
    SegmentHypothesisList chains;
    // Losing the list is not fatal: with an empty one BestChainOverStarts frees the chains it
    // grows itself, and CollectPendingPairs has nothing to walk.
    if (InitSegmentHypothesisList(starts.count, &chains) != FQ_OK) chains = SegmentHypothesisList{nullptr, 0, 0};
    BestChainOverStarts(givenPose, chain, host, &starts, &chains);
    // This regrows the kept chains in place, so it has to come before the list is freed.
    if (host->config->reservedFlag != 0) CollectPendingPairs(givenPose, &chains, host);
    // When no start was tried, the score is still the no-match value set in BestChainOverStarts; a
    // negative one is raised to 0 for the caller.
    if (chain->hypothesis.score < 0) chain->hypothesis.score = 0;
    FreeSegmentHypothesisList(&chains);
    FreePairArray(&starts);
    return s;
}

// Works in two passes: PairSearch verifies segments and leaves the pairs in bestPairs, then
// SelectStartSegments ranks those pairs. The second pass reads just what the first one stored.
FqStatus FindStartSegments(uint32_t givenPose, const SegmentHypothesis* chain, SlideTemplate* host,
                           PairArray* starts) {
    starts->count = 0;
    const int16_t t = StageThreshold(host->config, host->config->stage != 0);
    FqStatus s = PairSearch(t, givenPose, chain, host);
    if (s != FQ_OK) return s;
    s = SelectStartSegments(givenPose, host, starts);
    // The starts come sorted by descending value, so cutting the list to one keeps the strongest,
    // and one chain at most is grown from this list.
    if (starts->count > 1) starts->count = 1;
    return s;
}

FqStatus PairSearch(int16_t t, uint32_t givenPose, const SegmentHypothesis* chain, SlideTemplate* host) {
    PairArray order;
    if (CreatePairArray(host->nodeCount, &order) != FQ_OK) return FQ_ERR_PARAM;
    FqStatus s = FQ_OK;
    // A candidate list already present on the host is taken in its own order, unsorted and
    // unscored. Otherwise the order is built here, from the chain when a pose is given and from
    // comparing the guest with the segments when not.
    if (host->candidates.count > 0) {
        for (int32_t k = 0; k < host->candidates.count && k < order.capacity; k++)
            order.data[order.count++] = host->candidates.data[k];
    } else {
        if (givenPose != 0) {
            s = CandidatesAlongChain(chain, host, &order);
        } else if (void* guest = GuestObject(host)) {
            CompareWithSegments(guest, 0, host, &order, nullptr);
        }
        SortPairsDescending(&order);
    }
    if (s == FQ_OK) s = TryCandidates(t, givenPose, chain, host, &order);
    FreePairArray(&order);
    return s;
}

FqStatus CandidatesAlongChain(const SegmentHypothesis* chain, SlideTemplate* host, PairArray* out) {
    out->count = 0;
    PropagatedCopy copy;
    I16Array members{nullptr, 0, 0};
    FqStatus s = PropagateCopy(chain, host, &copy);
    if (s == FQ_OK && CreateI16Array(Cut16(host->nodeCount), &members) != FQ_OK) s = FQ_ERR_PARAM;
    if (s == FQ_OK) s = ListReachableNodes(&host->graph, static_cast<uint16_t>(chain->firstSegment), &members);
    for (int32_t k = 0; s == FQ_OK && k < members.count && out->count < out->capacity; k++) {
        const int16_t m = members.data[k];
        const MatchHypothesis* entry = ChainEntry(&copy.chain, m);
        // The component may also hold nodes at or above ownCount, such as the guest itself; these
        // are not host segments and cannot be candidates. A node the propagation gave no entry has
        // no pose to predict an overlap from.
        if (m >= host->ownCount || entry == nullptr) continue;
        out->data[out->count++] = Pair16{m, OverlapBlockArea(host->config, &entry->pose)};
    }
    FreeI16Array(&members);
    FreePropagatedCopy(&copy);
    return s;
}

FqStatus TryCandidates(int16_t t, uint32_t givenPose, const SegmentHypothesis* chain, SlideTemplate* host,
                       const PairArray* order) {
    const MatcherConfig* config = host->config;
    // Starting one below the scoring offset lets a pair that scores exactly the offset count as
    // progress. The value serves the stop test alone; the pairs themselves stay in bestPairs.
    int32_t best = PatchScoringOffset(config) - 1;
    I16Array done;
    if (CreateMarks(host, &done) != FQ_OK) return FQ_ERR_PARAM;
    PropagatedCopy copy{};
    FqStatus s = FQ_OK;
    if (givenPose != 0) s = PropagateCopy(chain, host, &copy);
    PosePrior prior;
    InitPosePrior(&prior);
    // The limit minSegments applies to positions in the order, not to verifications. With
    // minSegments 5 and two of the first five candidates skipped, three segments are verified. The
    // loop also stops once the best score reaches t, so a t at or below the initial value verifies
    // nothing.
    for (int32_t k = 0; s == FQ_OK && k < order->count && k < config->minSegments && best < t; k++) {
        const int16_t i = order->data[k].first;
        if (i < 0 || i >= host->ownCount || done.data[i] != 0) continue;
        if (givenPose != 0) {
            // Without a predicted place there is no window to search in.
            const MatchHypothesis* entry = ChainEntry(&copy.chain, i);
            if (entry == nullptr) continue;
            WindowPrior(entry, &prior);
        }
        int16_t slot = -1;
        // A failed verification keeps nothing; the next candidate is tried.
        PairWithSegment(i, host, &prior, &slot);
        const MatchHypothesis* h = slot >= 0 ? BestPairHypothesis(host, slot) : nullptr;
        const int32_t score = h != nullptr ? h->score : NoMatchScore();
        if (score > best) best = score;
        // Once a segment passes, the nodes its graph component reaches are marked done. A chain
        // started here can place them by propagation, so verifying them separately would spend the
        // candidate budget on the same component.
        if (PassesSegmentThresholds(config, h, host->kind, givenPose))
            s = MarkReachable(&host->graph, static_cast<uint16_t>(i), &done);
    }
    if (givenPose != 0) FreePropagatedCopy(&copy);
    FreeI16Array(&done);
    return s;
}

FqStatus PairWithSegment(int16_t i, SlideTemplate* host, PosePrior* prior, int16_t* slot) {
    *slot = -1;
    void* own = SegmentObject(host, i);
    if (own == nullptr || host->bestPairs.data == nullptr || i >= host->bestPairs.capacity) return FQ_OK;
    // A pair already stored for this segment is reused as it is, without a new verification, even
    // if the prior differs from the one it was found with.
    if (PairIn(&host->bestPairs, i) != nullptr) {
        *slot = i;
        return FQ_OK;
    }
    PairRecord* p = NewPairRecord(i, host->ownCount);
    // A record that cannot be had skips the candidate.
    if (p == nullptr) return FQ_OK;
    // The record enters bestPairs before the verification, so the array owns it from here on and
    // the failure path drops it by deleting the item.
    host->bestPairs.data[i] = p;
    const FqStatus s = VerifyTemplatePair(host->config, own, GuestObject(host), prior, p->hypothesis);
    // With prior mode 0 an unscored pair is discarded. With a window prior it is kept, and
    // EvaluateStart later decides by its unscored flag whether a chain may grow from it.
    if (s != FQ_OK || (prior->mode == 0 && p->hypothesis->unscored != 0)) {
        DeletePtrArrayItem(i, &host->bestPairs);
        return s;
    }
    *slot = i;
    return FQ_OK;
}

// Without a given pose a start needs the strict score and its component must not have a start yet.
// For example, with scores 90, 80 and 40, a strict threshold of 50 and the first two segments
// linked, only the 90 becomes a start. With a given pose the ranked list is copied up to the
// capacity of starts, with neither test.
FqStatus SelectStartSegments(uint32_t givenPose, SlideTemplate* host, PairArray* starts) {
    starts->count = 0;
    PairArray scores;
    if (CreatePairArray(static_cast<uint16_t>(host->ownCount), &scores) != FQ_OK) return FQ_ERR_PARAM;
    I16Array skip;
    if (CreateMarks(host, &skip) != FQ_OK) {
        FreePairArray(&scores);
        return FQ_ERR_PARAM;
    }
    ListSegmentScores(host, &scores);
    SortPairsDescending(&scores);
    const int16_t strict = StrictScoreThreshold(host->config);
    FqStatus s = FQ_OK;
    for (int32_t k = 0; s == FQ_OK && k < scores.count && starts->count < starts->capacity; k++) {
        const Pair16 entry = scores.data[k];
        if (givenPose == 0) {
            // The list is sorted, so the first score below the threshold ends the search and does
            // not just skip one entry.
            if (BestPairHypothesis(host, entry.first)->score < strict) break;
            if (skip.data[entry.first] != 0) continue;
            s = MarkReachable(&host->graph, static_cast<uint16_t>(entry.first), &skip);
        }
        starts->data[starts->count++] = entry;
    }
    FreeI16Array(&skip);
    FreePairArray(&scores);
    return s;
}

void BestChainOverStarts(uint32_t givenPose, SegmentHypothesis* chain, SlideTemplate* host, const PairArray* starts,
                         SegmentHypothesisList* chains) {
    const MatcherConfig* config = host->config;
    const int16_t S = host->ownCount;
    const int16_t cells = SecondSelectorCells(host, S);
    MatchHypothesis& h = chain->hypothesis;
    h.score = NoMatchScore();
    h.secondArea = cells;
    h.overlap = h.baseScore = h.pairScore = h.patchBonus = 0;
    // With a given pose the bar is the score ceiling, so a merely good chain does not end the loop
    // early. Without one, a chain that reaches the upper stage threshold is enough.
    const int16_t u = givenPose != 0 ? ScoreCeiling() : UpperStageThreshold(config);
    bool ended = false;
    for (int32_t k = 0; k < starts->count && h.score < u && !ended; k++) {
        SegmentHypothesis* c = static_cast<SegmentHypothesis*>(MemAlloc(sizeof(SegmentHypothesis)));
        if (c == nullptr) continue;
        FqStatus s = InitSegmentHypothesisWith(Cut16(host->nodeCount), c);
        // Decides who owns c. A kept chain goes into the list before it is evaluated, so the list
        // frees it even when the evaluation fails; a chain that did not fit is released at the end
        // of this pass.
        const bool kept = chains->items != nullptr && chains->count < chains->capacity;
        if (kept) chains->items[chains->count++] = c;
        if (s == FQ_OK) {
            c->hypothesis.secondArea = cells;
            s = EvaluateStart(givenPose, starts->data[k].first, u, c, host);
        }
        // A chain that could not be grown whole is neither taken nor
        // collected.
        if (s != FQ_OK) c->hypothesis.score = NoMatchScore();
        if (s == FQ_OK) {
            // The comparison is strict, so on equal scores the chain from the earlier, higher
            // ranked start stays.
            if (c->hypothesis.score > h.score) MoveSegmentHypothesis(c, chain);
            ended = AcceptsHypothesis(config, &c->hypothesis);
        }
        if (!kept) {
            ReleaseSegmentHypothesis(c);
            MemFree(c);
        }
    }
}

FqStatus EvaluateStart(uint32_t givenPose, int16_t i, int16_t u, SegmentHypothesis* c, SlideTemplate* host) {
    const MatcherConfig* config = host->config;
    const MatchHypothesis* pair = BestPairHypothesis(host, i);
    // The fields are copied and not moved, because BuildChain fetches the same pair from bestPairs
    // again when it reaches the start node.
    if (pair != nullptr) CopyHypothesisFields(pair, &c->hypothesis);
    c->firstSegment = i;
    // Growing needs a score strictly above the threshold: with a threshold of 30, a pair at 30
    // takes the fallback below and one at 31 is grown. With a given pose a scored pair is enough,
    // whatever its score.
    if (pair != nullptr &&
        (pair->score > StrictScoreThreshold(config) || (givenPose != 0 && pair->unscored == 0))) {
        I16Array queue;
        if (CreateI16Array(Cut16(host->nodeCount), &queue) != FQ_OK) return FQ_ERR_PARAM;
        FqStatus s = PropagateChainPoses(host, &queue, c);
        if (s == FQ_OK) s = BuildChain(host, 1, &queue, u, c);
        FreeI16Array(&queue);
        return s;
    }
    // The fallback drops the copied pair and reports baseline numbers with an ok status, so a weak
    // start counts as a result and not as a failure.
    ResetSegmentHypothesis(c);
    c->hypothesis.score = givenPose != 0 ? 0 : PatchScoringOffset(config);
    c->hypothesis.baseScore = givenPose != 0 ? 0 : config->baseScoreFloor;
    c->hypothesis.pairScore = 0;
    return FQ_OK;
}

// Walks the queue from the start outwards, adds up the scores of the segments placed and gathers
// their patch lists in the chain's own hypothesis. In mode 1 the guest cells a segment matches are
// erased from the working copy before the next one is verified, so two host segments cannot both
// claim the same cells.
FqStatus BuildChain(SlideTemplate* host, uint32_t scoreMode, I16Array* queue, int32_t threshold,
                    SegmentHypothesis* chain) {
    const MatcherConfig* config = host->config;
    const int16_t N = Cut16(host->nodeCount), S = host->ownCount;
    MatchHypothesis& h = chain->hypothesis;
    PrepareHypothesisLists(Cut16(N * PairListCapacity(config)), &h);
    I16Array added;
    if (CreateI16Array(N, &added) != FQ_OK) return FQ_ERR_PARAM;
    if (h.patchValues == nullptr || h.patchValues->data == nullptr || h.patchPoses == nullptr ||
        h.patchPoses->data == nullptr) {
        FreeI16Array(&added);
        return FQ_ERR_PARAM;
    }
    void* guest = GuestObject(host);
    const RegionRecord* resolved = GetTemplateObject(config, config->secondSelector, guest);
    // The matched cells are erased from a clone because the guest object stays in use for later
    // starts. The area is read from the guest itself, before anything is erased.
    void* work = guest != nullptr ? CloneSecondTemplate(config, guest) : nullptr;
    h.score = 0;
    h.overlap = 0;
    h.secondArea = resolved != nullptr ? resolved->cellCount : 0;
    h.found = 1;
    h.unscored = 0;
    h.baseScore = h.pairScore = h.patchBonus = 0;
    // No guest is a valid outcome with score 0, while a guest that could not be cloned is an
    // error.
    if (work == nullptr) {
        FreeI16Array(&added);
        return guest != nullptr ? FQ_ERR_PARAM : FQ_OK;
    }
    FqStatus s = FQ_OK;
    MatchHypothesis step;
    InitHypothesis(&step);
    bool stop = false;
    for (int32_t q = 0; s == FQ_OK && !stop && q < queue->count; q++) {
        const int16_t j = queue->data[q];
        MatchHypothesis* entry = ChainEntry(chain, j);
        // Only own segments are placed; other nodes hold no first-side object.
        if (entry == nullptr || j < 0 || j >= S) continue;
        MatchHypothesis* bestPair = BestPairHypothesis(host, j);
        if (j == chain->firstSegment && bestPair != nullptr) {
            MoveHypothesis(bestPair, &step);
            // A start pair above the threshold ends the growth, but the rest of this pass still
            // runs, so its scores, lists and matched area are counted first.
            stop = step.score > threshold;
        } else {
            PosePrior prior;
            WindowPrior(entry, &prior);
            // Mode 0 reuses the stored pair when its pose lies in the window predicted by the
            // chain, which saves a verification. A pair outside the window would contradict the
            // chain, so the segment is verified again there.
            if (scoreMode == 0 && bestPair != nullptr && PriorAccepts(&prior, &bestPair->pose, 0, 0))
                MoveHypothesis(bestPair, &step);
            else
                s = VerifyTemplatePair(config, SegmentObject(host, j), work, &prior, &step);
            if (s != FQ_OK) break;
        }
        h.baseScore = Cut16(h.baseScore + step.baseScore);
        h.pairScore = Cut16(h.pairScore + step.pairScore);
        h.patchBonus = Cut16(h.patchBonus + step.patchBonus);
        if (step.patchValues != nullptr) AppendI16Array(step.patchValues, h.patchValues);
        if (step.patchPoses != nullptr) AppendTripleArray(step.patchPoses, h.patchPoses);
        MoveHypothesis(&step, entry);
        // Mode 0 skips the erasing, so its later segments are compared with the complete guest and
        // their pairs do not depend on the visit order.
        if (scoreMode == 1 && entry->unscored == 0) {
            int16_t counts[2];
            s = SubtractMatchedArea(config, SegmentObject(host, j), work, entry, counts);
            if (s == FQ_OK && added.count < added.capacity) added.data[added.count++] = j;
        }
    }
    ReleaseHypothesis(&step);
    if (s == FQ_OK && scoreMode == 1) {
        // The overlap is what the erasing removed. With 200 guest cells and segments that erased
        // 60 and 50, 90 remain and the overlap is 110. It must be computed before the score, which
        // uses it, and before the working copy is freed.
        h.overlap = Cut16(h.secondArea - TemplateCellCount(config, config->secondSelector, work));
        ScorePendingHypothesis(config, 1, SideBlockArea(1, config), h.secondArea, config->areaPenaltyParams,
                               config->overlapPenaltyParams, &h);
    }
    FreeSecondTemplate(config, work);
    FreeI16Array(&added);
    return s != FQ_OK ? FQ_ERR_PARAM : FQ_OK;
}

void CollectPendingPairs(uint32_t givenPose, SegmentHypothesisList* chains, SlideTemplate* host) {
    const MatcherConfig* config = host->config;
    const int16_t S = host->ownCount;
    ResetPtrArray(S, &host->pendingPairs);
    const int32_t floor = givenPose != 0 ? RejectFloor(config) : AcceptThreshold(config, config->stage != 0);
    I16Array queue;
    if (CreateI16Array(Cut16(host->nodeCount), &queue) != FQ_OK) return;
    for (int32_t k = 0; k < chains->count; k++) {
        SegmentHypothesis* c = chains->items[k];
        // Chains that failed carry the no-match score, which this floor is there to keep out
        // together with weak ones. With a given pose the floor is the reject floor; otherwise it
        // is the accept threshold of the stage.
        if (c == nullptr || c->hypothesis.score < floor) continue;
        queue.count = 0;
        if (PropagateChainPoses(host, &queue, c) != FQ_OK) continue;
        // The chain is grown a second time in mode 0 with the ceiling as threshold, so that its
        // entries hold pairs against the unerased guest.
        if (BuildChain(host, 0, &queue, ScoreCeiling(), c) != FQ_OK) continue;
        for (int16_t j = 0; j < S; j++) {
            MatchHypothesis* entry = ChainEntry(c, j);
            if (!PassesPairThresholds(config, entry, host->kind, givenPose)) continue;
            PairRecord* p = PairIn(&host->pendingPairs, j);
            // There is one record per host segment. When a later chain also has an accepted entry
            // for the segment, the record is reused and its hypothesis replaced. The second node
            // is S, the guest's temporary place; CollectLivePairs later overwrites it with the
            // real node number.
            if (p == nullptr) {
                p = NewPairRecord(j, S);
                if (p == nullptr) continue;
                host->pendingPairs.data[j] = p;
            }
            MoveHypothesis(entry, p->hypothesis);
        }
    }
    FreeI16Array(&queue);
}

}  // namespace ridgemx
