// The image preparation: the block-level steps by case tables, refusals,
// and whole prints of the synthetic finger against their truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fq_memory.h"
#include "prepare_image.h"
#include "platform/sensor_print.h"
#include "support/fault_loop.h"

using namespace ridgemx;
namespace sensor = platform::sensor;
using platform::faults::Point;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Owns a block image for the length of a test. The constructor uses EXPECT because ASSERT returns
// from the function, which a constructor does not allow; a failed creation is reported but does
// not stop the test.
struct Blocks {
    BlockImage e;
    Blocks(int w, int h) { EXPECT_EQ(CreateBlockImage(static_cast<int16_t>(w), static_cast<int16_t>(h), 0, 0, &e), FQ_OK); }
    ~Blocks() { FreeBlockImage(&e); }
};

TEST(PrepareSteps, ClassifyBlocksCases) {
    struct Case {
        uint8_t cls;
        int16_t strength;
        uint8_t out;
    };
    // Class 60 stays 60 at any strength, and a strength below 1500 gives 60 at any class. Between
    // the limits a block becomes 52 once a * a + b * b reaches 128 * 128 = 16384. Class 59 with
    // strength 8000 lies exactly on the circle, a 128 and b 0, and counts as usable.
    const Case cases[] = {
        {60, 9000, 60}, {52, 1499, 60}, {59, 8000, 52}, {53, 2000, 52}, {51, 2000, 52},
        // The quarter circle: a = (s - 1500) 128 / 6500, b = (59 - c) 128 / 6.
        {58, 5000, 60},  // a 68, b 21: 4624 + 441 < 16384
        {54, 7999, 52},  // a 127, b 106: above
        {56, 6000, 60},  // a 88, b 64: 7744 + 4096 < 16384
        {55, 7000, 52},  // a 108, b 85: 11664 + 7225 above
    };
    Blocks b(9, 1);
    for (int i = 0; i < 9; i++) {
        b.e.quality.data[i] = cases[i].cls;
        b.e.strength.data[i] = cases[i].strength;
    }
    ClassifyBlocks(&b.e);
    for (int i = 0; i < 9; i++) EXPECT_EQ(b.e.quality.data[i], cases[i].out) << i;
}

TEST(PrepareSteps, RemoveIsolatedBlocksCases) {
    struct Case {
        const char* name;
        int x0, y0, size;
        int kept;  // usable blocks left
    };
    // A square of side 3 or less vanishes altogether, while larger ones lose just their four
    // corners: 16 - 4 = 12 and 25 - 4 = 21.
    const Case cases[] = {{"single block", 5, 5, 1, 0}, {"3 x 3 square", 4, 4, 3, 0}, {"4 x 4 square", 4, 4, 4, 12},
                          {"5 x 5 square", 3, 3, 5, 21}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Blocks b(14, 14);
        // 60 marks all 14 x 14 = 196 blocks as background before the square of usable 52s is
        // drawn, well away from the border.
        std::memset(b.e.quality.data, 60, 196);
        for (int y = c.y0; y < c.y0 + c.size; y++)
            for (int x = c.x0; x < c.x0 + c.size; x++) b.e.quality.data[y * 14 + x] = 52;
        ASSERT_EQ(RemoveIsolatedBlocks(&b.e), FQ_OK);
        int kept = 0;
        for (int i = 0; i < 196; i++) kept += b.e.quality.data[i] < 59;
        EXPECT_EQ(kept, c.kept);
        if (c.size == 4) {
            EXPECT_EQ(b.e.quality.data[4 * 14 + 4], 60);
            EXPECT_EQ(b.e.quality.data[4 * 14 + 5], 52);
        }
    }
}

// A usable block's byte is 256 minus its orientation, so 200 gives 56. Orientation 0 would give
// 256, which wraps to 0 in a byte, the mark of background; finalising therefore turns it into 1
// first, and the byte is 255. The third block is background, and its orientation 90 is dropped.
TEST(PrepareSteps, FinaliseAndTheBlockMapBytes) {
    Blocks b(3, 1);
    const uint8_t cls[3] = {52, 57, 60}, o[3] = {0, 200, 90};
    for (int i = 0; i < 3; i++) {
        b.e.quality.data[i] = cls[i];
        b.e.orientation.data[i] = o[i];
    }
    b.e.spread = 44;
    FinaliseBlocks(&b.e);
    BlockMap m;
    InitBlockMap(&m);
    ASSERT_EQ(BlockMapFromImage(&b.e, &m), 0);
    EXPECT_EQ(m.pixels[0], 255);  // orientation 0 became 1
    EXPECT_EQ(m.pixels[1], 56);
    EXPECT_EQ(m.pixels[2], 0);
    EXPECT_EQ(m.spread, 44);
    EXPECT_EQ(m.roughness, -1);
    ClearBlockMap(&m);
}

