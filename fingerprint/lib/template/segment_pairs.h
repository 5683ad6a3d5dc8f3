// Placing one guest segment on a host template: the guest becomes the
// host's node S (its first other node), host segments are verified against
// it in a chosen order, the best accepted pair starts a chain, and the chain
// grows over the host's graph, each further host segment verified inside a
// window around its predicted place while the guest cells it covers are
// erased from a working copy. Afterwards node S and the search's records go.
#pragma once

#include <cstdint>

#include "hypothesis.h"
#include "pose_prior.h"
#include "slide_template.h"

namespace ridgemx {

// The whole search for one guest segment (the raw slot object of the guest
// template). Always 0: failures inside leave the chain with what it had.
FqStatus MatchSegmentIntoHost(void* object, const char* name, SlideTemplate* host, uint32_t givenPose,
                              uint32_t stageWord, uint32_t patchFlag, SegmentHypothesis* chain, MatchResult* result);
// Removes node S and reports the host's best component in result (may be
// null).
void FinishSegmentSearch(SlideTemplate* host, MatchResult* result);
// Empties the best pairs, the candidates, the pending pairs (unless the
// config's reservedFlag keeps them) and removes node S.
void ResetSegmentSearch(SlideTemplate* host);

// Node S must be set (an empty node pairs with nothing). The chain's
// sub-hypotheses need room for every node of the host. 0, or -127 when the
// start list could not be made; the chain score is never negative after.
FqStatus SearchSegmentPairs(uint32_t givenPose, SegmentHypothesis* chain, SlideTemplate* host);
// starts: capacity S; gets at most one entry {segment, value}.
FqStatus FindStartSegments(uint32_t givenPose, const SegmentHypothesis* chain, SlideTemplate* host,
                           PairArray* starts);
// Verifies host segments against node S in candidate order until t is
// reached; the pairs kept go to the host's bestPairs.
FqStatus PairSearch(int16_t t, uint32_t givenPose, const SegmentHypothesis* chain, SlideTemplate* host);
// The members of the chain start's component, valued by the overlap their
// chain pose predicts. out: capacity N.
FqStatus CandidatesAlongChain(const SegmentHypothesis* chain, SlideTemplate* host, PairArray* out);
FqStatus TryCandidates(int16_t t, uint32_t givenPose, const SegmentHypothesis* chain, SlideTemplate* host,
                       const PairArray* order);
// *slot: i when bestPairs[i] holds a pair afterwards, else -1. The status
// is the verification's (0, or -127 with nothing kept).
FqStatus PairWithSegment(int16_t i, SlideTemplate* host, PosePrior* prior, int16_t* slot);
// starts: capacity S.
FqStatus SelectStartSegments(uint32_t givenPose, SlideTemplate* host, PairArray* starts);
// Grows a chain from each start and keeps the best in chain; the chains
// grown are kept in chains (capacity: the number of starts) when it has room.
void BestChainOverStarts(uint32_t givenPose, SegmentHypothesis* chain, SlideTemplate* host, const PairArray* starts,
                         SegmentHypothesisList* chains);
// c: sub-hypotheses with room for every node.
FqStatus EvaluateStart(uint32_t givenPose, int16_t i, int16_t u, SegmentHypothesis* c, SlideTemplate* host);
// queue: the visit order of the chain's propagated poses, start first.
// scoreMode 1 verifies every node but the start inside its predicted
// window and scores the chain; 0 takes a node's best pair where its window
// holds it. 0, or -127 when a work record or a verification failed.
FqStatus BuildChain(SlideTemplate* host, uint32_t scoreMode, I16Array* queue, int32_t threshold,
                    SegmentHypothesis* chain);
void CollectPendingPairs(uint32_t givenPose, SegmentHypothesisList* chains, SlideTemplate* host);

}  // namespace ridgemx
