// Block orientation estimation over bands of block rows.
#include "block_orientation.h"

#include <cstring>

#include "fixed_math.h"
#include "oriented_smoothing.h"

namespace ridgemx {
namespace {

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// Rows outside the map are ignored, so callers can copy margins without checking. Equal rows
// return early, as memcpy needs separate ranges.
void CopyMapRow(I16Map* m, int32_t from, int32_t to) {
    if (from == to || from < 0 || to < 0 || from >= m->rows || to >= m->rows) return;
    std::memcpy(m->data + to * m->cols, m->data + from * m->cols, sizeof(int16_t) * m->cols);
}

void ZeroMapRow(I16Map* m, int32_t row) {
    if (row >= 0 && row < m->rows) std::memset(m->data + row * m->cols, 0, sizeof(int16_t) * m->cols);
}

}  // namespace

// The margin is taken off both sides: a width of 20 with a margin of 10 leaves no columns and is
// refused. The maps are set to null before the first allocation, so that the cleanup can run
// whichever of them failed.
FqStatus CreateBlockImage(int16_t width, int16_t height, int16_t margin, uint32_t reduceBy8, BlockImage* e) {
    const int32_t cols = width - 2 * margin, rows = height - 2 * margin;
    e->orientation = ByteMap{nullptr, 0, 0};
    e->quality = ByteMap{nullptr, 0, 0};
    e->strength = I16Map{nullptr, 0, 0};
    e->width = static_cast<int16_t>(Max(cols, 0));
    e->height = static_cast<int16_t>(Max(rows, 0));
    e->reduceBy8 = reduceBy8;
    e->spread = -1;
    e->second = -1;
    if (cols <= 0 || rows <= 0 || CreateByteMap(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), &e->orientation) != FQ_OK ||
        CreateByteMap(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), &e->quality) != FQ_OK ||
        CreateI16Map(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), &e->strength) != FQ_OK) {
        FreeBlockImage(e);
        return FQ_ERR_PARAM;
    }
    ClearBlockImage(e);
    return FQ_OK;
}

void ClearBlockImage(BlockImage* e) {
    if (e->orientation.data != nullptr) FillByteMap(0, &e->orientation);
    if (e->quality.data != nullptr) FillByteMap(0, &e->quality);
    if (e->strength.data != nullptr) FillI16Map(0, &e->strength);
}

void FreeBlockImage(BlockImage* e) {
    FreeByteMap(&e->orientation);
    FreeByteMap(&e->quality);
    FreeI16Map(&e->strength);
}

// Columns of pixels that do not fill a whole block are dropped. The band gets margin rows above
// and below its own rows: 8 rows with a margin of 2 make 12.
FqStatus CreateMomentBand(const GreyImage* image, int16_t blockSize, int16_t rows, int16_t margin, MomentBand* band) {
    band->xx = band->yy = band->xy = I16Map{nullptr, 0, 0};
    band->scale = 4;
    band->blockSize = blockSize;
    band->cols = static_cast<int16_t>(blockSize > 0 ? RectWidth(image->area) / blockSize : 0);
    band->bandRows = static_cast<int16_t>(rows + 2 * margin);
    band->rows = rows;
    band->margin = margin;
    if (band->cols <= 0 || band->bandRows <= 0) return FQ_ERR_PARAM;
    const uint16_t r = static_cast<uint16_t>(band->bandRows), c = static_cast<uint16_t>(band->cols);
    if (CreateI16Map(r, c, &band->xx) != FQ_OK || CreateI16Map(r, c, &band->yy) != FQ_OK ||
        CreateI16Map(r, c, &band->xy) != FQ_OK) {
        FreeMomentBand(band);
        return FQ_ERR_PARAM;
    }
    FillI16Map(0, &band->xx);
    FillI16Map(0, &band->yy);
    FillI16Map(0, &band->xy);
    return FQ_OK;
}

void FreeMomentBand(MomentBand* band) {
    FreeI16Map(&band->xx);
    FreeI16Map(&band->yy);
    FreeI16Map(&band->xy);
}

int16_t BandHeight(int16_t d, int16_t pass, const GreyImage* image) {
    const int32_t h = RectHeight(image->area);
    if (d <= 0 || h <= 0) return 0;
    // Starts from at most 8 block rows in pass 1 and 4 otherwise, then halves until whole bands
    // fill the height. For a height of 192 and d = 16, 8 fails because 192 % 128 is 64, and 4
    // fits. The last band thus ends exactly at the bottom.
    int32_t m = Min(h / d, pass == 1 ? 8 : 4);
    while (m > 0 && h % (m * d) != 0) m /= 2;
    return static_cast<int16_t>(m);
}

