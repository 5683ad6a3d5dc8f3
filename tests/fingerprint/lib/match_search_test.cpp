// The pose search on regions of the synthetic finger: identical regions,
// shifted and turned impressions, unusable regions; descriptors and the
// overlay; region accuracy; and every allocation of a match refused in turn.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "context_values.h"
#include "match.h"
#include "print_regions.h"
#include "support/fault_loop.h"
#include "support/roc_metrics.h"

using namespace ridgemx;
namespace pr = print_regions;
namespace sensor = platform::sensor;
using platform::faults::Point;

namespace {

// Result of one RunMatch call. The hypothesis may still own memory, so the tests pass it to
// ReleaseHypothesis once they have read it. Of the registration field only the pose is kept,
// because the field is released before RunMatch returns.
struct Match {
    FqStatus status;
    MatchHypothesis h;
    Pose fieldPose;
};

// Runs one search with second as the moving region: the field is laid out in second's size, and
// the pose found carries second onto first. The prior is both read and written, so a caller that
// wants a free search needs a fresh one for each call.
Match RunMatch(RegionRecord* first, RegionRecord* second, PosePrior* prior) {
    Match m;
    InitHypothesis(&m.h);
    RegistrationField field;
    CreateRegistrationField(PackXY(second->width, second->height), 5, &field);
    m.status = MatchTemplatePair(first, second, 0, prior, 1, 1, &m.h, &field);
    // The pose has to be copied out before the field is released on the next line.
    m.fieldPose = field.pose;
    ReleaseRegistrationField(&field);
    return m;
}

PosePrior FreePrior() {
    PosePrior p;
    InitPosePrior(&p);
    return p;
}

// Ties a region to the impression it was made from. The impression is kept because the tests
// derive the true pose of a pair from it. The destructor releases the region, so these objects are
// used as locals and not copied.
struct PrintRegion {
    sensor::Impression im;
    RegionRecord r;
    PrintRegion(uint32_t seed, int k, sensor::ImpressionParams params) : im(sensor::SharedPrint(seed), params) {
        EXPECT_TRUE(pr::MakeRegion(im, &r));
        (void)k;
    }
    // The same seed with 0 and 1 gives two impressions of one print; different seeds give
    // different prints.
    PrintRegion(uint32_t seed, int k) : PrintRegion(seed, k, pr::Params(seed, k)) {}
    ~PrintRegion() {
        ResetRegionRecord(&r);
        ReleaseAllFeatures(&r);
    }
};

TEST(MatchTemplatePair, IdenticalRegionsAtAFreePriorGiveTheZeroPose) {
    PrintRegion a(1, 0);
    RegionRecord copy;
    InitRegionRecord(&copy);
    // A separate record is needed for the moving side, since the search attaches working data to
    // it and strips that data again.
    ASSERT_EQ(CopyRegionRecord(&a.r, 0, &copy), FQ_OK);
    PosePrior prior = FreePrior();
    Match m = RunMatch(&a.r, &copy, &prior);
    EXPECT_EQ(m.status, FQ_OK);
    EXPECT_EQ(m.h.found, 1);
    EXPECT_EQ(m.h.unscored, 0);
    EXPECT_EQ(m.h.pose.angle, 0);
    EXPECT_EQ(m.h.pose.dx, 0);
    EXPECT_EQ(m.h.pose.dy, 0);
    EXPECT_GT(m.h.overlap, 80);
    EXPECT_GT(m.h.score, 0);
    EXPECT_EQ(m.h.score, m.h.pairScore);  // max(offset + pairScore, 0), both
    EXPECT_EQ(m.h.coarseOnly, 0);
    EXPECT_EQ(m.h.firstArea, a.r.cellCount);
    // The search's own records are gone from the moving region.
    EXPECT_EQ(copy.cornerSet, nullptr);
    EXPECT_EQ(copy.blockMask, nullptr);
    EXPECT_EQ(copy.sampleCache, nullptr);
    // The caller's free prior became the search window.
    EXPECT_EQ(prior.active, 1u);
    EXPECT_EQ(prior.tolerance.dx, 56);
    ReleaseHypothesis(&m.h);
    ResetRegionRecord(&copy);
}

TEST(MatchTemplatePair, AShiftedAndTurnedImpressionIsFoundAtItsPoseWithinOneStep) {
    for (uint32_t seed : {1u, 2u, 3u, 6u}) {
        PrintRegion a(seed, 0), b(seed, 1);
        // TruePose(a, b) carries b's region onto a's. That is the direction of the match pose too,
        // as b is the moving region in the call below; swapping the arguments would compare a pose
        // with its inverse.
        const Pose t = pr::TruePose(a.im, b.im);
        PosePrior prior = FreePrior();
        Match m = RunMatch(&a.r, &b.r, &prior);
        std::printf("seed %u: found %d pose %d %d %d, true %d %d %d, score %d overlap %d\n", seed, m.h.found,
                    m.h.pose.angle, m.h.pose.dx, m.h.pose.dy, t.angle, t.dx, t.dy, m.h.score, m.h.overlap);
        EXPECT_EQ(m.status, FQ_OK);
        EXPECT_EQ(m.h.found, 1) << seed;
        // The coarse angle step is 6, a block 4 pixels.
        EXPECT_LE(std::abs(m.h.pose.angle - t.angle), 6) << seed;
        EXPECT_LE(std::abs(m.h.pose.dx - t.dx), 4) << seed;
        EXPECT_LE(std::abs(m.h.pose.dy - t.dy), 4) << seed;
        // The caller's field must end up with the pose of the hypothesis, as later registration
        // reads it from there.
        EXPECT_EQ(m.fieldPose.dx, m.h.pose.dx);
        ReleaseHypothesis(&m.h);
    }
}

// A region with too few set cells is not compared at all: the call succeeds, but the hypothesis is
// marked unscored with score and overlap 0. Both orders are run, so sparseness on either side has
// to be enough.
TEST(MatchTemplatePair, ASparseRegionIsUnscoredAndTakesAModeZeroPrior) {
    PrintRegion a(3, 0);
    RegionRecord sparse;
    InitRegionRecord(&sparse);
    ASSERT_EQ(CopyRegionRecord(&a.r, 0, &sparse), FQ_OK);
    // Keep 15 % of the cells.
    int kept = 0;
    for (int i = 0; i < sparse.width * sparse.height; i++) {
        // Keeps three cells of every twenty in index order, so at most 15 % where the region was
        // full. An incomplete last group can lift the share slightly, which is why the check below
        // allows any whole percentage under 16.
        if (i % 20 >= 3) sparse.mask.data[i] = 0;
        kept += sparse.mask.data[i] != 0;
    }
    // The mask was edited directly, so the cell count and the extent derived from it are stale
    // until both are measured again.
    CountRegionCells(&sparse);
    MeasureRegionExtent(&sparse);
    ASSERT_LT(100 * kept / (sparse.width * sparse.height), 16);
    struct Case {
        uint32_t mode;
    };
    for (const Case& c : {Case{1}, Case{0}}) {
        PosePrior prior;
        InitPosePrior(&prior);
        const Pose p{10, 8, -12};
        // One prior serves both orders of the pair. In mode 0 the second run must still yield the
        // same pose and tolerance, so the first run may not have changed them.
        SetPosePrior(&p, 12, 20, 20, 1, c.mode, &prior);
        for (RegionRecord* second : {&sparse, &a.r}) {
            RegionRecord* first = second == &sparse ? &a.r : &sparse;
            Match m = RunMatch(first, second, &prior);
            EXPECT_EQ(m.status, FQ_OK);
            EXPECT_EQ(m.h.unscored, 1);
            EXPECT_EQ(m.h.found, 0);
            EXPECT_EQ(m.h.score, 0);
            EXPECT_EQ(m.h.overlap, 0);
            // Only mode 0 hands the prior through: the pose (10, 8, -12) and the tolerance of 20
            // appear in the hypothesis, and the field takes the pose as well. For mode 1 no pose
            // is asserted.
            if (c.mode == 0) {
                EXPECT_EQ(m.h.pose.dx, 8);
                EXPECT_EQ(m.h.pose.dy, -12);
                EXPECT_EQ(m.h.pose.angle, 10);
                EXPECT_EQ(m.h.tolerance.dx, 20);
                EXPECT_EQ(m.fieldPose.dy, -12);
            }
            ReleaseHypothesis(&m.h);
        }
    }
    ResetRegionRecord(&sparse);
}

// The masks are identical and well filled, so the missing spread alone must stop the scoring; the
// first test shows that such a pair is otherwise found.
TEST(MatchTemplatePair, ARegionWithoutSpreadIsUnscored) {
    PrintRegion a(3, 0);
    RegionRecord flat;
    InitRegionRecord(&flat);
    ASSERT_EQ(CopyRegionRecord(&a.r, 0, &flat), FQ_OK);
    a.r.spanSquared = flat.spanSquared = 0;  // measured, yet nothing to scale the differences by
    PosePrior prior = FreePrior();
    Match m = RunMatch(&a.r, &flat, &prior);
    EXPECT_EQ(m.status, FQ_OK);
    EXPECT_EQ(m.h.unscored, 1);
    EXPECT_EQ(m.h.found, 0);
    ReleaseHypothesis(&m.h);
    ResetRegionRecord(&flat);
}

TEST(CompareDescriptors, ARegionWithItself) {
    PrintRegion a(2, 0), b(2, 1);
    for (int16_t range : {30, 90}) {
        // The start values differ from the results expected for a self comparison. A shift left at
        // 9 would also fail the multiple-of-8 check, so an output that is never written is
        // noticed.
        uint32_t best = 0, difference = 9;
        uint16_t shift = 9;
        ASSERT_EQ(CompareDescriptors(&a.r, &a.r, range, &best, &shift, &difference), FQ_OK);
        EXPECT_EQ(best, a.r.histogram->total);
        EXPECT_EQ(shift, 0);
        EXPECT_EQ(difference, 0u);
        ASSERT_EQ(CompareDescriptors(&a.r, &b.r, range, &best, &shift, &difference), FQ_OK);
        // The best count can't exceed the first region's histogram total, which only a full
        // agreement reaches. Shifts come in steps of 8, and the difference is that of the two cell
        // counts.
        EXPECT_LE(best, a.r.histogram->total);
        EXPECT_EQ(shift % 8, 0);
        EXPECT_EQ(difference, static_cast<uint32_t>(std::abs(b.r.cellCount - a.r.cellCount)));
    }
}

// A w x h region whose cells are set where pattern(x, y) holds.
template <typename F>
void PatternRegion(int16_t w, int16_t h, F pattern, RegionRecord* r) {
    // Zero means an unset cell, so set cells get 60 + x, which stays between 60 and 91 for the 32
    // columns used here.
    InitRegionRecord(r);
    ASSERT_EQ(AllocRegionMask(w, h, 0, r), FQ_OK);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) r->mask.data[y * w + x] = pattern(x, y) ? static_cast<uint8_t>(60 + x) : 0;
    CountRegionCells(r);
    MeasureRegionExtent(r);
    // These values are filled in by hand because the record is built from a bare mask and not from
    // an impression.
    r->refWidth = w;
    r->spanSquared = 400;
    r->spanAux = 100;
}

