// The match core's building blocks by case tables: candidate angles, sample
// lists, penalties, the correlation context's curves, profiles and tables,
// region measurements; and block registration's resampling.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "context_values.h"
#include "fq_memory.h"
#include "match.h"

using namespace ridgemx;

namespace {

// Runs CandidateAngles on a prior centred on the given angle and hands back the filled list as a
// vector. The guard value catches a write one place past the capacity, which a plain comparison of
// the results would miss.
std::vector<int16_t> Angles(int16_t angle, int16_t tolerance, int16_t step, int16_t adaptive, int16_t capacity) {
    PosePrior p;
    InitPosePrior(&p);
    p.pose.angle = angle;
    p.tolerance.angle = tolerance;
    I16Array list;
    // One slot more than the tested capacity is allocated, so the guard lies in memory the list
    // owns and an overrun by one is reported by the check instead of corrupting the heap.
    EXPECT_EQ(CreateI16Array(static_cast<int16_t>(capacity + 1), &list), FQ_OK);
    list.data[capacity] = 12345;  // a guard just past the list
    // Lowered only after the allocation: CandidateAngles goes by this field and must not learn of
    // the spare slot.
    list.capacity = capacity;
    CandidateAngles(&p, step, adaptive, &list);
    // Copied out before the array is freed, since the result must outlive the list.
    std::vector<int16_t> out(list.data, list.data + list.count);
    EXPECT_EQ(list.data[capacity], 12345);
    FreeI16Array(&list);
    return out;
}

TEST(CandidateAngles, Lists) {
    struct Case {
        int16_t angle, tolerance, step, adaptive, capacity;
        std::vector<int16_t> expected;
    };
    // The centre comes first, then pairs at minus and plus a growing distance while that distance
    // stays within the tolerance: 250 with step 4 and tolerance 10 gives 4 and 8 but not 12. The
    // adaptive flag widens the gaps as the distance grows: 8, 18, 28, 39, 50, 62 are 8, 10, 10,
    // 11, 11 and 12 apart. A pair goes in whole or not at all, so capacity 4 yields three angles.
    const Case cases[] = {
        {250, 10, 4, 0, 5, {250, 246, 254, 242, 258}},  // past 256 not wrapped
        {250, 10, 11, 0, 5, {250}},
        {-256, 10, 11, 0, 5, {256}},                    // the centre wrapped into (-256, 256]
        {300, 0, 6, 0, 1, {-212}},
        {0, 70, 8, 1, 19, {0, -8, 8, -18, 18, -28, 28, -39, 39, -50, 50, -62, 62}},
        {0, 70, 8, 0, 19, {0, -8, 8, -16, 16, -24, 24, -32, 32, -40, 40, -48, 48, -56, 56, -64, 64}},
        // A list too short for the window is filled and never passed.
        {0, 70, 8, 0, 4, {0, -8, 8}},
        {0, 70, 8, 0, 1, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        EXPECT_EQ(Angles(c.angle, c.tolerance, c.step, c.adaptive, c.capacity), c.expected);
    }
}

// Builds a sample list whose entries carry their starting position as index, so a test can read
// from the indices how a reordering moved them. The list is released with the object.
struct Samples {
    SampleList list;
    explicit Samples(const std::vector<uint8_t>& labels) {
        // The extra place keeps the requested capacity above zero for an empty label vector. The 5
        // is as large as the largest label count sorted through this fixture.
        EXPECT_EQ(CreateSampleList(static_cast<int16_t>(labels.size() + 1), 5, &list), FQ_OK);
        for (size_t i = 0; i < labels.size(); i++)
            list.samples[list.count++] = SampleEntry{static_cast<uint16_t>(i), static_cast<uint8_t>(10 + i), labels[i]};
    }
    ~Samples() { ReleaseSampleList(&list); }
};

TEST(SampleLists, SortByLabelIsStableWithRunEnds) {
    struct Case {
        std::vector<uint8_t> labels;
        int16_t labelCount;
        std::vector<uint16_t> order;  // the old positions in their new order
        std::vector<int16_t> runEnds;
    };
    // A run end is the position of the last sample with that label, inclusive, and a label without
    // samples repeats the end before it. Labels 4, 0, 4, 1 sort to 0, 1, 4, 4, so the ends are 0,
    // 1, then 1 and 1 for the absent 2 and 3, then 3. The two 4s keep their order, 0 before 2.
    const Case cases[] = {
        {{4, 0, 4, 1}, 5, {1, 3, 0, 2}, {0, 1, 1, 1, 3}},
        {{0, 0, 0}, 1, {0, 1, 2}, {2}},
        {{3, 2, 1, 0}, 4, {3, 2, 1, 0}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        Samples s(c.labels);
        ASSERT_EQ(SortSamplesByLabel(c.labelCount, &s.list), FQ_OK);
        std::vector<uint16_t> order;
        for (int i = 0; i < s.list.count; i++) order.push_back(s.list.samples[i].index);
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(std::vector<int16_t>(s.list.runEnds, s.list.runEnds + s.list.runCount), c.runEnds);
    }
    // With no samples the sort still succeeds but reports no runs, rather than one empty run for
    // each of the 5 labels.
    Samples empty({});
    EXPECT_EQ(SortSamplesByLabel(5, &empty.list), FQ_OK);
    EXPECT_EQ(empty.list.runCount, 0);
}

TEST(SampleLists, InterleaveSpreadsTheSamples) {
    // Twelve samples are dealt out by twos: the even positions fill the first half and the odd
    // ones the second. Position 1 thus moves to 6 and position 2 to 1, while 0 stays.
    Samples s(std::vector<uint8_t>(12, 0));
    InterleaveSamples(&s.list);
    EXPECT_EQ(s.list.samples[6].index, 1);  // d = 2, r = 6
    EXPECT_EQ(s.list.samples[0].index, 0);
    EXPECT_EQ(s.list.samples[1].index, 2);
    // Two groups of six cover only twelve of the thirteen samples, so the remainder is left where
    // it was.
    Samples odd(std::vector<uint8_t>(13, 0));  // d = 2, r = 6: the last stays
    InterleaveSamples(&odd.list);
    EXPECT_EQ(odd.list.samples[12].index, 12);
}

TEST(Penalties, Cases) {
    EXPECT_EQ(AreaPenalty(100, 80, 30, Pair16{15, 10}, 1), 14);
    // This call and the next differ only in the first argument, 100 against 10. The result changes
    // sign with it, so callers must expect a negative penalty; it is not cut off at 0.
    EXPECT_EQ(AreaPenalty(100, 80, 30, Pair16{1, 1}, 0), 12);
    EXPECT_EQ(AreaPenalty(10, 80, 30, Pair16{1, 1}, 0), -5);  // truncated toward zero
    // A ratio with a zero numerator removes the penalty altogether, and so does a first argument
    // of 0 in the last case, even with a ratio of 2.
    EXPECT_EQ(OverlapPenalty(100, 40, 0, Pair16{0, 1}), 0);
    EXPECT_EQ(OverlapPenalty(100, 40, 0, Pair16{2, 1}), 72);  // t 200, u 60: 120 x 60 / 100
    EXPECT_EQ(OverlapPenalty(0, 40, 0, Pair16{2, 1}), 0);
}

TEST(CorrelationCurves, SizeClassPriorScoreSidesAndTolerances) {
    struct SizeCase {
        uint32_t flag;
        int16_t w, h;
        int32_t expected;
    };
    // The pair 10 x 21 and 10 x 20 pins the border between classes 1 and 0. With the flag set a
    // region needs more cells for the same class: 30 x 30 gets the 2 that 15 x 15 gets without it.
    for (const SizeCase& c : {SizeCase{0, 30, 40, 4}, {0, 21, 100, 3}, {0, 15, 15, 2}, {0, 10, 21, 1},
                              {0, 10, 20, 0}, {1, 60, 60, 4}, {1, 30, 30, 2}})
        EXPECT_EQ(SizeClass(c.flag, c.w, c.h), c.expected) << c.w << " x " << c.h;
    // The score is limited to 150 either way: 200 comes down to 150 and -1000 comes up to -150.
    // With the flag set the same 200 ends at 135.
    EXPECT_EQ(PriorScore(200, PackXY(1, 1), 0), 150);
    EXPECT_EQ(PriorScore(200, PackXY(1, 1), 1), 135);
    EXPECT_EQ(PriorScore(-1000, PackXY(1, 1), 0), -150);
    EXPECT_EQ(InitialPriorScore(PackXY(48, 24), PackXY(20, 10), 0), 150);
    EXPECT_EQ(OverlapSide(32, 32), 32);
    // The results fit half the first argument, truncated toward zero, with the lowest bit then set
    // to make it odd: 32 gives 16 and then 17, -9 gives -4 and then -3.
    EXPECT_EQ(OddCellCount(32, 32), 17);
    EXPECT_EQ(OddCellCount(-9, -20), -3);
    EXPECT_EQ(DescriptorRange(1), 90);
    EXPECT_EQ(DescriptorRange(0), 30);
    struct TolCase {
        uint32_t flag;
        int16_t side, w, h;
        Pose expected;
    };
    // The two shift tolerances are not treated alike, as 32 x 32 gives 12 across and 16 down. The
    // all-zero row shows the floor: even without any size the tolerances stay at 4, 1 and 1, not
    // 0.
    for (const TolCase& c : {TolCase{0, 16, 8, 24, {12, 2, 12}}, {1, 32, 32, 32, {12, 12, 16}},
                             {0, 40, 40, 40, {24, 18, 20}}, {0, 0, 0, 0, {4, 1, 1}}}) {
        Pose t;
        CorrelationTolerance(c.flag, PackXY(c.w, c.h), c.side, &t);
        EXPECT_EQ(t.angle, c.expected.angle);
        EXPECT_EQ(t.dx, c.expected.dx);
        EXPECT_EQ(t.dy, c.expected.dy);
    }
}

// Returns the overlap of two lengths for a range of shifts, one entry per shift with the middle
// entry at shift 0. The entries fill the whole capacity, so the capacity also sets how far the
// shifts reach.
std::vector<uint8_t> Profile(int16_t a, int16_t b, int16_t c, int16_t n, int16_t capacity) {
    ByteArray p;
    EXPECT_EQ(CreateByteArray(capacity, &p), FQ_OK);
    OverlapProfile(a, b, c, n, &p);
    std::vector<uint8_t> out(p.data, p.data + p.count);
    FreeByteArray(&p);
    return out;
}

TEST(CorrelationCurves, OverlapProfiles) {
    // Capacity 9 covers shifts -4 to 4, and those beyond n = 3 are 0. Inside, the value is the
    // longer length less the shift, but at most the shorter one: shift 3 gives 12 - 3 = 9, shift 2
    // gives 10.
    EXPECT_EQ(Profile(10, 12, 0, 3, 9), (std::vector<uint8_t>{0, 9, 10, 10, 10, 10, 10, 9, 0}));
    // The offset c is added to the shift before the overlap is taken. Shifts -2 to 2 become 0 to
    // 4, hence 10, 10, 10, 9, 8, and the profile is no longer symmetric.
    EXPECT_EQ(Profile(10, 12, 2, 2, 7), (std::vector<uint8_t>{0, 10, 10, 10, 9, 8, 0}));
    // A negative n admits no shift, not even 0, so the profile is all zeros but still has its full
    // length.
    EXPECT_EQ(Profile(10, 12, 0, -1, 5), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
    // An offset beyond both lengths leaves no overlap.
    EXPECT_EQ(Profile(4, 4, 0, 6, 9), (std::vector<uint8_t>{0, 1, 2, 3, 4, 3, 2, 1, 0}));
}

// A region of w x h cells, every cell value v, with spans set.
void FlatRegion(int16_t w, int16_t h, uint8_t v, RegionRecord* r) {
    InitRegionRecord(r);
    // An ASSERT in a helper returns from the helper only. After a failed allocation the calling
    // test goes on with a record that was never filled.
    ASSERT_EQ(AllocRegionMask(w, h, 0, r), FQ_OK);
    FillByteMap(v, &r->mask);
    r->refWidth = w;
    r->spanSquared = 400;
    r->spanAux = 100;
    // Counting and measuring read the mask, so both must follow the fill; a later change to the
    // mask would leave the count, bounds and extent out of date.
    CountRegionCells(r);
    MeasureRegionExtent(r);
}

// Two equal flat regions and a correlation context over them, already taken through the coarse
// stage. Tests start the later stages themselves, in order, on the same context.
struct Context {
    CorrelationContext ctx;
    RegionRecord a, b;
    Context(int16_t w, int16_t h, int32_t spanAux) {
        FlatRegion(w, h, 40, &a);
        FlatRegion(w, h, 40, &b);
        // Overwrites the 100 that FlatRegion stored. This has to come before the context is set
        // up, because the coarse stage derives its noise figure from it.
        a.spanAux = b.spanAux = spanAux;
        PosePrior prior;
        InitPosePrior(&prior);
        InitCorrelationContext(&a, &b, Ratio16{40, 20}, 1, &prior, &ctx);
        StartCoarseStage(&a.bounds, &b.bounds, &ctx);
    }
    ~Context() {
        // The context goes first, while the regions it was set up from still exist.
        FreeCorrelationContext(&ctx);
        ResetRegionRecord(&a);
        ResetRegionRecord(&b);
    }
};

TEST(CorrelationContext, ScoreTablesAreSymmetricAndNoiseIsBounded) {
    struct Case {
        int32_t spanAux;
        int16_t noiseCoarse, noiseFinal;
    };
    // The noise figure has a cap and a floor: 700 and 1000 both end at 70, while 0 ends at 3 in
    // the coarse stage but 2 in the final one. Between the limits both stages agree, 19 for 100.
    for (const Case& c : {Case{0, 3, 2}, {700, 70, 70}, {1000, 70, 70}, {100, 19, 19}}) {
        Context k(48, 24, c.spanAux);
        ASSERT_TRUE(ContextReady(&k.ctx));
        EXPECT_EQ(k.ctx.noisePercent, c.noiseCoarse) << c.spanAux;
        // The index is a wrapped difference, so i and 256 - i mean the same distance in opposite
        // directions and must score alike. Index 256 itself is valid, which is why the tables have
        // 257 entries; 128 is the farthest apart.
        for (int i = 0; i <= 256; i++) {
            EXPECT_EQ(k.ctx.primaryTable[i], k.ctx.primaryTable[256 - i]) << i;
            EXPECT_EQ(k.ctx.likelihoods.data[i], k.ctx.likelihoods.data[256 - i]) << i;
        }
        EXPECT_GT(k.ctx.primaryTable[0], 0);
        EXPECT_LT(k.ctx.primaryTable[128], k.ctx.primaryTable[0]);
        // Not a wide search: the secondary table is the primary, byte for byte.
        EXPECT_EQ(k.ctx.wideSearch, 0u);
        EXPECT_EQ(std::memcmp(k.ctx.primaryTable, k.ctx.secondaryTable, 257), 0);
        // The final stage takes the spans as arguments, so the value put in the regions is passed
        // again here.
        StartFinalStage(&k.a.bounds, &k.b.bounds, static_cast<int16_t>(c.spanAux), static_cast<int16_t>(c.spanAux), &k.ctx);
        EXPECT_EQ(k.ctx.noisePercent, c.noiseFinal);
    }
}

TEST(CorrelationContext, AWideSearchBuildsTheSecondaryTableForHalfTheSide) {
    Context k(16, 16, 100);  // the free window covers a small region three times over
    ASSERT_EQ(k.ctx.wideSearch, 1u);
    // The secondary table takes over from half the window area on, so in a wide search the two
    // tables must really differ.
    EXPECT_EQ(k.ctx.tableSwitchCount, k.ctx.secondWinArea / 2);
    EXPECT_NE(std::memcmp(k.ctx.primaryTable, k.ctx.secondaryTable, 257), 0);
    for (int i = 0; i <= 256; i++) EXPECT_EQ(k.ctx.secondaryTable[i], k.ctx.secondaryTable[256 - i]);
}

TEST(CorrelationContext, WhatTheLoopsReadOfIt) {
    Context k(48, 24, 100);
    // A reference, not a copy: after StartFineStage below, the same name reads the values of the
    // new stage.
    const CorrelationContext& c = k.ctx;
    EXPECT_EQ(RunScoreTable(&c, c.tableSwitchCount - 1), c.primaryTable);
    // The switch count itself already belongs to the secondary table; the primary serves only
    // counts below it.
    EXPECT_EQ(RunScoreTable(&c, c.tableSwitchCount), c.secondaryTable);
    EXPECT_EQ(RunFloor(&c), c.earlyStopScore);
    // The floors are multiples of one limit, 2 for a walk and 32 for the early stop, so a change
    // to scoreLimit moves both.
    EXPECT_EQ(WalkFloor(&c), 2 * c.scoreLimit);
    EXPECT_EQ(AcceptFloor(&c), c.rejectScore);
    EXPECT_EQ(c.earlyStopScore, 32 * c.scoreLimit);
    EXPECT_EQ(CornerKind(&c), 0);
    EXPECT_EQ(FieldMode(&c), 1);
    EXPECT_TRUE(UsesSampleCache(&c));
    // The address is compared because the call hands out the context's own pattern, which is valid
    // only as long as the context is. The choice depends on the stage: argument 3 gives pattern1
    // here and pattern2 in the fine stage.
    EXPECT_EQ(StartOffsets(&c, 3), &c.pattern1);
    EXPECT_EQ(BlockSize(&c), PackXY(2, 2));
    Pose p{0, 0, 0};
    StartFineStage(&k.a.bounds, &k.b.bounds, &p, &k.ctx);
    EXPECT_EQ(CornerKind(&c), 1);
    EXPECT_EQ(FieldMode(&c), 0);
    EXPECT_FALSE(UsesSampleCache(&c));
    EXPECT_EQ(StartOffsets(&c, 0), &c.pattern4);
    EXPECT_EQ(StartOffsets(&c, 1), &c.pattern3);
    EXPECT_EQ(StartOffsets(&c, 2), &c.pattern3);
    EXPECT_EQ(StartOffsets(&c, 3), &c.pattern2);
    EXPECT_EQ(c.toleranceSet, 1u);
    EXPECT_EQ(ReferTolerance(&c).elliptic, 1u);
    EXPECT_EQ(c.pattern4.count, 4);
    EXPECT_EQ(c.pattern3.data[1].first, 3);
}

TEST(CorrelationContext, AZeroSpanIsNeverCorrelated) {
    RegionRecord a, b;
    FlatRegion(48, 24, 40, &a);
    FlatRegion(48, 24, 40, &b);
    a.spanSquared = b.spanSquared = 0;  // measured, but no spread to scale by
    PosePrior prior;
    InitPosePrior(&prior);
    CorrelationContext ctx;
    InitCorrelationContext(&a, &b, Ratio16{40, 20}, 1, &prior, &ctx);
    StartCoarseStage(&a.bounds, &b.bounds, &ctx);
    // Readiness has to be asked after a stage is started, since neither the setup nor the start is
    // checked here for an error. A context that is not ready must still be freed.
    EXPECT_FALSE(ContextReady(&ctx));
    FreeCorrelationContext(&ctx);
    ResetRegionRecord(&a);
    ResetRegionRecord(&b);
    // A span of 1 against none: its scaled root drops to 0 in the final stage.
    Context small(8, 8, 100);
    // The constructor has already set up the context with spans of 400, so changing the regions is
    // not enough: the context is freed and set up again to take in the new values.
    small.a.spanSquared = 1;
    small.b.spanSquared = 0;
    FreeCorrelationContext(&small.ctx);
    InitCorrelationContext(&small.a, &small.b, Ratio16{40, 20}, 1, &prior, &small.ctx);
    StartCoarseStage(&small.a.bounds, &small.b.bounds, &small.ctx);
    EXPECT_TRUE(ContextReady(&small.ctx));
    const Pose zero{0, 0, 0};
    StartFineStage(&small.a.bounds, &small.b.bounds, &zero, &small.ctx);
    EXPECT_TRUE(ContextReady(&small.ctx));
    // Readiness is settled anew by each stage. The same context is usable in the coarse and fine
    // stages and not in this one, so an earlier positive answer must not be carried over.
    StartFinalStage(&small.a.bounds, &small.b.bounds, 100, 100, &small.ctx);
    EXPECT_FALSE(ContextReady(&small.ctx));
}

TEST(CorrelationContext, AStrideProductOfZeroIsNeverCorrelated) {
    Context k(48, 24, 100);
    ASSERT_TRUE(ContextReady(&k.ctx));
    // One zero stride is enough to make the product zero. PrepareStage then has to withdraw the
    // readiness that the coarse stage had granted.
    k.ctx.strideX = 0;
    PrepareStage(&k.ctx);
    EXPECT_FALSE(ContextReady(&k.ctx));
}

TEST(Regions, MeasureExtentCases) {
    struct Case {
        int16_t w, h;
        std::vector<std::pair<int, int>> cells;
        uint32_t flag;
        Rect16 bounds;
        int16_t extent;
    };
    // Bounds are inclusive. Cells (1, 2) and (8, 3) span 8 columns and 2 rows: without the flag
    // the extent is the longer side, 8, with it the mean of both, (8 + 2) / 2 = 5. An empty mask
    // leaves inverted bounds, width and height against 0, so test the extent before using them.
    const Case cases[] = {
        {10, 10, {{5, 7}}, 0, {5, 7, 5, 7}, 1},
        {10, 10, {{5, 7}}, 1, {5, 7, 5, 7}, 1},
        {10, 10, {}, 0, {10, 10, 0, 0}, 0},
        {10, 10, {{1, 2}, {8, 3}}, 0, {1, 2, 8, 3}, 8},
        {10, 10, {{1, 2}, {8, 3}}, 1, {1, 2, 8, 3}, 5},
        {10, 10, {{0, 0}, {9, 9}}, 0, {0, 0, 9, 9}, 10},
    };
    for (const Case& c : cases) {
        RegionRecord r;
        InitRegionRecord(&r);
        ASSERT_EQ(AllocRegionMask(c.w, c.h, c.flag, &r), FQ_OK);
        for (auto [x, y] : c.cells) r.mask.data[y * c.w + x] = 9;
        MeasureRegionExtent(&r);
        EXPECT_EQ(r.bounds.x0, c.bounds.x0);
        EXPECT_EQ(r.bounds.y0, c.bounds.y0);
        EXPECT_EQ(r.bounds.x1, c.bounds.x1);
        EXPECT_EQ(r.bounds.y1, c.bounds.y1);
        EXPECT_EQ(r.extent, c.extent);
        ResetRegionRecord(&r);
    }
}

TEST(Regions, UnusableCases) {
    struct Case {
        int cells;
        uint32_t flag;
        int32_t spanSquared, spanAux;
        bool unusable;
    };
    // Without the flag 16 cells are the least allowed, and with it 15 pass. A negative span means
    // not measured and rejects the region whatever its size.
    const Case cases[] = {
        {15, 0, 400, 100, true}, {16, 0, 400, 100, false}, {15, 1, 400, 100, false},
        {50, 0, -1, 100, true},  {50, 0, 400, -1, true},   {1, 1, 400, 100, true},  // extent 1
    };
    for (const Case& c : cases) {
        RegionRecord r;
        InitRegionRecord(&r);
        ASSERT_EQ(AllocRegionMask(10, 10, 0, &r), FQ_OK);
        // Filled row by row, 15 cells reach into a second row of ten and give an extent of 10.
        // Such a case can therefore fail only on its cell count, not on its extent.
        for (int i = 0; i < c.cells; i++) r.mask.data[i] = 7;
        CountRegionCells(&r);
        MeasureRegionExtent(&r);
        r.spanSquared = c.spanSquared;
        r.spanAux = c.spanAux;
        EXPECT_EQ(IsRegionUnusable(c.flag, &r), c.unusable) << c.cells;
        ResetRegionRecord(&r);
    }
}

TEST(Regions, DescriptorHistogramAndCoverage) {
    RegionRecord r;
    InitRegionRecord(&r);
    ASSERT_EQ(AllocRegionMask(8, 2, 0, &r), FQ_OK);
    // Zeros are background and are not counted, which leaves 6 of the 16 cells. A bin spans 8
    // values: 1 and 7 fall in bin 0, 8 in bin 1, 100 in bin 12, 248 and 255 in bin 31.
    const uint8_t values[16] = {0, 0, 1, 7, 8, 248, 255, 100, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(r.mask.data, values, 16);
    ASSERT_EQ(BuildDescriptorHistogram(&r), FQ_OK);
    EXPECT_EQ(r.histogram->bins.data[0], 2);
    EXPECT_EQ(r.histogram->bins.data[1], 1);
    EXPECT_EQ(r.histogram->bins.data[12], 1);
    EXPECT_EQ(r.histogram->bins.data[31], 2);
    EXPECT_EQ(r.histogram->total, 6);
    r.cellCount = 0;
    r.refWidth = 8;
    EXPECT_EQ(RegionCoverage(&r), 0);
    r.cellCount = 6;
    // 6 cells of 8 x 2 make 37.5 percent, truncated to 37. The reference width is part of the
    // divisor, so a width of 0 must give 0 instead of a division by zero.
    EXPECT_EQ(RegionCoverage(&r), 37);
    r.refWidth = 0;
    EXPECT_EQ(RegionCoverage(&r), 0);
    ResetRegionRecord(&r);
}

TEST(Regions, RelativeOrientationAgainstTheLeftAndUpperNeighbours) {
    RegionRecord r;
    InitRegionRecord(&r);
    ASSERT_EQ(AllocRegionMask(2, 2, 0, &r), FQ_OK);
    const uint8_t values[4] = {10, 20, 30, 40};
    std::memcpy(r.mask.data, values, 4);
    ASSERT_EQ(BuildSelfRelativeOrientation(&r), FQ_OK);
    // (0, 0): no neighbour, the row's base 127; (1, 0): L 10 gives m -10;
    // (0, 1): U 10 (2) and UR 20 (1) give -50 / 3 = -17; (1, 1): L, UL, U
    // give -90 / 5 = -18.
    const int16_t expected[4] = {-117, 10, 17, 18};
    // What is stored is m with its sign turned, the cell less the weighted mean of its neighbours:
    // 20 - 10 = 10 at (1, 0), and 10 - 127 = -117 where only the base is left. Direct neighbours
    // weigh 2 and diagonal ones 1.
    for (int i = 0; i < 4; i++) EXPECT_EQ(r.relOrientation->data[i], expected[i]) << i;
    ResetRegionRecord(&r);
    EXPECT_EQ(r.relOrientation, nullptr);
}

TEST(ListedHypotheses, TakeHandsOnCopiesOfTheInlineLists) {
    ListedHypothesis record;
    ASSERT_EQ(InitListedHypothesis(&record), FQ_OK);
    record.head.pose = Pose{3, 4, 5};
    record.head.pairScore = 70;
    record.bonus = 12;
    record.baseScore = 70;
    // The total is base and bonus together, 70 + 12. It becomes the target's score, while
    // pairScore keeps the 70 without the bonus.
    record.totalScore = 82;
    record.patchValues.data[record.patchValues.count++] = 9;
    record.patchPoints.data[record.patchPoints.count++] = Pair16{-100, 0};
    MatchHypothesis target;
    InitHypothesis(&target);
    ASSERT_EQ(TakeListedHypothesis(&record, &target), FQ_OK);
    EXPECT_EQ(target.pose.dy, 5);
    EXPECT_EQ(target.score, 82);
    EXPECT_EQ(target.pairScore, 70);
    EXPECT_EQ(target.patchBonus, 12);
    ASSERT_NE(target.patchValues, nullptr);
    EXPECT_EQ(target.patchValues->count, 1);
    // The target must own separate storage, because the record is reset and used again while the
    // target lives on.
    EXPECT_NE(target.patchValues->data, record.patchValues.data);
    ASSERT_NE(target.patchPoints, nullptr);
    EXPECT_EQ(target.patchPoints->data[0].first, -100);
    // A reset empties the lists and marks the record unscored. It does not replace
    // FreeListedHypothesis, and the target's copies need their own release.
    ResetListedHypothesis(&record);
    EXPECT_EQ(record.patchValues.count, 0);
    EXPECT_EQ(record.head.unscored, 1);
    FreeListedHypothesis(&record);
    ReleaseHypothesis(&target);
}

TEST(CornerSets, FourBlocksAndTheBackground) {
    RegionRecord r;
    FlatRegion(16, 8, 30, &r);
    ASSERT_EQ(BuildCornerSet(1, &r), FQ_OK);
    ASSERT_NE(r.cornerSet, nullptr);
    const CornerSet& c = *r.cornerSet;
    EXPECT_EQ(c.count, 4);
    EXPECT_EQ(c.blockWidth, 4);
    EXPECT_EQ(c.blockHeight, 2);
    // Not the product of the two sizes above, which would be 8; code that needs the area must read
    // this field.
    EXPECT_EQ(c.blockArea, 12);
    // The centres lie at the quarter points of the 16 x 8 region and run upper left, lower left,
    // lower right, upper right, so index 2 is (12, 6).
    EXPECT_EQ(c.points[0].x, 4);
    EXPECT_EQ(c.points[0].y, 2);
    EXPECT_EQ(c.points[2].x, 12);
    EXPECT_EQ(c.points[2].y, 6);
    ASSERT_NE(r.blockMask, nullptr);
    // Rows 0-3 left: block 0, right: block 3; rows 4-7 left 1, right 2.
    EXPECT_EQ(r.blockMask->data[0 * 16 + 0], 0);
    EXPECT_EQ(r.blockMask->data[3 * 16 + 7], 0);
    EXPECT_EQ(r.blockMask->data[4 * 16 + 0], 1);
    EXPECT_EQ(r.blockMask->data[7 * 16 + 15], 2);
    EXPECT_EQ(r.blockMask->data[0 * 16 + 8], 3);
    EXPECT_EQ(SampleCount(&r), 4);
    // After this call the reference c must not be read, as the set it was bound to may be gone.
    ASSERT_EQ(BuildCornerSet(0, &r), FQ_OK);  // kind 0 builds none and drops the block mask
    EXPECT_EQ(r.blockMask, nullptr);
    ResetRegionRecord(&r);
}

TEST(RegistrationFields, RigidInTheCoarseModeTaperedBlocksOtherwise) {
    RegionRecord r;
    FlatRegion(16, 8, 30, &r);
    ASSERT_EQ(BuildCornerSet(1, &r), FQ_OK);
    HypothesisList list;
    ASSERT_EQ(InitHypothesisList(5, &list), FQ_OK);
    list.header.pose = Pose{4, 8, -4};
    // Only block 0 is marked found, so it alone can bend the field; the header pose stands for the
    // rest.
    list.items.items[0]->found = 1;
    list.items.items[0]->pose = Pose{8, 12, -4};  // block 0 differs by (4, 4, 0)
    RegistrationField f;
    CreateRegistrationField(PackXY(16, 8), 5, &f);
    // The margin of 5 is added on both sides: 16 + 10 and 8 + 10. Field coordinates start at the
    // corner, so the region's centre is at (13, 9).
    EXPECT_EQ(f.width, 26);
    EXPECT_EQ(f.height, 18);
    ASSERT_EQ(BuildRegistrationField(&list, r.cornerSet, 1, &f), FQ_OK);
    EXPECT_EQ(f.rigid, 1);
    EXPECT_EQ(f.angleMap.data, nullptr);
    EXPECT_EQ(f.pose.dx, 8);
    ASSERT_EQ(BuildRegistrationField(&list, r.cornerSet, 0, &f), FQ_OK);
    EXPECT_EQ(f.rigid, 0);
    ASSERT_NE(f.dxMap.data, nullptr);
    // Block 0's centre (4 - 8, 2 - 4) = (-4, -2) lies at field cell (9, 7):
    // the full correction there, less farther away, none on blocks never found.
    auto at = [&](const ByteMap& m, int x, int y) { return static_cast<int8_t>(m.data[y * f.width + x]); };
    // The maps hold the difference from the header pose, not the pose itself: 12 - 8 for dx and 8
    // - 4 for the angle. Their bytes are signed and must be read as int8_t.
    EXPECT_EQ(at(f.dxMap, 9, 7), 4);
    EXPECT_EQ(at(f.angleMap, 9, 7), 4);
    EXPECT_EQ(at(f.dyMap, 9, 7), 0);
    EXPECT_LE(at(f.dxMap, 13, 7), 4);
    EXPECT_EQ(at(f.dxMap, 21, 13), 0);
    // Blocks of no half-size give no taper: refused, the field left rigid.
    CornerSet narrow = *r.cornerSet;
    narrow.halfWidth = 0;
    RegistrationField g;
    // A second field is used so that the maps of f survive the refused build and can still be
    // scaled below.
    CreateRegistrationField(PackXY(16, 8), 5, &g);
    EXPECT_EQ(BuildRegistrationField(&list, &narrow, 0, &g), FQ_ERR_PARAM);
    EXPECT_EQ(g.angleMap.data, nullptr);
    ReleaseRegistrationField(&g);
    // Size and shift are both divided by the factor: 26 x 18 becomes 13 x 9, and (8, -4) becomes
    // (4, -2).
    ScaleRegistrationField(2, &f);
    EXPECT_EQ(f.width, 13);
    EXPECT_EQ(f.height, 9);
    EXPECT_EQ(f.pose.dx, 4);
    EXPECT_EQ(f.pose.dy, -2);
    ReleaseRegistrationField(&f);
    FreeHypothesisList(&list);
    ResetRegionRecord(&r);
}

TEST(ScoreRuns, AnEqualScoreKeepsTheEarlierPose) {
    Context k(48, 24, 100);
    RegionRecord fixed;
    FlatRegion(8, 8, 40, &fixed);
    SampleList list;
    ASSERT_EQ(CreateSampleList(4, 5, &list), FQ_OK);
    for (int i = 0; i < 4; i++) list.samples[list.count++] = SampleEntry{static_cast<uint16_t>(i), 40, static_cast<uint8_t>(i / 2)};
    // The labels 0, 0, 1, 1 are already in order, but the sort also fills the run ends, here 1 and
    // 3, by which the samples are split into two runs.
    ASSERT_EQ(SortSamplesByLabel(2, &list), FQ_OK);
    HypothesisList L;
    ASSERT_EQ(InitHypothesisList(2, &L), FQ_OK);
    ASSERT_EQ(ResetHypothesisList(2, &L), FQ_OK);
    const MaskView view{fixed.mask.data, 64, 0};
    const int32_t key = k.ctx.secondWinArea;
    // The pose only labels the result: both calls read the same cells through the same view, so
    // their scores are equal and dx tells which pose was kept.
    const Pose p1{0, 4, 4}, p2{0, 8, 8};
    ScoreSampleRuns(&list, &p1, &view, key, &k.ctx, &L);
    const int32_t first = L.items.items[0]->score;
    EXPECT_GT(first, 0);
    EXPECT_EQ(L.items.items[0]->pose.dx, 4);
    // Each run keeps its own best in its own item, and the header holds the sum over both runs.
    EXPECT_EQ(L.header.score, first + L.items.items[1]->score);
    ScoreSampleRuns(&list, &p2, &view, key, &k.ctx, &L);
    // Only a strictly better score may replace a kept pose; otherwise the result would depend on
    // the last pose tried.
    EXPECT_EQ(L.items.items[0]->pose.dx, 4);
    EXPECT_EQ(L.items.items[1]->pose.dx, 4);
    EXPECT_EQ(L.header.pose.dx, 4);
    // A cell outside the mask is not read.
    const MaskView shifted{fixed.mask.data, 64, 62};
    // With a base of 62 the samples fall on cells 62 to 65 of 64, so just two of the four are
    // read. They cannot score more than the first run, which had two samples as well.
    EXPECT_LE(ScoreSampleRun(list.samples, 4, &shifted, key, &k.ctx), first);
    FreeHypothesisList(&L);
    ReleaseSampleList(&list);
    ResetRegionRecord(&fixed);
}

}  // namespace
