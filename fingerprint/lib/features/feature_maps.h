// Features a template carries besides its segments: singular points (cores
// and deltas) of a ridge-direction map, corner points of the orientation
// field, the direction maps assembled from a template's segments (index
// entries), count maps, and the value histograms and pairwise grids that the
// index score compares.
//
// Direction codes: one byte per cell, 0 = no ridge, otherwise a direction in
// 1/512 turn modulo 256 (256 codes make half a turn).
#pragma once

#include <cstdint>

#include "arrays.h"
#include "fq_status.h"
#include "kernels.h"
#include "maps.h"
#include "slide_template.h"

namespace ridgemx {

// ---- Key points -----------------------------------------------------------

struct KeyPoint {
    uint8_t x;
    uint8_t y;
    int16_t weight;
};

struct KeyPointList {
    KeyPoint* data;
    int16_t count;
    int16_t capacity;
};

// Capacity 0 gives an empty list (success); a failed allocation leaves the
// list empty and reports FQ_ERR_PARAM.
FqStatus CreateKeyPointList(int16_t capacity, KeyPointList* list);
void FreeKeyPointList(KeyPointList* list);
// Exchange sort by weight, largest first.
void SortKeyPoints(KeyPointList* list);

// ---- Singular points ------------------------------------------------------

constexpr int16_t kSingularGroupCells = 100;
constexpr int16_t kSingularGroups = 50;
constexpr int16_t kSingularCore = 1;
constexpr int16_t kSingularDelta = 2;

// 1 when it created *points (capacity and count 1..4: the largest delta
// group first with weight 2, then the largest core groups with weight 8, 9
// or 10); else 0 and *points untouched: no marked cell, or a work map, a
// group or the list could not be allocated. The map's holes are filled in
// place.
int16_t FindSingularPoints(ByteMap* map, KeyPointList* points);
// Fills the holes of map in place, then smooths it twice into *smoothed
// (created here; the caller frees it).
FqStatus PrepareSingularMap(ByteMap* map, ByteMap* smoothed);
void FillHoles(const ByteMap* outside, ByteMap* map);
// *target is created here with the source's size.
FqStatus SmoothOrientationMap(const ByteMap* source, int16_t minCount, int16_t margin, int16_t zeroFill,
                              int16_t stepX, int16_t stepY, ByteMap* target);
// The Poincare index on the ring around every cell, then the grouping.
int16_t PoincareIndexMap(const ByteMap* smoothed, KeyPointList* points);
// typeMap: 1 core, 2 delta, 0 neither; foldMap: 1, -1 or 0 per cell.
int16_t GroupSingularPoints(const I16Map* typeMap, const I16Map* foldMap, KeyPointList* points);
// groups of one kind ({x, y, fold} cells); type names the kind, the search is
// the same for both. The first group with a cell within 2 cells of (x, y) in
// both directions, or -1; later near cells mark their groups' labels with
// that group's index + 1.
int16_t FindNearGroup(const TripleArray* groups, uint16_t* labels, int16_t groupCount, int16_t y, int16_t x,
                      int16_t type);

// ---- Quantisation tables (indexed by a direction code) --------------------

struct QuantisationTables {
    int16_t bin[256];         // v / 8
    int16_t firstAxis[256];   // -128 for 0, else 128 * ((v - 1) / 8)
    int16_t secondAxis[256];  // -4 for 0, else 4 * ((v - 1) / 8)
    int16_t stepDx[256];      // 0 for 96..159, else 1
    int16_t stepDy[256];      // 0 for 0..31 and 224..255, -1 for 32..95, +1 for 96..223
};

extern const QuantisationTables kQuantisation;

// ---- Index entries --------------------------------------------------------

struct IndexEntry {
    ByteMap halfMap;      // one direction code per 2 x 2 cells of the assembled map
    KeyPointList keyPoints;
    ByteMap rowSegments;  // rows/2 x 1: 1 + the own segment of the row, 0 when empty
    int16_t group;
    uint8_t chainIndex;
};

struct IndexEntryList {
    IndexEntry* data;
    int16_t count;
    int16_t capacity;
};

// Entries start empty (zero sizes).
FqStatus CreateIndexEntryList(int16_t capacity, IndexEntryList* list);
void FreeIndexEntryList(IndexEntryList* list);
void FreeIndexEntry(IndexEntry* entry);
void SetEntryGroup(IndexEntry* entry, int16_t group, uint8_t chainIndex);

// The pairwise-feature grid of the index score: 32 x 32 x 4 i16 cells
// (cell (a1 * 32 + a2) * 4 + distance), a 16-bit total, and the value and
// distance ranges the filling reads.
constexpr int16_t kPairGridCells = 32 * 32 * 4;

struct PairGrid {
    I16Array cells;
    uint16_t total;
    int16_t lowest;    // 1
    int16_t highest;   // 256
    int16_t nearest;   // 0: the first step walked
    int16_t farthest;  // 3: the last step walked
};

FqStatus CreatePairGrid(PairGrid* grid);
void FreePairGrid(PairGrid* grid);
// Clears the touched cells, the total and the touched list.
void ResetPairGrid(PairGrid* grid, I16Array* touched);

// The window is columns x0 .. x1 - 1 and rows y0 .. y1 - 1 of the entry's
// half map; weights holds one value per window cell, row by row. A window
// outside the map counts nothing.
void WindowValueHistogram(const IndexEntry* entry, Histogram* histogram, int16_t x0, int16_t x1, int16_t y0,
                          int16_t y1, const int16_t* weights);
void FillPairGrid(const IndexEntry* entry, PairGrid* grid, I16Array* touched, int16_t x0, int16_t x1, int16_t y0,
                  int16_t y1, const int16_t* weights, const int16_t* stepTable);

// ---- Maps and corner points -----------------------------------------------

// *out (created here): rows/2 x cols/2, cell (i, j) = the nonzero cells of
// map with row <= 2i + 1 and column <= 2j + 1, shifted right by 2 (low byte).
FqStatus CumulativeCountMap(const ByteMap* map, ByteMap* out);
// A new map and header of 0/1, null when an allocation fails.
I16Map* MostlySetMask(const ByteMap* map);
// A new list (created in *points) of at most 4 strongest corner points.
FqStatus OrientationCornerPoints(const ByteMap* map, KeyPointList* points);
// The same on wrapped differences, in half-resolution coordinates; *points
// is created here.
FqStatus FoldedCornerPoints(const ByteMap* map, KeyPointList* points);
// det / trace of the smoothed structure tensor; the products are exact.
int32_t CornerStrength(int32_t pxx, int32_t pyy, int32_t pxy);
// *target is created here: every cell, or (half set) every second row and column.
FqStatus CopyByteMapSampled(const ByteMap* source, ByteMap* target, int16_t half);
// Every second row and column of mask into target from row 12 x segmentIndex,
// column ((offsetPx + 2) >> 2) >> 1, clipped to target.
void PlaceHalfSampled(const ByteMap* mask, int16_t segmentIndex, int16_t offsetPx, ByteMap* target);

// One entry for all own segments, placed by the pair records' dx; *entry is
// overwritten (pass an empty one) and its key points always computed.
FqStatus BuildTemplateFeatureMap(const SlideTemplate* t, IndexEntry* entry);
// One entry per chain of vertically adjacent segments (pair dy = 96), the
// chains with most cells first, at most maxChains. *list is created here;
// its count is the number of entries made. A failed allocation reports
// FQ_ERR_PARAM; entries whose maps could not be made stay empty.
FqStatus BuildChainFeatureMaps(const SlideTemplate* t, IndexEntryList* list, int16_t group, int16_t maxChains,
                               int16_t noPoints);

// ---- Small lists of the index score ---------------------------------------

// A placement result: 12 bytes, the score its third 16-bit field.
struct IndexPlacement {
    uint8_t chainIndex;
    uint16_t group;
    int16_t score;
    int16_t rotation;
    int16_t dx;
    int16_t dy;
};

struct IndexPlacementList {
    IndexPlacement* data;
    int16_t count;
    int16_t capacity;
};

FqStatus CreateIndexPlacementList(int16_t capacity, IndexPlacementList* list);
void FreeIndexPlacementList(IndexPlacementList* list);
// Exchange sort by score, lowest first: a later entry moves ahead only when
// strictly lower.
void SortByThirdField(IndexPlacementList* list);
// The list of Triple16 entries is the TripleArray (CreateTripleArray,
// FreeTripleArray).

}  // namespace ridgemx
