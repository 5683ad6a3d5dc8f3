// Singular points of a ridge-direction map: holes closed, the codes smoothed
// twice, the Poincare index on a 16-cell ring around every cell, and the
// marked cells gathered into core and delta groups.
#include <cstring>

#include "feature_maps.h"
#include "fixed_math.h"
#include "fq_memory.h"

namespace ridgemx {
namespace {

// Finds up to four core and delta points by following how the direction turns around each cell.
// FindSingularPoints drives it: PrepareSingularMap closes holes in the caller's map and makes a
// smoothed copy, PoincareIndexMap classifies the inner cells from their rings, and
// GroupSingularPoints clusters the marked cells and reduces clusters to single points. During the
// scan FindNearGroup only writes labels that link clusters; MergeGroups acts on them, so it must
// follow the last Gather. Points come out in half-resolution coordinates.
int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

// The ring of radius 2, closed by its first offset.
constexpr int8_t kRing[17][2] = {{-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {2, -1}, {2, 0}, {2, 1}, {2, 2},
                                 {1, 2},   {0, 2},   {-1, 2}, {-2, 2}, {-2, 1}, {-2, 0}, {-2, -1}, {-2, -2}};

// The groups of one kind: each a TripleArray made when the group starts.
struct GroupSet {
    TripleArray groups[kSingularGroups];
    // Starts as the group's index + 1. FindNearGroup rewrites it to link groups, and MergeGroups
    // joins groups with equal labels, 0 marking one already absorbed.
    uint16_t labels[kSingularGroups];
    int16_t count;
};

void InitGroupSet(GroupSet* g) {
    std::memset(g, 0, sizeof(*g));
}

void FreeGroupSet(GroupSet* g) {
    // Gather raises count only after a group's array exists, so count covers exactly the arrays to
    // free.
    for (int i = 0; i < g->count; i++) FreeTripleArray(&g->groups[i]);
    g->count = 0;
}

// false when a new group cannot be allocated.
bool Gather(GroupSet* g, int16_t x, int16_t y, int16_t fold, int16_t type) {
    const Triple16 cell{x, y, fold};
    int16_t near = g->count > 0 ? FindNearGroup(g->groups, g->labels, g->count, y, x, type) : -1;
    if (near >= 0) {
        TripleArray* a = &g->groups[near];
        if (a->count < kSingularGroupCells) a->data[a->count++] = cell;
        return true;
    }
    // With all 50 groups in use, a cell that would start a new one is dropped without failing; a
    // full group drops further cells likewise.
    if (g->count >= kSingularGroups) return true;
    TripleArray* a = &g->groups[g->count];
    if (CreateTripleArray(kSingularGroupCells, a) != FQ_OK) return false;
    a->data[a->count++] = cell;
    g->labels[g->count] = static_cast<uint16_t>(g->count + 1);
    g->count++;
    return true;
}

// Merges in place: a merged group grows in the array of the group that
// starts it. The result lists {group, cells} of the merged groups, largest
// first; false when it cannot be allocated.
bool MergeGroups(GroupSet* g, PairArray* order) {
    if (CreatePairArray(static_cast<uint16_t>(g->count), order) != FQ_OK) return false;
    for (int16_t i = 0; i < g->count; i++) {
        const uint16_t label = g->labels[i];
        if (label == 0) continue;
        TripleArray* merged = &g->groups[i];
        // Example: labels 1, 2, 1 with 30, 5 and 80 cells. Group 0 takes 70 cells of group 2 and
        // stops at 100, group 2 gets label 0, and the order becomes {0, 100}, {1, 5}.
        for (int16_t j = static_cast<int16_t>(i + 1); j < g->count; j++) {
            if (g->labels[j] != label) continue;
            const TripleArray* other = &g->groups[j];
            for (int16_t k = 0; k < other->count && merged->count < kSingularGroupCells; k++)
                merged->data[merged->count++] = other->data[k];
            g->labels[j] = 0;
        }
        order->data[order->count++] = Pair16{i, merged->count};
    }
    SortPairsDescending(order);
    return true;
}

// The largest x and the largest y of a group's cells.
KeyPoint GroupPoint(const TripleArray* a, int16_t weight) {
    // The two maxima may come from different cells: (10, 7) and (8, 9) give (10, 9), halved to (5,
    // 4).
    int16_t x = 0, y = 0;
    for (int16_t k = 0; k < a->count; k++) {
        if (a->data[k].first > x) x = a->data[k].first;
        if (a->data[k].second > y) y = a->data[k].second;
    }
    return KeyPoint{static_cast<uint8_t>(x >> 1), static_cast<uint8_t>(y >> 1), weight};
}

int16_t CoreClass(const TripleArray* a) {
    int32_t p = 0, q = 0;
    for (int16_t k = 0; k < a->count; k++) {
        p += a->data[k].third == 1;
        q += a->data[k].third == -1;
    }
    // Folds of 4 to 2 give 10, 2 to 4 give 8 and 3 to 2 give 9. A group with no folds passes this
    // first test and gets 10.
    if (p >= 2 * q) return 10;
    if (q >= 2 * p) return 8;
    return 9;
}

}  // namespace

FqStatus CreateKeyPointList(int16_t capacity, KeyPointList* list) {
    list->data = nullptr;
    list->count = 0;
    list->capacity = 0;
    if (capacity <= 0) return capacity == 0 ? FQ_OK : FQ_ERR_PARAM;
    list->data = MemAllocArray<KeyPoint>(static_cast<uint32_t>(capacity));
    if (list->data == nullptr) return FQ_ERR_PARAM;
    list->capacity = capacity;
    return FQ_OK;
}

void FreeKeyPointList(KeyPointList* list) {
    if (list->capacity != 0) MemFree(list->data);
    list->data = nullptr;
    list->count = 0;
    list->capacity = 0;
}

void SortKeyPoints(KeyPointList* list) {
    // Equal weights may change places: 2a, 2b, 9 becomes 9, 2b, 2a.
    for (int16_t i = 0; i + 1 < list->count; i++)
        for (int16_t j = static_cast<int16_t>(i + 1); j < list->count; j++)
            if (list->data[j].weight > list->data[i].weight) {
                const KeyPoint t = list->data[i];
                list->data[i] = list->data[j];
                list->data[j] = t;
            }
}

void FillHoles(const ByteMap* outside, ByteMap* map) {
    if (map->data == nullptr || outside->data == nullptr || !SameMapSize(map, outside)) return;
    const int32_t rows = map->rows, cols = map->cols;
    uint8_t* m = map->data;
    for (int32_t y = 1; y + 1 < rows; y++)
        for (int32_t x = 1; x + 1 < cols; x++) {
            // Works in place, so a filled cell feeds the next ones: a 40 at the left of a row of
            // otherwise isolated holes spreads to the right. Among several nonzero neighbours the
            // last in scan order wins, the lower right one first of all.
            if (m[y * cols + x] != 0 || outside->data[y * cols + x] != 0) continue;
            uint8_t v = 0;
            for (int32_t dy = -1; dy <= 1; dy++)
                for (int32_t dx = -1; dx <= 1; dx++) {
                    const uint8_t n = m[(y + dy) * cols + x + dx];
                    if (n != 0) v = n;
                }
            m[y * cols + x] = v;
        }
}

FqStatus SmoothOrientationMap(const ByteMap* source, int16_t minCount, int16_t margin, int16_t zeroFill,
                              int16_t stepX, int16_t stepY, ByteMap* target) {
    if (CreateByteMap(source->rows, source->cols, target) != FQ_OK) return FQ_ERR_PARAM;
    const int32_t rows = source->rows, cols = source->cols;
    if (target->data == nullptr || source->data == nullptr) return FQ_OK;
    if (zeroFill != 0)
        std::memset(target->data, 0, static_cast<size_t>(rows * cols));
    else
        std::memcpy(target->data, source->data, static_cast<size_t>(rows * cols));
    // A step of 0 or less would not advance the loops; the target then keeps just the fill or the
    // copy.
    if (stepX <= 0 || stepY <= 0) return FQ_OK;
    static constexpr int32_t kWeights[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
    const uint8_t* s = source->data;
    for (int32_t y = margin; y < rows - margin; y += stepY)
        for (int32_t x = margin; x < cols - margin; x += stepX) {
            const uint8_t c = s[y * cols + x];
            if (c == 0) continue;
            int32_t w = 0, count = 0;
            int16_t d = 0;
            for (int32_t dy = -1; dy <= 1; dy++) {
                const int32_t yy = y + dy;
                if (yy < 0 || yy >= rows) continue;
                for (int32_t dx = -1; dx <= 1; dx++) {
                    const int32_t xx = x + dx;
                    if (xx < 0 || xx >= cols) continue;
                    const uint8_t n = s[yy * cols + xx];
                    if (n == 0) continue;
                    const int32_t k = kWeights[dy + 1][dx + 1];
                    w += k;
                    // The signed byte takes the short way round the 256 codes: from 250 to 4 is
                    // +10, not -246. With only that neighbour, at the right, d = 20 and w = 6, so
                    // the result is 250 + 3 = 253. The sum stays within 16 * 128, which fits 16
                    // bits.
                    d = static_cast<int16_t>(d + k * static_cast<int8_t>(static_cast<uint8_t>(n - c)));
                    count++;
                }
            }
            uint8_t out = 0;
            // The centre counts too, so minCount 1 asks for at least one neighbour and a lone cell
            // is erased. It also keeps w at 4 or more.
            if (count > minCount) {
                out = static_cast<uint8_t>(c + RoundDiv(d, w));
                // Code 0 would read as no ridge, so a result that wraps to 0 becomes 1.
                if (out == 0) out = 1;
            }
            target->data[y * cols + x] = out;
        }
    return FQ_OK;
}

FqStatus PrepareSingularMap(ByteMap* map, ByteMap* smoothed) {
    ByteMap outside{nullptr, 0, 0}, once{nullptr, 0, 0};
    *smoothed = ByteMap{nullptr, 0, 0};
    // The marks must exist before FillHoles runs, as it leaves the cells marked here alone.
    FqStatus s = MarkOutside(map, &outside);
    if (s == FQ_OK) {
        FillHoles(&outside, map);
        s = SmoothOrientationMap(map, 1, 1, 1, 1, 1, &once);
    }
    if (s == FQ_OK) s = SmoothOrientationMap(&once, 1, 1, 1, 1, 1, smoothed);
    FreeByteMap(&outside);
    FreeByteMap(&once);
    return s;
}

int16_t FindNearGroup(const TripleArray* groups, uint16_t* labels, int16_t groupCount, int16_t y, int16_t x,
                      int16_t type) {
    (void)type;
    int16_t result = -1;
    for (int16_t g = 0; g < groupCount; g++) {
        bool seen = false;  // a near cell of this group already found
        for (int16_t k = 0; k < groups[g].count; k++) {
            const Triple16& c = groups[g].data[k];
            if (Abs(c.first - x) > 2 || Abs(c.second - y) > 2) continue;
            // The search goes on past the first hit to link others: a cell near groups 1 and 4
            // joins group 1, and group 4 gets label 2, so that MergeGroups can join them.
            if (result < 0) {
                result = g;
            } else if (g != result || seen) {
                labels[g] = static_cast<uint16_t>(result + 1);
            }
            if (g == result) seen = true;
        }
    }
    return result;
}

int16_t GroupSingularPoints(const I16Map* typeMap, const I16Map* foldMap, KeyPointList* points) {
    if (typeMap->data == nullptr || foldMap->data == nullptr || !SameMapSize(typeMap, foldMap)) return 0;
    GroupSet* sets = MemAllocArray<GroupSet>(2);  // cores, deltas
    if (sets == nullptr) return 0;
    InitGroupSet(&sets[0]);
    InitGroupSet(&sets[1]);
    PairArray order[2] = {{nullptr, 0, 0}, {nullptr, 0, 0}};
    int16_t result = 0;
    bool ok = true;
    const int32_t rows = typeMap->rows, cols = typeMap->cols;
    for (int32_t y = 0; y < rows && ok; y++)
        for (int32_t x = 0; x < cols && ok; x++) {
            const int16_t type = typeMap->data[y * cols + x];
            if (type == kSingularCore)
                ok = Gather(&sets[0], static_cast<int16_t>(x), static_cast<int16_t>(y), foldMap->data[y * cols + x],
                            type);
            else if (type == kSingularDelta)
                ok = Gather(&sets[1], static_cast<int16_t>(x), static_cast<int16_t>(y), 0, type);
        }
    ok = ok && MergeGroups(&sets[0], &order[0]) && MergeGroups(&sets[1], &order[1]);
    if (ok) {
        const bool delta = order[1].count > 0;
        // Only the largest delta group is kept and it takes one of the four places, so a delta and
        // five cores yield the delta and three cores.
        int32_t n = order[0].count + (delta ? 1 : 0);
        if (n > 4) n = 4;
        if (n > 0 && CreateKeyPointList(static_cast<int16_t>(n), points) == FQ_OK) {
            if (delta) points->data[points->count++] = GroupPoint(&sets[1].groups[order[1].data[0].first], 2);
            for (int16_t i = 0; i < order[0].count && points->count < n; i++) {
                const TripleArray* core = &sets[0].groups[order[0].data[i].first];
                points->data[points->count++] = GroupPoint(core, CoreClass(core));
            }
            result = 1;
        }
    }
    FreePairArray(&order[0]);
    FreePairArray(&order[1]);
    FreeGroupSet(&sets[0]);
    FreeGroupSet(&sets[1]);
    MemFree(sets);
    return result;
}

int16_t PoincareIndexMap(const ByteMap* smoothed, KeyPointList* points) {
    I16Map type{nullptr, 0, 0}, fold{nullptr, 0, 0};
    if (smoothed->data == nullptr || CreateI16Map(smoothed->rows, smoothed->cols, &type) != FQ_OK ||
        CreateI16Map(smoothed->rows, smoothed->cols, &fold) != FQ_OK) {
        FreeI16Map(&type);
        return 0;
    }
    FillI16Map(0, &type);
    FillI16Map(0, &fold);
    const int32_t rows = smoothed->rows, cols = smoothed->cols;
    const uint8_t* m = smoothed->data;
    for (int32_t y = 2; y < rows - 2; y++)
        for (int32_t x = 2; x < cols - 2; x++) {
            int32_t a[17];
            bool skip = false;
            for (int k = 0; k < 17 && !skip; k++) {
                // Scales the codes so that 256, half a turn, becomes 314. Code 1 still gives 1, so
                // 0 here means no ridge and rejects the whole ring. The zero border that smoothing
                // leaves therefore rules out centres whose ring touches the map's edge.
                a[k] = m[(y + kRing[k][1]) * cols + x + kRing[k][0]] * 314 >> 8;
                skip = a[k] == 0;
            }
            if (skip) continue;
            int32_t sum = 0, f = 0;
            for (int k = 1; k <= 16; k++) {
                const int32_t d = a[k] - a[k - 1];
                // A step of 157 or more spans half the range, so it is taken as a wrap of the
                // code, and 314 is added or subtracted to get the short way round.
                if (Abs(d) < 157) {
                    sum += d;
                    continue;
                }
                sum += d <= -157 ? d + 314 : d - 314;
                // The last wrap decides: 1 on the top row or right column of the ring, -1 on the
                // bottom row or left column.
                f = k <= 8 ? 1 : -1;
            }
            // The ring is closed, so the plain differences cancel and only wraps remain, 314 each:
            // one net drop gives 314 * 100 / 628 = 50, a core; one net rise gives -50, a delta.
            const int32_t index = sum * 100 / 628;
            int16_t t = 0;
            if (Abs(index - 50) < 5) t = kSingularCore;
            if (Abs(index + 50) < 5) t = kSingularDelta;
            if (t == 0) continue;
            type.data[y * cols + x] = t;
            fold.data[y * cols + x] = static_cast<int16_t>(f);
        }
    const int16_t result = GroupSingularPoints(&type, &fold, points);
    FreeI16Map(&type);
    FreeI16Map(&fold);
    return result;
}

int16_t FindSingularPoints(ByteMap* map, KeyPointList* points) {
    ByteMap smoothed{nullptr, 0, 0};
    int16_t result = 0;
    if (PrepareSingularMap(map, &smoothed) == FQ_OK) result = PoincareIndexMap(&smoothed, points);
    FreeByteMap(&smoothed);
    return result;
}

}  // namespace ridgemx