// One grey level everywhere, so there is no ridge to find. The caller owns the returned image and
// has to clear it.
GreyImage Flat(int w, int h, uint32_t flag) {
    GreyImage g;
    EXPECT_EQ(CreateGreyImage(static_cast<int16_t>(w), static_cast<int16_t>(h), flag, &g), FQ_OK);
    FillGreyImage(150, &g);
    return g;
}

TEST(PrepareImage, AFlatImageGivesAnEmptyMapSpread300Roughness50) {
    for (uint32_t flag : {0u, 1u}) {
        GreyImage g = Flat(192, flag ? 96 : 384, flag);
        BlockMap m;
        InitBlockMap(&m);
        EXPECT_EQ(PrepareImage(&g, &m), FQ_OK);
        // Stops the test before the loop below would read through a null map.
        ASSERT_NE(m.pixels, nullptr);
        EXPECT_EQ(m.width, 48);
        EXPECT_EQ(m.height, g.height / 4);
        for (int i = 0; i < m.width * m.height; i++) EXPECT_EQ(m.pixels[i], 0) << i;
        EXPECT_EQ(m.spread, 300);
        EXPECT_EQ(m.roughness, 50);
        ClearBlockMap(&m);
        ClearGreyImage(&g);
    }
}

TEST(PrepareImage, AnUnalignedOrOutsideAreaIsRefusedAndTheMapKept) {
    GreyImage g = Flat(64, 64, 0);
    BlockMap m;
    InitBlockMap(&m);
    // A small map with recognisable contents, to show that a refused pass neither resizes nor
    // rewrites what the caller already had.
    ASSERT_EQ(CreateBlockMap(3, 3, 11, 12, 0, &m), 0);
    std::memset(m.pixels, 77, 9);
    // Rectangles include their last row and column, so 0 to 63 is the full side. In turn: a width
    // of 63, a left edge off the grid, a bottom row past the image, an empty area, a height of 0,
    // and an aligned left edge outside the image.
    const Rect16 areas[] = {{0, 0, 62, 63}, {2, 0, 63, 63}, {0, 4, 63, 65}, {0, 0, -1, -1}, {0, 8, 63, 7},
                            {-4, 0, 63, 63}};
    for (const Rect16& a : areas) {
        g.area = a;
        for (uint32_t eight : {0u, 1u}) {
            EXPECT_EQ(PreparePass(&g, eight, 1, &m), FQ_ERR_PARAM) << a.x0 << "," << a.y0 << "," << a.x1 << "," << a.y1;
            EXPECT_EQ(m.width, 3);
            EXPECT_EQ(m.spread, 11);
            EXPECT_EQ(m.pixels[4], 77);
        }
    }
    // The area is 56 pixels wide, a multiple of 8, so it is the start at 4 that rules out blocks
    // of 8. With blocks of 4 the map is 16 wide, 64 / 4: it spans the whole image and not just the
    // area, which would give 14.
    g.area = Rect16{4, 4, 59, 59};  // aligned to 4, not to 8
    EXPECT_EQ(PreparePass(&g, 1, 1, &m), FQ_ERR_PARAM);
    EXPECT_EQ(PreparePass(&g, 0, 1, &m), FQ_OK);
    EXPECT_EQ(m.width, 16);
    ClearBlockMap(&m);
    ClearGreyImage(&g);
}

// An impression's grey image at (x0, y0) as a GreyImage.
GreyImage Render(const sensor::Impression& im, int x0, int y0, int w, int h, uint32_t flag) {
    // The rendered bytes are copied in one run, so this counts on rows of w bytes without padding.
    // The caller clears the image.
    GreyImage g;
    EXPECT_EQ(CreateGreyImage(static_cast<int16_t>(w), static_cast<int16_t>(h), flag, &g), FQ_OK);
    std::vector<uint8_t> px = im.RenderGrey(x0, y0, w, h);
    std::memcpy(g.pixels, px.data(), px.size());
    return g;
}