FqStatus BandPipeline(const GreyImage* image, const BlockMap* map, int16_t d, int16_t pass, BlockImage* e1,
                      BlockImage* e2) {
    const int16_t step = BandHeight(d, pass, image);
    if (step <= 0) return FQ_ERR_PARAM;
    // f holds blocks of half the size, two to an output block in each direction, while g and h are
    // at full block size. All three are created before any status is tested, so the frees at the
    // end meet bands whose maps have been set.
    MomentBand f, g, h;
    I32Map work{nullptr, 0, 0};
    GreyImage workImage;
    InitGreyImage(&workImage);
    FqStatus status = CreateMomentBand(image, static_cast<int16_t>(d / 2), static_cast<int16_t>(2 * step), 2, &f);
    FqStatus sg = CreateMomentBand(image, d, step, 1, &g);
    FqStatus sh = CreateMomentBand(image, d, step, 1, &h);
    if (status == FQ_OK && sg == FQ_OK && sh == FQ_OK)
        status = CreateI32Map(2, static_cast<uint16_t>(f.cols), &work);
    else
        status = FQ_ERR_PARAM;
    if (status == FQ_OK && map->pixels != nullptr) {
        // Pass 2: a band of smoothed rows at a time, 128 where none is yet.
        status = CreateGreyImage(image->width, static_cast<int16_t>((f.bandRows + 2) * (d / 2)), image->reduceBy8,
                                 &workImage);
        if (status == FQ_OK) {
            FillGreyImage(128, &workImage);
            workImage.area.x0 = workImage.window.x0 = image->area.x0;
            workImage.area.x1 = workImage.window.x1 = image->area.x1;
        } else {
            status = FQ_ERR_PARAM;
        }
    } else if (status == FQ_OK) {
        // Without map pixels the work image borrows the input's pixels and is marked as not owning
        // them, so that clearing it at the end leaves the caller's image intact. The shared pixel
        // pointer also tells BlockMoments that there is no smoothed band.
        workImage = *image;
        workImage.ownsPixels = 0;
        workImage.extra = nullptr;
    }
    if (status == FQ_OK) {
        for (int32_t bandStart = 0; bandStart < e1->height; bandStart += step) {
            // The bands must be taken from top to bottom, since each one reuses rows that the
            // previous call left in f and in the work image.
            BlockMoments(image, map, static_cast<int16_t>(2 * bandStart), &workImage, &f);
            const int16_t first = bandStart == 0, last = bandStart == e1->height - step;
            // This g is an intermediate that feeds h. It is overwritten two lines on by the
            // reduction of f for e1, so h has to be made in between.
            ReduceMomentBand(&f, 0, first, last, &work, &g);
            ReduceMomentBand(&g, 1, first, last, &work, &h);
            ReduceMomentBand(&f, 1, first, last, &work, &g);
            OrientationFromMoments(&g, static_cast<int16_t>(bandStart), e1);
            OrientationFromMoments(&h, static_cast<int16_t>(bandStart), e2);
        }
        // Waits for the last band, because the means are taken over the whole block image.
        NormaliseStrength(e1);
        NormaliseStrength(e2);
    }
    FreeMomentBand(&f);
    FreeMomentBand(&g);
    FreeMomentBand(&h);
    FreeI32Map(&work);
    ClearGreyImage(&workImage);
    return status;
}

void PrepareSmoothedBand(const GreyImage* image, const BlockMap* map, int16_t halfStart, const MomentBand* f,
                         GreyImage* work, int16_t* top, int16_t* bottom, int16_t* offset) {
    // The work image holds w block rows, the first of them image block row halfStart - 3. With f's
    // 12 band rows w is 14; the next band starts 8 block rows later, so the old rows 8 .. 13
    // become rows 0 .. 5 and smoothing resumes at row 6.
    const int32_t b = f->blockSize, w = f->bandRows + 2, n = RectHeight(image->area) / b;
    const bool first = halfStart == 0;
    if (!first)
        CopyBlockRows(static_cast<int16_t>(w - 6), 0, 6, static_cast<int16_t>(b), work, work);
    const int32_t s0 = first ? 0 : halfStart + 3;
    const int32_t end = Min(halfStart - 3 + w, n);
    // The first band has nothing above it, so its block rows 0 .. 2 keep their fill and image row
    // 0 goes to row 3.
    const int32_t t0 = first ? 3 : 6;
    if (end > s0)
        SmoothBand(static_cast<int16_t>(s0), static_cast<int16_t>(end - 1), static_cast<int16_t>(t0),
                   static_cast<int16_t>(b), image, map, work);
    *offset = static_cast<int16_t>(halfStart - 3);
    *top = static_cast<int16_t>(first ? t0 * b + 1 : 1);
    *bottom = static_cast<int16_t>((end - s0 + t0) * b - 2);
}

