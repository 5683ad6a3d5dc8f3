// The index score and the pre-sort of stored templates: before a
// verification matches the live template with each stored template in
// full, the stored ones are put in order by a cheap comparison of index
// entries (half-resolution direction maps with key points). Key-point pairs
// propose displacements; a displacement whose overlap is large enough is
// scored by a direction histogram distance and, when that is close, by the
// overlap of pairwise-feature grids. 0 means identical, 1024 nothing in
// common.
#pragma once

#include <cstdint>

#include "feature_maps.h"
#include "fq_status.h"
#include "kernels.h"
#include "maps.h"
#include "session.h"
#include "slide_template.h"

namespace ridgemx {

// One element per stored template of the pre-sort.
struct asTemplateIndexInfo {
    uint16_t uwIndex;       // the template's index in the caller's list
    uint16_t uwIndexScore;  // 0 .. 1024, lower is better
};

constexpr int16_t kIndexNoMatch = 1024;
constexpr int16_t kIndexCandidates = 16;
constexpr int16_t kPairGridCellList = 4096;
// Weights up to this mark singular points; corner points weigh more.
constexpr int16_t kLowKeyPointWeight = 10;
// The grids are compared only below this histogram distance.
constexpr int16_t kGridDistanceLimit = 250;

// A key-point pair that proposes a displacement of a stored entry.
struct IndexCandidate {
    uint16_t entry;
    uint16_t code;
};

// Working state of one pre-sort, prepared for the live entry.
struct IndexScratch {
    Histogram liveHistogram;
    Histogram storedHistogram;
    PairGrid liveGrid;
    PairGrid storedGrid;
    I16Array liveCells;    // occupied cells of liveGrid
    I16Array storedCells;  // occupied cells of storedGrid
    IndexCandidate candidates[kIndexCandidates];
    int16_t candidateCount;
    uint16_t touched[kIndexCandidates];  // displacement-mask cells to set back
    int16_t touchedCount;
    int16_t liveSteps[256];
    int16_t storedSteps[256];
    I16Map overlap;  // the live map's size: the overlap of a window, row by row
};

// An empty scratch (nothing owned), safe to free.
void InitIndexScratch(IndexScratch* scratch);
// Creates the histograms, grids, cell lists and the overlap map for the
// live entry's map and builds its direction-step table. FQ_ERR_NO_MEMORY
// (nothing kept) when a part cannot be made or the live map is empty.
FqStatus PrepareIndexScratch(const IndexEntry* live, IndexScratch* scratch);
// Frees every part; the scratch is empty and reusable afterwards.
void FreeIndexScratch(IndexScratch* scratch);

// The index step to the neighbouring cell along direction code c in a map
// of `width` columns: 1 - width for 32..95, width for 96..159, width + 1
// for 160..223, else 1.
void BuildDirectionSteps(int16_t width, int16_t table[256]);

// Displacements (dx, dy) of a stored map on the live map, halved into one
// code over a mask of wm x hm cells (the larger width and height of the
// two maps): X = (wm + dx) >> 1, Y = (hm + dy) >> 1, code = X * hm + Y.
// For a live point (xl, yl) and a stored point (xs, ys) the displacement
// is (xl - xs, yl - ys).
uint16_t DisplacementCode(int16_t dx, int16_t dy, int16_t wm, int16_t hm);
void DecodeDisplacement(uint16_t code, int16_t wm, int16_t hm, int16_t* dx, int16_t* dy);

// The candidates of stored entry `entryIndex` (appended to the scratch's
// list, at most 16): every live point against every stored point; a
// displacement is taken once per entry (the mask, wm x hm cells, all 1 on
// entry and again on return) unless both points weigh 10 or less, and only
// when the maps overlap by more than a quarter of the smaller one and the
// weights go together. Points outside their maps propose nothing.
void OffsetCandidates(const IndexEntry* stored, uint16_t entryIndex, const IndexEntry* live, ByteMap* mask,
                      IndexScratch* scratch);
// Scores the scratch's candidates of `stored`; result->score (start it at
// 1024) and its placement {16 x shift, dx, dy} take the best one.
void ScoreOffsets(const IndexEntry* stored, const IndexEntry* live, IndexPlacement* result, IndexScratch* scratch);
// 1024 - 1024 x (common count) / min(totals): the occupied cells of a,
// their two angles shifted back by `shift` (taken as 0 when useShift is 0),
// against b.
int16_t GridOverlapScore(const PairGrid* a, const PairGrid* b, const I16Array* cellsA, int16_t shift,
                         int16_t useShift);

// Every stored entry against the live entry: one result per group (entries
// of one group follow each other; the lowest score stays) appended to
// groupResults, and when entryResults is not null one per entry; both
// sorted by score, lowest first. FQ_ERR_NO_MEMORY when an entry's
// displacement mask cannot be made.
FqStatus IndexScore(const IndexEntryList* stored, const IndexEntry* live, IndexPlacementList* groupResults,
                    IndexPlacementList* entryResults, IndexScratch* scratch);

// The index score (0 .. 1024) of the template record of `length` bytes
// against the live entry (the scratch prepared for it). A record the reader
// refuses returns the reader's status with *score untouched;
// FQ_ERR_NO_MEMORY when anything else cannot be made.
FqStatus ComputeIndexScore(const IndexEntry* live, const uint8_t* record, uint32_t length, uint16_t* score,
                           IndexScratch* scratch);
// The pre-sort's passes: info[k] (one element per list entry) = {k, 1024},
// the slide templates moved to the front in list order, each of them then
// scored (1024 reported as 1023); *valid their number. Fails, with *valid 0,
// when there is no live entry or no slide template, when a slide template
// cannot be unwrapped for scoring, or with FQ_ERR_NO_MEMORY.
FqStatus ScoreTemplateIndex(const SlideTemplate* live, const TemplateList* list, asTemplateIndexInfo* info,
                            uint16_t* valid);
// Puts the list's stored templates in order by index score against the live
// template: order[k] is the list index of the k-th, weights[k] its
// (1024 - score) / 10; templates of another kind come last with weight 0.
// The list order with weights 0 when nothing can be scored: no slide
// template, no live entry, a stored template that cannot be unwrapped, or
// anything that cannot be made. Returns 0.
FqStatus FGMASortSlideTemplates(const SlideTemplate* live, const TemplateList* list, uint16_t* order,
                                uint16_t* weights);

}  // namespace ridgemx
