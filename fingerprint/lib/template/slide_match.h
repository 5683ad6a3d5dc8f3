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

}  // namespace ridgemx
