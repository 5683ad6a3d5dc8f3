// Slide templates made from a reconstructed swipe, and two of them
// compared: the guest's segments are placed one at a time on the host, the
// best placement grows into a chain over both graphs, and the chain scores
// the comparison. Adapting a stored template from a good live match lives
// in slide_adapt.h.
#pragma once

#include <cstdint>

#include "hypothesis.h"
#include "images.h"
#include "matcher_config.h"
#include "slide_template.h"

namespace ridgemx {

// A chain whose score exceeds the entry (by the config's patchScoring) is good.
constexpr int16_t ChainTypeLimits[2] = {400, 280};

// width/height from the config (second sizes for kind 0, first for kind 1),
// filledCount 0, swipeCount 1, then BuildSlideTemplate.
FqStatus PrepareSlideTemplate(MatcherConfig* config, uint32_t kind, SlideTemplate* t);
// A template of `kind` (0 live, 1 swipe) from the swipe's slot images; the
// template takes the slots' objects over. result may be null.
FqStatus BuildLiveTemplate(ReconstructionSet* swipe, MatcherConfig* config, uint32_t kind, SlideTemplate* t,
                           MatchResult* result);
// Compares guest with host; the chain gets the best placement and its
// score (0 when not above the config's reject floor).
FqStatus MatchTemplates(SlideTemplate* host, SlideTemplate* guest, uint32_t stage, SegmentHypothesis* chain,
                        MatchResult* result);
// MatchTemplates with stage 1, then (adapt set) AdaptStoredTemplate on the
// host. 1: a good chain and no adaptation; 0: not good; else the
// adaptation's result.
int16_t MatchSlideTemplates(uint32_t adapt, SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain,
                            MatchResult* result);

// The member of `members` nearest to node + dir, when a consecutive-segment
// pair joins it to node; else node.
int16_t NextComponentNode(const SlideTemplate* t, const I16Array* members, int16_t node, int16_t dir);
// Places the chain's guest segment again, next to the host node `step` away
// from the chain's firstSegment; the pairs it accepts stay in the host's
// pendingPairs when its config's reservedFlag is set.
FqStatus RematchSegment(SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain, int16_t step,
                        MatchResult* result);
void MergeMatchResults(const MatchResult* src, MatchResult* dst);

// The tolerance (angle, dx, dy) of a consecutive-segment link without a
// quality.
constexpr Pose kDefaultLinkTolerance = {8, 10, 10};

// Building from a swipe.
FqStatus BuildFromSwipe(ReconstructionSet* swipe, MatcherConfig* config, uint32_t kind, SlideTemplate* t,
                        MatchResult* result);
// The slots' objects (taken over, or made) in slot order until the first
// slot without one; *added: the slots placed. 0, or -127 when an object or
// a node could not be allocated.
FqStatus AddSwipeSegments(ReconstructionSet* swipe, SlideTemplate* t, int16_t* added);
// The object of a slot, made on a work image of the config's height that
// holds the slot's rows (background below them). *object is null when the
// narrowed area is empty (status 0) or an allocation failed (-127).
FqStatus CreateSegmentObject(const MatcherConfig* config, int16_t previousColumn, uint32_t kind,
                             const SlotImage* slot, void** object);
// Pairs (k-1, k) for the continued slots among the first `added`.
FqStatus LinkConsecutiveSegments(const ReconstructionSet* swipe, int16_t added, SlideTemplate* t);
// The link's tolerance from the two slots' qualities and the objects'
// spans.
Pose LinkTolerance(int16_t qualityA, int16_t qualityB, int32_t spanA, int32_t spanB, int16_t dy);

// Matching.
// The guest segments in the order they are offered ({guest node, count of
// the top five triples naming it}); tried (may be null) gets each searched
// segment with the minSegments it was searched with.
FqStatus MatchGuestSegments(SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain,
                            MatchResult* result, PairArray* tried = nullptr);
// triples: per guest segment its triples with the host's segments, highest
// similarity first, one segment after the other; tops: {guest node, top
// similarity}. Capacities: filled(guest) x S(host) and S(guest).
void CompareTemplateSegments(SlideTemplate* host, SlideTemplate* guest, TripleArray* triples, PairArray* tops);
// counts[g] (capacity: the guest's node count, cleared here) = how many of
// the five most similar triples name guest node g. triples is left sorted.
void CountTopTriples(TripleArray* triples, I16Array* counts);
FqStatus MatchGuestSegment(SlideTemplate* host, SlideTemplate* guest, int16_t i, uint32_t givenPose,
                           SegmentHypothesis* chain, MatchResult* result);
FqStatus RefineChain(SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain, MatchResult* result);
// visited: one flag per guest node.
FqStatus ExtendChain(SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* current, SegmentHypothesis* acc,
                     int16_t step, I16Array* visited, MatchResult* result);
void AccumulateChain(MatchHypothesis* w, SegmentHypothesis* acc);
FqStatus StepChain(SlideTemplate* host, SlideTemplate* guest, int16_t dir, SegmentHypothesis* base,
                   SegmentHypothesis* acc, I16Array* visited, MatchResult* result);
// out: sub-hypotheses with room for every node of either template.
FqStatus ChooseChainBase(SlideTemplate* host, SlideTemplate* guest, const SegmentHypothesis* source, int16_t n,
                         SegmentHypothesis* out);
// Room in a chain's sub-hypotheses for every node of either template.
int16_t ChainCapacity(const SlideTemplate* host, const SlideTemplate* guest);

}  // namespace ridgemx