void BlockMoments(const GreyImage* image, const BlockMap* map, int16_t halfStart, GreyImage* work, MomentBand* f) {
    const int32_t b = f->blockSize, n = RectHeight(image->area) / b, margin = f->margin, bandRows = f->bandRows;
    // With a pixel step of 2 a quarter of the pixels is summed, and the shift drops by 2 to keep
    // the results on the same scale: for b = 8 it is 16 instead of 18.
    const int32_t g = image->reduceBy8 != 0 && b >= 4 ? 2 : 1;
    const int32_t shift = 4 * FloorLog2(b) + 6 - FloorLog2(g * g);
    I16Map* maps[3] = {&f->xx, &f->yy, &f->xy};
    // The overlap with the band before.
    for (I16Map* m : maps)
        for (int32_t k = 0; k < 2 * margin; k++) {
            // With 12 band rows and a margin of 2, rows 8 .. 11 of the last band become rows 0 ..
            // 3 of this one. The first band has no predecessor and starts from zeros.
            if (halfStart != 0)
                CopyMapRow(m, bandRows - 2 * margin + k, k);
            else
                ZeroMapRow(m, k);
        }
    const GreyImage* src = image;
    // The limits stay one pixel inside the area, because the 3 x 3 gradient reads the neighbours
    // on all sides.
    int32_t top = image->area.y0 + 1, bottom = image->area.y1 - 1, offset = 0;
    if (work->pixels != image->pixels) {
        int16_t t, bt, o;
        PrepareSmoothedBand(image, map, halfStart, f, work, &t, &bt, &o);
        src = work;
        top = t;
        bottom = bt;
        offset = o;
    }
    const int32_t w = src->width;
    const uint8_t* p = src->pixels;
    // Rows taken over from the previous band are not computed again. With halfStart 8, a margin of
    // 2 and 12 band rows, block rows 10 .. 17 are computed and stored in band rows 4 .. 11.
    const int32_t rowFirst = halfStart == 0 ? 0 : margin + halfStart;
    const int32_t rowEnd = Min(bandRows - margin + halfStart, n);
    for (int32_t r = rowFirst; r < rowEnd; r++) {
        // The offset turns an image block row into a row of the work image; it is 0 when the image
        // is read directly.
        const int32_t base = (r - offset) * b + src->area.y0;
        const int32_t y0 = Max(top, base), y1 = Min(bottom, base + b - 1);
        const int32_t out = (r - halfStart + margin) * f->cols;
        for (int32_t c = 0; c < f->cols; c++) {
            const int32_t x0 = Max(src->area.x0 + 1, src->area.x0 + b * c);
            const int32_t x1 = Min(src->area.x1 - 1, src->area.x0 + b * (c + 1) - 1);
            // The sums start at half the divisor, so that the shift rounds to nearest.
            int32_t sxx = 1 << (shift - 1), syy = sxx, sxy = sxx;
            for (int32_t y = y0; y <= y1; y += g) {
                const uint8_t* up = p + (y - 1) * w;
                const uint8_t* mid = p + y * w;
                const uint8_t* down = p + (y + 1) * w;
                for (int32_t x = x0; x <= x1; x += g) {
                    // Sobel weights on 8-bit pixels keep the result within -1020 .. 1020, which
                    // fits 16 bits.
                    int16_t gx = static_cast<int16_t>((up[x + 1] - up[x - 1]) + 2 * (mid[x + 1] - mid[x - 1]) +
                                                      (down[x + 1] - down[x - 1]));
                    int16_t gy = static_cast<int16_t>((down[x - 1] - up[x - 1]) + 2 * (down[x] - up[x]) +
                                                      (down[x + 1] - up[x + 1]));
                    sxx += gx * gx;
                    syy += gy * gy;
                    sxy += gx * gy;
                }
            }
            f->xx.data[out + c] = static_cast<int16_t>(sxx >> shift);
            f->yy.data[out + c] = static_cast<int16_t>(syy >> shift);
            f->xy.data[out + c] = static_cast<int16_t>(sxy >> shift);
        }
    }
    for (I16Map* m : maps) {
        // Beyond the top and bottom of the image the margins repeat the nearest computed row, so
        // that smoothing does not pull in zeros or old values.
        if (rowFirst == 0)
            for (int32_t k = 0; k < margin; k++) CopyMapRow(m, margin, k);
        if (rowEnd == n)
            for (int32_t k = bandRows - margin; k < bandRows; k++) CopyMapRow(m, bandRows - margin - 1, k);
    }
}

