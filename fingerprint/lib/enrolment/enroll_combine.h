// The steps of aligning the swipes of an enrolment and of combining them
// into one template: the seed chosen by its links and area, its last weak
// segment trimmed, and the free slots filled with the donor runs that add
// the most cells.
#pragma once

#include <cstdint>

#include "slide_adapt.h"
#include "template_builder.h"

namespace ridgemx {

// By the config's patchScoring: a pair chain above entry 0 is aligned well
// enough for the donor's uncovered cells to be measured.
constexpr int16_t DonorChainLimits[2] = {170, 100};

// Links swipe i with every other swipe held; a failed match links with
// score 0.
FqStatus AlignWithEarlierSwipes(int16_t i, EnrollCollection* collection);
// guest against host, both under one self-match copy of the host's config.
FqStatus MatchSwipePair(SlideTemplate* host, SlideTemplate* guest, SegmentHypothesis* chain);
// The slot of the seed swipe, -1 when none qualifies.
int16_t PickSeedSwipe(const EnrollCollection* collection, uint32_t final);
void BuildCombinedTemplate(int16_t seed, uint32_t requirePairs, EnrollCollection* collection);
// parts: the swipe parts the combined template will hold.
void TrimSeedSwipe(int16_t seed, int16_t parts, EnrollCollection* collection);
// The best window of width w over the seed's neighbours: *donor its slot,
// *range its nodes, *anchor whether it holds an anchor. False when none.
bool ChooseDonorRange(int16_t seed, uint32_t requirePairs, int16_t w, EnrollCollection* collection, int16_t* donor,
                      Pair16* range, uint32_t* anchor);
void SpliceDonorRange(int16_t seed, int16_t donor, Pair16 target, Pair16 source, uint32_t anchor,
                      uint32_t requirePairs, EnrollCollection* collection);
// The swipe template in slot i, null for an empty slot.
SlideTemplate* SwipeAt(const EnrollCollection* collection, int16_t i);

}  // namespace ridgemx