// Without erase the overlay samples even rows and even columns and weighs each hit by four. For 32
// x 16 cells that is 16 x 8 = 128 samples, so a full region gives 512. Odd columns are never
// sampled and give 0, while even columns alone give 512 although only 256 cells are set.
TEST(OverlayRegions, WithoutEraseEverySecondRowAndColumnCountsFour) {
    struct Case {
        const char* name;
        bool (*fixed)(int, int);
        int16_t expectedHits;
    };
    const Case cases[] = {
        {"all set", [](int, int) { return true; }, 32 * 16},
        {"odd columns only", [](int x, int) { return x % 2 == 1; }, 0},
        {"even columns only", [](int x, int) { return x % 2 == 0; }, 32 * 16},
        {"left half", [](int x, int) { return x < 16; }, 16 * 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegionRecord fixed, moving;
        PatternRegion(32, 16, c.fixed, &fixed);
        PatternRegion(32, 16, [](int, int) { return true; }, &moving);
        RegionPair pair;
        PairRegions(&fixed, &moving, &pair);
        const Pose zero{0, 0, 0};
        Rect16 extent;
        int16_t counts[2];
        ASSERT_EQ(OverlayRegions(&pair, &zero, 0, &extent, counts), FQ_OK);
        EXPECT_EQ(counts[1], c.expectedHits);
        // The hits are scaled up from samples and may exceed the cells really set, hence the floor
        // of 0. With 512 moving cells the cases give 0, 512, 0 and 256.
        EXPECT_EQ(counts[0], std::max(0, moving.cellCount - c.expectedHits));
        // The count is taken again from the mask, since the stored one would not reveal an erased
        // cell.
        CountRegionCells(&moving);
        EXPECT_EQ(moving.cellCount, 32 * 16);  // nothing erased
        ResetRegionRecord(&fixed);
        ResetRegionRecord(&moving);
    }
}

// With erase every cell is visited, so the hit count is exact. The shifted fixed area covers
// moving columns 0 to 17 and rows 5 to 15; each of these 11 rows has 12 set cells among its 18,
// which makes 132 hits.
TEST(OverlayRegions, EraseClearsExactlyTheHits) {
    RegionRecord fixed, moving;
    PatternRegion(32, 16, [](int x, int y) { return x < 20 && y > 3; }, &fixed);
    PatternRegion(32, 16, [](int x, int y) { return (x + y) % 3 != 0; }, &moving);
    // The overlay clears cells in the moving mask itself, so the state before the call has to be
    // saved here.
    std::vector<uint8_t> before(moving.mask.data, moving.mask.data + 32 * 16);
    RegionPair pair;
    PairRegions(&fixed, &moving, &pair);
    const Pose shift{0, 8, -4};  // the moving region two cells right, one up
    Rect16 extent;
    int16_t counts[2];
    ASSERT_EQ(OverlayRegions(&pair, &shift, 1, &extent, counts), FQ_OK);
    int cleared = 0, wrong = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 32; x++) {
            const bool was = before[y * 32 + x] != 0, is = moving.mask.data[y * 32 + x] != 0;
            // Moving cell (x, y) lies on fixed cell (x + 2, y - 1).
            const int fx = x + 2, fy = y - 1;
            const bool under = fx >= 0 && fy >= 0 && fx < 32 && fy < 16 && fixed.mask.data[fy * 32 + fx] != 0;
            cleared += was && !is;
            // Counts both kinds of error: a covered cell that was left standing and an uncovered
            // one that was cleared.
            wrong += (was && under) != (was && !is);
        }
    EXPECT_EQ(cleared, counts[1]);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(counts[1], 100);
    ResetRegionRecord(&fixed);
    ResetRegionRecord(&moving);
}