void ReduceMomentBand(const MomentBand* source, int16_t smooth, int16_t first, int16_t last, I32Map* work,
                      MomentBand* target) {
    // The margin is passed on only at the top and bottom of the image; between them 0 is passed,
    // as the margin rows hold neighbouring block rows. The three moments must be reduced alike to
    // keep describing the same blocks.
    const int16_t lo = first ? source->margin : 0, margin = last ? source->margin : 0;
    ReduceI16Map(&source->xx, smooth, lo, margin, work, &target->xx);
    ReduceI16Map(&source->yy, smooth, lo, margin, work, &target->yy);
    ReduceI16Map(&source->xy, smooth, lo, margin, work, &target->xy);
}

void OrientationFromMoments(const MomentBand* m, int16_t bandStart, BlockImage* e) {
    constexpr int32_t kT52 = 5776, kT60 = 7396;
    for (int32_t k = 0; k < m->rows; k++) {
        const int32_t r = bandStart + k, row = k + m->margin;
        if (r < 0 || r >= e->height || row >= m->bandRows) continue;
        for (int32_t c = 0; c < m->cols && c < e->width; c++) {
            const int32_t i = row * m->cols + c;
            // The angle is half of atan2(-2 xy, yy - xx), the direction along which the gradients
            // are weakest, which is the ridge direction. With xx = 100 and the others 0, t is a
            // quarter turn, no energy lies along it, q is 0 and the class is 52.
            const int32_t a = 4 * m->xx.data[i], b = 4 * m->yy.data[i], cc = 4 * m->xy.data[i];
            const int16_t t = static_cast<int16_t>(
                Atan2Q(static_cast<int16_t>(-(cc >> 1)), static_cast<int16_t>((b - a) >> 2)) / 2);
            int32_t s, co;
            SinCosQ(t, &s, &co);
            int64_t energy = static_cast<int64_t>(co) * co * a + 2ll * s * co * cc + static_cast<int64_t>(s) * s * b;
            // Rounded sines can push a tiny energy below zero.
            if (energy < 0) energy = 0;
            energy &= ~static_cast<int64_t>(0x3FFF);
            // The share of the gradient energy that lies along the ridge: the smaller it is, the
            // clearer the orientation. The added 1 keeps the divisor above zero in a flat block.
            const int32_t q = static_cast<int32_t>(energy / (static_cast<int64_t>(a) + b + 1));
            uint8_t cls = q <= kT52 ? 52 : (q >= kT60 ? 60 : static_cast<uint8_t>(AsinSquaredQ(q)));
            // Indexed by the block image's own width, which may differ from the band's column
            // count.
            const int32_t j = r * e->width + c;
            // Directions half a turn apart differ by 256 and get the same code, as they are the
            // same ridge.
            e->orientation.data[j] = static_cast<uint8_t>(-t & 255);
            e->quality.data[j] = cls;
            e->strength.data[j] = static_cast<int16_t>(a + b + 1);
        }
    }
}

// Raises weak strengths towards a common level in two rounds: the first mean sets the limit for
// the second, which leaves out faint blocks. A final mean of 3600 has root 60, so the floor is 40
// * 40 = 1600; a strength of 1800 becomes 1800 * 6724 / 3600 = 3362, and 1500 stays.
void NormaliseStrength(BlockImage* e) {
    const int32_t n = e->width * e->height;
    auto mean = [&](int32_t limit) {
        int32_t count = 0;
        int64_t sum = 0;
        for (int32_t i = 0; i < n; i++)
            if (e->quality.data[i] < 60 && e->strength.data[i] >= limit) {
                count++;
                sum += e->strength.data[i];
            }
        // With fewer than 10 blocks the mean is not used, and 6724 makes the scale factor 1. As
        // the limits are at least 400, the divisor cannot be zero.
        return count >= 10 ? static_cast<int32_t>(sum / count) : 6724;
    };
    int32_t m = mean(400);
    int32_t u = IntSqrt16(m) - 20;
    m = mean(Max(static_cast<int16_t>(u * u), 400));
    u = IntSqrt16(m) - 20;
    const int32_t floor = Max(static_cast<int16_t>(u * u), 0);
    for (int32_t i = 0; i < n; i++) {
        const int32_t s = e->strength.data[i];
        // Unusable blocks and those at or below the floor keep their strength. For the others the
        // scaling can raise a value but not lower it, except for the cap at 16384.
        if (e->quality.data[i] < 60 && s > floor)
            e->strength.data[i] = static_cast<int16_t>(Min(Max(s, static_cast<int32_t>(s * 6724ll / m)), 16384));
    }
}

}  // namespace ridgemx
