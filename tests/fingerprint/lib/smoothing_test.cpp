// Oriented smoothing and block orientation estimation: the block filter's
// kernels and visiting order, the Gaussian's passes, the frame copy, band
// heights, and the estimates of flat and vertically ridged images.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "block_orientation.h"
#include "fixed_math.h"
#include "fq_memory.h"
#include "oriented_smoothing.h"

using namespace ridgemx;

namespace {

// Owns one GreyImage for the length of a scope: created at the given size, filled with 0 and
// cleared on destruction. The creation check is an EXPECT because a constructor cannot use ASSERT,
// so a failed creation is reported but does not stop the test.
struct Image {
    GreyImage g;
    Image(int w, int h, uint32_t flag = 0) {
        EXPECT_EQ(CreateGreyImage(static_cast<int16_t>(w), static_cast<int16_t>(h), flag, &g), FQ_OK);
        FillGreyImage(0, &g);
    }
    ~Image() { ClearGreyImage(&g); }
    uint8_t& At(int x, int y) { return g.pixels[y * g.width + x]; }
    std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(g.pixels, g.pixels + g.width * g.height); }
};

// Owns a block map in which each block holds the same byte. The constructor's memset writes w * h
// bytes, one byte per block with no row padding. The spread goes to the map as a whole, not to its
// blocks.
struct Map {
    BlockMap m;
    Map(int w, int h, uint8_t value, int16_t spread) {
        InitBlockMap(&m);
        EXPECT_EQ(CreateBlockMap(static_cast<uint8_t>(w), static_cast<uint8_t>(h), spread, -1, 0, &m), 0);
        std::memset(m.pixels, value, static_cast<size_t>(w * h));
    }
    ~Map() { ClearBlockMap(&m); }
};

// A fixed pattern in which shifted or averaged pixels show up. At (2, 3) it gives 74 + 303 + 6 *
// 17 = 479, and the mask keeps 223. The x * y term breaks up the plain ramp, which a symmetric
// average would otherwise leave unchanged away from the wrap.
uint8_t Texture(int x, int y) { return static_cast<uint8_t>((x * 37 + y * 101 + ((x * y) % 13) * 17) & 0xFF); }

void FillTexture(Image& im) {
    for (int y = 0; y < im.g.height; y++)
        for (int x = 0; x < im.g.width; x++) im.At(x, y) = Texture(x, y);
}

TEST(OrientedSmoothing, AnAllZeroMapCopiesTheImageInsideR) {
    Image s(32, 24), t(32, 24);
    FillTexture(s);
    // The target starts with a value other than the source's, so a pixel that is skipped shows in
    // the byte comparison.
    FillGreyImage(7, &t.g);
    Map m(8, 6, 0, 600);
    SmoothingParams p;
    ClearSmoothingParams(&p);
    LoadOrientedSmoothing(0, &p);
    // Block bounds are inclusive: 0..7 by 0..5 is 8 by 6 blocks, which at 4 pixels a block cover
    // the whole 32 by 24 image.
    Rect16 blocks{0, 0, 7, 5};
    FilterByBlocks(&s.g, &s.g, &p, &m.m, &blocks, &t.g);
    // Inside R the identity kernel; R's frame is the window's edge, copied.
    EXPECT_EQ(s.Bytes(), t.Bytes());
    // The whole smoothing with a spread that filters: the same copy.
    Image u(32, 24);
    ASSERT_EQ(SmoothAlongOrientation(&s.g, &m.m, &u.g), FQ_OK);
    EXPECT_EQ(s.Bytes(), u.Bytes());
}

TEST(OrientedSmoothing, AMapByteOf64SmoothsAlongTheFallingDiagonal) {
    Image s(16, 16), t(16, 16);
    // One bright pixel on black makes the result a picture of the kernel: whatever is above 0
    // afterwards got its share from (8, 8).
    s.At(8, 8) = 200;
    Map m(4, 4, 64, 0);
    SmoothingParams p;
    ClearSmoothingParams(&p);
    SetSmoothingParams(1, 0, 0, 256, 126, 1, 0, &p);  // along only
    Rect16 blocks{0, 0, 3, 3};
    FilterByBlocks(&s.g, &s.g, &p, &m.m, &blocks, &t.g);
    EXPECT_GT(t.At(9, 9), 0);
    EXPECT_GT(t.At(7, 7), 0);
    // The kernel has to be symmetric: both diagonal neighbours get the same share, while the
    // pixels beside the line stay at 0 and the centre loses some of its 200.
    EXPECT_EQ(t.At(9, 9), t.At(7, 7));
    EXPECT_EQ(t.At(9, 8), 0);
    EXPECT_EQ(t.At(8, 9), 0);
    EXPECT_EQ(t.At(7, 9), 0);
    EXPECT_LT(t.At(8, 8), 200);
    // Map byte 0 with the same spec: the isotropic identity.
    Map zero(4, 4, 0, 0);
    Image z(16, 16);
    FilterByBlocks(&s.g, &s.g, &p, &zero.m, &blocks, &z.g);
    EXPECT_EQ(z.Bytes(), s.Bytes());
}