// Regions of a few prints: genuine pairs (two impressions of one print) and
// impostor pairs (impressions of two prints).
TEST(RegionAccuracy, ASmallSetSeparatesGenuineFromImpostorPairs) {
    const uint32_t seeds[] = {11, 12, 13, 14, 15};
    std::vector<double> genuine, impostor;
    for (uint32_t s : seeds) {
        PrintRegion a(s, 0), b(s, 1);
        PosePrior prior = FreePrior();
        Match m = RunMatch(&a.r, &b.r, &prior);
        genuine.push_back(m.h.score);
        ReleaseHypothesis(&m.h);
    }
    // Each print's first impression meets the second impression of the next print, and the last
    // wraps round to the first, so every print appears once on each side.
    for (size_t i = 0; i < 5; i++) {
        PrintRegion a(seeds[i], 0), c(seeds[(i + 1) % 5], 1);
        PosePrior prior = FreePrior();
        Match m = RunMatch(&a.r, &c.r, &prior);
        impostor.push_back(m.h.score);
        ReleaseHypothesis(&m.h);
    }
    const support::RocSummary roc = support::ComputeRoc(genuine, impostor);
    double gmin = 1e9, imax = -1e9;
    for (double g : genuine) gmin = std::min(gmin, g);
    for (double i : impostor) imax = std::max(imax, i);
    std::printf("genuine min %.0f, impostor max %.0f, EER %.2f %%\n", gmin, imax, 100 * roc.eer);
    // Measured: genuine scores 395 and up, impostor scores 0.
    EXPECT_EQ(roc.eer, 0);
    // The two bounds leave room around the measured scores, yet keep a gap of 100 between the
    // classes.
    EXPECT_GT(gmin, 200);
    EXPECT_LT(imax, 100);
    EXPECT_EQ(support::FnmrAtFmr(roc, 0), 0);
}