struct Agreement {
    double foreground;     // share of blocks where map and truth agree
    double medianDegrees;  // orientation error over blocks both call foreground
    int16_t roughness;
};

// Holds each block against the synthetic finger at the block's centre. Foreground is counted over
// all blocks, the orientation error only where both sides see ridges.
Agreement Compare(const sensor::Impression& im, const BlockMap& m, int x0, int y0) {
    int agree = 0, n = 0;
    std::vector<double> errors;
    auto singular = im.SingularPoints();
    for (int by = 0; by < m.height; by++)
        for (int bx = 0; bx < m.width; bx++) {
            // A block covers pixels 0 to 3 in each direction, so its centre lies at 1.5.
            double x = x0 + 4 * bx + 1.5, y = y0 + 4 * by + 1.5;
            bool truth = im.Foreground(x, y);
            uint8_t v = m.pixels[by * m.width + bx];
            n++;
            agree += truth == (v != 0);
            if (v == 0 || !truth) continue;
            bool near = false;
            // Around a singular point the ridge direction turns sharply within a block or two, so
            // blocks closer than 16 pixels give no fair error. They still count towards the
            // foreground share.
            for (const auto& s : singular) near = near || std::hypot(s.x - x, s.y - y) < 16;
            if (near) continue;
            // The byte is the ridge direction in 1/512 turn, y downwards.
            double a = v * kPi / 256;
            // Directions repeat after half a turn, so the difference is folded to at most 90
            // degrees: 178 against 1 differs by 177, which is an error of 3.
            double d = std::fabs(std::fmod(a - im.Orientation(x, y), kPi));
            errors.push_back(std::min(d, kPi - d) * 180 / kPi);
        }
    std::sort(errors.begin(), errors.end());
    // Without a single comparable block the error is 90, the worst possible, so that an empty map
    // cannot pass for a precise one.
    return Agreement{double(agree) / n, errors.empty() ? 90 : errors[errors.size() / 2], m.roughness};
}

// The flag goes to the image's creation and decides whether the first pass works on blocks of 8.
// The point x0, y0 is where the image's top left corner lies on the finger.
struct PrintCase {
    const char* name;
    int w, h;
    uint32_t flag;
    int x0, y0;
};

// Each reaches past the finger's outline, so that background blocks count.
const PrintCase kShapes[] = {{"192 x 96 strip, reduced by 8 first", 192, 96, 1, 80, 8},
                             {"192 x 384 image, reduced by 4", 192, 384, 0, 156, 88}};

Agreement Prepare(uint32_t seed, const PrintCase& c, double noise, double pressure = 1) {
    sensor::ImpressionParams params;
    params.noise = noise;
    params.pressure = pressure;
    params.seed = seed + 100;
    sensor::Impression im(sensor::SharedPrint(seed), params);
    GreyImage g = Render(im, c.x0, c.y0, c.w, c.h, c.flag);
    BlockMap m;
    InitBlockMap(&m);
    EXPECT_EQ(PrepareImage(&g, &m), FQ_OK);
    // The result if no full-size map comes back: no agreement and the largest error, which miss
    // the limits of the tests below. A map left over from a first pass with blocks of 8 also ends
    // here, since Compare places its blocks 4 pixels apart.
    Agreement a{0, 90, 0};
    if (m.pixels != nullptr && m.width == c.w / 4 && m.height == c.h / 4) a = Compare(im, m, c.x0, c.y0);
    ClearBlockMap(&m);
    ClearGreyImage(&g);
    return a;
}

TEST(PrepareImage, OnCleanPrintsTheMapAgreesWithTheTruth) {
    for (const PrintCase& c : kShapes)
        for (uint32_t seed : {1u, 3u, 8u}) {
            SCOPED_TRACE(c.name);
            Agreement a = Prepare(seed, c, 0);
            std::printf("%s, seed %u: foreground %.0f %%, median orientation error %.1f deg, roughness %d\n", c.name,
                        seed, 100 * a.foreground, a.medianDegrees, a.roughness);
            EXPECT_GT(a.foreground, 0.85) << seed;
            EXPECT_LT(a.medianDegrees, 10.0) << seed;
        }
}

