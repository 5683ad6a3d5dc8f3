// Grey images: creation and release, fills, region copies and crops, the
// 2 x 2 reduction, the bilinear rotation and the band copies.
#include <cstring>

#include "fq_memory.h"
#include "fixed_math.h"
#include "images.h"

namespace ridgemx {
namespace {

// Makes, fills, copies, shrinks and turns 8-bit images stored row by row in one block. An image
// goes through InitGreyImage once; after that AllocGreyImage can give it a new size repeatedly,
// since it releases the old pixels first. The copies and transforms write into a target the caller
// has already sized, except the crop and the clone, which size it themselves. Images may be empty
// and rectangles may reach outside them, so the pixel loops are guarded by HasPixels and by
// clipping. Rectangles have inclusive corners, which is why the empty one ends at -1.
constexpr Rect16 kEmptyRect{0, 0, -1, -1};

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

size_t PixelCount(const GreyImage* image) {
    if (image->width <= 0 || image->height <= 0) return 0;
    return static_cast<size_t>(image->width) * static_cast<size_t>(image->height);
}

bool HasPixels(const GreyImage* image) { return image->pixels != nullptr && PixelCount(image) > 0; }

}  // namespace

// Meant for raw memory: the flag and both pointers are zeroed first, because ClearGreyImage reads
// them to decide what to free. On an image that already owns pixels this would drop them without
// freeing them.
void InitGreyImage(GreyImage* image) {
    image->ownsPixels = 0;
    image->extra = nullptr;
    image->pixels = nullptr;
    ClearGreyImage(image);
}

void ClearGreyImage(GreyImage* image) {
    // Pixels are freed just when the image owns them, so an image can borrow a buffer by keeping
    // ownsPixels at 0.
    if (image->ownsPixels != 0 && image->pixels != nullptr) MemFree(image->pixels);
    if (image->extra != nullptr) {
        FreeByteArray(image->extra);
        MemFree(image->extra);
    }
    image->width = 0;
    image->height = 0;
    image->reduceBy8 = 0;
    image->ownsPixels = 0;
    image->extra = nullptr;
    image->pixels = nullptr;
    image->area = kEmptyRect;
    image->window = kEmptyRect;
}

// Needs an initialised image, as the old contents are released first. A zero width or height
// succeeds with null pixels. A refused allocation leaves the new width and height in place with
// null pixels and an empty area, so go by the status, not by the size.
FqStatus AllocGreyImage(int16_t width, int16_t height, uint32_t reduceBy8, GreyImage* image) {
    ClearGreyImage(image);
    if (width < 0 || height < 0) return FQ_ERR_PARAM;
    image->width = width;
    image->height = height;
    image->ownsPixels = 1;
    image->reduceBy8 = reduceBy8;
    size_t n = PixelCount(image);
    if (n > 0) {
        image->pixels = static_cast<uint8_t*>(MemAlloc(static_cast<uint32_t>(n)));
        if (image->pixels == nullptr) return FQ_ERR_PARAM;
    }
    RectFromSize(width, height, &image->area);
    image->window = image->area;
    return FQ_OK;
}

FqStatus CreateGreyImage(int16_t width, int16_t height, uint32_t reduceBy8, GreyImage* image) {
    InitGreyImage(image);
    return AllocGreyImage(width, height, reduceBy8, image);
}

void FillGreyImage(uint8_t value, GreyImage* image) {
    if (HasPixels(image)) std::memset(image->pixels, value, PixelCount(image));
}

// The sizes are compared before anything is written, so a mismatch leaves the target as it was.
// The fill covers the whole target and comes before the rectangle test, so it happens even when
// nothing is copied. A copied of 1 means the rectangle passed that test, even if clipping then
// leaves no pixel.
FqStatus CopyImageRegion(const GreyImage* source, const Rect16* sourceRect, int16_t fill, uint8_t fillValue,
                         const Rect16* targetRect, GreyImage* target, int16_t* copied) {
    if (!SameRectSize(sourceRect, targetRect)) return FQ_ERR_BAD_NODE;
    if (fill != 0) FillGreyImage(fillValue, target);
    if (!(sourceRect->x0 < sourceRect->x1 && sourceRect->y0 < sourceRect->y1)) {
        *copied = 0;
        return FQ_OK;
    }
    *copied = 1;
    // The rectangles are clipped to both images: a caller's rectangle at an
    // edge copies what lies inside and touches nothing outside.
    int32_t sx = sourceRect->x0 - targetRect->x0, sy = sourceRect->y0 - targetRect->y0;
    if (HasPixels(source) && HasPixels(target)) {
        // The loop runs in target coordinates, and sx leads back to the source. With source x0 =
        // -2 and target x0 = 5, sx is -7 and x0 becomes 7, which reads source column 0.
        int32_t x0 = Max(Max(targetRect->x0, 0), -sx);
        int32_t x1 = Min(Min(targetRect->x1, target->width - 1), source->width - 1 - sx);
        int32_t y0 = Max(Max(targetRect->y0, 0), -sy);
        int32_t y1 = Min(Min(targetRect->y1, target->height - 1), source->height - 1 - sy);
        for (int32_t y = y0; x0 <= x1 && y <= y1; y++)
            std::memmove(target->pixels + y * target->width + x0, source->pixels + (y + sy) * source->width + x0 + sx,
                         static_cast<size_t>(x1 - x0 + 1));
    }
    target->reduceBy8 = source->reduceBy8;
    return FQ_OK;
}

// The target must be initialised and must not be the source, whose pixels would be released before
// the copy. Parts of the rectangle outside the source stay 0.
FqStatus CropGreyImage(const GreyImage* source, const Rect16* rect, GreyImage* target) {
    if (AllocGreyImage(RectWidth(*rect), RectHeight(*rect), source->reduceBy8, target) != FQ_OK) return FQ_ERR_PARAM;
    FillGreyImage(0, target);
    Rect16 whole;
    RectFromSize(target->width, target->height, &whole);
    int16_t copied = 0;
    return CopyImageRegion(source, rect, 0, 0, &whole, target, &copied);
}

// Area and window of the clone span the whole image, as AllocGreyImage sets them; the source's own
// area and window are not carried over.
FqStatus CloneGreyImage(const GreyImage* source, GreyImage* target) {
    Rect16 whole;
    RectFromSize(source->width, source->height, &whole);
    // A refused allocation is reported, not hidden behind success.
    return CropGreyImage(source, &whole, target);
}

void HalveGreyImage(const GreyImage* source, GreyImage* target) {
    target->area = source->area;
    DivideRect(2, &target->area);
    if (!HasPixels(target)) return;
    // The output is limited by the halved area, by the target and by the whole pixel pairs of the
    // source. A source 5 wide gives 2 columns, so the last read is column 3.
    int32_t cols = Min(target->area.x1 + 1, target->width);
    int32_t rows = Min(target->area.y1 + 1, target->height);
    // Only source pixels that exist are read: a short source leaves the
    // rest uncovered.
    int32_t sourceCols = HasPixels(source) ? source->width / 2 : 0;
    int32_t sourceRows = HasPixels(source) ? source->height / 2 : 0;
    cols = Max(Min(cols, sourceCols), 0);
    rows = Max(Min(rows, sourceRows), 0);
    if (cols < target->width || rows < target->height) FillGreyImage(255, target);
    const int32_t w = source->width;
    // Each output pixel is the mean of four, rounded down: 10, 20, 30 and 43 sum to 103 and give
    // 25.
    for (int32_t y = 0; y < rows; y++) {
        const uint8_t* a = source->pixels + 2 * y * w;
        const uint8_t* b = a + w;
        uint8_t* out = target->pixels + y * target->width;
        for (int32_t x = 0; x < cols; x++)
            out[x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]) >> 2);
    }
}

