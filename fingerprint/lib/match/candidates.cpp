// Candidate angles, sample lists and their cache, corner sets and the
// registration field.
#include <cstring>

#include "fixed_math.h"
#include "fq_memory.h"
#include "match.h"

namespace ridgemx {

namespace {

int16_t S16(int32_t v) { return static_cast<int16_t>(v); }
int32_t Abs(int32_t v) { return v < 0 ? -v : v; }
int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

}  // namespace

// The weights fall from 64 to 1. SpreadCorrection multiplies two of them, at most 64 x 64 = 4096,
// and its shift by 12 takes that scale out again.
const int8_t kTaperTable[33] = {64, 64, 63, 62, 60, 58, 56, 53, 50, 47, 43, 40, 36, 33, 30, 27, 24,
                                21, 18, 16, 13, 11, 10, 8,  7,  6,  5,  4,  3,  2,  2,  1,  1};

// The centre comes first, then pairs at growing distance, minus before plus. The order matters:
// StartOffsets chooses by list index, taking 0 as the centre and 1 and 2 as its nearest
// neighbours. A full list ends on a complete pair, so the angles stay balanced about the centre.
int16_t CandidateAngles(const PosePrior* prior, int16_t step, int16_t adaptive, I16Array* list) {
    list->count = 0;
    if (list->data == nullptr || list->capacity < 1) return 0;
    const int16_t centre = NormaliseAngle(prior->pose.angle);
    list->data[list->count++] = centre;
    const int32_t tolerance = prior->tolerance.angle;
    // A step of zero or less would keep the loop from ending; one wider than the tolerance leaves
    // the centre alone.
    if (step <= 0 || step > tolerance) return list->count;
    for (int32_t k = step; k <= tolerance;) {
        // Never past the list, whatever the spacing.
        if (list->count + 2 > list->capacity) break;
        list->data[list->count++] = S16(centre - k);
        list->data[list->count++] = S16(centre + k);
        k += step;
        // The spacing widens with distance, and the tests build on each other. Step 4 with
        // tolerance 30 gives the offsets 4, 8, 12, 18, 24, 30: 16 is moved on to 18, 22 to 24 and
        // 28 to 30.
        if (adaptive) {
            if (k > 15) k += 2;
            if (k > 30) k += 1;
            if (k > 60) k += 1;
        }
    }
    return list->count;
}

// After a failure the list has null samples and zero capacity. The memset drops any earlier
// samples pointer without freeing it, so a list in use must be released first.
FqStatus CreateSampleList(int16_t capacity, int16_t runs, SampleList* list) {
    (void)runs;
    std::memset(list, 0, sizeof(*list));
    list->runCapacity = kMaxSampleRuns;
    if (capacity <= 0) return FQ_ERR_PARAM;
    list->samples = MemAllocArray<SampleEntry>(static_cast<uint32_t>(capacity));
    if (list->samples == nullptr) return FQ_ERR_PARAM;
    list->capacity = capacity;
    return FQ_OK;
}

// Frees the samples but not the list header, which FreeSampleCache frees separately for the lists
// it holds.
void ReleaseSampleList(SampleList* list) {
    MemFree(list->samples);
    list->samples = nullptr;
    list->count = list->capacity = 0;
    list->rowLength = 0;
    list->runCount = 0;
}

// Reads the list as r rows of d samples and writes it out column by column, so that the first r
// samples already span nearly the whole list. For n = 20, d = 3 and r = 6: the order becomes 0, 3,
// ... 15, then 1, 4, ... 16, then 2, 5, ... 17, and samples 18 and 19 stay at the end. Below 12
// samples d is 1 and nothing moves.
void InterleaveSamples(SampleList* list) {
    const int32_t n = list->count;
    if (n <= 0 || list->samples == nullptr) return;
    const int32_t d = Max(1, n / 6), r = n / d;
    SampleEntry* copy = MemAllocArray<SampleEntry>(static_cast<uint32_t>(r * d));
    if (copy == nullptr) return;  // the order only speeds up the early exit
    for (int32_t i = 0; i < r; i++)
        for (int32_t j = 0; j < d; j++) copy[j * r + i] = list->samples[i * d + j];
    std::memcpy(list->samples, copy, sizeof(SampleEntry) * static_cast<uint32_t>(r * d));
    MemFree(copy);
}

// All bins count as filled, whatever the labels; a label at or beyond the capacity is left out,
// not put in the last bin.
void CountSampleLabels(const SampleList* list, I16Array* histogram) {
    FillI16Array(0, histogram);
    histogram->count = histogram->capacity;
    for (int32_t i = 0; i < list->count; i++) {
        int32_t label = list->samples[i].label;
        if (label < histogram->capacity) histogram->data[label]++;
    }
}

void SetSampleLabels(SampleList* list, uint8_t label) {
    for (int32_t i = 0; i < list->count; i++) list->samples[i].label = label;
}

// A counting sort that keeps the order within a label, so an earlier interleaving survives inside
// each run. An empty list returns FQ_OK with runCount and runEnds unchanged.
FqStatus SortSamplesByLabel(int16_t labelCount, SampleList* list) {
    if (list->count <= 0 || list->samples == nullptr) return FQ_OK;
    if (labelCount < 1 || labelCount > kMaxSampleRuns) return FQ_ERR_PARAM;
    int16_t bins[kMaxSampleRuns] = {};
    for (int32_t i = 0; i < list->count; i++) {
        // A label beyond the runs goes with the last one.
        int32_t label = Min(list->samples[i].label, labelCount - 1);
        // The clamped label is written back because the placing pass below indexes runEnds with
        // it. If the allocation then fails, the labels stay clamped but the order is the old one.
        list->samples[i].label = static_cast<uint8_t>(label);
        bins[label]++;
    }
    SampleEntry* sorted = MemAllocArray<SampleEntry>(static_cast<uint32_t>(list->count));
    if (sorted == nullptr) return FQ_ERR_PARAM;
    int32_t sum = 0;
    for (int32_t i = 0; i < labelCount; i++) {
        // Each entry starts one before its run and is advanced before every write, so it finishes
        // on the run's last index. Bins 2, 0, 3 start at -1, 1, 1 and finish at 1, 1, 4; an empty
        // run ends where the previous one does.
        list->runEnds[i] = S16(sum - 1);
        sum += bins[i];
    }
    for (int32_t i = 0; i < list->count; i++) {
        int32_t label = list->samples[i].label;
        sorted[++list->runEnds[label]] = list->samples[i];
    }
    std::memcpy(list->samples, sorted, sizeof(SampleEntry) * static_cast<uint32_t>(list->count));
    MemFree(sorted);
    list->runCount = labelCount;
    return FQ_OK;
}

// A capacity of zero or less is accepted and gives a cache that holds nothing: StoreCachedSamples
// refuses every list.
FqStatus InitSampleCache(int16_t capacity, SampleCache* cache) {
    std::memset(cache, 0, sizeof(*cache));
    if (capacity <= 0) return FQ_OK;
    cache->items = MemAllocArray<SampleList*>(static_cast<uint32_t>(capacity));
    if (cache->items == nullptr) return FQ_ERR_PARAM;
    if (CreateI16Array(capacity, &cache->keys) != FQ_OK) {
        MemFree(cache->items);
        cache->items = nullptr;
        return FQ_ERR_PARAM;
    }
    cache->capacity = capacity;
    return FQ_OK;
}

// The cache owns its lists, header included, so a stored list must have a header that MemFree can
// release and must not be stored twice.
void FreeSampleCache(SampleCache* cache) {
    for (int32_t i = 0; i < cache->count; i++) {
        if (cache->items[i] == nullptr) continue;
        ReleaseSampleList(cache->items[i]);
        MemFree(cache->items[i]);
    }
    MemFree(cache->items);
    FreeI16Array(&cache->keys);
    std::memset(cache, 0, sizeof(*cache));
}

// The key at an index belongs to the list at the same index, as both arrays grow together. The
// returned list remains the cache's; the caller must not free it.
SampleList* FindCachedSamples(const SampleCache* cache, int16_t angle) {
    int16_t index = 0, found = 0;
    FindFirstI16(angle, &cache->keys, &index, &found);
    return found && index < cache->count ? cache->items[index] : nullptr;
}

// Ownership passes to the cache on FQ_OK only; when the cache is full the caller still has to free
// the list. The angle is not looked up first, so storing it twice takes two slots.
FqStatus StoreCachedSamples(SampleCache* cache, int16_t angle, SampleList* list) {
    if (cache->items == nullptr || cache->count >= cache->capacity) return FQ_ERR_PARAM;
    cache->items[cache->count++] = list;
    cache->keys.data[cache->keys.count++] = angle;
    return FQ_OK;
}

FqStatus InitPointerArray(int16_t capacity, PointerArray* array) {
    array->count = array->capacity = 0;
    array->data = capacity > 0 ? MemAllocArray<void*>(static_cast<uint32_t>(capacity)) : nullptr;
    if (capacity > 0 && array->data == nullptr) return FQ_ERR_PARAM;
    array->capacity = capacity;
    return FQ_OK;
}

// Raises count to the capacity, so every slot is in use afterwards, whatever count was before.
void FillPointerArray(void* value, PointerArray* array) {
    array->count = array->capacity;
    for (int32_t i = 0; i < array->capacity; i++) array->data[i] = value;
}

// Frees the array alone; what the pointers refer to is left to its owner, unlike in
// FreeSampleCache.
void FreePointerArray(PointerArray* array) {
    MemFree(array->data);
    array->data = nullptr;
    array->count = array->capacity = 0;
}

FqStatus CreateCornerSet(int16_t capacity, CornerSet* set) {
    std::memset(set, 0, sizeof(*set));
    if (capacity <= 0) return FQ_ERR_PARAM;
    set->points = MemAllocArray<Point16>(static_cast<uint32_t>(capacity));
    if (set->points == nullptr) return FQ_ERR_PARAM;
    set->capacity = capacity;
    return FQ_OK;
}

void ReleaseCornerSet(CornerSet* set) {
    MemFree(set->points);
    std::memset(set, 0, sizeof(*set));
}

// Four blocks tile the region. For 192 x 96 the half-sizes are 48 and 24, the origin is (96, 48)
// and the points are (48, 24), (48, 72), (144, 72) and (144, 24). Their order is binding:
// BuildRegistrationField pairs point i with hypothesis i. With room for fewer than four points the
// sizes are set but count is 0.
void BuildCornerPoints(uint32_t size, int16_t flag, CornerSet* set) {
    (void)flag;
    const int32_t w = PackedX(size), h = PackedY(size);
    set->blockWidth = S16(w / 4);
    set->blockHeight = S16(h / 4);
    set->blockArea = S16(set->blockWidth * set->blockHeight * 8 / 5);
    set->halfWidth = set->originX = S16(w / 2);
    set->halfHeight = set->originY = S16(h / 2);
    if (set->capacity < 4) {
        set->count = 0;
        return;
    }
    const int16_t ox = set->originX, oy = set->originY, hx = S16(set->halfWidth / 2), hy = S16(set->halfHeight / 2);
    set->points[0] = Point16{S16(ox - hx), S16(oy - hy)};
    set->points[1] = Point16{S16(ox - hx), S16(oy + hy)};
    set->points[2] = Point16{S16(ox + hx), S16(oy + hy)};
    set->points[3] = Point16{S16(ox + hx), S16(oy - hy)};
    set->count = 4;
}

// Moves the points by the difference of the origins: from (96, 48) to (100, 40), the point (48,
// 24) becomes (52, 16). Source and set must be different objects, because the new origin is
// written before the shift is computed. Points beyond the set's capacity are dropped.
void TranslateCornerSet(const CornerSet* source, const RegionRecord* target, CornerSet* set) {
    set->blockWidth = source->blockWidth;
    set->blockHeight = source->blockHeight;
    set->halfWidth = source->halfWidth;
    set->halfHeight = source->halfHeight;
    set->blockArea = source->blockArea;
    set->originX = target->centreX;
    set->originY = target->centreY;
    const int32_t mx = set->originX - source->originX, my = set->originY - source->originY;
    set->count = S16(Min(source->count, set->capacity));
    for (int32_t i = 0; i < set->count; i++)
        set->points[i] = Point16{S16(source->points[i].x + mx), S16(source->points[i].y + my)};
}

void PaintCornerBlocks(const CornerSet* set, ByteMap* map) {
    if (map->data == nullptr) return;
    // Cells outside the blocks get the label count, one past the last block, so the background
    // forms a run of its own.
    FillByteMap(static_cast<uint8_t>(set->count), map);
    for (int32_t i = 0; i < set->count; i++) {
        const Point16 p = set->points[i];
        // The far edge is one short of the half-size so that neighbours meet without overlapping:
        // with half-size 48, centres 48 and 144 cover 0 to 95 and 96 to 191. Where blocks do
        // overlap, the later one wins.
        const int32_t x0 = Max(p.x - set->blockWidth, 0), x1 = Min(p.x + set->blockWidth - 1, map->cols - 1);
        const int32_t y0 = Max(p.y - set->blockHeight, 0), y1 = Min(p.y + set->blockHeight - 1, map->rows - 1);
        for (int32_t y = y0; y <= y1; y++)
            for (int32_t x = x0; x <= x1; x++) map->data[y * map->cols + x] = static_cast<uint8_t>(i);
    }
}

// ------------------------------------------------------ registration field

void CreateRegistrationField(uint32_t size, int16_t margin, RegistrationField* field) {
    std::memset(field, 0, sizeof(*field));
    field->width = S16(PackedX(size) + 2 * margin);
    field->height = S16(PackedY(size) + 2 * margin);
    field->rigid = 1;
}

void ReleaseFieldMaps(RegistrationField* field) {
    FreeByteMap(&field->angleMap);
    FreeByteMap(&field->dxMap);
    FreeByteMap(&field->dyMap);
    // FreeByteMap leaves rows and cols in place; clearing the headers keeps them from describing
    // maps that are gone.
    field->angleMap = field->dxMap = field->dyMap = ByteMap{nullptr, 0, 0};
}

void ReleaseRegistrationField(RegistrationField* field) { ReleaseFieldMaps(field); }

// Gives all three maps or none. Old maps are released first, so the field must have been
// initialised. The zero fill matters, since SpreadCorrection adds to what it finds.
FqStatus AllocFieldMaps(RegistrationField* field) {
    ReleaseFieldMaps(field);
    if (field->width <= 0 || field->height <= 0) return FQ_ERR_PARAM;
    ByteMap* maps[3] = {&field->angleMap, &field->dxMap, &field->dyMap};
    for (ByteMap* m : maps) {
        FqStatus s = CreateByteMap(static_cast<uint16_t>(field->height), static_cast<uint16_t>(field->width), m);
        if (s != FQ_OK) {
            ReleaseFieldMaps(field);
            return s;
        }
        FillByteMap(0, m);
    }
    return FQ_OK;
}

void SetRigidField(const Pose* pose, RegistrationField* field) {
    field->pose = *pose;
    field->rigid = 1;
    ReleaseFieldMaps(field);
}

void ScaleRegistrationField(int16_t k, RegistrationField* field) {
    if (k <= 0) return;
    DividePoseShift(k, &field->pose);
    if (field->angleMap.data == nullptr) return;
    const bool reducible = k >= 2 && field->height % k == 0 && field->width % k == 0;
    if (!reducible) {
        // Maps that cannot be reduced evenly are given up: the field keeps its pose.
        ReleaseFieldMaps(field);
        field->rigid = 1;
        field->width = S16(field->width / k);
        field->height = S16(field->height / k);
        return;
    }
    ReduceByteMap(k, &field->angleMap);
    ReduceByteMap(k, &field->dxMap);
    ReduceByteMap(k, &field->dyMap);
    field->width = S16(field->width / k);
    field->height = S16(field->height / k);
    const int32_t n = field->width * field->height;
    // Shifts shrink with the scale but angles do not, so angleMap is left out. The bytes hold
    // signed values and must be read so before dividing: 250 is -6, which k = 2 makes -3;
    // unsigned, it would become 125.
    for (int32_t i = 0; i < n; i++) {
        field->dxMap.data[i] = static_cast<uint8_t>(static_cast<int8_t>(field->dxMap.data[i]) / k);
        field->dyMap.data[i] = static_cast<uint8_t>(static_cast<int8_t>(field->dyMap.data[i]) / k);
    }
}

namespace {

// n entries: the taper at index min(q, 32), q = 32 j / (n - 1) to nearest.
void TaperTable(int32_t n, int8_t* table) {
    for (int32_t j = 0; j < n; j++) {
        // Numerator and denominator are doubled so that the rounding half stays an integer. With n
        // = 97, j = 48 gives index 16 and weight 24, and j = 96 gives index 32 and weight 1. n
        // must be at least 2.
        int32_t q = (64 * j + (n - 1)) / (2 * (n - 1));
        table[j] = kTaperTable[Min(q, 32)];
    }
}

// Adds one block's correction to the maps, fading with distance from the block centre c, which is
// relative to the field's middle. Contributions of overlapping blocks add up.
void SpreadCorrection(const Pose* d, Point16 c, int32_t halfWidth, int32_t halfHeight, const int8_t* tx,
                      const int8_t* ty, RegistrationField* field) {
    const int32_t cx = c.x + field->width / 2, cy = c.y + field->height / 2;
    // The window is cut to the field here, so the index i below needs no test of its own.
    const int32_t k0 = Max(-halfWidth, -cx), k1 = Min(halfWidth - 1, field->width - 1 - cx);
    const int32_t l0 = Max(-halfHeight, -cy), l1 = Min(halfHeight - 1, field->height - 1 - cy);
    for (int32_t l = l0; l <= l1; l++) {
        // Moving outward from the field's middle the weight fades three times more slowly than
        // moving inward. With halfHeight 48 and c.y = 23, l = 30 reads entry 10 (weight 53) and l
        // = -30 entry 30 (weight 13), so the correction carries to the border but gives way to the
        // opposite block.
        const int32_t sy = ((l >= 0) == (c.y >= 0)) ? 3 : 1;
        const int32_t wy = ty[Min(Abs(l) / sy, halfHeight)];
        for (int32_t k = k0; k <= k1; k++) {
            const int32_t sx = ((k >= 0) == (c.x >= 0)) ? 3 : 1;
            const int32_t w = tx[Min(Abs(k) / sx, halfWidth)] * wy;
            const int32_t i = (cy + l) * field->width + cx + k;
            auto add = [&](ByteMap* m, int32_t v) {
                int8_t old = static_cast<int8_t>(m->data[i]);
                // Adding 2048, half of 4096, rounds to nearest: v = 10 with w = 53 x 64 = 3392
                // adds 8. The sum is stored as a signed byte, so the total at a cell must stay
                // within -128 to 127.
                m->data[i] = static_cast<uint8_t>(static_cast<int8_t>(old + ((v * w + 2048) >> 12)));
            };
            add(&field->angleMap, d->angle);
            add(&field->dxMap, d->dx);
            add(&field->dyMap, d->dy);
        }
    }
}

}  // namespace

// Mode 1 stores the list's pose alone; other modes also build maps of the blocks' differences from
// it. The field must be initialised beforehand, as both ways release its old maps. When the maps
// cannot be built they are released, but the new pose has already been stored.
FqStatus BuildRegistrationField(const HypothesisList* list, const CornerSet* cornerSet, int16_t mode,
                                RegistrationField* field) {
    HypothesisList* copy = CloneHypothesisList(list);
    if (copy == nullptr) return FQ_ERR_PARAM;
    FqStatus status = FQ_OK;
    if (mode == 1) {
        SetRigidField(&copy->header.pose, field);
    } else {
        field->pose = copy->header.pose;
        status = AllocFieldMaps(field);
        // A block half-size of 0 gives no taper (n - 1 = 0): the field stays rigid.
        const int32_t hw = cornerSet->halfWidth, hh = cornerSet->halfHeight;
        if (status == FQ_OK && (hw < 1 || hh < 1)) {
            ReleaseFieldMaps(field);
            status = FQ_ERR_PARAM;
        }
        int8_t* tx = nullptr;
        int8_t* ty = nullptr;
        if (status == FQ_OK) {
            tx = MemAllocArray<int8_t>(static_cast<uint32_t>(hw + 1));
            ty = MemAllocArray<int8_t>(static_cast<uint32_t>(hh + 1));
            if (tx == nullptr || ty == nullptr) {
                ReleaseFieldMaps(field);
                status = FQ_ERR_PARAM;
            }
        }
        if (status == FQ_OK) {
            TaperTable(hw + 1, tx);
            TaperTable(hh + 1, ty);
            // Points and hypotheses are paired by index, and the surplus of the longer list is
            // ignored. A block that was not found adds nothing.
            const int32_t n = Min(cornerSet->count, copy->items.count);
            for (int32_t i = 0; i < n; i++) {
                const MatchHypothesis* item = copy->items.items[i];
                if (item == nullptr || !item->found) continue;
                Pose d;
                RelativeToList(&item->pose, copy, &d);
                Point16 c{S16(cornerSet->points[i].x - cornerSet->originX),
                          S16(cornerSet->points[i].y - cornerSet->originY)};
                // With an even width the middle lies between cells -1 and 0, so the mirror of -48
                // is 47, not 48. An offset of 1 becomes 0, which SpreadCorrection still takes as
                // the positive side.
                if (c.x >= 1) c.x--;
                if (c.y >= 1) c.y--;
                SpreadCorrection(&d, c, hw, hh, tx, ty, field);
            }
            // Cleared only once all corrections are in, so a failure above does not mark the field
            // as having usable maps.
            field->rigid = 0;
        }
        MemFree(tx);
        MemFree(ty);
    }
    // The copy's contents go first, then the header that CloneHypothesisList returned.
    FreeHypothesisList(copy);
    MemFree(copy);
    return status;
}

}  // namespace ridgemx
