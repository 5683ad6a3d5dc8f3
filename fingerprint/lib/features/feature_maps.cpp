// Feature maps of a template: count maps, the mostly-set mask, corner points
// of the orientation field, sampled copies, and the direction maps assembled
// from the segments' orientation masks (one per template, or one per chain
// of vertically adjacent segments).
#include <cstring>

#include "feature_maps.h"
#include "fixed_math.h"
#include "fq_memory.h"

namespace ridgemx {
namespace {

constexpr int32_t kFlatStrength = 1000000;
constexpr int16_t kSegmentRows = 24;  // mask rows of a full segment
constexpr int16_t kAdjacentDy = 96;   // pixels between vertically adjacent segments

void FreeNewI16Map(I16Map* map) {
    if (map == nullptr) return;
    FreeI16Map(map);
    MemFree(map);
}

void FreeNewI32Map(I32Map* map) {
    if (map == nullptr) return;
    FreeI32Map(map);
    MemFree(map);
}

// The corner strength K and the mostly-set mask N of a direction map.
struct CornerField {
    I32Map k;
    I16Map* n;
};

void FreeCornerField(CornerField* f) {
    FreeI32Map(&f->k);
    FreeNewI16Map(f->n);
    f->n = nullptr;
}

FqStatus MakeCornerField(const ByteMap* map, bool folded, CornerField* f) {
    f->k = I32Map{nullptr, 0, 0};
    f->n = nullptr;
    if (map->data == nullptr) return FQ_ERR_PARAM;
    I16Map v{nullptr, 0, 0};
    if (CreateI16Map(map->rows, map->cols, &v) != FQ_OK) return FQ_ERR_PARAM;
    const int32_t cells = map->rows * map->cols;
    for (int32_t i = 0; i < cells; i++) v.data[i] = static_cast<int16_t>(CosQ(static_cast<int16_t>(2 * map->data[i])) + 128);
    I16Map* gx = folded ? WrappedDiffX(&v) : GradientX(&v, 0);
    I16Map* gy = folded ? WrappedDiffY(&v) : GradientY(&v, 0);
    FreeI16Map(&v);
    I32Map* pxx = nullptr;
    I32Map* pyy = nullptr;
    I32Map* pxy = nullptr;
    FqStatus s = FQ_ERR_PARAM;
    if (gx != nullptr && gy != nullptr) {
        pxx = MultiplyI16Maps(gx, gx);
        pyy = MultiplyI16Maps(gy, gy);
        pxy = MultiplyI16Maps(gx, gy);
    }
    if (pxx != nullptr && pyy != nullptr && pxy != nullptr && SmoothI32Map(pxx) == FQ_OK &&
        SmoothI32Map(pyy) == FQ_OK && SmoothI32Map(pxy) == FQ_OK) {
        f->n = MostlySetMask(map);
        if (f->n != nullptr && CreateI32Map(map->rows, map->cols, &f->k) == FQ_OK) {
            for (int32_t i = 0; i < cells; i++) {
                const int32_t a = pxx->data[i], b = pyy->data[i], c = pxy->data[i];
                int32_t k = CornerStrength(a, b, c);
                if (folded && static_cast<int64_t>(a) + b == 0)
                    k = static_cast<int64_t>(a) * b != static_cast<int64_t>(c) * c ? kFlatStrength : 0;
                f->k.data[i] = k;
            }
            s = FQ_OK;
        }
    }
    FreeNewI16Map(gx);
    FreeNewI16Map(gy);
    FreeNewI32Map(pxx);
    FreeNewI32Map(pyy);
    FreeNewI32Map(pxy);
    if (s != FQ_OK) FreeCornerField(f);
    return s;
}

// K at (x, y) strictly above each of its neighbours inside the map.
bool StrictMaximum(const I32Map* k, int32_t x, int32_t y) {
    const int32_t rows = k->rows, cols = k->cols, here = k->data[y * cols + x];
    for (int32_t dy = -1; dy <= 1; dy++)
        for (int32_t dx = -1; dx <= 1; dx++) {
            const int32_t xx = x + dx, yy = y + dy;
            if ((dx == 0 && dy == 0) || xx < 0 || yy < 0 || xx >= cols || yy >= rows) continue;
            if (here <= k->data[yy * cols + xx]) return false;
        }
    return true;
}

// The strongest min(count, 4) candidates, in a new list of that capacity.
FqStatus KeepStrongest(KeyPointList* candidates, KeyPointList* points) {
    SortKeyPoints(candidates);
    const int16_t n = candidates->count < 4 ? candidates->count : 4;
    if (CreateKeyPointList(n, points) != FQ_OK) return FQ_ERR_PARAM;
    for (int16_t i = 0; i < n; i++) points->data[points->count++] = candidates->data[i];
    return FQ_OK;
}

void Append(KeyPointList* list, int32_t x, int32_t y, int32_t weight) {
    if (list->count < list->capacity)
        list->data[list->count++] =
            KeyPoint{static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<int16_t>(weight)};
}

// A mask copied into target from (row0, col0), clipped to target.
void PlaceMask(const ByteMap* mask, int32_t row0, int32_t col0, int32_t step, ByteMap* target) {
    if (mask->data == nullptr || target->data == nullptr || step <= 0) return;
    for (int32_t r = 0; r < mask->rows; r += step) {
        const int32_t ty = row0 + r / step;
        if (ty < 0 || ty >= target->rows) continue;
        for (int32_t c = 0; c < mask->cols; c += step) {
            const int32_t tx = col0 + c / step;
            if (tx < 0 || tx >= target->cols) continue;
            target->data[ty * target->cols + tx] = mask->data[r * mask->cols + c];
        }
    }
}

const ByteMap* SegmentMask(const SlideTemplate* t, int16_t segment) {
    if (segment < 0 || segment >= t->ownCount) return nullptr;
    const RegionRecord* r = NodeObject(t, segment);
    return r != nullptr && r->mask.data != nullptr ? &r->mask : nullptr;
}

int16_t SegmentCellCount(const SlideTemplate* t, int16_t segment) {
    if (segment < 0 || segment >= t->ownCount) return 0;
    const RegionRecord* r = NodeObject(t, segment);
    return r != nullptr ? r->cellCount : 0;
}

// The maps and key points of one entry: members[j] (-1 for none) in band j
// at offsets[j] pixels. A failed map leaves the entry empty.
FqStatus FillEntry(const SlideTemplate* t, const int16_t* members, const int32_t* offsets, int16_t m, int32_t extent,
                   int16_t noPoints, IndexEntry* entry) {
    const int32_t w = ((extent + 2) >> 2) + 48, rows = kSegmentRows * m;
    if (w > 0xFFFF || rows > 0xFFFF) return FQ_ERR_PARAM;
    ByteMap full{nullptr, 0, 0};
    FqStatus s = CreateByteMap(static_cast<uint16_t>(rows / 2), static_cast<uint16_t>(w >> 1), &entry->halfMap);
    if (s == FQ_OK) s = CreateByteMap(static_cast<uint16_t>(rows / 2), 1, &entry->rowSegments);
    if (s == FQ_OK && noPoints == 0) s = CreateByteMap(static_cast<uint16_t>(rows), static_cast<uint16_t>(w), &full);
    if (s != FQ_OK) {
        FreeByteMap(&full);
        const int16_t group = entry->group;
        const uint8_t chain = entry->chainIndex;
        FreeIndexEntry(entry);
        SetEntryGroup(entry, group, chain);
        return FQ_ERR_PARAM;
    }
    FillByteMap(0, &entry->halfMap);
    FillByteMap(0, &entry->rowSegments);
    FillByteMap(0, &full);
    for (int16_t j = 0; j < m; j++) {
        const ByteMap* mask = SegmentMask(t, members[j]);
        if (mask == nullptr) continue;
        PlaceMask(mask, kSegmentRows * j, (offsets[j] + 2) >> 2, 1, &full);
        PlaceHalfSampled(mask, j, static_cast<int16_t>(offsets[j]), &entry->halfMap);
        // Row labels: rows 24 j .. 24 j + mask rows - 1, every second one kept.
        for (int32_t r = kSegmentRows * j; r < kSegmentRows * j + mask->rows && r < rows; r++)
            if (r % 2 == 0) entry->rowSegments.data[r / 2] = static_cast<uint8_t>(members[j] + 1);
    }
    if (noPoints == 0) {
        if (FindSingularPoints(&full, &entry->keyPoints) == 0) s = FoldedCornerPoints(&full, &entry->keyPoints);
    }
    FreeByteMap(&full);
    return s;
}

// Chains of vertically adjacent own segments, in one block of work lists.
struct Chains {
    int32_t* block;
    int16_t* chainOf;      // S: the chain of each segment, -1
    int16_t* memberCount;  // S
    int16_t* members;      // S x S
    int32_t* offsets;      // S x S
    int16_t count;
};

FqStatus FindChains(const SlideTemplate* t, Chains* c) {
    const int32_t S = t->ownCount;
    c->count = 0;
    c->block = S > 0 ? MemAllocArray<int32_t>(static_cast<uint32_t>(2 * S + 2 * S * S)) : nullptr;
    if (c->block == nullptr) return FQ_ERR_PARAM;
    c->offsets = c->block;
    c->chainOf = reinterpret_cast<int16_t*>(c->block + S * S);
    c->memberCount = c->chainOf + S;
    c->members = c->memberCount + S;
    for (int32_t i = 0; i < S; i++) c->chainOf[i] = -1;
    auto join = [&](int16_t chain, int16_t segment, int32_t dx) {
        const int16_t n = c->memberCount[chain];
        c->members[chain * S + n] = segment;
        c->offsets[chain * S + n] = dx + c->offsets[chain * S + n - 1];
        c->memberCount[chain] = static_cast<int16_t>(n + 1);
        c->chainOf[segment] = chain;
    };
    for (int32_t e = 0; e < t->pairs.capacity; e++) {
        const PairRecord* p = static_cast<const PairRecord*>(t->pairs.data[e]);
        if (p == nullptr || p->hypothesis == nullptr || p->hypothesis->pose.dy != kAdjacentDy) continue;
        const int16_t a = p->nodeA, b = p->nodeB;
        if (a < 0 || b < 0 || a >= S || b >= S || a == b) continue;
        const int32_t dx = p->hypothesis->pose.dx;
        if (c->chainOf[a] < 0 && c->chainOf[b] < 0) {
            const int16_t k = c->count++;
            c->members[k * S] = a;
            c->members[k * S + 1] = b;
            c->offsets[k * S] = 0;
            c->offsets[k * S + 1] = dx;
            c->memberCount[k] = 2;
            c->chainOf[a] = c->chainOf[b] = k;
        } else if (c->chainOf[a] < 0) {
            join(c->chainOf[b], a, dx);
        } else if (c->chainOf[b] < 0) {
            join(c->chainOf[a], b, dx);
        }
    }
    if (c->count == 0) {
        for (int16_t i = 0; i < S; i++) {
            if (NodeSlot(t, i) == nullptr) continue;
            c->members[0] = i;
            c->offsets[0] = 0;
            c->memberCount[0] = 1;
            c->count = 1;
            break;
        }
    }
    return FQ_OK;
}

}  // namespace

int32_t CornerStrength(int32_t pxx, int32_t pyy, int32_t pxy) {
    const int64_t trace = static_cast<int64_t>(pxx) + pyy;
    if (trace == 0) return kFlatStrength;
    const int64_t k = (static_cast<int64_t>(pxx) * pyy - static_cast<int64_t>(pxy) * pxy) / trace;
    return k > INT32_MAX ? INT32_MAX : (k < INT32_MIN ? INT32_MIN : static_cast<int32_t>(k));
}

FqStatus CumulativeCountMap(const ByteMap* map, ByteMap* out) {
    *out = ByteMap{nullptr, 0, 0};
    const int32_t rows = map->rows, cols = map->cols;
    I16Map sums{nullptr, 0, 0};
    if (CreateI16Map(map->rows, map->cols, &sums) != FQ_OK) return FQ_ERR_PARAM;
    FillI16Map(0, &sums);
    if (CreateByteMap(static_cast<uint16_t>(rows / 2), static_cast<uint16_t>(cols / 2), out) != FQ_OK) {
        FreeI16Map(&sums);
        return FQ_ERR_PARAM;
    }
    if (map->data != nullptr && sums.data != nullptr) {
        // Column sums, then accumulated along each row.
        for (int32_t x = 0; x < cols; x++)
            for (int32_t y = 0; y < rows; y++)
                sums.data[y * cols + x] =
                    static_cast<int16_t>((y > 0 ? sums.data[(y - 1) * cols + x] : 0) + (map->data[y * cols + x] != 0));
        for (int32_t y = 0; y < rows; y++)
            for (int32_t x = 1; x < cols; x++)
                sums.data[y * cols + x] = static_cast<int16_t>(sums.data[y * cols + x] + sums.data[y * cols + x - 1]);
    }
    for (int32_t i = 0; out->data != nullptr && i < out->rows; i++)
        for (int32_t j = 0; j < out->cols; j++)
            out->data[i * out->cols + j] =
                sums.data != nullptr ? static_cast<uint8_t>(sums.data[(2 * i + 1) * cols + 2 * j + 1] >> 2) : 0;
    FreeI16Map(&sums);
    return FQ_OK;
}

I16Map* MostlySetMask(const ByteMap* map) {
    I16Map* out = static_cast<I16Map*>(MemAlloc(sizeof(I16Map)));
    if (out == nullptr) return nullptr;
    if (CreateI16Map(map->rows, map->cols, out) != FQ_OK) {
        MemFree(out);
        return nullptr;
    }
    const int32_t rows = map->rows, cols = map->cols;
    for (int32_t y = 0; y < rows; y++)
        for (int32_t x = 0; x < cols; x++) {
            int32_t n = 0, z = 0;
            for (int32_t dy = -1; dy <= 1; dy++)
                for (int32_t dx = -1; dx <= 1; dx++) {
                    const int32_t xx = x + dx, yy = y + dy;
                    if ((dx == 0 && dy == 0) || xx < 1 || yy < 1 || xx >= cols || yy >= rows) continue;
                    n++;
                    z += map->data == nullptr || map->data[yy * cols + xx] == 0;
                }
            out->data[y * cols + x] = static_cast<int16_t>(z >= n / 3 ? 0 : 1);
        }
    return out;
}

FqStatus OrientationCornerPoints(const ByteMap* map, KeyPointList* points) {
    *points = KeyPointList{nullptr, 0, 0};
    CornerField f;
    if (MakeCornerField(map, false, &f) != FQ_OK) return FQ_ERR_PARAM;
    const int32_t rows = map->rows, cols = map->cols;
    KeyPointList candidates;
    FqStatus s = CreateKeyPointList(static_cast<int16_t>(rows * cols / 2), &candidates);
    if (s == FQ_OK) {
        for (int32_t x = 1; x <= cols - 2; x++)
            for (int32_t y = 0; y < rows; y++)
                if (f.n->data[y * cols + x] == 1 && StrictMaximum(&f.k, x, y))
                    Append(&candidates, x, y, f.k.data[y * cols + x]);
        s = KeepStrongest(&candidates, points);
    }
    FreeKeyPointList(&candidates);
    FreeCornerField(&f);
    return s;
}

FqStatus FoldedCornerPoints(const ByteMap* map, KeyPointList* points) {
    *points = KeyPointList{nullptr, 0, 0};
    CornerField f;
    if (MakeCornerField(map, true, &f) != FQ_OK) return FQ_ERR_PARAM;
    const int32_t rows = map->rows, cols = map->cols;
    KeyPointList candidates;
    FqStatus s = CreateKeyPointList(static_cast<int16_t>(rows * cols / 2), &candidates);
    if (s == FQ_OK) {
        for (int32_t y = 1; y <= rows - 2; y++)
            for (int32_t x = 1; x <= cols - 2; x++)
                if (f.n->data[y * cols + x] == 1 && StrictMaximum(&f.k, x, y))
                    Append(&candidates, x, y, f.k.data[y * cols + x]);
        s = KeepStrongest(&candidates, points);
        for (int16_t i = 0; s == FQ_OK && i < points->count; i++) {
            KeyPoint& p = points->data[i];
            p = KeyPoint{static_cast<uint8_t>(p.x >> 1), static_cast<uint8_t>(p.y >> 1),
                         static_cast<int16_t>(p.weight > 11 ? p.weight : 11)};
        }
    }
    FreeKeyPointList(&candidates);
    FreeCornerField(&f);
    return s;
}

FqStatus CopyByteMapSampled(const ByteMap* source, ByteMap* target, int16_t half) {
    const int32_t step = half != 0 ? 2 : 1;
    const int32_t rows = (source->rows + step - 1) / step, cols = (source->cols + step - 1) / step;
    if (CreateByteMap(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), target) != FQ_OK) return FQ_ERR_PARAM;
    FillByteMap(0, target);
    PlaceMask(source, 0, 0, step, target);
    return FQ_OK;
}