int16_t RotateGreyImage(int16_t angle, const GreyImage* source, GreyImage* target, uint8_t fillValue) {
    if (!HasPixels(target)) return 1;
    const int32_t W = target->width, H = target->height;
    const int32_t w = HasPixels(source) ? source->width : 0, h = HasPixels(source) ? source->height : 0;
    const int32_t s = SinQ(angle), c = CosQ(angle);
    const uint8_t* p = source->pixels;
    // Target pixels are walked by their offset from the centre, -2 to 2 for a height of 5 and -2
    // to 1 for 4. Going from target to source leaves no holes in the result.
    for (int32_t j = -(H / 2); j <= H - H / 2 - 1; j++) {
        uint8_t* out = target->pixels + (j + H / 2) * W;
        for (int32_t i = -(W / 2); i <= W - W / 2 - 1; i++) {
            int32_t sx = c * i + s * j + 128 * (w / 2);
            int32_t sy = -s * i + c * j + 128 * (h / 2);
            uint8_t value = fillValue;
            // Source positions are in 1/128 pixel. Up to half a pixel outside the edge is accepted
            // and takes the edge pixel; beyond that the fill value stays. With w = 0 every
            // position is refused, so a source without pixels is never read.
            if (!(sx < -64 || sx > 128 * w - 65 || sy < -64 || sy > 128 * h - 65)) {
                int32_t x0 = sx < 0 ? 0 : sx >> 7;
                // The right neighbour is the position rounded up, held at the last column. For sx
                // = 200 the columns are 1 and 2 with fx = 72; on a whole pixel both columns are
                // equal and fx is 0.
                int32_t x1 = x0 == w - 1 ? x0 : (sx + 127) >> 7;
                int32_t y0 = sy < 0 ? 0 : sy >> 7;
                int32_t y1 = y0 == h - 1 ? y0 : (sy + 127) >> 7;
                int32_t fx = x1 != x0 ? sx - 128 * x0 : 0;
                int32_t fy = y1 != y0 ? sy - 128 * y0 : 0;
                int32_t p00 = p[y0 * w + x0], p10 = p[y0 * w + x1], p01 = p[y1 * w + x0], p11 = p[y1 * w + x1];
                // Bilinear blend with both fractions in 1/128, hence the shift by 14; the 64 * 128
                // is half a unit for rounding. With 100 on the left, 200 on the right, fx = 72 and
                // fy = 0 the result is 156.
                int32_t v = p00 + ((((p11 - p10 - p01 + p00) * fx + (p01 - p00) * 128) * fy +
                                    ((p10 - p00) * fx + 64) * 128) >> 14);
                value = static_cast<uint8_t>(v);
            }
            out[i + W / 2] = value;
        }
    }
    return 1;
}