TEST(PrepareImage, NoiseRaisesTheErrorAndTheRoughness) {
    for (const PrintCase& c : kShapes) {
        SCOPED_TRACE(c.name);
        Agreement clean = Prepare(3, c, 0), some = Prepare(3, c, 50), much = Prepare(3, c, 110);
        std::printf("%s: noise 0 / 50 / 110: median error %.1f / %.1f / %.1f deg, roughness %d / %d / %d\n", c.name,
                    clean.medianDegrees, some.medianDegrees, much.medianDegrees, clean.roughness, some.roughness,
                    much.roughness);
        // Light noise may hardly change the median, so half a degree of slack is allowed here. The
        // step to heavy noise has to show without any.
        EXPECT_LT(clean.medianDegrees, some.medianDegrees + 0.5);
        EXPECT_LT(some.medianDegrees, much.medianDegrees);
        EXPECT_LT(much.medianDegrees, 30.0);
        EXPECT_LT(clean.roughness, much.roughness);
    }
}

// Every allocation of the preparation refused in turn: the status, no
// leak, and a map that is cleared (the first pass failed), the first
// pass's (the second failed) or the whole result.
TEST(PrepareAllocFaults, PrepareImageAndBandPipeline) {
    sensor::Impression im(sensor::SharedPrint(1), sensor::ImpressionParams{});
    for (const PrintCase& c : kShapes) {
        SCOPED_TRACE(c.name);
        GreyImage g = Render(im, c.x0, c.y0, c.w, c.h, c.flag);
        BlockMap m;
        InitBlockMap(&m);
        support::FaultLoop loop;
        // A run counts as successful when there is a map at all, because a refusal in the second
        // pass may still leave the first pass's map. The status is therefore not used here.
        loop.body = [&] {
            PrepareImage(&g, &m);
            return m.pixels != nullptr;
        };
        loop.check = [&](const support::FaultRun&) {
            if (m.pixels != nullptr) {
                // Block size read back from the map's width. The strip may give 48 x 24 with
                // blocks of 4 or 24 x 12 with blocks of 8; for the tall image both passes give 48
                // x 96.
                const int d = m.width == c.w / 4 ? 4 : (c.flag ? 8 : 4);
                EXPECT_EQ(m.width, c.w / d);
                EXPECT_EQ(m.height, c.h / d);
            } else {
                EXPECT_EQ(m.width, 0);
            }
            // The body runs again on the same map, so each run has to start from an empty one.
            ClearBlockMap(&m);
        };
        for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {Point::Alloc})) {
            EXPECT_TRUE(r.Clean()) << r;
            // A lower bound on the refusals, so that the test cannot pass by hardly reaching an
            // allocation.
            EXPECT_GT(r.refused, 10u);
        }
        // The band pipeline alone, in its second pass (with a map to smooth by).
        BlockMap first;
        InitBlockMap(&first);
        ASSERT_EQ(PreparePass(&g, c.flag, 1, &first), FQ_OK);
        BlockImage e1, e2;
        // Both block images are made before the loop starts, so that only the pipeline's own
        // allocations are refused.
        ASSERT_EQ(CreateBlockImage(static_cast<int16_t>(c.w / 4), static_cast<int16_t>(c.h / 4), 0, c.flag, &e1), FQ_OK);
        ASSERT_EQ(CreateBlockImage(static_cast<int16_t>(c.w / 4), static_cast<int16_t>(c.h / 4), 0, c.flag, &e2), FQ_OK);
        FqStatus status = FQ_OK;
        support::FaultLoop band;
        // The status is kept outside the lambda for the check. Unlike the whole preparation, the
        // pipeline has no partial result to fall back on: one refusal must end in FQ_ERR_PARAM.
        band.body = [&] { return (status = BandPipeline(&g, &first, 4, 2, &e1, &e2)) == FQ_OK; };
        band.check = [&](const support::FaultRun& r) { EXPECT_EQ(status, r.met ? FQ_ERR_PARAM : FQ_OK); };
        for (const support::FaultLoopResult& r : support::RunFaultLoops(band, {Point::Alloc})) {
            EXPECT_TRUE(r.Clean()) << r;
            EXPECT_GT(r.refused, 4u);
        }
        FreeBlockImage(&e1);
        FreeBlockImage(&e2);
        ClearBlockMap(&first);
        ClearGreyImage(&g);
    }
}

}  // namespace
