// The two-pass preparation pipeline and its block-level steps.
#include "prepare_image.h"

#include "fixed_math.h"
#include "kernels.h"

namespace ridgemx {
namespace {

// Turns a grey image into a map of block orientations, refining it in a second pass that starts
// from the first pass's map. PreparePass obtains two estimates per block from BandPipeline and
// measures how far they disagree. It then merges them into e1, reduces quality to accepted (52) or
// rejected (60), drops isolated blocks and writes the map. The order matters: merging needs the
// spread stored in e1, and removal needs the two-valued quality. Once both passes are done, the
// roughness of the final map is measured.
int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t Abs(int32_t a) { return a < 0 ? -a : a; }
// Reading a difference as a signed byte takes the short way round the 256-step circle: 250 - 5 =
// 245 becomes -11.
int32_t SignedByte(int32_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v)); }

}  // namespace

FqStatus PrepareImage(const GreyImage* image, BlockMap* map) {
    ClearBlockMap(map);
    // A failed pass leaves the map as the pass found it; callers test it.
    PreparePass(image, image->reduceBy8, 1, map);
    // The second pass works in blocks of 4 whatever the image's flag says, and gets the first
    // pass's map as input.
    PreparePass(image, 0, 2, map);
    MeasureRoughness(map);
    return FQ_OK;
}

FqStatus PreparePass(const GreyImage* image, uint32_t useEight, int16_t pass, BlockMap* map) {
    const int16_t d = useEight ? 8 : 4;
    const Rect16& a = image->area;
    // The area must be non-empty, aligned to whole blocks and inside the image. At most 255 blocks
    // per side are allowed since the map stores its sizes in bytes.
    if (image->pixels == nullptr || RectWidth(a) == 0 || RectHeight(a) == 0 || !RectAlignedTo(&a, d) || a.x0 < 0 ||
        a.y0 < 0 || a.x1 >= image->width || a.y1 >= image->height || image->width / d > 255 ||
        image->height / d > 255)
        return FQ_ERR_PARAM;
    const int16_t bw = static_cast<int16_t>(RectWidth(a) / d), bh = static_cast<int16_t>(RectHeight(a) / d);
    BlockImage e1, e2;
    FqStatus s1 = CreateBlockImage(bw, bh, 0, image->reduceBy8, &e1);
    FqStatus s2 = CreateBlockImage(bw, bh, 0, image->reduceBy8, &e2);
    BlockMap temp, placed;
    InitBlockMap(&temp);
    InitBlockMap(&placed);
    FqStatus status = s1 == FQ_OK && s2 == FQ_OK ? FQ_OK : FQ_ERR_PARAM;
    // From here each step runs only while the status is good, and every path ends in the common
    // clean-up below. The incoming map is still needed as input, so it must not be cleared
    // earlier.
    if (status == FQ_OK) status = BandPipeline(image, map, d, pass, &e1, &e2);
    if (status == FQ_OK) status = OrientationSpread(pass, &e2, &e1);
    if (status == FQ_OK) {
        MergeEstimates(&e2, &e1);
        ClassifyBlocks(&e1);
        status = RemoveIsolatedBlocks(&e1);
    }
    if (status == FQ_OK) {
        FinaliseBlocks(&e1);
        status = BlockMapFromImage(&e1, &temp) == 0 ? FQ_OK : FQ_ERR_PARAM;
    }
    if (status == FQ_OK) {
        // Placed apart first, so that a refused allocation leaves the
        // output map as it was.
        Rect16 whole;
        RectFromSize(temp.width, temp.height, &whole);
        // The result covers just the image's area, so it is set into a map of the whole image at
        // the area's block offset: x0 = 16 with blocks of 4 starts at column 4.
        PlaceBlockMap(&temp, &whole, Point16{static_cast<int16_t>(image->width / d), static_cast<int16_t>(image->height / d)},
                      Point16{static_cast<int16_t>(a.x0 / d), static_cast<int16_t>(a.y0 / d)}, &placed);
        if (placed.pixels == nullptr) {
            status = FQ_ERR_PARAM;
        } else {
            ClearBlockMap(map);
            *map = placed;
            // The buffer now belongs to the output map; without this the clean-up below would
            // release it.
            placed.pixels = nullptr;
        }
    }
    ClearBlockMap(&temp);
    ClearBlockMap(&placed);
    FreeBlockImage(&e1);
    FreeBlockImage(&e2);
    return status;
}

