// The slide template: the segments of one template (own nodes) and, while
// two are compared, those of the other (other nodes) in one graph whose
// edges carry the pair records relating two segments; and the measures the
// matching derives from it (chained poses, covered cells, components).
#pragma once

#include <cstdint>

#include "arrays.h"
#include "hypothesis.h"
#include "matcher_config.h"
#include "ptr_array.h"

namespace ridgemx {

constexpr int kSegmentNameBytes = 17;

struct SegmentSlot {
    char name[kSegmentNameBytes];
    uint32_t objectForm;  // the selector the config frees the object with
    void* object;         // owned unless detached first
    MatcherConfig* const* config;  // the owning template's config field
};

struct PairRecord {
    MatchHypothesis* hypothesis;  // owned
    int16_t nodeA;
    int16_t nodeB;
};

struct SlideTemplate {
    uint16_t nodeCount;  // N = S + M
    int16_t ownCount;    // S
    uint32_t kind;       // 0 live template, 1 enrolment or stored template
    Graph graph;
    PtrArray ownSlots;      // S SegmentSlot
    PtrArray otherSlots;    // M SegmentSlot
    PtrArray pairs;         // N(N-1)/2 PairRecord; an edge's id is its index
    PtrArray bestPairs;     // S PairRecord
    PtrArray pendingPairs;  // S PairRecord
    MatcherConfig* config;  // borrowed
    uint32_t merged;
    uint16_t bestComponentSize;
    int16_t bestComponentArea;
    uint16_t chosenComponentSize;
    int16_t chosenComponentArea;
    PairArray candidates;  // {id, value}, capacity S
    char name[kSegmentNameBytes];
    uint16_t width;
    uint16_t height;
    int16_t filledCount;
    int16_t swipeCount;
};

// A record of zeros is a template that can be freed.
FqStatus BuildSlideTemplate(uint32_t kind, MatcherConfig* config, SlideTemplate* t);
void FreeSlideTemplate(SlideTemplate* t);
void ClearSegments(SlideTemplate* t);

int16_t NodeCount(const SlideTemplate* t);
int16_t OwnSegmentCount(const SlideTemplate* t);
int16_t FilledSegmentCount(const SlideTemplate* t);
void* SegmentObject(const SlideTemplate* t, int16_t i);
RegionRecord* NodeObject(const SlideTemplate* t, int16_t i);
int16_t SegmentCells(const SlideTemplate* t, int16_t i);
int16_t SecondSelectorCells(const SlideTemplate* t, int16_t i);
int16_t FirstFreeSegmentSlot(const SlideTemplate* t);
// The slot of node i, null for an empty node or an index outside 0..N-1.
SegmentSlot* NodeSlot(const SlideTemplate* t, int16_t i);

// On failure the object stays the caller's.
FqStatus SetNode(int16_t i, void* object, const char* name, SlideTemplate* t);
void RemoveNode(int16_t i, SlideTemplate* t);
// *id: the new edge, -1 when every pair slot is taken.
FqStatus AddPairRecord(SlideTemplate* t, PairRecord* record, int16_t* id);

int16_t AddSegmentObject(void* object, SlideTemplate* t);
void RemoveNodeRange(int16_t first, int16_t last, SlideTemplate* t);
void RemoveOtherNodes(SlideTemplate* t);
FqStatus MoveNode(int16_t from, int16_t to, SlideTemplate* t);
FqStatus MoveNodeRange(int16_t from, int16_t to, int16_t count, SlideTemplate* t);
// range = {first, last} nodes of the source.
FqStatus CopyNodeRange(int16_t targetFirst, Pair16 range, uint32_t moveObjects, SlideTemplate* target,
                       SlideTemplate* source);
FqStatus AddRenumberedPairs(int16_t targetFirst, Pair16 range, int16_t limit, SlideTemplate* target,
                            const PtrArray* pairList);
void RefreshPairNodes(SlideTemplate* t);

// chain's subHypotheses need room for N entries, queue for N nodes.
FqStatus PropagateChainPoses(SlideTemplate* t, I16Array* queue, SegmentHypothesis* chain);
FqStatus PropagateFromChainEnd(SlideTemplate* t, I16Array* queue, SegmentHypothesis* chain);
int16_t UncoveredCells(const SlideTemplate* t, const I16Array* nodeList, int16_t k, const SegmentHypothesis* chain,
                       const RegionRecord* baseObject);
int16_t NewCellsAt(SlideTemplate* t, int16_t j, const I16Array* nodeList);
int16_t UniqueCells(SlideTemplate* t, int16_t i);
void UniqueCellsRange(SlideTemplate* t, int16_t first, int16_t last, int16_t* out);
void AllUniqueCells(SlideTemplate* t, int16_t* out);
int16_t CountWeakSegments(SlideTemplate* t);
// out = {member count, covered cells}.
void ComponentArea(SlideTemplate* t, int16_t i, Pair16* out);
FqStatus RankComponents(SlideTemplate* t, I16Array* labels, I16Array* sizes, I16Array* areas, uint16_t* best);
void SummariseBestComponent(SlideTemplate* t);
void SelectComponent(uint16_t node, SlideTemplate* t);
int16_t IsTemplateConsistent(SlideTemplate* t);
void ListSegmentScores(const SlideTemplate* t, PairArray* out);
void CompareWithSegments(void* object, int16_t index, SlideTemplate* t, PairArray* pairsOut,
                         TripleArray* triplesOut);

}  // namespace ridgemx
