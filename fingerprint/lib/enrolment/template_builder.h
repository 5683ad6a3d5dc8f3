// The template builder (the swipe and collection configurations of an
// enrolment, verification or index operation) and the enrolment collection:
// a slide template whose own nodes hold the swipe templates of one
// enrolment, with the chain that aligns each linked pair of swipes.
#pragma once

#include <cstdint>

#include "fq_status.h"
#include "images.h"
#include "matcher_config.h"
#include "ptr_array.h"
#include "slide_template.h"

namespace ridgemx {

struct TemplateBuilder {
    MatcherConfig swipe;       // swipe, live and stored templates
    MatcherConfig collection;  // the enrolment collection
};

// The swipe config = SetupMatcherConfig with swipeConfigCount, then its
// segmentsFirst = swipeCount; the collection config with collectionCount.
void CreateTemplateBuilder(uint16_t collectionCount, uint16_t swipeCount, uint16_t swipeConfigCount, uint32_t kind,
                           int16_t firstWidth, int16_t secondWidth, int16_t height, const int16_t geometry[2],
                           int16_t firstEffWidth, int16_t secondEffWidth, uint32_t descriptorFlag,
                           TemplateBuilder* builder);
void FreeTemplateBuilder(TemplateBuilder* builder);

// Own node i holds swipe template i (a SlideTemplate the collection owns)
// under the name '0' + i. chains[e] is the SegmentHypothesis (owned) of the
// pair record in edge slot e, null when none.
struct EnrollCollection {
    SlideTemplate nodes;
    TemplateBuilder* builder;  // borrowed
    PtrArray chains;
};

// Builds the kind-1 template with the builder's collection config; on a
// refusal the collection is left freeable.
FqStatus CreateEnrollCollection(TemplateBuilder* builder, EnrollCollection* collection);
// Frees the swipe templates, the chains and the template.
void FreeEnrollCollection(EnrollCollection* collection);
// Adds one reconstructed swipe as a swipe template in the first free slot
// and aligns it with every earlier one; nothing when all slots are taken.
FqStatus AlignEnrollSwipe(ReconstructionSet* swipe, EnrollCollection* collection);
// The seed swipe's template filled with the best runs of the others; the
// caller owns it (FreeSlideTemplate, then MemFree). Null when no seed qualifies.
SlideTemplate* CombineEnrollSwipes(EnrollCollection* collection, uint32_t requirePairs, uint32_t final);
// The swipe config's segmentsFirst.
int16_t SwipeSegmentCount(const EnrollCollection* collection);

}  // namespace ridgemx
