// Adapting a stored template from a good live match: the best-placed run
// of live segments is entered into the stored template's graph next to its
// own segments, and replaces the weakest swipe part when that gains enough
// cells. The node values, window scores and splice are shared with the
// enrolment's swipe combination.
#pragma once

#include <cstdint>

#include "arrays.h"
#include "hypothesis.h"
#include "slide_template.h"

namespace ridgemx {

// A run of nodes {first, last}; {1, 0} is empty.
constexpr Pair16 kEmptyRange = {1, 0};

inline bool IsEmptyRange(Pair16 r) { return r.first > r.second; }

// Window entries {tag, code, score}: code (100 + first) x 100 + last for a
// window that holds an anchor, first x 100 + last otherwise.
inline Pair16 WindowRange(int16_t code) {
    return Pair16{static_cast<int16_t>((code / 100) % 100), static_cast<int16_t>(code % 100)};
}
inline bool WindowHasAnchor(int16_t code) { return code / 10000 != 0; }

// The adaptation: runs only when adapt is set, the chain is good, the host
// has merged 0 and more than one swipe part. The moved node count, or -1
// when nothing was replaced; the result reports either.
int16_t AdaptStoredTemplate(uint32_t adapt, SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain,
                            MatchResult* result);
int16_t PlaceLiveRange(SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain, MatchResult* result);
// R1 as wide as the host's last swipe part, R2 as wide as its other parts
// and inside R1 (empty when both widths agree).
FqStatus ChooseLiveRanges(const SegmentHypothesis* chain, SlideTemplate* host, SlideTemplate* guest, Pair16* r1,
                          Pair16* r2);
// values (capacity the guest's N) by guest node: with a chain, the cells of
// each node reached from the chain's secondSegment that the host, placed
// through the chain, does not cover; without one, each node's cells when it
// belongs to the guest's largest component. -1 elsewhere.
FqStatus HostOverlayValues(const SegmentHypothesis* chain, SlideTemplate* host, SlideTemplate* guest,
                           I16Array* values);
// anchors[i] = 1 where the host covers at least 101 of node i's cells.
void MarkAnchorNodes(const SlideTemplate* guest, const I16Array* values, I16Array* anchors);
// Appends {tag, code, score} for each window of width w over the value
// range whose score is not negative; windows without an anchor score -1
// unless keepUnanchored (then their plain sum).
void ScoreNodeWindows(const I16Array* values, const I16Array* anchors, int16_t w, uint32_t keepUnanchored,
                      int16_t tag, TripleArray* entries);
// Removes the host's other nodes and the target range; when collect,
// gathers accepted pairs for the source's guest nodes; then copies the
// source range into the host from target.first on (objects moved when the
// guest is kind 1) with the pairs. *spliced: whether it happened.
FqStatus SpliceLiveRange(const SegmentHypothesis* chain, Pair16 target, Pair16 source, uint32_t collect,
                         uint32_t requirePairs, SlideTemplate* host, SlideTemplate* guest, uint32_t* spliced);
// pairs: PairRecords {hypothesis, host node, guest node}, capacity 2 x the
// source width; count the records gathered.
FqStatus CollectLivePairs(const SegmentHypothesis* chain, Pair16 source, SlideTemplate* host, SlideTemplate* guest,
                          PtrArray* pairs);
// Scores the parts, replaces one when that gains enough, removes the other
// nodes. The moved node count or -1; result (may be null) as the
// adaptation reports it.
int16_t FinishAdaptation(Pair16 r1, Pair16 r2, SlideTemplate* host, MatchResult* result);
// scores: swipeCount + 1 entries (the added swipe parts, then R1 and R2 as
// other nodes).
void ScoreSwipeRanges(Pair16 r1, Pair16 r2, SlideTemplate* host, int16_t* scores);
// The score of one node range: its unique cells, weighted by its links.
int16_t ScoreNodeRange(SlideTemplate* t, Pair16 range);
// The part to replace (n - 3 with R1, another with R2), -1 for none; n
// scores.
int16_t ChooseSwipeToReplace(const int16_t* scores, int16_t n);
// Replaces part k's own nodes with the live range (other nodes S + i).
// The moved node count, -1 on failure.
int16_t ReplaceSwipe(int16_t k, Pair16 live, SlideTemplate* host);

// The own slots of each added swipe part (a) and of the last one (b).
void SwipeSlots(const SlideTemplate* t, int16_t* a, int16_t* b);
Pair16 SwipeRange(const SlideTemplate* t, int16_t k);
int16_t BestLinkedRunCoverage(const SlideTemplate* t, int16_t first, int16_t last);
uint32_t GainedCoverage(const SlideTemplate* t);

// An edge of a consecutive-segment pair (angle 0, dy the config's
// firstHeight).
bool IsConsecutivePair(const SlideTemplate* t, int16_t edge);

}  // namespace ridgemx
