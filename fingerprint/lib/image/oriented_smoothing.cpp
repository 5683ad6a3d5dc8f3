// Oriented smoothing: the band entry, the choice of the Gaussian's width,
// its two passes, and the block filter.
#include "oriented_smoothing.h"

#include "curves.h"
#include "fixed_math.h"

namespace ridgemx {
namespace {

// Filters a grey image block by block with a 3 x 3 kernel picked by the block map's byte: 0 takes
// the isotropic kernel, another value turns the directional one. SmoothBand narrows copies of the
// image headers to a band and enters SmoothAlongOrientation, which loads the parameters for
// OrientedGaussian. That derives three widths from the map's spread and runs GaussianBlockPass
// twice, the second time in place on the target. Each pass that has weight along the ridges goes
// through FilterImageByMap to FilterByBlocks and raises a shared flag; if neither did, the source
// is copied unchanged.
int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// A two-point clamped curve's value, on a curve held in local memory: the
// smoothing allocates nothing.
int16_t TwoPointValue(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x) {
    Pair16 points[2] = {{x0, y0}, {x1, y1}};
    LookupCurve curve{PairArray{points, 2, 2}, 1, 1};
    return CurveValue(&curve, x);
}

bool Inside(const GreyImage* g, int32_t x, int32_t y) {
    return g->pixels != nullptr && x >= 0 && y >= 0 && x < g->width && y < g->height;
}

}  // namespace

FqStatus SmoothBand(int16_t firstBlockRow, int16_t lastBlockRow, int16_t targetBlockRow, int16_t blockSize,
                    const GreyImage* source, const BlockMap* map, GreyImage* target) {
    // The header copies point at the callers' pixels, so their ownership mark is cleared and the
    // areas can be changed without touching the callers' structures.
    GreyImage s = *source;
    s.ownsPixels = 0;
    s.area.y0 = static_cast<int16_t>(firstBlockRow * blockSize);
    s.area.y1 = static_cast<int16_t>((lastBlockRow + 1) * blockSize - 1);
    GreyImage t = *target;
    t.ownsPixels = 0;
    t.area.y0 = static_cast<int16_t>(targetBlockRow * blockSize);
    t.area.y1 = static_cast<int16_t>(t.area.y0 + (lastBlockRow - firstBlockRow + 1) * blockSize - 1);
    // The target is the source of the second pass, so its window has to match the band for
    // FilterByBlocks to clip correctly.
    t.window = t.area;
    return SmoothAlongOrientation(&s, map, &t);
}

FqStatus SmoothAlongOrientation(const GreyImage* source, const BlockMap* map, GreyImage* target) {
    if (target->pixels == nullptr) return FQ_ERR_PARAM;
    SmoothingParams params;
    ClearSmoothingParams(&params);
    LoadOrientedSmoothing(source->reduceBy8, &params);
    OrientedGaussian(source, &params, map, target);
    ClearSmoothingParams(&params);
    return FQ_OK;
}

void OrientedGaussian(const GreyImage* source, const SmoothingParams* params, const BlockMap* map, GreyImage* target) {
    // Entries 0 and 1 are the spread range; the pairs after them are the widths at its two ends: 2
    // and 3 along the ridges, 4 and 5 across, 6 and 7 isotropic.
    const int16_t* t = params->tuning;
    const int16_t s = map->spread;
    int32_t a = 0, b = 0, c = 0;
    // Below the range all three widths stay 0.
    if (s >= t[0]) {
        a = TwoPointValue(t[0], t[2], t[1], t[3], s);
        b = TwoPointValue(t[0], t[4], t[1], t[5], s);
        c = TwoPointValue(t[0], t[6], t[1], t[7], s);
    }
    // Two passes compose to a Gaussian of spread a: a1^2 + a2^2 = a^2.
    int32_t a1 = Min(a, 84);
    int32_t a2 = a * a - a1 * a1 > 0 ? IntSqrt(a * a - a1 * a1) : 0;
    int16_t applied = 0;
    GaussianBlockPass(source, source, static_cast<int16_t>(a1), static_cast<int16_t>(Min(b, 84)),
                      static_cast<int16_t>(Min(c, 84)), map, &applied, target);
    // Across and isotropic smoothing were spent in the first pass. The source stays the reference,
    // so that the block grid is the same although the pixels now come from the target.
    GaussianBlockPass(target, source, static_cast<int16_t>(a2), 0, 0, map, &applied, target);
    if (applied == 0) {
        int16_t copied = 0;
        CopyImageRegion(source, &source->area, 0, 0, &target->area, target, &copied);
    }
}

void GaussianBlockPass(const GreyImage* source, const GreyImage* reference, int16_t along, int16_t across,
                       int16_t iso, const BlockMap* map, int16_t* applied, GreyImage* target) {
    int16_t cc, wc, ca, wa, cb, wb;
    GaussWeight(Min(iso, 84), 100, &cc, &wc);
    GaussWeight(Min(along, 168), 100, &ca, &wa);
    GaussWeight(Min(across, 84), 100, &cb, &wb);
    SmoothingParams params;
    ClearSmoothingParams(&params);
    // The isotropic weights are the outer product of the one-dimensional profile with itself:
    // centre 2 and side 1 would give 4, 2 and 1 for centre, edge and corner.
    SetSmoothingParams(static_cast<int16_t>(cc * cc), static_cast<int16_t>(cc * wc), static_cast<int16_t>(wc * wc), ca,
                       wa, cb, wb, &params);
    // The weight along the ridges decides for the whole pass; without it the isotropic part is
    // dropped too. The flag is raised but not lowered here, so the caller must start it at 0.
    if (wa > 0) {
        FilterImageByMap(source, reference, &params, map, target);
        *applied = 1;
    }
}

void FilterImageByMap(const GreyImage* source, const GreyImage* reference, const SmoothingParams* params,
                      const BlockMap* map, GreyImage* target) {
    // A map without columns would make the block size below a division by zero.
    if (map->width == 0) return;
    Rect16 blockRect = reference->area;
    DivideRect(static_cast<int16_t>(reference->width / map->width), &blockRect);
    FilterByBlocks(source, reference, params, map, &blockRect, target);
}

void FilterByBlocks(const GreyImage* source, const GreyImage* reference, const SmoothingParams* params,
                    const BlockMap* map, const Rect16* blockRect, GreyImage* target) {
    if (source->pixels == nullptr || target->pixels == nullptr) return;
    Kernel3x3 iso;
    NormaliseIsoKernel(&params->iso, &iso);
    // Block size is judged per axis from the reference: an exact factor of 4 means 4, and anything
    // else is taken as 8.
    const int32_t bx = reference->width == 4 * map->width ? 4 : 8;
    const int32_t by = reference->height == 4 * map->height ? 4 : 8;
    // blockRect counts blocks of the reference, so its pixels are shifted by the distance between
    // the two areas to reach the source.
    const int32_t dx = source->area.x0 - reference->area.x0, dy = source->area.y0 - reference->area.y0;
    Rect16 r;
    ScaleRectCells(blockRect, static_cast<int16_t>(bx), &r);
    OffsetRectXY(static_cast<int16_t>(dx), static_cast<int16_t>(dy), &r);
    IntersectRect(PackXY(source->area.x0, source->area.y0), PackXY(source->area.x1, source->area.y1), &r);
    Rect16 inner = source->window;
    // The outermost line of the window is left out because its neighbours would lie beyond the
    // window; CopyFrameEdges fills it in later.
    GrowRect(-1, -1, &inner);
    IntersectRect(PackXY(inner.x0, inner.y0), PackXY(inner.x1, inner.y1), &r);
    // Every centre keeps its eight neighbours inside the source's pixels.
    IntersectRect(PackXY(1, 1), PackXY(source->width - 2, source->height - 2), &r);
    const int32_t tx = target->area.x0 - source->area.x0, ty = target->area.y0 - source->area.y0;
    const int32_t w = source->width, tw = target->width;
    const uint8_t* p = source->pixels;
    uint8_t* out = target->pixels;
    for (int32_t row = blockRect->y0; row <= blockRect->y1; row++) {
        for (int32_t col = blockRect->x0; col <= blockRect->x1; col++) {
            uint8_t m = 0;
            // Blocks beyond the map, or a map without pixels, fall back to 0 and so to the
            // isotropic kernel.
            if (map->pixels != nullptr && col >= 0 && row >= 0 && col < map->width && row < map->height)
                m = map->pixels[row * map->width + col];
            Kernel3x3 k = iso;
            if (m != 0) OrientKernel(&params->dir, m, &k);
            // A block cut at its start by R runs its full length from the
            // cut, into the next block, which then computes those again.
            const int32_t y0 = Max(r.y0, dy + by * row), y1 = Min(r.y1, y0 + by - 1);
            const int32_t x0 = Max(r.x0, dx + bx * col), x1 = Min(r.x1, x0 + bx - 1);
            for (int32_t y = y0; y <= y1; y++) {
                const int32_t oy = y + ty;
                if (oy < 0 || oy >= target->height) continue;
                // When source and target are the same pixels, the line above and the pixel to the
                // left may already be filtered; the result then depends on this scan order.
                const uint8_t* up = p + (y - 1) * w;
                const uint8_t* mid = p + y * w;
                const uint8_t* down = p + (y + 1) * w;
                for (int32_t x = x0; x <= x1; x++) {
                    const int32_t ox = x + tx;
                    if (ox < 0 || ox >= tw) continue;
                    // The weights sum to 16384, so the shift by 14 restores the grey scale. Adding
                    // 8191, one less than half, rounds exact halves down; a flat area of 100 stays
                    // 100.
                    int32_t v = k.horizontal * (mid[x - 1] + mid[x + 1]) + k.rising * (down[x - 1] + up[x + 1]) +
                                k.falling * (down[x + 1] + up[x - 1]) + k.vertical * (up[x] + down[x]) +
                                k.centre * mid[x] + 8191;
                    out[oy * tw + ox] = static_cast<uint8_t>(v >> 14);
                }
            }
        }
    }
    // In place, the unfiltered edge pixels already hold their values.
    if (source->pixels != target->pixels) CopyFrameEdges(source, target);
}

void CopyFrameEdges(const GreyImage* source, GreyImage* target) {
    const Rect16& a = source->area;
    const Rect16& w = source->window;
    const Rect16& t = target->area;
    auto copy = [&](int32_t sx, int32_t sy, int32_t tx, int32_t ty) {
        if (Inside(source, sx, sy) && Inside(target, tx, ty))
            target->pixels[ty * target->width + tx] = source->pixels[sy * source->width + sx];
    };
    const int32_t width = RectWidth(a), height = RectHeight(a);
    // An edge is copied just where the area ends at the window. A band's inner border has real
    // neighbours beyond it and was filtered, so copying there would undo the smoothing.
    if (a.y0 == w.y0)
        for (int32_t i = 0; i < width; i++) copy(a.x0 + i, a.y0, t.x0 + i, t.y0);
    if (a.y1 == w.y1)
        for (int32_t i = 0; i < width; i++) copy(a.x0 + i, a.y1, t.x0 + i, t.y1);
    if (a.x0 == w.x0)
        for (int32_t j = 0; j < height; j++) copy(a.x0, a.y0 + j, t.x0, t.y0 + j);
    if (a.x1 == w.x1)
        for (int32_t j = 0; j < height; j++) copy(a.x1, a.y0 + j, t.x1, t.y0 + j);
}

}  // namespace ridgemx