// The Gaussian's width from the spread: below the first breakpoint no
// pass, up to 84 one pass, above it a second pass in place.
TEST(OrientedSmoothing, TheGaussiansPassesFollowTheSpread) {
    Image s(32, 32, 1);
    FillTexture(s);
    struct Case {
        int16_t spread;
        int16_t first, second;  // the passes' along spreads; 0: none
    };
    // The last two cases expect the same passes, so the widths stop growing: a spread of 1000
    // smooths no more than 583 does.
    const Case cases[] = {{100, 0, 0}, {166, 75, 0}, {583, 84, 54}, {1000, 84, 54}};
    Map m(8, 8, 40, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spread);
        m.m.spread = c.spread;
        Image t(32, 32, 1);
        // The 9s make the case without a pass meaningful: with spread 100 the call still has to
        // copy the source over them.
        FillGreyImage(9, &t.g);
        ASSERT_EQ(SmoothAlongOrientation(&s.g, &m.m, &t.g), FQ_OK);
        Image e(32, 32, 1);
        int16_t applied = 0;
        if (c.first == 0) {
            EXPECT_EQ(t.Bytes(), s.Bytes());
            continue;
        }
        GaussianBlockPass(&s.g, &s.g, c.first, 0, 0, &m.m, &applied, &e.g);
        // The second pass reads and writes e, with the source still given as the second image. For
        // spread 166 it runs with an along spread of 0 and has to leave both the first pass's
        // pixels and the applied flag of 1 as they are.
        GaussianBlockPass(&e.g, &s.g, c.second, 0, 0, &m.m, &applied, &e.g);
        EXPECT_EQ(applied, 1);
        EXPECT_EQ(t.Bytes(), e.Bytes());
        EXPECT_NE(t.Bytes(), s.Bytes());
    }
}

TEST(OrientedSmoothing, FrameEdgesAreCopiedWhereTheAreaMeetsTheWindow) {
    Image s(20, 20), t(20, 20);
    FillTexture(s);
    FillGreyImage(3, &t.g);
    Map m(5, 5, 30, 0);
    SmoothingParams p;
    ClearSmoothingParams(&p);
    SetSmoothingParams(1, 0, 0, 256, 126, 1, 0, &p);
    // The window shrunk on the left: the left column is neither filtered
    // nor copied; the other three edges are copied.
    s.g.window.x0 = 4;
    Rect16 blocks{0, 0, 4, 4};
    FilterByBlocks(&s.g, &s.g, &p, &m.m, &blocks, &t.g);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(t.At(i, 0), s.At(i, 0));
        EXPECT_EQ(t.At(i, 19), s.At(i, 19));
        EXPECT_EQ(t.At(19, i), s.At(19, i));
        // Rows 0 and 19 are left out here because the top and bottom edges are copied over the
        // full width, columns 0 and 4 included.
        if (i > 0 && i < 19) {
            EXPECT_EQ(t.At(0, i), 3) << i;
            EXPECT_EQ(t.At(4, i), 3) << i;  // the window's edge
        }
    }
    // Column 5 is the first one inside the window's edge at 4, so filtering has to begin there.
    EXPECT_NE(t.At(5, 5), 3);
}

TEST(OrientedSmoothing, ATargetWithoutPixelsIsRefused) {
    Image s(16, 16);
    GreyImage none;
    InitGreyImage(&none);
    Map m(4, 4, 0, 600);
    EXPECT_EQ(SmoothBand(0, 1, 0, 4, &s.g, &m.m, &none), FQ_ERR_PARAM);
    EXPECT_EQ(SmoothAlongOrientation(&s.g, &m.m, &none), FQ_ERR_PARAM);
}

TEST(BlockOrientation, BandHeightCases) {
    struct Case {
        int height, d, pass, band;
    };
    // The block rows are height / d: 96 / 8 = 12 gives a band of 4, 96 / 4 = 24 gives 8. Each band
    // above 0 divides the block rows evenly, so that no partial band remains. Heights of 37 and 3
    // are not multiples of 4 and give 0, as does an empty area.
    const Case cases[] = {{96, 8, 1, 4}, {96, 4, 1, 8}, {96, 4, 2, 4}, {384, 4, 1, 8}, {40, 8, 1, 5},
                          {36, 4, 1, 1}, {37, 4, 1, 0}, {0, 4, 1, 0},  {3, 4, 1, 0}};
    for (const Case& c : cases) {
        Image im(8, c.height > 0 ? c.height : 1);
        // Only the area decides the height. For height 0 the image still has one row, and y1 = -1
        // makes the area empty.
        im.g.area.y1 = static_cast<int16_t>(c.height - 1);
        EXPECT_EQ(BandHeight(static_cast<int16_t>(c.d), static_cast<int16_t>(c.pass), &im.g), c.band)
            << c.height << " rows, d " << c.d << ", pass " << c.pass;
    }
}