// Block numbers become pixel rows: with blocks of 8, source block 2 and target block 0, rows 16 to
// 23 go to rows 0 to 7. Within one image this works for moves upward, since a row is read before
// it is overwritten.
void CopyBlockRows(int16_t sourceBlockRow, int16_t targetBlockRow, int16_t blockRowCount, int16_t blockSize,
                   const GreyImage* source, GreyImage* target) {
    if (!HasPixels(target) || blockRowCount <= 0 || blockSize <= 0) return;
    const int32_t n = blockRowCount * blockSize;
    const int32_t ty = targetBlockRow * blockSize, sy = sourceBlockRow * blockSize;
    // Rows and columns are kept inside both images.
    int32_t cols = Min(source->width, target->width);
    if (cols <= 0) return;
    for (int32_t i = 0; i < n; i++) {
        int32_t t = ty + i;
        if (t < 0 || t >= target->height) continue;
        uint8_t* out = target->pixels + t * target->width;
        // A negative source block asks for a blank band of mid-grey 128 instead of a copy.
        if (sourceBlockRow < 0) {
            std::memset(out, 128, static_cast<size_t>(cols));
            continue;
        }
        int32_t s = sy + i;
        if (!HasPixels(source) || s >= source->height) continue;
        std::memmove(out, source->pixels + s * source->width, static_cast<size_t>(cols));
    }
}

// The window is cut at the border, not shifted inwards: a width of 16 around 50 gives 42 to 57,
// around 5 it gives 0 to 12.
void WindowAround(Point16 size, Point16 windowSize, Point16 centre, Rect16* rect) {
    int32_t x0 = centre.x - windowSize.x / 2, y0 = centre.y - windowSize.y / 2;
    int32_t x1 = centre.x + windowSize.x / 2 - 1, y1 = centre.y + windowSize.y / 2 - 1;
    SetRect(static_cast<int16_t>(Max(x0, 0)), static_cast<int16_t>(Max(y0, 0)),
            static_cast<int16_t>(Min(x1, size.x - 1)), static_cast<int16_t>(Min(y1, size.y - 1)), rect);
}

void ImageCentre(const GreyImage* image, Point16* point) {
    *point = Point16{static_cast<int16_t>(image->width / 2), static_cast<int16_t>(image->height / 2)};
}

}  // namespace ridgemx
