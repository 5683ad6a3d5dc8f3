// Index entries and their lists, the quantisation tables, the value
// histograms and pairwise grids of an entry's half map, and the small lists
// of the index score.
#include <cstddef>
#include <cstring>

#include "feature_maps.h"
#include "fq_memory.h"

namespace ridgemx {
namespace {

// Turns a window of an entry's half map into two summaries: a histogram of its direction codes and
// a grid counting code pairs along the ridge direction. Both look codes up in the shared
// kQuantisation tables. A PairGrid is created, filled, then reset with the same touched list
// before an unrelated fill, because fills add to what is there. Lists of entries and placements
// share one create and free pair, which leaves a list empty on failure and after release.
constexpr QuantisationTables MakeTables() {
    QuantisationTables t{};
    for (int v = 0; v < 256; v++) {
        t.bin[v] = static_cast<int16_t>(v / 8);
        // Codes 1..8 share axis bin 0 and 249..255 bin 31, while bin[] splits at multiples of 8:
        // code 8 has bin 1 but axis offset 0. The offset for code 0 is negative, so zero cells
        // must be skipped before a grid index is formed.
        t.firstAxis[v] = static_cast<int16_t>(v == 0 ? -128 : 128 * ((v - 1) / 8));
        t.secondAxis[v] = static_cast<int16_t>(v == 0 ? -4 : 4 * ((v - 1) / 8));
        // With dy below, one step follows the direction to an eighth of a turn: code 20 steps (1,
        // 0), code 64 (1, -1), code 128 (0, 1) and code 192 (1, 1).
        t.stepDx[v] = static_cast<int16_t>(v >= 96 && v <= 159 ? 0 : 1);
        t.stepDy[v] = static_cast<int16_t>(v <= 31 || v >= 224 ? 0 : (v <= 95 ? -1 : 1));
    }
    return t;
}

// A window of columns x0 .. x1 - 1 and rows y0 .. y1 - 1 inside the map.
bool WindowInside(const ByteMap* map, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
    return map->data != nullptr && x0 >= 0 && y0 >= 0 && x0 <= x1 && y0 <= y1 && x1 <= map->cols &&
           y1 <= map->rows;
}

// The row-segment label of half-map row y, 0 beyond the label map.
uint8_t RowLabel(const IndexEntry* entry, int32_t y) {
    // Without a label map every row has label 0, so FillPairGrid then pairs cells across all rows.
    const ByteMap& r = entry->rowSegments;
    return r.data != nullptr && y >= 0 && y < r.rows ? r.data[y * r.cols] : 0;
}

template <typename List, typename T>
FqStatus CreateList(int16_t capacity, List* list) {
    list->data = nullptr;
    list->count = 0;
    list->capacity = 0;
    if (capacity <= 0) return capacity == 0 ? FQ_OK : FQ_ERR_PARAM;
    list->data = MemAllocArray<T>(static_cast<uint32_t>(capacity));
    if (list->data == nullptr) return FQ_ERR_PARAM;
    // Zeroed entries count as empty, which lets FreeIndexEntryList walk the whole capacity, used
    // or not.
    std::memset(static_cast<void*>(list->data), 0, sizeof(T) * static_cast<size_t>(capacity));
    list->capacity = capacity;
    return FQ_OK;
}

template <typename List>
void FreeList(List* list) {
    MemFree(list->data);
    list->data = nullptr;
    list->count = 0;
    list->capacity = 0;
}

}  // namespace

const QuantisationTables kQuantisation = MakeTables();

FqStatus CreateIndexEntryList(int16_t capacity, IndexEntryList* list) {
    return CreateList<IndexEntryList, IndexEntry>(capacity, list);
}

void FreeIndexEntry(IndexEntry* entry) {
    FreeByteMap(&entry->halfMap);
    FreeByteMap(&entry->rowSegments);
    FreeKeyPointList(&entry->keyPoints);
    std::memset(entry, 0, sizeof(*entry));
}

void FreeIndexEntryList(IndexEntryList* list) {
    for (int16_t i = 0; list->data != nullptr && i < list->capacity; i++) FreeIndexEntry(&list->data[i]);
    FreeList(list);
}

void SetEntryGroup(IndexEntry* entry, int16_t group, uint8_t chainIndex) {
    entry->group = group;
    entry->chainIndex = chainIndex;
}

FqStatus CreatePairGrid(PairGrid* grid) {
    grid->total = 0;
    grid->lowest = 1;
    grid->highest = 256;
    grid->nearest = 0;
    grid->farthest = 3;
    if (CreateI16Array(kPairGridCells, &grid->cells) != FQ_OK) return FQ_ERR_PARAM;
    FillI16Array(0, &grid->cells);
    return FQ_OK;
}

void FreePairGrid(PairGrid* grid) {
    FreeI16Array(&grid->cells);
    grid->total = 0;
}

void ResetPairGrid(PairGrid* grid, I16Array* touched) {
    if (touched != nullptr && touched->data != nullptr) {
        // Zeroes the listed cells instead of all 4096, so the list must be the one the fills wrote
        // to, with room for every distinct cell.
        for (int16_t i = 0; i < touched->count; i++) {
            const int16_t c = touched->data[i];
            if (grid->cells.data != nullptr && c >= 0 && c < grid->cells.count) grid->cells.data[c] = 0;
        }
        touched->count = 0;
    } else {
        FillI16Array(0, &grid->cells);
    }
    grid->total = 0;
}

void WindowValueHistogram(const IndexEntry* entry, Histogram* histogram, int16_t x0, int16_t x1, int16_t y0,
                          int16_t y1, const int16_t* weights) {
    const ByteMap* map = &entry->halfMap;
    if (!WindowInside(map, x0, x1, y0, y1) || weights == nullptr) return;
    uint16_t counter[256] = {};
    int32_t k = 0;
    for (int32_t y = y0; y < y1; y++)
        for (int32_t x = x0; x < x1; x++, k++) {
            const uint8_t v = map->data[y * map->cols + x];
            // Weights add up modulo 65536: two cells of code 20 with weights 3 and 5 give counter
            // 8, which lands in bin 2.
            counter[v] = static_cast<uint16_t>(counter[v] + weights[k]);
        }
    for (int32_t v = 1; v < 256; v++) {
        const int16_t b = kQuantisation.bin[v];
        if (histogram->bins.data != nullptr && b < histogram->bins.count)
            histogram->bins.data[b] = static_cast<int16_t>(histogram->bins.data[b] + counter[v]);
        histogram->total = static_cast<uint16_t>(histogram->total + counter[v]);
    }
}

void FillPairGrid(const IndexEntry* entry, PairGrid* grid, I16Array* touched, int16_t x0, int16_t x1, int16_t y0,
                  int16_t y1, const int16_t* weights, const int16_t* stepTable) {
    const ByteMap* map = &entry->halfMap;
    if (!WindowInside(map, x0, x1, y0, y1) || weights == nullptr || stepTable == nullptr ||
        grid->cells.data == nullptr || grid->cells.count < kPairGridCells)
        return;
    const int32_t rows = map->rows, cols = map->cols, n = rows * cols;
    // The distance takes the lowest two bits of a cell index, so steps are held to 0..3; a step of
    // 4 would count as the next second-axis bin.
    const int32_t first = grid->nearest < 0 ? 0 : grid->nearest;
    const int32_t last = grid->farthest > 3 ? 3 : grid->farthest;
    int32_t k = 0;
    for (int32_t y = y0; y < y1; y++)
        for (int32_t x = x0; x < x1; x++, k++) {
            const int32_t at = y * cols + x;
            const uint8_t v = map->data[at];
            // A weight serves here only as a mask; each pair found counts 1.
            if (weights[k] == 0 || v == 0) continue;
            const uint8_t label = RowLabel(entry, y);
            const int32_t dx = kQuantisation.stepDx[v], dy = kQuantisation.stepDy[v];
            for (int32_t s = first; s <= last; s++) {
                // The neighbour is read through stepTable, while xx and yy serve the bounds and
                // the row label. They agree when stepTable[v] is dy * cols + dx for this map's
                // width, for example 20 for code 128 with 20 columns.
                const int32_t xx = x + s * dx, yy = y + s * dy, i = at + s * stepTable[v];
                if (xx < 0 || xx >= cols || yy < 0 || yy >= rows || i < 0 || i >= n) continue;
                const uint8_t w = map->data[i];
                if (w == 0 || RowLabel(entry, yy) != label) continue;
                // Code 20 meeting code 40 two steps on gives 256 + 16 + 2 = 274, that is (2 * 32 +
                // 4) * 4 + 2. The highest codes reach 3968 + 124 + 3 = 4095, the last cell.
                const int32_t cell = kQuantisation.firstAxis[v] + kQuantisation.secondAxis[w] + s;
                grid->cells.data[cell] = static_cast<int16_t>(grid->cells.data[cell] + 1);
                grid->total = static_cast<uint16_t>(grid->total + 1);
                if (grid->cells.data[cell] == 1 && touched != nullptr && touched->data != nullptr &&
                    touched->count < touched->capacity)
                    touched->data[touched->count++] = static_cast<int16_t>(cell);
            }
        }
}

static_assert(sizeof(IndexPlacement) == 12, "a placement result is 12 bytes");
static_assert(offsetof(IndexPlacement, score) == 4, "the score is the third 16-bit field");

FqStatus CreateIndexPlacementList(int16_t capacity, IndexPlacementList* list) {
    return CreateList<IndexPlacementList, IndexPlacement>(capacity, list);
}

void FreeIndexPlacementList(IndexPlacementList* list) { FreeList(list); }

void SortByThirdField(IndexPlacementList* list) {
    // Ties can change order: scores 5a, 5b, 3 become 3, 5b, 5a, since the swap sends 5a to the
    // end.
    for (int16_t i = 0; i + 1 < list->count; i++)
        for (int16_t j = static_cast<int16_t>(i + 1); j < list->count; j++)
            if (list->data[j].score < list->data[i].score) {
                const IndexPlacement t = list->data[i];
                list->data[i] = list->data[j];
                list->data[j] = t;
            }
}

}  // namespace ridgemx