// Runs the whole pipeline with an empty block map and fills two estimates of the same grid, which
// the caller must free. A failed ASSERT leaves only this helper, so the calling test goes on after
// it.
void Estimate(const GreyImage& g, int d, BlockImage* e1, BlockImage* e2) {
    const int bw = RectWidth(g.area) / d, bh = RectHeight(g.area) / d;
    ASSERT_EQ(CreateBlockImage(static_cast<int16_t>(bw), static_cast<int16_t>(bh), 0, g.reduceBy8, e1), FQ_OK);
    ASSERT_EQ(CreateBlockImage(static_cast<int16_t>(bw), static_cast<int16_t>(bh), 0, g.reduceBy8, e2), FQ_OK);
    BlockMap none;
    InitBlockMap(&none);
    ASSERT_EQ(BandPipeline(&g, &none, static_cast<int16_t>(d), 1, e1, e2), FQ_OK);
}

TEST(BlockOrientation, AFlatImageGivesOrientation0Class52Strength1) {
    for (uint32_t flag : {0u, 1u}) {
        Image im(64, 96, flag);
        FillGreyImage(140, &im.g);
        BlockImage e1, e2;
        // The flag and the block size change together: 16 by 24 blocks of 4 pixels without the
        // flag, 8 by 12 blocks of 8 with it.
        Estimate(im.g, flag ? 8 : 4, &e1, &e2);
        for (const BlockImage* e : {&e1, &e2})
            for (int i = 0; i < e->width * e->height; i++) {
                EXPECT_EQ(e->orientation.data[i], 0);
                EXPECT_EQ(e->quality.data[i], 52);
                // A flat image has no gradients, so of the strength 4 * xx + 4 * yy + 1 only the 1
                // remains.
                EXPECT_EQ(e->strength.data[i], 1);
            }
        FreeBlockImage(&e1);
        FreeBlockImage(&e2);
    }
}

TEST(BlockOrientation, VerticalRidgesGiveAQuarterTurn) {
    Image im(64, 64);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) im.At(x, y) = static_cast<uint8_t>(x % 8 < 4 ? 40 : 200);
    BlockImage e1, e2;
    Estimate(im.g, 4, &e1, &e2);
    for (const BlockImage* e : {&e1, &e2})
        for (int by = 1; by < e->height - 1; by++)
            for (int bx = 1; bx < e->width - 1; bx++) {
                // A quarter turn is 128, so the 256 values of a byte span half a turn. That is
                // enough for ridges, which look the same after half a turn. Blocks on the border
                // of the grid are not checked.
                EXPECT_EQ(e->orientation.data[by * e->width + bx], 128) << bx << "," << by;
                EXPECT_EQ(e->quality.data[by * e->width + bx], 52) << bx << "," << by;
                EXPECT_GT(e->strength.data[by * e->width + bx], 1000);
            }
    FreeBlockImage(&e1);
    FreeBlockImage(&e2);
}

TEST(BlockOrientation, OrientationFromMomentsClasses) {
    // One band row of five blocks: (xx, yy, xy) -> orientation and class.
    struct Case {
        int16_t xx, yy, xy;
        uint8_t orientation, cls;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 52},        // flat
        {1000, 0, 0, 128, 52},   // gradients along x: vertical ridges
        {0, 1000, 0, 0, 52},     // along y: horizontal ridges
        {1000, 1000, 0, 0, 60},  // no preferred direction
        {1000, 250, 0, 128, 0},  // partly oriented: between the limits
    };
    MomentBand band;
    GreyImage g;
    // 20 by 4 pixels at 4 pixels a block make the five blocks of one row, one for each case.
    ASSERT_EQ(CreateGreyImage(20, 4, 0, &g), FQ_OK);
    ASSERT_EQ(CreateMomentBand(&g, 4, 1, 0, &band), FQ_OK);
    for (int c = 0; c < 5; c++) {
        band.xx.data[c] = cases[c].xx;
        band.yy.data[c] = cases[c].yy;
        band.xy.data[c] = cases[c].xy;
    }
    BlockImage e;
    ASSERT_EQ(CreateBlockImage(5, 1, 0, 0, &e), FQ_OK);
    OrientationFromMoments(&band, 0, &e);
    for (int c = 0; c < 5; c++) {
        EXPECT_EQ(e.orientation.data[c], cases[c].orientation) << c;
        // A class of 0 in the table is no expected value: it marks the case for which only the
        // range 51 to 59 is checked.
        if (cases[c].cls != 0) {
            EXPECT_EQ(e.quality.data[c], cases[c].cls) << c;
        } else {
            EXPECT_GE(e.quality.data[c], 51) << c;
            EXPECT_LE(e.quality.data[c], 59) << c;
        }
        // The strength adds up both gradient energies whatever their direction: (1000, 250) gives
        // 4000 + 1000 + 1 = 5001, and (1000, 1000) gives 8001 although it has no orientation.
        EXPECT_EQ(e.strength.data[c], static_cast<int16_t>(4 * cases[c].xx + 4 * cases[c].yy + 1));
    }
    FreeBlockImage(&e);
    FreeMomentBand(&band);
    ClearGreyImage(&g);
    // Just above the class-52 limit the table gives 51; the classes fold it
    // into 52.
    EXPECT_EQ(AsinSquaredQ(5777), 51);
}

}  // namespace
