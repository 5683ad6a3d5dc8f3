// Patch selection and the patch search on impressions of the synthetic
// finger: the set's size by the block rows, patches found near their true
// place in another impression of the same print and mostly not in other
// prints, unmatched patches, the score of one placement, and every
// allocation of the selection refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "fq_memory.h"
#include "matcher_config.h"
#include "patches.h"
#include "prepare_image.h"
#include "print_regions.h"
#include "support/fault_loop.h"

using namespace ridgemx;
namespace pr = print_regions;
namespace sensor = platform::sensor;

namespace {

// An impression's image, its block map and a patch source over both.
struct Source {
    GreyImage image;
    BlockMap block;
    PatchSource source;
    FqStatus status = FQ_ERR_PARAM;
    Source(uint32_t seed, int k, int16_t scale) {
        InitGreyImage(&image);
        InitBlockMap(&block);
        InitPatchSource(&source);
        sensor::Impression im(sensor::SharedPrint(seed), pr::Params(seed, k));
        if (!pr::MakeGreyImage(im, &image)) return;
        status = PrepareImage(&image, &block);
        if (status == FQ_OK) status = PreparePatchSource(&image, scale, &block, &source);
    }
    ~Source() {
        ReleasePatchSource(&source);
        ClearBlockMap(&block);
        ClearGreyImage(&image);
    }
};

TEST(PatchSet, CapacityByBlockRowsTimesScale) {
    const struct {
        uint8_t rows;
        int16_t scale;
        int16_t capacity;
    } cases[] = {{1, 193, 3}, {1, 194, 4}, {1, 385, 4}, {1, 386, 5}, {24, 8, 3}, {24, 9, 4}, {24, 32, 5}};
    for (const auto& c : cases) {
        BlockMap block;
        InitBlockMap(&block);
        block.height = c.rows;
        PatchSource s;
        InitPatchSource(&s);
        s.block = &block;
        s.patchScale = c.scale;
        EXPECT_EQ(PatchCapacity(&s), c.capacity) << int(c.rows) << " x " << c.scale;
    }
}

TEST(PatchSet, ImpressionsGetThreeFourOrFivePatchesInsideTheFinger) {
    // The ridge scale 32, 36 and 128 gives patchScale 8, 9 and 32 over 24 rows.
    const struct {
        int16_t scale;
        int16_t count;
    } cases[] = {{32, 3}, {36, 4}, {128, 5}};
    for (const auto& c : cases) {
        Source s(51, 0, c.scale);
        ASSERT_EQ(s.status, FQ_OK);
        PatchRecord record;
        ASSERT_EQ(BuildPatchSet(&s.source, &record), FQ_OK);
        EXPECT_EQ(record.count, c.count) << c.scale;
        EXPECT_EQ(record.capacity, c.count);
        EXPECT_EQ(record.storedSize, static_cast<uint32_t>((c.count - 1) * 66 + 344));
        EXPECT_EQ(record.spread, s.block.spread);
        for (int i = 0; i < record.count; i++) {
            const PatchEntry& e = record.entries[i];
            EXPECT_LE(e.strength, 100);
            EXPECT_GT(e.blocks, 0);
            // Cell centres of the search rectangle around the middle.
            EXPECT_EQ((e.x - 2) % 4, 0);
            EXPECT_LE(std::abs(e.x), 96 - 10);
            EXPECT_LE(std::abs(e.y), 48 - 10);
            for (int j = 0; j < i; j++) EXPECT_FALSE(e.x == record.entries[j].x && e.y == record.entries[j].y);
        }
    }
}

// The place of a first-image point (relative to the centre) in the second
// image.
Point16 TruePlace(const sensor::Impression& a, const sensor::Impression& b, int x, int y) {
    double px, py, bx, by;
    a.ToPrint(pr::kX0 + pr::kWidth / 2 + x, pr::kY0 + pr::kHeight / 2 + y, &px, &py);
    b.FromPrint(px, py, &bx, &by);
    return Point16{static_cast<int16_t>(std::lround(bx - pr::kX0 - pr::kWidth / 2)),
                   static_cast<int16_t>(std::lround(by - pr::kY0 - pr::kHeight / 2))};
}

// A score on the upper rows of the value curve: chance placements on an
// other print's ridges reach a positive score, seldom this one.
constexpr int32_t kStrongScore = 5000;

struct SearchTally {
    int patches = 0, matched = 0, strong = 0, near = 0;
};

// Every patch of impression 0 of print `seed` looked for in impression 1 of
// print `other`, the field carrying the second image onto the first by the
// true pose of the same print's impressions, off by `miss` pixels.
SearchTally Search(uint32_t seed, uint32_t other, Pose miss) {
    SearchTally t;
    Source first(seed, 0, 128), second(other, 1, 128);
    EXPECT_EQ(first.status, FQ_OK);
    EXPECT_EQ(second.status, FQ_OK);
    PatchRecord record;
    EXPECT_EQ(BuildPatchSet(&first.source, &record), FQ_OK);
    sensor::Impression a(sensor::SharedPrint(seed), pr::Params(seed, 0));
    sensor::Impression b(sensor::SharedPrint(seed), pr::Params(seed, 1));
    RegistrationField field;
    CreateRegistrationField(PackXY(48, 24), 2, &field);
    Pose truth = pr::TruePose(a, b);
    field.pose = Pose{static_cast<int16_t>(truth.angle + miss.angle), static_cast<int16_t>(truth.dx + miss.dx),
                      static_cast<int16_t>(truth.dy + miss.dy)};
    PoseWindow window;
    InitPoseWindow(&window);
    window.tolerance = Pose{4, 3, 3};
    for (int i = 0; i < record.count; i++) {
        Point16 p;
        PatchHit hit{};
        int16_t found = 0;
        EXPECT_EQ(MatchOnePatch(&second.source, &record.entries[i], &field, &window, &p, &hit, &found), FQ_OK);
        t.patches++;
        if (hit.score <= 0) continue;
        t.matched++;
        if (hit.score < kStrongScore) continue;
        t.strong++;
        const Point16 want = TruePlace(a, b, record.entries[i].x, record.entries[i].y);
        const int ex = p.x + hit.tolerance.dx - want.x, ey = p.y + hit.tolerance.dy - want.y;
        if (std::abs(ex) <= 2 && std::abs(ey) <= 2) t.near++;
    }
    ReleaseRegistrationField(&field);
    return t;
}

TEST(PatchSearch, PatchesAreFoundNearTheirTruePlaceInTheSamePrint) {
    SearchTally all;
    for (uint32_t seed : {61u, 62u, 63u, 64u})
        for (Pose miss : {Pose{0, 0, 0}, Pose{0, 2, -2}}) {
            const SearchTally t = Search(seed, seed, miss);
            all.patches += t.patches;
            all.matched += t.matched;
            all.strong += t.strong;
            all.near += t.near;
        }
    std::printf("genuine patches: %d of %d matched, %d strongly, %d of those near their place\n", all.matched,
                all.patches, all.strong, all.near);
    EXPECT_GE(all.near * 3, all.patches * 2);
}

TEST(PatchSearch, PatchesAreMostlyUnmatchedInOtherPrints) {
    SearchTally all;
    for (uint32_t seed : {61u, 62u, 63u, 64u}) {
        const SearchTally t = Search(seed, seed + 10, Pose{0, 0, 0});
        all.patches += t.patches;
        all.matched += t.matched;
        all.strong += t.strong;
    }
    std::printf("impostor patches: %d of %d matched, %d strongly\n", all.matched, all.patches, all.strong);
    EXPECT_LT(all.strong * 4, all.patches);
}

TEST(PatchSearch, AnUnmatchedPatchScoresZeroAtMinus100) {
    Source first(71, 0, 128), second(71, 1, 128);
    ASSERT_EQ(first.status, FQ_OK);
    ASSERT_EQ(second.status, FQ_OK);
    PatchRecord record;
    ASSERT_EQ(BuildPatchSet(&first.source, &record), FQ_OK);
    ASSERT_GT(record.count, 0);
    ListedHypothesis listed;
    ASSERT_EQ(InitListedHypothesis(&listed), FQ_OK);
    RegistrationField field;
    CreateRegistrationField(PackXY(48, 24), 2, &field);
    // Every predicted window lies off the second image's blocks.
    field.pose = Pose{0, 400, 0};
    EXPECT_EQ(MatchPatches(&second.source, &record, 0, 400, &field, &listed), FQ_OK);
    EXPECT_EQ(listed.patchScores.count, record.count);
    EXPECT_EQ(listed.patchPoints.count, record.count);
    EXPECT_EQ(listed.patchPoses.count, 0);
    EXPECT_EQ(listed.patchValues.count, 0);
    for (int i = 0; i < record.count; i++) {
        EXPECT_EQ(listed.patchScores.data[i], 0);
        EXPECT_EQ(listed.patchPoints.data[i].first, -100);
        EXPECT_EQ(listed.patchPoints.data[i].second, -100);
    }
    // With the true pose the matched ones add their triples and values.
    sensor::Impression a(sensor::SharedPrint(71), pr::Params(71, 0));
    sensor::Impression b(sensor::SharedPrint(71), pr::Params(71, 1));
    field.pose = pr::TruePose(a, b);
    ResetListedHypothesis(&listed);
    EXPECT_EQ(MatchPatches(&second.source, &record, 0, 400, &field, &listed), FQ_OK);
    int matched = 0;
    for (int i = 0; i < listed.patchScores.count; i++) matched += listed.patchPoints.data[i].first != -100;
    EXPECT_GT(matched, 0);
    EXPECT_EQ(listed.patchPoses.count, matched);
    EXPECT_EQ(listed.patchValues.count, matched);
    for (int i = 0; i < listed.patchPoses.count; i++) EXPECT_EQ(listed.patchPoses.data[i].third, 400);
    ReleaseRegistrationField(&field);
    FreeListedHypothesis(&listed);
}

TEST(PatchSearch, OnePlacementScore) {
    // A patch white on its upper half, black on its lower half.
    GreyImage patch, canvas;
    ASSERT_EQ(CreateGreyImage(20, 20, 0, &patch), FQ_OK);
    ASSERT_EQ(CreateGreyImage(24, 24, 0, &canvas), FQ_OK);
    for (int y = 0; y < 20; y++) std::memset(patch.pixels + y * 20, y < 10 ? 255 : 0, 20);
    DiscPixelList white, black;
    DiscPixelLists(&patch, canvas.width, &white, &black);
    EXPECT_EQ(white.count + black.count, kDiscPixels);
    const struct {
        uint8_t upper, lower;
        int32_t score;
    } cases[] = {{149, 0, 0}, {150, 0, 38250}, {255, 255, 0}, {200, 55, 40000}};
    for (const auto& c : cases) {
        FillGreyImage(7, &canvas);
        for (int y = 0; y < 20; y++) std::memset(canvas.pixels + (y + 2) * 24 + 3, y < 10 ? c.upper : c.lower, 20);
        EXPECT_EQ(PatchScore(&canvas, Point16{3, 2}, &white, &black), c.score) << int(c.upper);
    }
    // The best shift of the range finds the placement.
    ShiftRange range{{0, 0}, {24, 24}, 1};
    int32_t best = 0;
    Point16 at{0, 0};
    SearchPatchShift(&canvas, &range, &white, &black, &best, &at);
    EXPECT_EQ(at.x, 13);
    EXPECT_EQ(at.y, 12);
    // Twenty or fewer pixels of a colour score nothing.
    for (int y = 0; y < 20; y++) std::memset(patch.pixels + y * 20, y < 18 ? 255 : 0, 20);
    DiscPixelLists(&patch, canvas.width, &white, &black);
    EXPECT_LE(black.count, 20);
    EXPECT_EQ(PatchScore(&canvas, Point16{3, 2}, &white, &black), 0);
    ClearGreyImage(&patch);
    ClearGreyImage(&canvas);
}

TEST(PatchSet, EveryAllocationRefused) {
    GreyImage image;
    BlockMap block;
    InitBlockMap(&block);
    sensor::Impression im(sensor::SharedPrint(81), pr::Params(81, 0));
    ASSERT_TRUE(pr::MakeGreyImage(im, &image));
    ASSERT_EQ(PrepareImage(&image, &block), FQ_OK);
    PatchSource source;
    PatchRecord record;
    FqStatus s = FQ_OK;
    support::FaultLoop loop;
    loop.body = [&] {
        InitPatchRecord(&record);
        s = PreparePatchSource(&image, 128, &block, &source);
        if (s == FQ_OK) s = BuildPatchSet(&source, &record);
        return s == FQ_OK;
    };
    loop.check = [&](const support::FaultRun& r) {
        if (r.met) {
            // A refused copy of a centre only shortens the set; any other
            // refusal leaves no entries.
            EXPECT_TRUE(s == FQ_OK || s == FQ_ERR_PARAM) << s;
            if (s != FQ_OK) {
                EXPECT_EQ(record.count, 0);
            }
        } else {
            EXPECT_EQ(s, FQ_OK);
            EXPECT_EQ(record.count, 5);
        }
        ReleasePatchSource(&source);
    };
    const support::FaultLoopResult r = support::RunFaultLoop(loop);
    EXPECT_TRUE(r.Clean()) << r;
    EXPECT_GT(r.refused, 5u) << r;
    ClearBlockMap(&block);
    ClearGreyImage(&image);
}

TEST(PatchSource, CropsOwnTheirPartsAndClipToTheBlockMap) {
    Source s(91, 0, 128);
    ASSERT_EQ(s.status, FQ_OK);
    const struct {
        Point16 centre;
        int16_t cells;
        Point16 relative;
    } cases[] = {{{96, 48}, 81, {16, 16}}, {{2, 2}, 25, {2, 2}}, {{190, 94}, 25, {18, 18}}};
    for (const auto& c : cases) {
        Point16 centre = c.centre;
        PatchSource t;
        InitPatchSource(&t);
        ASSERT_EQ(PrepareTargetWindow(&s.source, 36, &centre, &t), FQ_OK);
        EXPECT_EQ(t.cellCount, c.cells);
        EXPECT_EQ(t.squareCells, 81);
        EXPECT_EQ(centre.x, c.relative.x);
        EXPECT_EQ(centre.y, c.relative.y);
        EXPECT_EQ(t.ownsImage, 1u);
        EXPECT_EQ(t.ownsBlock, 1u);
        EXPECT_EQ(t.image->width, 4 * t.block->width);
        EXPECT_NE(t.image->pixels, s.image.pixels);
        ReleasePatchSource(&t);
    }
}

}  // namespace
