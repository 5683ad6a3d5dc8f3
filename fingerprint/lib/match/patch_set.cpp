// Patch selection at enrolment: centres where the ridge orientation changes
// most, each covered by the finger, cut, filtered, stretched together and
// packed into the patch record.
#include <cstring>

#include "curves.h"
#include "fixed_math.h"
#include "fq_memory.h"
#include "oriented_smoothing.h"
#include "patches.h"

namespace ridgemx {
namespace {

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

// Strength against radius: a weak centre clears a wider area than a strong one. SuppressAround
// doubles the radius, so strength 0 gives 6 cells and strength 63 gives 4.
const Pair16 kSuppression[2] = {{0, 3}, {63, 2}};

}  // namespace

// Block and image are checked before PatchCapacity reads the block map; without them the record
// stays empty.
FqStatus BuildPatchSet(const PatchSource* s, PatchRecord* record) {
    InitPatchRecord(record);
    if (s->block == nullptr || s->image == nullptr) return FQ_ERR_PARAM;
    FqStatus status = CollectPatches(s, PatchCapacity(s), record);
    // Set after collecting, because a failed collection resets the whole record.
    record->spread = s->block->spread;
    return status;
}

// The steps must run in this order: the centres decide what is cut, and the images are stretched
// as one list only once all are there.
FqStatus CollectPatches(const PatchSource* s, int16_t capacity, PatchRecord* record) {
    PtrArray positions;
    ImageList images;
    FqStatus status = CreatePtrArray(capacity, nullptr, &positions);
    // Created even if the first list failed, so that both have been through their create call when
    // they are freed at the end.
    FqStatus listStatus = CreateImageList(capacity, &images);
    if (status == FQ_OK) status = listStatus;
    if (status == FQ_OK) status = FindPatchCentres(s, &positions);
    if (status == FQ_OK) status = CutPatchImages(s, &positions, &images);
    if (status == FQ_OK) status = StretchImageList(&images);
    // Image i belongs to position i, because CutPatchImages appends one image per position in the
    // same order.
    for (int32_t i = 0; status == FQ_OK && i < positions.count; i++)
        status = AddPatch(static_cast<GreyImage*>(images.data[i]), static_cast<PatchPosition*>(positions.data[i]),
                          capacity, record);
    // A set that could not be completed is left empty, never half-built.
    if (status != FQ_OK) InitPatchRecord(record);
    FreePtrArray(&positions);
    FreeImageList(&images);
    return status;
}

// Appends without a capacity check, so images must have room for every position; CollectPatches
// creates both lists with the same capacity.
FqStatus CutPatchImages(const PatchSource* s, const PtrArray* positions, ImageList* images) {
    const GreyImage* source = s->image;
    GreyImage work;
    InitGreyImage(&work);  // the clone clears its target first
    if (CloneGreyImage(source, &work) != FQ_OK) {
        ClearGreyImage(&work);
        return FQ_ERR_PARAM;
    }
    SmoothingParams params;
    LoadPatchSmoothing(source->reduceBy8, &params);
    FqStatus status = FQ_OK;
    for (int32_t i = 0; i < positions->count && status == FQ_OK; i++) {
        const PatchPosition* p = static_cast<const PatchPosition*>(positions->data[i]);
        // Undoes the conversion in NextPatchCentre: with an image 160 wide, x = -38 gives (80 -
        // 38) >> 2 = cell 10.
        const Point16 cell{static_cast<int16_t>((source->width / 2 + p->x) >> 2),
                           static_cast<int16_t>((source->height / 2 + p->y) >> 2)};
        Rect16 cells, pixels;
        RectAroundPoint(cell, 5, &cells);
        ScaleRectCells(&cells, 4, &pixels);
        // Reads from the untouched source and writes to the work copy, so cells shared by two
        // patches are not filtered twice over.
        FilterByBlocks(source, source, &params, s->block, &cells, &work);
        GreyImage* patch = static_cast<GreyImage*>(MemAlloc(sizeof(GreyImage)));
        if (patch == nullptr) {
            status = FQ_ERR_PARAM;
            break;
        }
        InitGreyImage(patch);
        // Listed before the crop, so that an image whose crop fails is still released with the
        // list.
        images->data[images->count++] = patch;
        status = CropGreyImage(&work, &pixels, patch);
    }
    ClearGreyImage(&work);
    return status;
}

// Changes the map in place: signs are dropped, then each cell is weighted by how many cells of its
// 3 x 3 neighbourhood are unmasked, which holds centres back from the background's edge.
FqStatus WeightPatchMap(const PatchSource* s, I16Map* e) {
    AbsI16Map(e);
    ByteMap valid;
    if (CreateByteMap(e->rows, e->cols, &valid) != FQ_OK) return FQ_ERR_PARAM;
    const BlockMap& g = s->grid;
    for (int32_t y = 0; y < e->rows; y++)
        for (int32_t x = 0; x < e->cols; x++) {
            // A cell beyond the grid counts as unmasked, and so does every cell when the grid has
            // no pixels.
            const bool masked = g.pixels != nullptr && x < g.width && y < g.height && g.pixels[y * g.width + x] != 0;
            valid.data[y * e->cols + x] = masked ? 1 : 0;
        }
    InvertByteMask(&valid);
    BoxSum3x3(&valid);
    WeightByNeighbourCount(&valid, e);
    FreeByteMap(&valid);
    return FQ_OK;
}

// A square reaching 12 cells from the middle, cut back to a margin of 2 or 3 cells. A 40 x 40 map
// has margin 3 and keeps 8 to 32; a 20 x 24 map has margin 2, and its x range of -2 to 22 becomes
// 2 to 17.
void PatchSearchRect(int16_t w, int16_t h, Rect16* rect) {
    const int16_t m = static_cast<int16_t>(w * h >= 576 ? 3 : 2);
    SetRect(static_cast<int16_t>(w / 2 - 12), static_cast<int16_t>(h / 2 - 12), static_cast<int16_t>(w / 2 + 12),
            static_cast<int16_t>(h / 2 + 12), rect);
    IntersectRect(PackXY(m, m), PackXY(w - 1 - m, h - 1 - m), rect);
}

// A greedy search: each turn takes the largest remaining weight, and NextPatchCentre clears the
// weights around it so that the next turn looks elsewhere.
FqStatus FindPatchCentres(const PatchSource* s, PtrArray* positions) {
    const BlockMap* block = s->block;
    RegionRecord region;
    FqStatus status = RegionFromPreparedImage(block, block->width, &region);
    if (status == FQ_OK) status = BuildSelfRelativeOrientation(&region);
    if (status == FQ_OK && region.relOrientation == nullptr) status = FQ_ERR_PARAM;
    // Empty from the start, because it is freed even when an earlier step failed.
    I16Map weights{nullptr, 0, 0};
    if (status == FQ_OK) status = WeightPatchMap(s, region.relOrientation);
    if (status == FQ_OK) status = CreateI16Map(region.relOrientation->rows, region.relOrientation->cols, &weights);
    if (status == FQ_OK) {
        BoxFilterI16(region.relOrientation, 2, 1, 0, 1, &weights);
        if (weights.rows > 2 && weights.cols > 2) weights.data[2 * weights.cols + 2] = 0;
        Rect16 rect;
        PatchSearchRect(static_cast<int16_t>(weights.cols), static_cast<int16_t>(weights.rows), &rect);
        int16_t stop = 0;
        // Every turn without a centre clears one weight, so the cells bound
        // the search.
        for (int32_t turns = weights.rows * weights.cols + 1;
             turns > 0 && !stop && positions->count < positions->capacity; turns--) {
            PatchPosition p;
            NextPatchCentre(s, &weights, &rect, &p, &stop);
            // Either the search has stopped, or the cell was not covered and its weight is now 0.
            if (!p.valid) continue;
            PatchPosition* copy = static_cast<PatchPosition*>(MemAlloc(sizeof(PatchPosition)));
            if (copy == nullptr) break;
            *copy = p;
            positions->data[positions->count++] = copy;
        }
    }
    FreeI16Map(&weights);
    ResetRegionRecord(&region);
    return status;
}

// Ends in one of three ways: stop, when no weight of at least 1 is left; an invalid position, when
// the place is not covered; or a valid one, with its surroundings cleared.
void NextPatchCentre(const PatchSource* s, I16Map* w, const Rect16* rect, PatchPosition* p, int16_t* stop) {
    std::memset(p, 0, sizeof(*p));
    Point16 c{-1, -1};
    FindMaxInRect(w, rect, &c);
    if (c.x < 0) {
        *stop = 1;
        return;
    }
    const int16_t v = w->data[c.y * w->cols + c.x];
    *stop = v < 1 ? 1 : 0;
    if (*stop) return;
    const BlockMap* block = s->block;
    // Tests the 5 x 5 cells around c: for c.x = 10 the square starts at pixel 32 and is 20 wide.
    if (!PixelRectCovered(block, &s->grid, Point16{static_cast<int16_t>((c.x - 2) * 4), static_cast<int16_t>((c.y - 2) * 4)},
                          Point16{20, 20}, 0, 50)) {
        w->data[c.y * w->cols + c.x] = 0;
        return;
    }
    // Pixels from the image centre to the middle of the cell: cell 10 of 40 gives (10 - 20) * 4 +
    // 2 = -38.
    p->x = static_cast<int16_t>((c.x - block->width / 2) * 4 + 2);
    p->y = static_cast<int16_t>((c.y - block->height / 2) * 4 + 2);
    p->blocks = static_cast<uint8_t>(CountSetBlocksInSquare(block, c, 5));
    // Weights from 1100 up count as 100, which keeps the value in its byte; 550 gives 50.
    p->strength = static_cast<uint8_t>(Min(v, 1100) * 100 / 1100);
    p->valid = 1;
    SuppressAround(s, c, p->strength, w);
}

void SuppressAround(const PatchSource* s, Point16 c, int16_t strength, I16Map* w) {
    // The curve takes a pointer to writable pairs, so the constant table is copied.
    Pair16 points[2] = {kSuppression[0], kSuppression[1]};
    LookupCurve curve{PairArray{points, 2, 2}, 0, 0};
    const int16_t k = static_cast<int16_t>(CurveValue(&curve, strength) * 2);
    // Clears a disc for ordinary images and a square for those with reduceBy8 set.
    if (s->image == nullptr || s->image->reduceBy8 == 0) {
        FillI16Disc(0, PackXY(c.x, c.y), k, 1, w);
        return;
    }
    Rect16 square{static_cast<int16_t>(c.x - k), static_cast<int16_t>(c.y - k), static_cast<int16_t>(c.x + k),
                  static_cast<int16_t>(c.y + k)};
    FillI16MapRect(0, &square, w);
}

}  // namespace ridgemx