// Genuine scores come first and higher means more alike. In the interleaved case a threshold of 5
// accepts impostors 5 and 7 and rejects genuine 2 and 4, so both rates are 0.5. Allowing no false
// match leaves only genuine 8, a miss rate of 0.75; allowing half of them loses only genuine 2.
// Without genuine scores the rate is 1, the worst value.
TEST(RocMetrics, Cases) {
    support::RocSummary r = support::ComputeRoc({5, 6, 7, 8}, {1, 2, 3, 4});
    EXPECT_EQ(r.eer, 0);
    EXPECT_EQ(support::FnmrAtFmr(r, 0), 0);
    r = support::ComputeRoc({1, 2, 3, 4}, {5, 6, 7, 8});
    EXPECT_EQ(r.eer, 1);
    r = support::ComputeRoc({2, 4, 6, 8}, {1, 3, 5, 7});
    EXPECT_DOUBLE_EQ(r.eer, 0.5);
    EXPECT_DOUBLE_EQ(support::FnmrAtFmr(r, 0), 0.75);
    EXPECT_DOUBLE_EQ(support::FnmrAtFmr(r, 0.5), 0.25);
    EXPECT_EQ(support::ComputeRoc({}, {1}).eer, 1);
}

// A small region of smoothly turning orientations, as a prepared block map
// would give it.
void SmallRegion(RegionRecord* r, int shift) {
    // The largest pixel is 40 + 114 + 33 + 6 = 193 and the smallest 40, so no value wraps or
    // becomes 0. The shift rotates only the column ramp; the other terms stay with their cell, so
    // two shifts give similar but not identical regions.
    BlockMap m;
    InitBlockMap(&m);
    ASSERT_EQ(CreateBlockMap(20, 12, 20, 80, 0, &m), 0);
    for (int y = 0; y < 12; y++)
        for (int x = 0; x < 20; x++) m.pixels[y * 20 + x] = static_cast<uint8_t>(40 + 6 * ((x + shift) % 20) + 3 * y + (x * y) % 7);
    ASSERT_EQ(FillRegionRecord(&m, r), FQ_OK);
    ClearBlockMap(&m);
}

