// Patch sources: the image, block map and background grid that patch
// selection and patch search run on, with their crops and the window
// operations of the search.
#include <cstring>

#include "fixed_math.h"
#include "fq_memory.h"
#include "oriented_smoothing.h"
#include "patches.h"
#include "prepare_image.h"

namespace ridgemx {
namespace {

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

BlockMap* NewBlockMap() {
    BlockMap* map = static_cast<BlockMap*>(MemAlloc(sizeof(BlockMap)));
    if (map != nullptr) InitBlockMap(map);
    return map;
}

GreyImage* NewGreyImage() {
    GreyImage* image = static_cast<GreyImage*>(MemAlloc(sizeof(GreyImage)));
    if (image != nullptr) InitGreyImage(image);
    return image;
}

// A map of w x h blocks that should have pixels but has none.
bool MissingPixels(const BlockMap* map) { return map->width * map->height > 0 && map->pixels == nullptr; }

// The grid has the size of the block map, so one cell index, or one crop rectangle, serves both.
FqStatus MakeGrid(const BlockMap* block, BlockMap* grid) {
    if (CreateBlockMap(block->width, block->height, -1, -1, block->reduceBy8, grid) != 0) return FQ_ERR_PARAM;
    return MarkOutside(block, grid);
}

}  // namespace

// Drops pointers without freeing them. Use it on new storage; a source that owns something goes
// through ReleasePatchSource.
void InitPatchSource(PatchSource* s) {
    s->block = nullptr;
    s->image = nullptr;
    s->ownsBlock = 0;
    s->ownsImage = 0;
    InitBlockMap(&s->grid);
    s->cellCount = 1;
    s->squareCells = 1;
    s->patchScale = 0;
}

// Borrows image and block: both must outlive the source. Only the grid is its own.
FqStatus InitPatchSourceFrom(GreyImage* image, BlockMap* block, PatchSource* s) {
    InitPatchSource(s);
    s->image = image;
    s->block = block;
    return block != nullptr ? MakeGrid(block, &s->grid) : FQ_OK;
}

// Borrows the image but copies the block map.
FqStatus WrapPatchSource(GreyImage* image, const BlockMap* block, PatchSource* s) {
    FqStatus status = InitPatchSourceFrom(image, const_cast<BlockMap*>(block), s);
    // The caller's map served only to build the grid. Its pointer is dropped here, so that the
    // source does not keep a writable way into a const map if a later step fails.
    s->block = nullptr;
    if (status != FQ_OK || block == nullptr) return status;
    s->block = DuplicateBlockMap(block);
    if (s->block == nullptr) return FQ_ERR_PARAM;
    s->ownsBlock = 1;
    return FQ_OK;
}

// An image without reduceBy8 is borrowed and the prepared map copied. Otherwise the image is
// halved and a new map is prepared from the half, and the given map is only checked for null.
// After an error the source may be partly filled and still needs ReleasePatchSource.
FqStatus PreparePatchSource(GreyImage* image, int16_t scale, const BlockMap* prepared, PatchSource* s) {
    InitPatchSource(s);
    if (image == nullptr || prepared == nullptr) return FQ_ERR_PARAM;
    s->block = NewBlockMap();
    if (s->block == nullptr) return FQ_ERR_PARAM;
    s->ownsBlock = 1;
    FqStatus status = FQ_OK;
    if (image->reduceBy8 == 0) {
        CloneBlockMap(prepared, s->block);
        // A failed copy shows as a map that has a size but no pixels.
        if (MissingPixels(s->block)) status = FQ_ERR_PARAM;
        s->image = image;
    } else {
        s->image = NewGreyImage();
        if (s->image == nullptr) return FQ_ERR_PARAM;
        // Set as soon as the storage exists, so that a failure further on still gets it freed.
        s->ownsImage = 1;
        status = CreateGreyImage(static_cast<int16_t>(image->width / 2), static_cast<int16_t>(image->height / 2), 0,
                                 s->image);
        if (status == FQ_OK) {
            HalveGreyImage(image, s->image);
            status = PrepareImage(s->image, s->block);
        }
    }
    // A spread below 1 means not measured yet, so it is taken from the region: a squared span of
    // 14400 gives 120.
    if (status == FQ_OK && s->block->spread < 1) {
        RegionRecord region;
        status = RegionFromPreparedImage(s->block, s->block->width, &region);
        // An unmeasured span has no root to give.
        if (status == FQ_OK && region.spanSquared > 0) s->block->spread = IntSqrt(region.spanSquared);
        ResetRegionRecord(&region);
    }
    // Comes after both ways of filling the block map, since the grid is derived from it.
    if (status == FQ_OK) status = MakeGrid(s->block, &s->grid);
    // A scale of 32 gives 8, or 4 for a halved image.
    s->patchScale = static_cast<int16_t>(scale / (4 * (image->reduceBy8 != 0 ? 2 : 1)));
    return status;
}

// Makes a copy that owns all its parts. The target must be initialised, because it is released
// first, and must not be the source itself, which that release would empty.
FqStatus ClonePatchSource(const PatchSource* source, PatchSource* d) {
    ReleasePatchSource(d);
    d->cellCount = source->cellCount;
    d->squareCells = source->squareCells;
    d->patchScale = source->patchScale;
    if (source->image != nullptr) {
        d->image = NewGreyImage();
        if (d->image == nullptr) return FQ_ERR_PARAM;
        d->ownsImage = 1;
        if (CloneGreyImage(source->image, d->image) != FQ_OK) return FQ_ERR_PARAM;
        d->image->area = source->image->area;
        d->image->window = source->image->window;
    }
    if (source->block != nullptr) {
        d->block = DuplicateBlockMap(source->block);
        if (d->block == nullptr) return FQ_ERR_PARAM;
        d->ownsBlock = 1;
    }
    CloneBlockMap(&source->grid, &d->grid);
    return MissingPixels(&d->grid) ? FQ_ERR_PARAM : FQ_OK;
}

// Frees only what the flags mark as owned, so borrowed images and maps stay with their owner. The
// final reset drops pointers and flags, so a second call frees no image or map again.
void ReleasePatchSource(PatchSource* s) {
    if (s->ownsImage && s->image != nullptr) {
        ClearGreyImage(s->image);
        MemFree(s->image);
    }
    if (s->ownsBlock && s->block != nullptr) {
        ClearBlockMap(s->block);
        MemFree(s->block);
    }
    ClearBlockMap(&s->grid);
    InitPatchSource(s);
}

// The limits are measured in the centre of the image but applied to all of it, in place. If
// measuring fails, the image is not stretched. The last two parameters are not used.
FqStatus StretchPatchWindow(int16_t size, uint32_t searchRange, GreyImage* image, int16_t, const BlockMap*) {
    Pair16 limits{0, 255};
    FqStatus status = CentreStretchLimits(image, size, Pair16{PackedX(searchRange), PackedY(searchRange)}, &limits);
    if (status == FQ_OK) StretchImage(limits, image);
    return status;
}

FqStatus CutTargetWindow(const GreyImage* image, GreyImage* work, Point16 point, uint8_t fill, int16_t* copied) {
    Rect16 from;
    WindowAround(Point16{image->width, image->height}, Point16{work->width, work->height}, point, &from);
    // Source and target rectangles differ only by the offset that brings point to the middle of
    // work: with a width of 26 and point.x = 18 everything moves by -5, and pixel 18 lands on 13.
    Rect16 to = from;
    OffsetRectXY(static_cast<int16_t>(work->width / 2 - point.x), static_cast<int16_t>(work->height / 2 - point.y),
                 &to);
    return CopyImageRegion(image, &from, 1, fill, &to, work, copied);
}

void PaintMaskedCells(PatchSource* s, uint8_t grey) {
    GreyImage* image = s->image;
    const BlockMap& g = s->grid;
    if (image == nullptr || image->pixels == nullptr || g.pixels == nullptr) return;
    for (int32_t y = 0; y < g.height; y++)
        for (int32_t x = 0; x < g.width; x++) {
            if (g.pixels[y * g.width + x] == 0) continue;
            // The last cells can reach past an image whose size is no multiple of 4: at width 38,
            // cell 9 paints only columns 36 and 37.
            for (int32_t py = 4 * y; py < Min(4 * y + 4, image->height); py++)
                for (int32_t px = 4 * x; px < Min(4 * x + 4, image->width); px++) image->pixels[py * image->width + px] = grey;
        }
}

// Crops image, block map and grid by the same cells, so that they stay aligned. On an error the
// crop may be partly filled, and the caller releases it.
FqStatus CropPatchSource(const PatchSource* s, int16_t side, Point16* centre, PatchSource* crop) {
    InitPatchSource(crop);
    if (s->image == nullptr || s->block == nullptr) return FQ_ERR_PARAM;
    // Rounded up to whole cells: 36 pixels give 9, and so do 34.
    const int16_t cells = static_cast<int16_t>((side + 3) / 4);
    Rect16 cellRect;
    RectAroundPoint(Point16{static_cast<int16_t>(centre->x >> 2), static_cast<int16_t>(centre->y >> 2)}, cells,
                    &cellRect);
    ClipRectToSize(s->block->width, s->block->height, &cellRect);
    // A window lying wholly outside the map has no cells left after clipping.
    if (cellRect.x1 < cellRect.x0 || cellRect.y1 < cellRect.y0) return FQ_ERR_PARAM;
    Rect16 pixelRect;
    ScaleRectCells(&cellRect, 4, &pixelRect);
    // The cells left after clipping, while squareCells is the full square: 81 for 9 cells a side.
    crop->cellCount = RectArea(cellRect);
    crop->squareCells = static_cast<int16_t>(cells * cells);
    // The centre now counts from the crop's corner: 90 becomes 18 when the crop starts at pixel
    // 72.
    centre->x = static_cast<int16_t>(centre->x - pixelRect.x0);
    centre->y = static_cast<int16_t>(centre->y - pixelRect.y0);
    crop->image = NewGreyImage();
    if (crop->image == nullptr) return FQ_ERR_PARAM;
    crop->ownsImage = 1;
    if (CropGreyImage(s->image, &pixelRect, crop->image) != FQ_OK) return FQ_ERR_PARAM;
    crop->block = NewBlockMap();
    if (crop->block == nullptr) return FQ_ERR_PARAM;
    crop->ownsBlock = 1;
    CropBlockMap(s->block, &cellRect, crop->block);
    if (MissingPixels(crop->block)) return FQ_ERR_PARAM;
    CropBlockMap(&s->grid, &cellRect, &crop->grid);
    return MissingPixels(&crop->grid) ? FQ_ERR_PARAM : FQ_OK;
}

// The crop is the filter's input and its clone t takes the output, so no filtered pixel is read
// back as input. t must be initialised beforehand, because cloning releases it.
FqStatus PrepareTargetWindow(const PatchSource* s, int16_t side, Point16* centre, PatchSource* t) {
    PatchSource crop;
    FqStatus status = CropPatchSource(s, side, centre, &crop);
    if (status == FQ_OK) status = ClonePatchSource(&crop, t);
    if (status == FQ_OK) {
        SmoothingParams params;
        LoadPatchSmoothing(t->image->reduceBy8, &params);
        FilterImageByMap(crop.image, crop.image, &params, t->block, t->image);
        status = StretchPatchWindow(64, PackXY(255, 0), t->image, crop.cellCount, t->block);
        // Painted last, since the stretch would change the grey. SearchPatch passes the same 128
        // as the fill for its windows.
        PaintMaskedCells(t, 128);
    }
    ReleasePatchSource(&crop);
    return status;
}

// Allows 3 to 5 patches by scaled height: at scale 8 a height of 20 blocks (160) gives 3, 40 (320)
// gives 4 and 50 (400) gives 5.
int16_t PatchCapacity(const PatchSource* s) {
    const int16_t n = static_cast<int16_t>(s->block->height * s->patchScale);
    return n < 194 ? 3 : (n < 386 ? 4 : 5);
}

// The axis with the smaller tolerance starts further in, so both ranges share one centre: dx = 2,
// dy = 3 gives start (1, 0) and extent (24, 26), and 2 * 1 + 24 is 26 again.
void InitShiftRange(const Pose* tol, ShiftRange* range) {
    const int16_t m = static_cast<int16_t>(Max(tol->dx, tol->dy));
    range->start = Point16{static_cast<int16_t>(m - tol->dx), static_cast<int16_t>(m - tol->dy)};
    range->extent = Point16{static_cast<int16_t>((tol->dx + 10) * 2), static_cast<int16_t>((tol->dy + 10) * 2)};
    range->elliptic = 1;
}

// The further the angle is from the prediction, the less shift is allowed. With dx = 2 and an
// angle tolerance of 4, an extent of 24 becomes 22 at d = 2 and 20 at d = 4, in either direction.
// The start is left alone, so the window SearchPatch cuts shrinks along with the extent.
void NarrowShiftRange(const Pose* tol, int16_t d, ShiftRange* range) {
    const int32_t ad = d < 0 ? -d : d;
    // No angle tolerance leaves nothing to narrow by.
    if (tol->angle == 0) return;
    range->extent.x = static_cast<int16_t>(range->extent.x - 2 * RoundDiv(tol->dx * ad, tol->angle));
    range->extent.y = static_cast<int16_t>(range->extent.y - 2 * RoundDiv(tol->dy * ad, tol->angle));
}

}  // namespace ridgemx