void PlaceHalfSampled(const ByteMap* mask, int16_t segmentIndex, int16_t offsetPx, ByteMap* target) {
    PlaceMask(mask, 12 * segmentIndex, ((offsetPx + 2) >> 2) >> 1, 2, target);
}

FqStatus BuildTemplateFeatureMap(const SlideTemplate* t, IndexEntry* entry) {
    const int16_t S = t->ownCount;
    int16_t* members = S > 0 ? MemAllocArray<int16_t>(static_cast<uint32_t>(S)) : nullptr;
    int32_t* offsets = S > 0 ? MemAllocArray<int32_t>(static_cast<uint32_t>(S)) : nullptr;
    FqStatus s = FQ_ERR_PARAM;
    *entry = IndexEntry{};
    if (members != nullptr && offsets != nullptr) {
        for (int16_t i = 0; i < S; i++) {
            members[i] = i;
            offsets[i] = 0;
        }
        for (int32_t e = 0; e < t->pairs.capacity; e++) {
            const PairRecord* p = static_cast<const PairRecord*>(t->pairs.data[e]);
            if (p == nullptr) break;
            const int16_t k = p->nodeA > p->nodeB ? p->nodeA : p->nodeB;
            if (k < 1 || k >= S || p->hypothesis == nullptr) continue;
            offsets[k] = p->hypothesis->pose.dx + offsets[k - 1];
        }
        int32_t lo = 0, hi = 0;
        for (int16_t i = 0; i < S; i++) {
            if (offsets[i] < lo) lo = offsets[i];
            if (offsets[i] > hi) hi = offsets[i];
        }
        for (int16_t i = 0; i < S; i++) offsets[i] -= lo;
        s = FillEntry(t, members, offsets, S, hi - lo, 0, entry);
    }
    MemFree(members);
    MemFree(offsets);
    return s;
}

