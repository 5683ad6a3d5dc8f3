// Histograms of 16-bit bins: filling, smoothing, percentile limits, the
// entropy sum, circular intersections, the spread around zero; and the
// contrast stretch of grey images between two percentiles.
#include "fixed_math.h"
#include "kernels.h"

namespace ridgemx {
namespace {

// Counts grey levels or signed bytes into bins and derives limits, similarity and spread from the
// counts; the limits in turn drive a contrast stretch through a lookup table. A histogram is
// created once, filled by one of the two counting functions, perhaps smoothed, then read. Its
// total is kept beside the bins and is the base of the percentages, so code that changes bins must
// keep it in step. Bins and total are 16 bits wide, which bounds how many samples one histogram
// can hold.
int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// A bin, or 0 for an index the histogram does not have.
int32_t Bin(const Histogram* h, int32_t i) {
    return h->bins.data != nullptr && i >= 0 && i < h->bins.count ? h->bins.data[i] : 0;
}

// A value without a bin is dropped here, though the callers still include it in total.
void Increment(Histogram* h, int32_t i) {
    if (h->bins.data != nullptr && i >= 0 && i < h->bins.count)
        h->bins.data[i] = static_cast<int16_t>(h->bins.data[i] + 1);
}

}  // namespace

FqStatus CreateHistogram(int16_t binCount, int16_t lowest, int16_t highest, Histogram* histogram) {
    histogram->lowest = lowest;
    histogram->highest = highest;
    histogram->total = 0;
    if (CreateI16Array(binCount, &histogram->bins) != FQ_OK) return FQ_ERR_PARAM;
    // The count has to be set before the clearing, which zeroes exactly that many bins.
    histogram->bins.count = binCount;
    ClearHistogram(histogram);
    return FQ_OK;
}

void ClearHistogram(Histogram* histogram) {
    for (int32_t i = 0; histogram->bins.data != nullptr && i < histogram->bins.count; i++) histogram->bins.data[i] = 0;
    histogram->total = 0;
}

void FreeHistogram(Histogram* histogram) { FreeI16Array(&histogram->bins); }

// The grey level itself is the bin index and lowest is not subtracted, so images need bins from 0
// to 255. With keep nonzero the counts add to earlier ones. The clearing comes before the early
// return, so an empty rectangle yields an empty histogram.
void HistogramOfImageRect(const GreyImage* image, const Rect16* rect, int16_t keep, Histogram* histogram) {
    if (keep == 0) ClearHistogram(histogram);
    Rect16 r = *rect;
    ClipRectToSize(image->width, image->height, &r);
    if (image->pixels == nullptr || RectWidth(r) == 0 || RectHeight(r) == 0) return;
    for (int32_t y = r.y0; y <= r.y1; y++) {
        const uint8_t* row = image->pixels + y * image->width;
        for (int32_t x = r.x0; x <= r.x1; x++) Increment(histogram, row[x]);
    }
    histogram->total = static_cast<uint16_t>(histogram->total + RectArea(r));
}

void HistogramOfBytes(const ByteArray* bytes, Histogram* histogram) {
    ClearHistogram(histogram);
    if (bytes->data == nullptr) return;
    int32_t n = Min(bytes->count, bytes->capacity);
    // Bytes are read as signed and shifted by lowest: 250 is -6, which with lowest = -128 lands in
    // bin 122.
    for (int32_t i = 0; i < n; i++) Increment(histogram, static_cast<int8_t>(bytes->data[i]) - histogram->lowest);
    histogram->total = static_cast<uint16_t>(bytes->count);
}

// Weights 1, 2, 1 over 4, rounded, done in place; previous keeps the left bin's old value, which
// has already been overwritten. The two end bins stay. Rounding can change the sum, so total is
// counted again: 0, 4, 0 becomes 0, 2, 0 and total drops from 4 to 2.
uint16_t SmoothHistogram(Histogram* histogram) {
    int16_t* b = histogram->bins.data;
    int32_t n = histogram->bins.count;
    if (b != nullptr && n >= 3) {
        int32_t previous = b[0];
        for (int32_t i = 1; i <= n - 2; i++) {
            int32_t old = b[i];
            b[i] = static_cast<int16_t>((previous + 2 * old + 2 + b[i + 1]) >> 2);
            previous = old;
        }
    }
    histogram->total = static_cast<uint16_t>(SumI16Array(&histogram->bins));
    return histogram->total;
}

// Finds the bins where the running sum first exceeds each percentage of total. Take 300 pixels at
// 40, 500 at 90 and 200 at 200 with percents 25 and 75: the targets are 250 and 750, the sums 300
// and 800, so the limits are 40 and 90. The low limit is at most searchRange.first, and the high
// one lies above searchRange.second unless that reaches 255.
void HistogramPercentiles(const Histogram* histogram, Pair16 percents, Pair16 searchRange, Pair16* limits) {
    const int32_t total = histogram->total;
    const int32_t lowTarget = (percents.first * total + 50) / 100, highTarget = (percents.second * total + 50) / 100;
    const int32_t first = searchRange.first, last = searchRange.second;
    int32_t sum = 0, lo = first, next = first;
    for (int32_t i = 0; i < first; i++) {
        sum += Bin(histogram, i);
        if (sum > lowTarget) {
            lo = i;
            next = i + 1;
            break;
        }
    }
    // The search range is added without testing.
    for (; next <= last; next++) sum += Bin(histogram, next);
    int32_t hi = 255;
    for (int32_t i = next; i <= 255; i++) {
        sum += Bin(histogram, i);
        if (sum > highTarget) {
            hi = i;
            break;
        }
    }
    // Limits that meet are moved apart by one, so a stretch still has a width. An image of pure
    // 255 gives 254 and 255.
    if (lo < hi)
        *limits = Pair16{static_cast<int16_t>(lo), static_cast<int16_t>(hi)};
    else
        *limits = Pair16{static_cast<int16_t>(Max(lo - 1, 0)), static_cast<int16_t>(Min(hi + 1, 255))};
}

void HistogramEntropy(const Histogram* histogram, EntropyResult* result) {
    int32_t sum = 0;
    for (int32_t i = 0; histogram->bins.data != nullptr && i < histogram->bins.count; i++) {
        int32_t b = histogram->bins.data[i];
        // Zero bins are skipped: they add nothing, and LogRatio is not asked for a ratio of 0.
        if (b != 0) sum += b * LogRatio(b, histogram->total);
    }
    result->sum = static_cast<int16_t>(-((sum + 17) / 35));
    // An empty histogram reports a total of 1, so the result never carries 0 here.
    result->total = static_cast<int16_t>(histogram->total == 0 ? 1 : histogram->total);
}

// Sums the smaller of each bin pair, with bin i of a set against bin i - shift of b, wrapping
// round. With 64 bins and shift 3, k is 61, so bin 3 of a meets bin 0 of b.
int16_t HistogramOverlap(const Histogram* a, const Histogram* b, int16_t shift) {
    int32_t n = a->bins.count;
    if (n <= 0 || a->bins.data == nullptr) return 0;
    int32_t k = (n - (shift % n)) % n;
    if (k < 0) k += n;
    int32_t sum = 0;
    for (int32_t i = 0; i < n; i++) sum += Min(a->bins.data[i], Bin(b, (i + k) % n));
    return static_cast<int16_t>(sum);
}

void BestShiftSimilarity(uint8_t out[4], const Histogram* a, const Histogram* b, int16_t wide) {
    int32_t n = a->bins.count;
    int32_t bestS = -1, bestT = 0;
    static const int32_t shifts[3] = {-6, 0, 6};
    for (int32_t t : shifts) {
        if (wide == 0 && t != 0) continue;
        // The mask wraps the index only when n is a power of two. For 64 bins a shift of 6 gives
        // 58 and -6 gives 6.
        int32_t s = n > 0 ? (n - t) & (n - 1) : 0;
        int32_t sum = 0;
        for (int32_t i = 0; a->bins.data != nullptr && i < n; i++) sum += Min(a->bins.data[i], Bin(b, (i + s) % n));
        // The strict comparison keeps the earlier shift on a tie, in the order -6, 0, 6.
        if (sum > bestS) {
            bestS = sum;
            bestT = t;
        }
    }
    // An empty b is as unlike a as can be.
    int32_t totalB = b->total;
    // 0 is full overlap and 1024 none: an overlap of 150 with 200 entries in b gives 1024 - 768 =
    // 256.
    uint32_t score = totalB > 0 ? static_cast<uint32_t>(1024 - (bestS * 1024) / totalB) & 0xFFFFu : 1024u;
    // The score fills the low two bytes and the signed shift the high two, lowest byte first.
    // Score 256 with shift -6 is written as 00 01 FA FF.
    uint32_t word = score | (static_cast<uint32_t>(static_cast<uint16_t>(bestT)) << 16);
    for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(word >> (8 * i));
}

// Measures mean and variance of the offsets from value 0, walking outwards in pairs of bins at
// equal distance. Long tails are damped: once enough entries are counted, each side of the next
// pair is capped.
void HistogramSpread(const Histogram* histogram, int16_t percent, int16_t maxOffset, int32_t* mean,
                     int32_t* variance, int32_t* count) {
    const int32_t total = histogram->total;
    const int32_t c = -histogram->lowest;
    int32_t n = Bin(histogram, c);
    const int32_t cut = ((100 - percent) * total) / 100;
    const int32_t span = Min(Min(-histogram->lowest, histogram->highest), maxOffset);
    int32_t capLow = total, capHigh = total, previous = 2 * Bin(histogram, c), ratio = 70, steps = 2;
    int64_t m1 = 0, m2 = 0;
    for (int32_t d = 1; d <= span; d++) {
        int32_t plus = Min(capHigh, Bin(histogram, c + d)), minus = Min(capLow, Bin(histogram, c - d));
        int32_t pair = static_cast<int16_t>(plus + minus);
        m2 += static_cast<int16_t>(pair * d * d);
        m1 += (plus - minus) * d;
        n += pair;
        // From distance 8 on, when the count has reached cut, each next bin may hold at most ratio
        // percent of half the current pair: pair 20 at ratio 70 allows 7.
        if (n >= cut && d >= 8) {
            capLow = capHigh = (ratio * pair) / 200;
        } else if (pair >= 1 && previous > 0) {
            steps++;
            // Running mean of how much each pair keeps of the one before, in percent, started as
            // two samples of 70. If 40 is followed by 20, the mean of 70, 70 and 50 gives 63.
            ratio = static_cast<int32_t>(((steps - 1) * static_cast<int64_t>(ratio) * previous + 100 * Min(pair, previous)) /
                                         Max(steps * previous, 1));
        }
        previous = pair;
    }
    *count = n;
    // The mean is scaled by 100 and the variance by 10000. Fewer than 10 entries give variance -1
    // as the mark for no estimate, while count is still reported.
    if (n >= 10) {
        int64_t v = (m2 * 10000 - (m1 * m1 * 10000) / n) / (n - 1);
        *variance = static_cast<int32_t>(v > 0x7FFFFFFF ? 0x7FFFFFFF : (v < -0x7FFFFFFF ? -0x7FFFFFFF : v));
        *mean = static_cast<int32_t>((m1 * 100) / n);
    } else {
        *variance = -1;
        *mean = 0;
    }
}

FqStatus CentreStretchLimits(const GreyImage* image, int16_t size, Pair16 searchRange, Pair16* limits) {
    Histogram h;
    if (CreateHistogram(256, 0, 255, &h) != FQ_OK) return FQ_ERR_PARAM;
    // The square is centred and then cut to the image: width 100 with size 64 covers columns 18 to
    // 81.
    int32_t x0 = image->width / 2 - size / 2, y0 = image->height / 2 - size / 2;
    Rect16 r{static_cast<int16_t>(Max(x0, 0)), static_cast<int16_t>(Max(y0, 0)),
             static_cast<int16_t>(Min(x0 + size - 1, image->width - 1)),
             static_cast<int16_t>(Min(y0 + size - 1, image->height - 1))};
    HistogramOfImageRect(image, &r, 0, &h);
    HistogramPercentiles(&h, Pair16{25, 75}, searchRange, limits);
    FreeHistogram(&h);
    return FQ_OK;
}

void StretchImage(Pair16 limits, GreyImage* image) {
    const int32_t lo = limits.first, hi = limits.second;
    // Equal or crossed limits have no stretch to give.
    if (hi <= lo || image->pixels == nullptr || image->width <= 0 || image->height <= 0) return;
    uint8_t table[256];
    for (int32_t v = 0; v < 256; v++) {
        // Maps lo to 0 and hi to 255 with rounding, and values outside are clamped. With limits 50
        // and 150, level 100 becomes 12800 / 100 = 128.
        int32_t t = ((v - lo) * 255 + (hi - lo) / 2) / (hi - lo);
        table[v] = static_cast<uint8_t>(t < 0 ? 0 : (t > 255 ? 255 : t));
    }
    const int32_t n = image->width * image->height;
    for (int32_t i = 0; i < n; i++) image->pixels[i] = table[image->pixels[i]];
}

// Counts all images into one histogram and stretches them with the same limits, so their
// brightness stays comparable. This takes two passes, as no image may change before the last one
// is counted.
FqStatus StretchImageList(ImageList* list) {
    Histogram h;
    if (CreateHistogram(256, 0, 255, &h) != FQ_OK) return FQ_ERR_PARAM;
    int32_t n = Min(list->count, list->capacity);
    for (int32_t i = 0; i < n; i++) {
        const GreyImage* g = static_cast<const GreyImage*>(list->data[i]);
        if (g == nullptr) continue;
        Rect16 whole;
        RectFromSize(g->width, g->height, &whole);
        HistogramOfImageRect(g, &whole, 1, &h);
    }
    Pair16 limits;
    // The range 255 to 0 switches the search range off: the low limit is looked for from bin 0 to
    // 254, and no bins are added untested.
    HistogramPercentiles(&h, Pair16{25, 75}, Pair16{255, 0}, &limits);
    FreeHistogram(&h);
    for (int32_t i = 0; i < n; i++)
        if (list->data[i] != nullptr) StretchImage(limits, static_cast<GreyImage*>(list->data[i]));
    return FQ_OK;
}

}  // namespace ridgemx