FqStatus OrientationSpread(int16_t pass, const BlockImage* e2, BlockImage* e1) {
    Histogram h;
    if (CreateHistogram(257, -128, 128, &h) != FQ_OK) return FQ_ERR_PARAM;
    const int32_t n = e1->width * e1->height;
    for (int32_t i = 0; i < n; i++) {
        // A block counts only if both estimates are usable, so noise in one of them does not widen
        // the spread.
        if (e1->quality.data[i] < 60 && e2->quality.data[i] < 60 && e1->strength.data[i] >= 1500 &&
            e2->strength.data[i] >= 1500) {
            // Differences of -128..127 map to bins 0..255; -11 goes to bin 117.
            int32_t bin = SignedByte(e1->orientation.data[i] - e2->orientation.data[i]) + 128;
            h.bins.data[bin] = static_cast<int16_t>(h.bins.data[bin] + 1);
            h.total = static_cast<uint16_t>(h.total + 1);
        }
    }
    int32_t mean, variance, count;
    if (pass == 1)
        HistogramSpread(&h, 20, 12, &mean, &variance, &count);
    else
        HistogramSpread(&h, 0, 8, &mean, &variance, &count);
    // MergeEstimates takes its tolerance from this value, and it ends up as the map's spread.
    e1->spread = IntSqrt(variance);
    FreeHistogram(&h);
    return FQ_OK;
}

void MergeEstimates(const BlockImage* e2, BlockImage* e1) {
    // Magnitude works in hundredths of an orientation step, so 1750 stands for 17.5 steps; the
    // division brings the limit to the scale of the byte differences.
    const int32_t limit = RoundDiv(Magnitude(static_cast<int16_t>(4 * e1->spread), 1750), 100);
    const int32_t n = e1->width * e1->height;
    for (int32_t i = 0; i < n; i++) {
        // The first estimate keeps its orientation unless the second is usable and differs by at
        // least the limit.
        if (Abs(SignedByte(e2->orientation.data[i] - e1->orientation.data[i])) >= limit && e2->quality.data[i] < 60 &&
            e2->strength.data[i] >= 1500) {
            e1->quality.data[i] = e2->quality.data[i];
            e1->orientation.data[i] = e2->orientation.data[i];
        }
        // Strength comes from the second estimate even where the first one's orientation stays, so
        // ClassifyBlocks judges by that strength.
        e1->strength.data[i] = e2->strength.data[i];
    }
}

void ClassifyBlocks(BlockImage* e) {
    const int32_t n = e->width * e->height;
    for (int32_t i = 0; i < n; i++) {
        const int32_t c = e->quality.data[i], s = e->strength.data[i];
        uint8_t out;
        if (c > 59 || s < 1500) {
            out = 60;
        } else if (s >= 8000 || c <= 53) {
            out = 52;
        } else {
            // Between the clear cases both measures are scaled to 0..128, and a block passes if it
            // lies on or outside a circle of radius 128. Strength 4750 with quality 56 gives 64
            // and 64, sum 8192, rejected; 7000 with 54 gives 108 and 106, sum 22900, accepted.
            const int32_t a = ((s - 1500) * 128) / 6500, b = ((59 - c) * 128) / 6;
            out = static_cast<int16_t>(a * a) + static_cast<int16_t>(b * b) < 16384 ? 60 : 52;
        }
        e->quality.data[i] = out;
    }
}

FqStatus RemoveIsolatedBlocks(BlockImage* e) {
    const int32_t w = e->width, h = e->height;
    ByteMap counts;
    if (CreateByteMap(static_cast<uint16_t>(h), static_cast<uint16_t>(w), &counts) != FQ_OK) return FQ_ERR_PARAM;
    for (int32_t i = 0; i < w * h; i++) counts.data[i] = e->quality.data[i] < 59 ? 1 : 0;
    BoxSum3x3(&counts);
    // Removals lower the neighbours' counts at once, so one can trigger another later in the same
    // sweep; three sweeps bound the erosion.
    for (int32_t sweep = 0; sweep < 3; sweep++) {
        bool removed = false;
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++) {
                const int32_t i = y * w + x;
                const int32_t count = counts.data[i];
                if (e->quality.data[i] >= 59 || count >= 5) continue;
                const bool edge = x == 0 || y == 0 || x == w - 1 || y == h - 1;
                // Blocks on the border have fewer neighbours, so a count of 4 suffices there
                // instead of 5. In a corner that means the whole 2 x 2 group.
                if (edge && count > 3) continue;
                e->quality.data[i] = 60;
                // This block's own count no longer matters: quality 60 makes later sweeps skip it.
                // The neighbours' counts are what the loop below must keep current.
                counts.data[i] = 0;
                for (int32_t j = Max(y - 1, 0); j <= Min(y + 1, h - 1); j++)
                    for (int32_t k = Max(x - 1, 0); k <= Min(x + 1, w - 1); k++)
                        counts.data[j * w + k] = static_cast<uint8_t>(counts.data[j * w + k] - 1);
                removed = true;
            }
        if (!removed) break;
    }
    FreeByteMap(&counts);
    return FQ_OK;
}

void FinaliseBlocks(BlockImage* e) {
    const int32_t n = e->width * e->height;
    for (int32_t i = 0; i < n; i++) {
        if (e->quality.data[i] < 60) {
            e->quality.data[i] = 52;
            // Orientation 0 is reserved for rejected blocks, so an accepted 0 moves to the nearest
            // step.
            if (e->orientation.data[i] == 0) e->orientation.data[i] = 1;
        } else {
            e->quality.data[i] = 60;
            e->orientation.data[i] = 0;
        }
    }
}