TEST(MatchAllocFaults, EveryAllocationOfAMatchRefusedInTurn) {
    RegionRecord first, second;
    SmallRegion(&first, 0);
    SmallRegion(&second, 1);
    // Done before the fault loop starts, so the allocations made here are not among those refused.
    ASSERT_EQ(BuildSelfRelativeOrientation(&first), FQ_OK);
    MatchHypothesis h;
    InitHypothesis(&h);
    RegistrationField field;
    CreateRegistrationField(PackXY(20, 12), 5, &field);
    FqStatus status = FQ_OK;
    support::FaultLoop loop;
    // Every run builds a new prior, because a search turns a free one into its window. The run
    // counts as successful only when a pose was found as well, not merely when the status is good.
    loop.body = [&] {
        PosePrior prior = FreePrior();
        status = MatchTemplatePair(&first, &second, 0, &prior, 1, 1, &h, &field);
        return status == FQ_OK && h.found;
    };
    // Runs after each attempt, refused or not. A failed match may report only a parameter error
    // and no pose, and must have removed its working data from the moving region. Hypothesis and
    // field are released here, then used again by the next run.
    loop.check = [&](const support::FaultRun&) {
        EXPECT_TRUE(status == FQ_OK || status == FQ_ERR_PARAM) << status;
        if (status != FQ_OK) {
            EXPECT_EQ(h.found, 0);
        }
        EXPECT_EQ(second.cornerSet, nullptr);
        EXPECT_EQ(second.sampleCache, nullptr);
        ReleaseHypothesis(&h);
        ReleaseRegistrationField(&field);
    };
    for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {Point::Alloc})) {
        EXPECT_TRUE(r.Clean()) << r;
        // Guards against a loop that passes because it hardly reached an allocation.
        EXPECT_GT(r.refused, 20u);
    }
    ResetRegionRecord(&first);
    ResetRegionRecord(&second);
}

}  // namespace