FqStatus BuildChainFeatureMaps(const SlideTemplate* t, IndexEntryList* list, int16_t group, int16_t maxChains,
                               int16_t noPoints) {
    *list = IndexEntryList{nullptr, 0, 0};
    Chains c;
    if (FindChains(t, &c) != FQ_OK) return FQ_ERR_PARAM;
    const int32_t S = t->ownCount;
    PairArray order{nullptr, 0, 0};
    FqStatus s = CreatePairArray(static_cast<uint16_t>(c.count), &order);
    if (s == FQ_OK) {
        for (int16_t k = 0; k < c.count; k++) {
            int32_t* off = c.offsets + k * S;
            const int16_t n = c.memberCount[k];
            int32_t lo = off[0];
            for (int16_t j = 1; j < n; j++)
                if (off[j] < lo) lo = off[j];
            int32_t key = 0;
            for (int16_t j = 0; j < n; j++) {
                off[j] -= lo;
                if (j < 4) key += SegmentCellCount(t, c.members[k * S + j]);
            }
            order.data[order.count++] = Pair16{k, static_cast<int16_t>(key)};
        }
        SortPairsDescending(&order);
        const int16_t entries = maxChains < 0 ? 0 : (order.count < maxChains ? order.count : maxChains);
        s = CreateIndexEntryList(entries, list);
        for (int16_t i = 0; list->data != nullptr && i < entries; i++) {
            const int16_t k = order.data[i].first;
            const int16_t n = c.memberCount[k];
            const int16_t m = n < 4 ? n : 4;
            int32_t lo = 0, hi = 0, placed[4];
            for (int16_t j = 0; j < n; j++) {
                const int32_t o = c.offsets[k * S + j];
                if (o > hi) hi = o;
                if (o < lo) lo = o;
                if (j < 4) placed[j] = o & 0xFF;  // offsets keep their low 8 bits
            }
            IndexEntry* entry = &list->data[i];
            SetEntryGroup(entry, group, static_cast<uint8_t>(i));
            list->count++;
            const FqStatus e = FillEntry(t, c.members + k * S, placed, m, hi - lo, noPoints, entry);
            if (e != FQ_OK) s = e;
        }
    }
    FreePairArray(&order);
    MemFree(c.block);
    return s;
}

}  // namespace ridgemx
