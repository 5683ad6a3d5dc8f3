// The index score of stored index entries against the live entry: the
// scratch, direction-step tables and displacement codes, the candidates a
// key-point pair proposes, their histogram and grid scores, and the group
// results.
#include <cstring>

#include "index_score.h"

namespace ridgemx {
namespace {

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// The upper bounds are exclusive, so a map of 0 columns or rows contains no point and its key
// points propose nothing.
bool Inside(const ByteMap& map, int32_t x, int32_t y) {
    return x >= 0 && y >= 0 && x < map.cols && y < map.rows;
}

// The weights of two points go together: a singular point (weight 10 or
// less) pairs with a corner point or with a singular point of nearly the
// same kind; two corner points within a factor of 2.
bool WeightsMatch(int32_t wa, int32_t wb) {
    // Two corner points need each weight to be less than twice the other: 20 and 39 go together,
    // 20 and 40 do not.
    if (wa > kLowKeyPointWeight) return wb <= kLowKeyPointWeight || (wa < 2 * wb && wb < 2 * wa);
    // Here the first weight marks a singular point. A singular partner may differ by at most 1, so
    // 3 and 4 go together and 3 and 5 do not; a partner above 10 passes whatever the difference.
    const int32_t d = wa > wb ? wa - wb : wb - wa;
    return !(wb <= kLowKeyPointWeight && d > 1);
}

// A null or full list drops the placement without a report; IndexScore relies on this when it is
// called without entryResults.
void Append(IndexPlacementList* list, const IndexPlacement& p) {
    if (list != nullptr && list->data != nullptr && list->count < list->capacity) list->data[list->count++] = p;
}

}  // namespace

void InitIndexScratch(IndexScratch* scratch) { std::memset(static_cast<void*>(scratch), 0, sizeof(*scratch)); }

void BuildDirectionSteps(int16_t width, int16_t table[256]) {
    for (int32_t c = 0; c < 256; c++) {
        int32_t step = 1;
        // The steps assume row-major cells with y growing downwards. For width 40, code 32 gives
        // -39 (up and right), 96 gives 40 (down), 160 gives 41 (down and right). The codes at both
        // ends of the range share the step 1.
        if (c >= 32 && c <= 95)
            step = 1 - width;
        else if (c >= 96 && c <= 159)
            step = width;
        else if (c >= 160 && c <= 223)
            step = width + 1;
        table[c] = static_cast<int16_t>(step);
    }
}

FqStatus PrepareIndexScratch(const IndexEntry* live, IndexScratch* scratch) {
    // The old contents are overwritten, not freed, so a scratch that still owns parts has to go
    // through FreeIndexScratch first.
    InitIndexScratch(scratch);
    const ByteMap& map = live->halfMap;
    if (map.data == nullptr || map.rows == 0 || map.cols == 0) return FQ_ERR_NO_MEMORY;
    // Creation stops at the first failure. The parts not reached are still zero from
    // InitIndexScratch, which lets the failure path free the whole scratch.
    bool ok = CreateHistogram(32, 1, 256, &scratch->liveHistogram) == FQ_OK &&
              CreateHistogram(32, 1, 256, &scratch->storedHistogram) == FQ_OK &&
              CreatePairGrid(&scratch->liveGrid) == FQ_OK && CreatePairGrid(&scratch->storedGrid) == FQ_OK &&
              CreateI16Array(kPairGridCellList, &scratch->liveCells) == FQ_OK &&
              CreateI16Array(kPairGridCellList, &scratch->storedCells) == FQ_OK &&
              CreateI16Map(map.rows, map.cols, &scratch->overlap) == FQ_OK;
    if (!ok) {
        FreeIndexScratch(scratch);
        return FQ_ERR_NO_MEMORY;
    }
    // Only the live table can be built here; the stored one depends on each entry's width and is
    // rebuilt by IndexScore.
    BuildDirectionSteps(static_cast<int16_t>(map.cols), scratch->liveSteps);
    return FQ_OK;
}

void FreeIndexScratch(IndexScratch* scratch) {
    FreeHistogram(&scratch->liveHistogram);
    FreeHistogram(&scratch->storedHistogram);
    FreePairGrid(&scratch->liveGrid);
    FreePairGrid(&scratch->storedGrid);
    FreeI16Array(&scratch->liveCells);
    FreeI16Array(&scratch->storedCells);
    FreeI16Map(&scratch->overlap);
    InitIndexScratch(scratch);
}

uint16_t DisplacementCode(int16_t dx, int16_t dy, int16_t wm, int16_t hm) {
    // Adding wm and hm makes the sums positive for points inside their maps, and halving brings
    // them into 0..wm-1 and 0..hm-1. With wm 40 and hm 50, (-3, 4) gives X 18, Y 27 and code 927.
    // Decoding 927 gives (-4, 4): an odd sum loses its lowest bit, so a decoded displacement can
    // be one lower than the one encoded.
    const int32_t x = (wm + dx) >> 1, y = (hm + dy) >> 1;
    return static_cast<uint16_t>(x * hm + y);
}

void DecodeDisplacement(uint16_t code, int16_t wm, int16_t hm, int16_t* dx, int16_t* dy) {
    // hm is the divisor below, so a size without rows decodes to no displacement.
    if (hm <= 0) {
        *dx = *dy = 0;
        return;
    }
    *dx = static_cast<int16_t>(2 * (code / hm) - wm);
    *dy = static_cast<int16_t>(2 * (code % hm) - hm);
}

void OffsetCandidates(const IndexEntry* stored, uint16_t entryIndex, const IndexEntry* live, ByteMap* mask,
                      IndexScratch* scratch) {
    const ByteMap& lm = live->halfMap;
    const ByteMap& sm = stored->halfMap;
    const int32_t wL = lm.cols, hL = lm.rows, wE = sm.cols, hE = sm.rows;
    const int16_t wm = static_cast<int16_t>(Max(wL, wE)), hm = static_cast<int16_t>(Max(hL, hE));
    // Without mask data the count is 0, and the range test on the code then turns down each pair.
    const int32_t cells = mask->data != nullptr ? mask->rows * mask->cols : 0;
    const int16_t quarter = static_cast<int16_t>(Min((hL * wL) / 4, (hE * wE) / 4));
    const KeyPointList& lp = live->keyPoints;
    const KeyPointList& sp = stored->keyPoints;
    scratch->touchedCount = 0;
    bool overflow = false;
    for (int16_t i = 0; lp.data != nullptr && i < lp.count; i++) {
        const KeyPoint a = lp.data[i];
        if (!Inside(lm, a.x, a.y)) continue;
        for (int16_t j = 0; sp.data != nullptr && j < sp.count; j++) {
            const KeyPoint b = sp.data[j];
            if (!Inside(sm, b.x, b.y)) continue;
            const uint16_t o = DisplacementCode(static_cast<int16_t>(a.x - b.x), static_cast<int16_t>(a.y - b.y),
                                                wm, hm);
            if (o >= cells) continue;
            const int32_t wa = a.weight, wb = b.weight;
            // Two singular points pass whatever the mask says; any other pair needs a displacement
            // that is still unclaimed.
            if (!((wa <= kLowKeyPointWeight && wb <= kLowKeyPointWeight) || mask->data[o] == 1)) continue;
            // The cell is claimed before the area and weight tests, so a pair that fails them
            // still uses up the displacement for later pairs with a corner point.
            mask->data[o] = 0;
            if (scratch->touchedCount < kIndexCandidates)
                scratch->touched[scratch->touchedCount++] = o;
            else
                overflow = true;
            // With the two points laid on each other, the overlap runs from the nearer top edge to
            // the nearer bottom edge. For 50 rows in both maps, a.y 10 and b.y 6, this is 40 -
            // (-6) = 46 rows, the same as 50 less the displacement of 4.
            const int32_t rows = Min(hL - a.y, hE - b.y) - Max(-a.y, -b.y);
            const int32_t cols = Min(wL - a.x, wE - b.x) - Max(-a.x, -b.x);
            const uint16_t area = static_cast<uint16_t>(rows * cols);
            // The overlap must be strictly larger than the quarter. Once the list is full, further
            // candidates are dropped, so the earliest pairs found are the ones scored.
            if (area > quarter && WeightsMatch(wa, wb) && scratch->candidateCount < kIndexCandidates)
                scratch->candidates[scratch->candidateCount++] = IndexCandidate{entryIndex, o};
        }
    }
    // After an overflow the touched list no longer names every cleared cell, so the whole mask is
    // filled; otherwise restoring the listed cells is enough.
    if (overflow)
        FillByteMap(1, mask);
    else
        for (int16_t k = 0; k < scratch->touchedCount; k++) mask->data[scratch->touched[k]] = 1;
    scratch->touchedCount = 0;
}

int16_t GridOverlapScore(const PairGrid* a, const PairGrid* b, const I16Array* cellsA, int16_t shift,
                         int16_t useShift) {
    const int32_t s = useShift != 0 ? shift : 0;
    int32_t sum = 0;
    // Both grids must hold the full number of cells, because the shifted index below can land
    // anywhere in the grid.
    const bool cellsOk = a->cells.data != nullptr && b->cells.data != nullptr && cellsA->data != nullptr &&
                         a->cells.count >= kPairGridCells && b->cells.count >= kPairGridCells;
    for (int16_t i = 0; cellsOk && i < cellsA->count; i++) {
        const int32_t c = cellsA->data[i];
        if (c < 0 || c >= kPairGridCells) continue;
        // A cell index is (a1 * 32 + a2) * 4 + d. With shift 3, cell 1000 splits into 7, 26 and 0
        // and meets cell (4 * 32 + 23) * 4 = 604 of b. The mask with 31 wraps the angles: 1 - 3
        // becomes 30.
        const int32_t a1 = ((c >> 7) - s) & 31, a2 = (((c >> 2) & 31) - s) & 31, d = c & 3;
        sum += Min(a->cells.data[c], b->cells.data[(a1 * 32 + a2) * 4 + d]);
    }
    if (sum < 0) sum = 0;
    // The floor of 1 avoids a division by zero for empty grids. A common count of 30 with totals
    // 40 and 60 gives 1024 - 768 = 256.
    const int32_t n = Max(Min(a->total, b->total), 1);
    return static_cast<int16_t>(1024 - (sum * 1024) / n);
}

void ScoreOffsets(const IndexEntry* stored, const IndexEntry* live, IndexPlacement* result, IndexScratch* scratch) {
    const ByteMap& lm = live->halfMap;
    const ByteMap& sm = stored->halfMap;
    const int32_t wL = lm.cols, hL = lm.rows, wE = sm.cols, hE = sm.rows;
    const int16_t wm = static_cast<int16_t>(Max(wL, wE)), hm = static_cast<int16_t>(Max(hL, hE));
    if (lm.data == nullptr || sm.data == nullptr || scratch->overlap.data == nullptr) return;
    for (int16_t k = 0; k < scratch->candidateCount; k++) {
        const uint16_t code = scratch->candidates[k].code;
        // Pairs of singular points can propose one code several times. Only direct neighbours in
        // the list are compared; a repeat further apart is scored again.
        if (k > 0 && code == scratch->candidates[k - 1].code) continue;
        int16_t dx, dy;
        DecodeDisplacement(code, wm, hm, &dx, &dy);
        // The window is where the shifted stored map meets the live one. With both 40 wide and dx
        // -4, it covers live columns 0..35 and, after taking dx off again, stored columns 4..39.
        const int32_t x0 = Max(dx, 0), x1 = Min(wL, wE + dx), y0 = Max(dy, 0), y1 = Min(hL, hE + dy);
        if (x1 <= x0 || y1 <= y0) continue;
        // The window fits the overlap map: it lies inside the live map.
        int16_t* weights = scratch->overlap.data;
        int32_t n = 0;
        // A cell counts only where both maps have a nonzero value. The weights are packed row by
        // row without gaps, and since both windows have the same size, one array serves the live
        // and the stored calls.
        for (int32_t y = y0; y < y1; y++)
            for (int32_t x = x0; x < x1; x++)
                weights[n++] = lm.data[y * wL + x] != 0 && sm.data[(y - dy) * wE + (x - dx)] != 0 ? 1 : 0;
        Histogram* hl = &scratch->liveHistogram;
        Histogram* hs = &scratch->storedHistogram;
        ClearHistogram(hl);
        ClearHistogram(hs);
        const int16_t sx0 = static_cast<int16_t>(x0 - dx), sx1 = static_cast<int16_t>(x1 - dx);
        const int16_t sy0 = static_cast<int16_t>(y0 - dy), sy1 = static_cast<int16_t>(y1 - dy);
        WindowValueHistogram(live, hl, static_cast<int16_t>(x0), static_cast<int16_t>(x1), static_cast<int16_t>(y0),
                             static_cast<int16_t>(y1), weights);
        WindowValueHistogram(stored, hs, sx0, sx1, sy0, sy1, weights);
        // If both histograms stay empty, this starting distance fails the limit below and the
        // candidate is passed over.
        int32_t distance = kIndexNoMatch, shift = 0;
        if (hl->total != 0 || hs->total != 0) {
            uint8_t out[4];
            BestShiftSimilarity(out, hl, hs, 1);
            // The result bytes hold two 16-bit values, low byte first; the cast restores the sign
            // of the shift, so 0xFE, 0xFF reads as -2.
            distance = out[0] | (out[1] << 8);
            shift = static_cast<int16_t>(out[2] | (out[3] << 8));
        }
        if (distance >= kGridDistanceLimit) continue;
        ResetPairGrid(&scratch->liveGrid, &scratch->liveCells);
        ResetPairGrid(&scratch->storedGrid, &scratch->storedCells);
        FillPairGrid(live, &scratch->liveGrid, &scratch->liveCells, static_cast<int16_t>(x0), static_cast<int16_t>(x1),
                     static_cast<int16_t>(y0), static_cast<int16_t>(y1), weights, scratch->liveSteps);
        FillPairGrid(stored, &scratch->storedGrid, &scratch->storedCells, sx0, sx1, sy0, sy1, weights,
                     scratch->storedSteps);
        // The shorter cell list is walked to save work. Swapping the grids reverses the shift: at
        // shift 3 live angle 7 meets stored angle 4, and from the stored side 4 - (-3) is 7 again.
        const int16_t score =
            scratch->liveCells.count <= scratch->storedCells.count
                ? GridOverlapScore(&scratch->liveGrid, &scratch->storedGrid, &scratch->liveCells,
                                   static_cast<int16_t>(shift), 1)
                : GridOverlapScore(&scratch->storedGrid, &scratch->liveGrid, &scratch->storedCells,
                                   static_cast<int16_t>(-shift), 1);
        // The strict test keeps the earlier candidate on a tie and leaves the placement as it was
        // when no score gets below the starting one.
        if (score < result->score) {
            result->score = score;
            result->rotation = static_cast<int16_t>(16 * shift);
            result->dx = dx;
            result->dy = dy;
        }
    }
}

FqStatus IndexScore(const IndexEntryList* stored, const IndexEntry* live, IndexPlacementList* groupResults,
                    IndexPlacementList* entryResults, IndexScratch* scratch) {
    const ByteMap& lm = live->halfMap;
    FqStatus status = FQ_OK;
    bool haveGroup = false;
    int16_t previousGroup = 0;
    int16_t slot = -1;
    for (int16_t e = 0; stored->data != nullptr && e < stored->count; e++) {
        const IndexEntry* entry = &stored->data[e];
        // The result starts as no match, so an entry that cannot be scored is still reported, with
        // score 1024.
        IndexPlacement result{entry->chainIndex, static_cast<uint16_t>(entry->group), kIndexNoMatch, 0, 0, 0};
        const ByteMap& sm = entry->halfMap;
        // After a failed allocation the remaining entries skip scoring but still get their
        // results; the status is returned at the end.
        if (status == FQ_OK && sm.data != nullptr && lm.data != nullptr) {
            BuildDirectionSteps(static_cast<int16_t>(sm.cols), scratch->storedSteps);
            ByteMap mask{nullptr, 0, 0};
            const uint16_t wm = static_cast<uint16_t>(Max(lm.cols, sm.cols)), hm = static_cast<uint16_t>(Max(lm.rows, sm.rows));
            if (CreateByteMap(wm, hm, &mask) != FQ_OK) {
                status = FQ_ERR_NO_MEMORY;
            } else {
                FillByteMap(1, &mask);
                OffsetCandidates(entry, static_cast<uint16_t>(e), live, &mask, scratch);
                ScoreOffsets(entry, live, &result, scratch);
                // OffsetCandidates appends to the list, so without this reset the next entry would
                // be scored with this entry's displacements too.
                scratch->candidateCount = 0;
                FreeByteMap(&mask);
            }
        }
        // Only the previous entry's group is compared, so a group that comes back after another
        // one starts a second result. haveGroup covers the first entry, whose group may equal the
        // initial 0.
        if (!haveGroup || entry->group != previousGroup) {
            // A full list takes no further group, nor lets one replace the last.
            slot = -1;
            if (groupResults != nullptr && groupResults->data != nullptr && groupResults->count < groupResults->capacity) {
                slot = groupResults->count;
                groupResults->data[groupResults->count++] = result;
            }
            haveGroup = true;
            previousGroup = entry->group;
        } else if (slot >= 0 && result.score < groupResults->data[slot].score) {
            groupResults->data[slot] = result;
        }
        Append(entryResults, result);
    }
    // Sorting has to wait until the loop is done, because slot is a position in the unsorted list.
    if (groupResults != nullptr) SortByThirdField(groupResults);
    if (entryResults != nullptr) SortByThirdField(entryResults);
    return status;
}

}  // namespace ridgemx
