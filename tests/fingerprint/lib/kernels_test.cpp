// Kernels, histograms and masks: the normalisation and turning of 3 x 3
// kernels, the built-in sets, the histogram operations and the block-map
// masks, by case tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fq_memory.h"
#include "kernels.h"

using namespace ridgemx;

namespace {

// The tests run small hand-made inputs through the kernel, histogram and block-map functions and
// compare the results with values worked out by hand. Kernel weights are checked on a fixed scale:
// the nine weights should total 16384, and Sum counts the centre once and the four pair weights
// twice, since a pair weight serves two opposite neighbours. Hist and Map own a histogram or a
// block map for the length of a scope and fill it from short lists. Several tests reuse one object
// through a chain of calls, so the order of the calls inside them matters.
int Sum(const Kernel3x3& k) { return k.centre + 2 * (k.horizontal + k.falling + k.rising + k.vertical); }

TEST(Kernels, IsoNormalisationCases) {
    struct Case {
        IsoKernelSpec spec;
        Kernel3x3 expected;
    };
    // The edge weight goes to the horizontal and vertical pairs, the corner weight to the two
    // diagonals. For {4, 2, 1}, D = 4 + 4 x 2 + 4 x 1 = 16, so an edge gets 2 x 16384 / 16 = 2048,
    // a corner 1024, and 4096 is left for the centre.
    const Case cases[] = {
        {{1, 0, 0}, {16384, 0, 0, 0, 0}},
        {{9, 1, 1}, {16384 - 8 * 964, 964, 964, 964, 964}},  // D = 17: (16384 + 8) / 17 = 964
        {{4, 2, 1}, {4 * (4096 - 2048 - 1024), 2048, 1024, 1024, 2048}},
        {{0, 0, 0}, {16384, 0, 0, 0, 0}},  // no weight: the identity
    };
    for (const Case& c : cases) {
        Kernel3x3 k;
        NormaliseIsoKernel(&c.spec, &k);
        EXPECT_EQ(k.centre, c.expected.centre) << c.spec.centre << "," << c.spec.edge << "," << c.spec.corner;
        EXPECT_EQ(k.horizontal, c.expected.horizontal);
        EXPECT_EQ(k.falling, c.expected.falling);
        EXPECT_EQ(k.rising, c.expected.rising);
        EXPECT_EQ(k.vertical, c.expected.vertical);
        // The total must be exact, so the centre takes what the rounded neighbours leave. For {9,
        // 1, 1} that is 16384 - 7712 = 8672; rounding the centre by itself would give 8674 and a
        // total of 16386.
        EXPECT_EQ(Sum(k), 16384);
    }
}

TEST(Kernels, OrientKernelTurnsThePairWeights) {
    // The four pair weights all differ, so a turn in the wrong direction or a swapped pair shows
    // up in the comparisons below.
    DirKernelSpec spec{256, 126, 20, 7, 3};
    Kernel3x3 k0, k256, kminus, k64, k128, k32;
    OrientKernel(&spec, 0, &k0);
    OrientKernel(&spec, 256, &k256);
    OrientKernel(&spec, -256, &kminus);
    OrientKernel(&spec, 64, &k64);
    OrientKernel(&spec, 128, &k128);
    OrientKernel(&spec, 32, &k32);
    // An angle step of 64 moves a pair by 45 degrees, so 256 is a half turn. That lays each pair
    // on itself, and the kernel must come back the same, for a negative angle too.
    EXPECT_EQ(std::memcmp(&k0, &k256, sizeof k0), 0);
    EXPECT_EQ(std::memcmp(&k0, &kminus, sizeof k0), 0);
    // At 64 the horizontal weight lies on the falling diagonal, the falling
    // on the vertical, the vertical on the rising, the rising on the horizontal.
    EXPECT_EQ(k64.falling, k0.horizontal);
    EXPECT_EQ(k64.vertical, k0.falling);
    EXPECT_EQ(k64.rising, k0.vertical);
    EXPECT_EQ(k64.horizontal, k0.rising);
    EXPECT_EQ(k128.vertical, k0.horizontal);
    // Half way: blended.
    EXPECT_GT(k32.horizontal, k0.rising);
    // The horizontal pair goes from 126 at angle 0 to the rising pair's 7 at angle 64. A turn that
    // snapped to either end would fail one of these two strict comparisons.
    EXPECT_LT(k32.horizontal, k0.horizontal);
    // A step of 7 shares no factor with 64, so the angles fall at many different places between
    // the 45-degree positions, over four periods of 256 and on both sides of zero.
    for (int a = -512; a < 512; a += 7) {
        Kernel3x3 k;
        OrientKernel(&spec, static_cast<int16_t>(a), &k);
        EXPECT_NEAR(Sum(k), 16384, 1) << a;
        // Together with the line above this leaves just 16384 or 16383: rounding may lose one unit
        // of weight but must not add one.
        EXPECT_LE(Sum(k), 16384) << a;
    }
    // The exact values at 0: (half + w x 16384) / D, D = 2 x 64 x 156 + 64 x 256.
    const int d = 2 * 64 * (126 + 20 + 7 + 3) + 64 * 256, half = (d - 1) >> 1;
    EXPECT_EQ(k0.horizontal, (half + 64 * 126 * 16384) / d);
    EXPECT_EQ(k0.vertical, (half + 64 * 3 * 16384) / d);
}

TEST(Kernels, BuiltInSetsAndSpecs) {
    SmoothingParams p;
    ClearSmoothingParams(&p);
    LoadPatchSmoothing(1, &p);
    EXPECT_EQ(p.iso.centre, 9);
    EXPECT_EQ(p.iso.edge, 1);
    EXPECT_EQ(p.dir.centre, 24);
    EXPECT_EQ(p.dir.horizontal, 4);
    EXPECT_EQ(p.dir.falling, 1);
    EXPECT_EQ(p.dir.rising, 1);
    EXPECT_EQ(p.dir.vertical, 1);
    const int16_t patchSet[8] = {58, 80, 6, 12, 5, 5, 5, 6}, patchClear[8] = {40, 60, 3, 6, 2, 2, 2, 3};
    EXPECT_EQ(std::memcmp(p.tuning, patchSet, sizeof patchSet), 0);
    // The same p is loaded again without being cleared, so the load has to replace all eight
    // tuning values left by the one before.
    LoadPatchSmoothing(0, &p);
    EXPECT_EQ(std::memcmp(p.tuning, patchClear, sizeof patchClear), 0);
    LoadOrientedSmoothing(1, &p);
    const int16_t orientedSet[8] = {166, 583, 75, 100, 0, 0, 0, 0}, orientedClear[8] = {250, 650, 75, 115, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(p.tuning, orientedSet, sizeof orientedSet), 0);
    // A centre of 1 with no neighbour weight is the spec that normalises to the identity, as in
    // the first case of the isotropic table. The patch weights held by p before must be gone.
    EXPECT_EQ(p.iso.centre, 1);
    EXPECT_EQ(p.iso.edge, 0);
    EXPECT_EQ(p.dir.centre, 1);
    EXPECT_EQ(p.dir.horizontal, 0);
    LoadOrientedSmoothing(0, &p);
    EXPECT_EQ(std::memcmp(p.tuning, orientedClear, sizeof orientedClear), 0);
    DirKernelSpec d;
    // The spec is a product of two profiles, (256, 126) along the horizontal and (3, 2) across it:
    // centre 256 x 3, horizontal 126 x 3, diagonals 126 x 2, vertical 256 x 2.
    DirSpecFromProfiles(256, 126, 3, 2, &d);
    EXPECT_EQ(d.centre, 768);
    EXPECT_EQ(d.horizontal, 378);
    EXPECT_EQ(d.falling, 252);
    EXPECT_EQ(d.rising, 252);
    EXPECT_EQ(d.vertical, 512);
    // The arguments do not follow the field order: the third is the vertical weight and the fourth
    // goes to both diagonals.
    SetDirKernelSpec(5, 4, 3, 2, &d);
    EXPECT_EQ(d.horizontal, 4);
    EXPECT_EQ(d.falling, 2);
    EXPECT_EQ(d.rising, 2);
    EXPECT_EQ(d.vertical, 3);
    // With a second argument of 0 the kernel specs are cleared but the tuning stays, so tuning[0]
    // still holds the 250 of the last load.
    ClearSmoothingParams(&p, 0);
    EXPECT_EQ(p.iso.centre, 0);
    EXPECT_EQ(p.tuning[0], 250);
    // There is nothing to compare here; the check is that a null kernel is accepted and the call
    // returns.
    ClearKernel3x3(nullptr);
}

// A histogram over 0 .. 255 with the given (value, count) entries.
struct Hist {
    Histogram h;
    // Entries for the same value add up, and the total is kept in step with the bins. Values must
    // lie in lowest .. lowest + bins - 1, since the index is not checked. EXPECT is used because
    // the ASSERT macros return from the function, which a constructor does not allow.
    Hist(std::initializer_list<std::pair<int, int>> entries, int bins = 256, int lowest = 0) {
        EXPECT_EQ(CreateHistogram(static_cast<int16_t>(bins), static_cast<int16_t>(lowest),
                                  static_cast<int16_t>(lowest + bins - 1), &h),
                  FQ_OK);
        for (auto [v, n] : entries) {
            // The bin index is the distance from the lowest value: with lowest = -128, value -2 is
            // counted in bin 126.
            h.bins.data[v - lowest] = static_cast<int16_t>(h.bins.data[v - lowest] + n);
            h.total = static_cast<uint16_t>(h.total + n);
        }
    }
    ~Hist() { FreeHistogram(&h); }
};

TEST(Histograms, SmoothHistogramCases) {
    struct Case {
        std::vector<int> in, out;
    };
    const Case cases[] = {
        {{0, 0, 4, 0, 0}, {0, 1, 2, 1, 0}},
        // A spike of 1 stays 1: (0 + 2 + 2 + 0) >> 2.
        {{0, 0, 1, 0, 0}, {0, 0, 1, 0, 0}},
        // The left neighbour's old value: (4 + 0 + 2 + 0) >> 2 = 1 at bin 2.
        {{0, 4, 0, 0, 8}, {0, 2, 1, 2, 8}},
    };
    for (const Case& c : cases) {
        Hist h({}, static_cast<int>(c.in.size()));
        // The bins are written directly and the total is left alone, so the sum that
        // SmoothHistogram returns has to come from the bins.
        for (size_t i = 0; i < c.in.size(); i++) h.h.bins.data[i] = static_cast<int16_t>(c.in[i]);
        int total = 0;
        for (int v : c.out) total += v;
        // Smoothing does not keep the total. In the third case 12 samples go in and 0 + 2 + 1 + 2
        // + 8 = 13 come out, because of the rounding and because the end bins keep their values.
        EXPECT_EQ(SmoothHistogram(&h.h), total);
        for (size_t i = 0; i < c.out.size(); i++) EXPECT_EQ(h.h.bins.data[i], c.out[i]) << i;
    }
}

TEST(Histograms, PercentilesCases) {
    struct Case {
        const char* name;
        std::initializer_list<std::pair<int, int>> entries;
        // The start range is merged with the limits found: the lower low and the higher high win.
        // {255, 0} is an empty range that adds nothing, while {15, 35} pulls the low limit from 20
        // down to 15 and leaves the high at 40.
        Pair16 range;
        int lo, hi;
    };
    // A limit lies where the running count exceeds its share, not where it equals it. With four
    // bins of 25, the count at 10 is just 25, so the low limit is 20; at 30 it is just 75, so the
    // high is 40. Limits that would coincide are set one apart, downwards at 255.
    const Case cases[] = {
        {"one bin, total 3", {{40, 3}}, {255, 0}, 40, 41},
        {"one bin, total 100", {{40, 100}}, {255, 0}, 40, 41},
        {"one bin at 255", {{255, 5}}, {255, 0}, 254, 255},
        {"one bin, total 1: the high limit runs out", {{40, 1}}, {255, 0}, 40, 255},
        {"one bin, total 2", {{40, 2}}, {255, 0}, 40, 255},
        {"spread samples", {{10, 25}, {20, 25}, {30, 25}, {40, 25}}, {255, 0}, 20, 40},
        {"search range added untested", {{10, 25}, {20, 25}, {30, 25}, {40, 25}}, {15, 35}, 15, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hist h(c.entries);
        Pair16 limits;
        HistogramPercentiles(&h.h, Pair16{25, 75}, c.range, &limits);
        EXPECT_EQ(limits.first, c.lo);
        EXPECT_EQ(limits.second, c.hi);
    }
}

TEST(Histograms, SpreadCases) {
    int32_t mean, variance, count;
    {
        Hist h({{0, 12}}, 257, -128);
        HistogramSpread(&h.h, 0, 8, &mean, &variance, &count);
        EXPECT_EQ(count, 12);
        EXPECT_EQ(mean, 0);
        EXPECT_EQ(variance, 0);
    }
    {
        Hist h({{0, 9}}, 257, -128);
        HistogramSpread(&h.h, 0, 8, &mean, &variance, &count);
        // Nine samples are too few for a variance and give -1, which cannot be mistaken for the
        // true zero spread of the twelve samples above. The mean is still set.
        EXPECT_EQ(variance, -1);
        EXPECT_EQ(mean, 0);
    }
    {
        // 10 at 0, 5 at +2, 5 at -2: m2 = 10 x 4 = 40, m1 = 0, count 20:
        // variance = 400000 / 19 (hundredths squared).
        Hist h({{0, 10}, {2, 5}, {-2, 5}}, 257, -128);
        HistogramSpread(&h.h, 0, 8, &mean, &variance, &count);
        EXPECT_EQ(count, 20);
        EXPECT_EQ(mean, 0);
        EXPECT_EQ(variance, 400000 / 19);
    }
    {
        // Samples beyond maxOffset are not counted.
        Hist h({{0, 10}, {3, 6}, {9, 50}}, 257, -128);
        HistogramSpread(&h.h, 20, 8, &mean, &variance, &count);
        EXPECT_EQ(count, 16);
        // The mean is in hundredths: 6 samples at 3 give 18, and 1800 / 16 = 112. The 50 samples
        // at 9 lie beyond the offset of 8; with them the mean would be 709.
        EXPECT_EQ(mean, (18 * 100) / 16);
    }
}

TEST(Histograms, EntropyOverlapAndBestShift) {
    Hist a({{0, 8}, {1, 8}}, 16);
    EntropyResult e;
    HistogramEntropy(&a.h, &e);
    // 2 x 8 x LogRatio(8, 16) = 16 x (35 ln 0.5 ~ -24): about 16 x 24 / 35.
    EXPECT_GT(e.sum, 8);
    EXPECT_LT(e.sum, 14);
    EXPECT_EQ(e.total, 16);
    Hist empty({}, 16);
    HistogramEntropy(&empty.h, &e);
    EXPECT_EQ(e.sum, 0);
    // An empty histogram reports a total of 1, so that sum / total stays defined and gives 0.
    EXPECT_EQ(e.total, 1);
    Hist b({{3, 8}, {4, 8}}, 16);
    EXPECT_EQ(HistogramOverlap(&a.h, &b.h, 0), 0);
    // At a shift of -3 bin 0 of a meets bin 3 of b and bin 1 meets bin 4; the smaller counts add
    // to 8 + 8 = 16. Shifts wrap at the 16 bins, so 13 is the same shift.
    EXPECT_EQ(HistogramOverlap(&a.h, &b.h, -3), 16);
    EXPECT_EQ(HistogramOverlap(&a.h, &b.h, 13), 16);  // the same shift, once round
    uint8_t out[4];
    Hist c({{6, 8}, {7, 8}}, 16);
    BestShiftSimilarity(out, &c.h, &a.h, 1);
    // The result is put together low byte first, whatever the byte order of the machine: the score
    // is in the low 16 bits, the shift in the high 16. The top byte is cast first because shifting
    // it into the sign bit of an int could overflow.
    uint32_t word = out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
    EXPECT_EQ(word & 0xFFFF, 0u);  // a perfect match at a shift of 6
    EXPECT_EQ(static_cast<int16_t>(word >> 16), 6);
    BestShiftSimilarity(out, &c.h, &a.h, 0);
    word = out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
    // Bins 6 and 7 share nothing with bins 0 and 1 when they are not shifted, so the score is
    // 1024, the opposite end from the perfect 0, and the shift half is 0.
    EXPECT_EQ(word, 1024u);
    BestShiftSimilarity(out, &c.h, &empty.h, 1);  // no division by an empty total
    EXPECT_EQ(out[0] | out[1] << 8, 1024);
}

TEST(Histograms, ImageRectsBytesAndTheStretch) {
    GreyImage g;
    ASSERT_EQ(CreateGreyImage(8, 6, 0, &g), FQ_OK);
    for (int i = 0; i < 48; i++) g.pixels[i] = static_cast<uint8_t>(100 + (i % 4) * 20);  // 100, 120, 140, 160
    Hist h({});
    // Both corners belong to the rectangle: columns 2..5 by rows 1..3 are 12 pixels, three of each
    // grey value.
    Rect16 r{2, 1, 5, 3};
    HistogramOfImageRect(&g, &r, 0, &h.h);
    EXPECT_EQ(h.h.total, 12);
    EXPECT_EQ(h.h.bins.data[140], 3);
    Rect16 edge{6, 4, 11, 9};  // past the image: only the 2 x 2 inside
    // With 1 as the third argument the earlier counts are kept: 12 + 4 = 16.
    HistogramOfImageRect(&g, &edge, 1, &h.h);
    EXPECT_EQ(h.h.total, 16);
    Pair16 limits;
    ASSERT_EQ(CentreStretchLimits(&g, 4, Pair16{255, 0}, &limits), FQ_OK);
    EXPECT_EQ(limits.first, 120);
    EXPECT_EQ(limits.second, 160);
    StretchImage(limits, &g);
    // Grey 100 lies below the low limit of 120 and must be clamped: the formula alone would give
    // (-20 x 255 + 20) / 40 = -127.
    EXPECT_EQ(g.pixels[0], 0);
    EXPECT_EQ(g.pixels[1], 0);
    EXPECT_EQ(g.pixels[2], 128);  // (20 x 255 + 20) / 40
    EXPECT_EQ(g.pixels[3], 255);
    std::vector<uint8_t> before(g.pixels, g.pixels + 48);
    StretchImage(Pair16{50, 50}, &g);  // no stretch from equal limits
    EXPECT_EQ(std::memcmp(before.data(), g.pixels, 48), 0);
    ClearGreyImage(&g);
    ByteArray bytes;
    ASSERT_EQ(CreateByteArray(4, &bytes), FQ_OK);
    const uint8_t values[4] = {0xFF, 0x01, 0xFF, 0x80};
    std::memcpy(bytes.data, values, 4);
    bytes.count = 4;
    Hist s({}, 257, -128);
    HistogramOfBytes(&bytes, &s.h);
    EXPECT_EQ(s.h.total, 4);
    // Bytes are counted as signed values: 0xFF is -1 and goes to bin 127, 0x80 is -128 and goes to
    // bin 0.
    EXPECT_EQ(s.h.bins.data[-1 + 128], 2);
    EXPECT_EQ(s.h.bins.data[1 + 128], 1);
    EXPECT_EQ(s.h.bins.data[0], 1);
    FreeByteArray(&bytes);
}

TEST(Histograms, StretchImageListUsesOneStretchForAll) {
    ImageList list;
    ASSERT_EQ(CreateImageList(2, &list), FQ_OK);
    for (int k = 0; k < 2; k++) {
        GreyImage* g = static_cast<GreyImage*>(MemAlloc(sizeof(GreyImage)));
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(CreateGreyImage(4, 2, 0, g), FQ_OK);
        // The first image holds 100 and 120, the second 140 and 160.
        for (int i = 0; i < 8; i++) g->pixels[i] = static_cast<uint8_t>(100 + 40 * k + (i % 2) * 20);
        // The list takes over the image and its header; FreeImageList at the end is the one
        // release in this test.
        list.data[list.count++] = g;
    }
    ASSERT_EQ(StretchImageList(&list), FQ_OK);
    const GreyImage* a = static_cast<const GreyImage*>(list.data[0]);
    const GreyImage* b = static_cast<const GreyImage*>(list.data[1]);
    // Limits (120, 160) over both: 100 and 120 go to 0, 140 to 128, 160 to 255.
    EXPECT_EQ(a->pixels[0], 0);
    EXPECT_EQ(a->pixels[1], 0);
    // The second image has nothing darker than 140, so limits taken from it alone would send 140
    // to 0. The 128 shows that both images share their limits.
    EXPECT_EQ(b->pixels[0], 128);
    EXPECT_EQ(b->pixels[1], 255);
    FreeImageList(&list);
}

// Owns a block map of w by h blocks, filled row by row; blocks without a value stay 0. The list
// must not be longer than w x h, and both sizes must fit in a byte.
struct Map {
    BlockMap m;
    Map(int w, int h, std::initializer_list<int> values = {}) {
        InitBlockMap(&m);
        EXPECT_EQ(CreateBlockMap(static_cast<uint8_t>(w), static_cast<uint8_t>(h), 0, 0, 0, &m), 0);
        std::memset(m.pixels, 0, static_cast<size_t>(w * h));
        int i = 0;
        for (int v : values) m.pixels[i++] = static_cast<uint8_t>(v);
    }
    ~Map() { ClearBlockMap(&m); }
};

TEST(Masks, MarkOutsideCases) {
    {
        Map all(5, 5), mask(5, 5);
        ASSERT_EQ(MarkOutside(&all.m, &mask.m), FQ_OK);
        for (int i = 0; i < 25; i++) EXPECT_EQ(mask.m.pixels[i], 1) << i;
    }
    {
        // A ring of set blocks: its inside is not reached from the edges.
        Map ring(5, 5, {0, 0, 0, 0, 0,  //
                        0, 9, 9, 9, 0,  //
                        0, 9, 0, 9, 0,  //
                        0, 9, 9, 9, 0,  //
                        0, 0, 0, 0, 0});
        BlockMap mask;
        InitBlockMap(&mask);
        ASSERT_EQ(MarkOutside(&ring.m, &mask), FQ_OK);  // made at the map's size
        // The mark 1 means reached from the edge. The block in the middle is 0 in the map, like
        // the outer ones, but the ring closes it off, so it stays unmarked along with the ring.
        const int expected[25] = {1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1};
        for (int i = 0; i < 25; i++) EXPECT_EQ(mask.pixels[i], expected[i]) << i;
        ClearBlockMap(&mask);
    }
}

TEST(Masks, CountsAndCoverage) {
    Map in(6, 4, {1, 1, 1, 0, 0, 0,  //
                  1, 1, 1, 0, 0, 0,  //
                  1, 1, 1, 0, 0, 0,  //
                  0, 0, 0, 0, 0, 0});
    Map out(6, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(CountSetBlocks(&in.m, Point16{0, 0}, Point16{5, 3}), 9);
    EXPECT_EQ(CountSetBlocks(&in.m, Point16{-3, -3}, Point16{1, 1}), 4);  // clipped
    EXPECT_EQ(CountSetBlocksInSquare(&in.m, Point16{1, 1}, 3), 9);
    EXPECT_EQ(BlocksCovered(&in.m, &out.m, Point16{0, 0}, Point16{3, 3}, 0, 0), 1);
    // The last argument is how many blocks may be unset in the first map. Column 3 adds three
    // unset blocks, too many for a limit of 2 but allowed by 3.
    EXPECT_EQ(BlocksCovered(&in.m, &out.m, Point16{0, 0}, Point16{4, 3}, 0, 2), 0);
    EXPECT_EQ(BlocksCovered(&in.m, &out.m, Point16{0, 0}, Point16{4, 3}, 0, 3), 1);
    // All 9 blocks here are unset, which the limit of 9 allows. The answer is 0 because block (5,
    // 1) is set in the second map, where the limit is 0.
    EXPECT_EQ(BlocksCovered(&in.m, &out.m, Point16{3, 0}, Point16{3, 3}, 0, 9), 0);
    // Pixels: 12 x 12 at the origin is blocks 0..2 x 0..2.
    EXPECT_EQ(PixelRectCovered(&in.m, &out.m, Point16{0, 0}, Point16{12, 12}, 0, 0), 1);
    // Half off the map: 8 x 12 pixels from x = -4 is 3 x 3 blocks by the
    // division (-1 / 4 = 0), none missing.
    // From y = -12: blocks -3 .. -1 in y are off the map: 9 missing of 12
    // (3 x 4), and the limits 50 % of 12 = 6 go negative.
    EXPECT_EQ(PixelRectCovered(&in.m, &out.m, Point16{0, -12}, Point16{12, 16}, 50, 50), 0);
    // From y = -4 just one row of three blocks is off the map. The limit of 6 drops to 3 and the
    // other nine blocks are set, so the rectangle passes.
    EXPECT_EQ(PixelRectCovered(&in.m, &out.m, Point16{0, -4}, Point16{12, 16}, 50, 50), 1);
}

TEST(Masks, ClearDiscClearsBlocksWhoseCentresLieInside) {
    Map m(9, 9);
    std::memset(m.m.pixels, 5, 81);
    // Centre at the map's centre block (4, 4) in 4-pixel blocks: pixel
    // (16, 16) plus the offset (2, 2) is block 4's centre (18, 18).
    ClearDisc(Point16{2, 2}, 9, 4, &m.m);
    for (int y = 0; y < 9; y++)
        for (int x = 0; x < 9; x++) {
            int dx = 4 * x + 2 - 18, dy = 4 * y + 2 - 18;
            // The second argument is a diameter: 9 x 9 / 4 = 20 is the squared radius. The four
            // direct neighbours at 16 are cleared with the centre, the diagonal ones at 32 keep
            // their 5.
            EXPECT_EQ(m.m.pixels[y * 9 + x], 81 / 4 > dx * dx + dy * dy ? 0 : 5) << x << "," << y;
        }
    ClearDisc(Point16{-20, -20}, 30, 4, &m.m);  // its centre off the map
    // The disc's centre is pixel (-4, -4) and its squared radius 900 / 4 = 225. Block 0 has its
    // centre at (2, 2), a squared distance of 72, so it is cleared although the disc starts off
    // the map.
    EXPECT_EQ(m.m.pixels[0], 0);
}

}  // namespace