int16_t BlockMapFromImage(const BlockImage* e, BlockMap* map) {
    if (e->width > 255 || e->height > 255) return -1;
    const int32_t n = e->width * e->height;
    // A map without pixels is created to fit; one that has pixels must already match in size, or
    // the call fails with -1.
    if (map->pixels == nullptr && n > 0) {
        if (CreateBlockMap(static_cast<uint8_t>(e->width), static_cast<uint8_t>(e->height), e->spread, e->second,
                           e->reduceBy8, map) != 0)
            return -1;
    } else if (map->width != e->width || map->height != e->height) {
        return -1;
    }
    map->width = static_cast<uint8_t>(e->width);
    map->height = static_cast<uint8_t>(e->height);
    map->reduceBy8 = e->reduceBy8;
    map->spread = e->spread;
    map->roughness = e->second;
    for (int32_t i = 0; i < n; i++) {
        const int32_t o = e->orientation.data[i];
        // The map turns the other way round, hence 256 - o: 1..255 becomes 255..1. An orientation
        // of 0 would give 256, which a byte cuts to 0, the mark of a rejected block.
        map->pixels[i] = e->quality.data[i] < 60 ? static_cast<uint8_t>(o == 0 ? 1 : 256 - o) : 0;
    }
    return 0;
}

void MeasureRoughness(BlockMap* map) {
    Rect16 whole;
    RectFromSize(map->width, map->height, &whole);
    int16_t enough = 0;
    MeasureRoughnessIn(map, &whole, &enough);
}

void MeasureRoughnessIn(BlockMap* map, const Rect16* rect, int16_t* enoughPoints) {
    struct Config {
        int8_t dx, dy, a, b, w;
    };
    // Each entry is a direction, two offsets along it and a tolerance weight. The first four look
    // at both sides of the block, the last four at two blocks on one side.
    static const Config configs[8] = {{1, 0, -1, 1, 20},  {0, 1, -1, 1, 20}, {1, 1, -1, 1, 20}, {-1, 1, -1, 1, 20},
                                      {1, 0, -2, -1, 33}, {1, 0, 2, 1, 33},  {0, 1, -2, -1, 33}, {0, 1, 2, 1, 33}};
    const int32_t magnitude = Magnitude(map->spread, 100);
    int32_t limits[8];
    for (int k = 0; k < 8; k++) {
        const int32_t v = configs[k].w * Abs(configs[k].b - configs[k].a) * magnitude;
        // Tolerances are rounded up: a magnitude of 200 gives 8 for the two-sided entries and 7
        // for the one-sided ones.
        limits[k] = (v + 999) / 1000;
    }
    int32_t counts[8][3] = {};
    int32_t n = 0;
    const int32_t w = map->width;
    if (map->pixels != nullptr) {
        const uint8_t* p = map->pixels;
        // Offsets reach two blocks, so a margin of two keeps every read inside the map without
        // further tests.
        for (int32_t y = Max(rect->y0, 2); y <= Min(rect->y1, map->height - 3); y++)
            for (int32_t x = Max(rect->x0, 2); x <= Min(rect->x1, w - 3); x++) {
                const int32_t v = p[y * w + x];
                if (v == 0) continue;
                n++;
                int32_t valid = 0, smooth = 0;
                for (int k = 0; k < 8 && smooth < 3; k++) {
                    const Config& c = configs[k];
                    const int32_t p1 = p[(y + c.a * c.dy) * w + x + c.a * c.dx];
                    const int32_t p2 = p[(y + c.b * c.dy) * w + x + c.b * c.dx];
                    if (p1 == 0 || p2 == 0) continue;
                    valid++;
                    // This is zero when orientation changes evenly along the line: neighbours 96
                    // and 104 around 100 give -4 + 4 = 0. Bends are penalised, steady turning is
                    // not.
                    if (Abs(SignedByte(p1 - v) * c.b - SignedByte(p2 - v) * c.a) <= limits[k]) smooth++;
                }
                // Three smooth lines make a block smooth and end its loop early; here all eight
                // entries were tried, so valid is complete.
                if (smooth < 3 && valid >= 1) counts[valid - 1][smooth]++;
            }
    }
    int16_t sum = 0;
    for (int32_t rows = 1; rows <= 8; rows++) {
        // The number of smooth lines asked for is 3/8 of the valid ones, rounded: 8 ask for 3, 4
        // for 2, and a single one for none, so it adds nothing.
        const int32_t dn = (3 * rows + 4) >> 3;
        for (int32_t j = 0; j < dn; j++)
            sum = static_cast<int16_t>(sum + (counts[rows - 1][j] * (dn - j) * 3 * rows + dn / 2) / dn);
    }
    *enoughPoints = n >= 20 ? 1 : 0;
    // Under 20 blocks the measurement is replaced by a fixed 120 over 100 points, which gives a
    // roughness of 50.
    const int32_t s = *enoughPoints ? sum : 120, points = *enoughPoints ? n : 100;
    // A block with eight valid lines and no smooth one adds 24, so 1000 means that every block was
    // as rough as possible.
    map->roughness = static_cast<int16_t>(RoundDiv(s * 1000, Max(24 * points, 1)));
}

}  // namespace ridgemx
