// Score thresholds, the matcher configuration's set-up, its areas,
// threshold accessors and tests, and the template objects of a side.
#include <gtest/gtest.h>

#include "fq_memory.h"
#include "matcher_config.h"

using namespace ridgemx;

namespace {

// Sensor geometry handed to each configuration built here; 128 x 8 is also the size that selects
// the narrow threshold table.
const int16_t kGeometry[2] = {128, 8};

// The library's own set-up: five segments, patches on, 192 x 96 images.
MatcherConfig LibraryConfig() {
    // The images are 192 wide but the effective width of both sides is 128, and the area tests
    // below build on the latter. The configuration is returned by value, so a test can change its
    // own.
    MatcherConfig c;
    SetupMatcherConfig(5, 1, 192, 192, 96, kGeometry, 128, 128, 0, &c);
    return c;
}

// The score needed falls as more false accepts are allowed. Zero gives the top of a table, 200
// wide or 230 narrow, and large inputs stop at its floor, 5 or 10; the wide table is already at
// its floor at 8561.
TEST(Thresholds, FromFalseAccepts) {
    struct Case {
        uint16_t x;
        const ThresholdTable* table;
        uint16_t score;
    } cases[] = {
        {65535, &kWideThresholds, 5},  {65535, &kNarrowThresholds, 10}, {8561, &kWideThresholds, 5},
        {0, &kWideThresholds, 200},    {0, &kNarrowThresholds, 230},    {3, &kWideThresholds, 150},
        {1, &kWideThresholds, 160},    {1, &kNarrowThresholds, 165},    {2, &kNarrowThresholds, 150},
        {100, &kWideThresholds, 108},  {5000, &kWideThresholds, 32},    {2000, &kNarrowThresholds, 26},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThresholdFromFalseAccepts(c.x, c.table), c.score)
            << c.x << (c.table == &kWideThresholds ? " wide" : " narrow");
}

// Here the score rises with the level, the reverse of the false-accept lookup, but it stops at the
// same ends: 5 and 200 wide, 10 and 230 narrow. Between listed points it climbs gradually, for
// instance from 70 at 1000 to 100 at 1150 in the wide table.
TEST(Thresholds, FromLevel) {
    struct Case {
        uint16_t x;
        const ThresholdTable* table;
        uint16_t score;
    } cases[] = {
        {0, &kWideThresholds, 5},      {690, &kWideThresholds, 5},       {1000, &kWideThresholds, 70},
        {1150, &kWideThresholds, 100}, {3000, &kWideThresholds, 200},    {65535, &kNarrowThresholds, 230},
        {1120, &kNarrowThresholds, 10}, {1200, &kNarrowThresholds, 60},  {2480, &kNarrowThresholds, 180},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThresholdFromLevel(c.x, c.table), c.score)
            << c.x << (c.table == &kWideThresholds ? " wide" : " narrow");
}

// Mode 2 treats the level as a number of false accepts, shared among the templates if perTemplate
// is set and used whole otherwise, so level 3 undivided gives 150. Modes 0 and 1 look the score up
// by level: 1000 gives 70 whether the count is 1 or 5.
TEST(Thresholds, MatchThresholdBySettings) {
    struct Case {
        uint16_t count, level, mode;
        uint32_t perTemplate;
        const ThresholdTable* table;
        uint16_t score;
    } cases[] = {
        {3, 10, 2, 1, &kWideThresholds, 150},   // target (1 + 10) / 3 = 3
        {4, 1, 2, 1, &kWideThresholds, 160},    // target 0, raised to 1
        {1, 1, 2, 1, &kWideThresholds, 160},    {1, 1, 2, 1, &kNarrowThresholds, 165},
        {9, 1, 2, 1, &kNarrowThresholds, 165},  {3, 3, 2, 0, &kWideThresholds, 150},
        {1, 0, 1, 1, &kWideThresholds, 160},    // level 0 by false accepts 1
        {1, 1000, 1, 1, &kWideThresholds, 70},  {5, 1000, 0, 0, &kWideThresholds, 70},
        {0, 10, 2, 1, &kWideThresholds, 135},   // no count is taken as one template
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchThresholdWith(c.count, c.level, c.mode, c.perTemplate, c.table), c.score)
            << c.count << " " << c.level << " " << c.mode << " " << c.perTemplate;
    // The library's sensor is 128 x 8: the narrow table with the defaults.
    EXPECT_EQ(ThresholdTableFor(128, 8), &kNarrowThresholds);
    EXPECT_EQ(ThresholdTableFor(192, 16), &kWideThresholds);
    // The defaults give 165, the narrow score for one false accept. Seven templates change
    // nothing, because the shared target does not drop below 1.
    EXPECT_EQ(GetMatchThreshold(1), 165);
    EXPECT_EQ(GetMatchThreshold(7), 165);
}

// A match is certain only above the highest score its table can demand, so 200 and 230 themselves
// do not qualify.
TEST(Thresholds, CertainMatchAndQuality) {
    EXPECT_FALSE(IsCertainMatchOn(200, &kWideThresholds));
    EXPECT_TRUE(IsCertainMatchOn(201, &kWideThresholds));
    EXPECT_FALSE(IsCertainMatch(230));
    EXPECT_TRUE(IsCertainMatch(231));
    EXPECT_EQ(ScaleQualityScore(4610, 192, 16), 100);
    // The same raw value scales higher on the smaller sensor, but not in proportion: a third of
    // the area lifts 100 to 149.
    EXPECT_EQ(ScaleQualityScore(4610, 128, 8), 149);
    EXPECT_EQ(ScaleQualityScore(0, 128, 8), 0);
}

TEST(Config, SetupLeavesTheLibrarysValues) {
    MatcherConfig c = LibraryConfig();
    EXPECT_EQ(c.firstHasPatches, 1u);
    EXPECT_EQ(c.secondHasPatches, 1u);
    EXPECT_EQ(c.patchScoring, 1u);
    EXPECT_EQ(c.scaleFlag, 1u);
    EXPECT_EQ(c.secondScaleFlag, 1u);
    // The full set-up ends with other segment counts than InitMatcherConfig, which leaves 4 and 1
    // for five segments in the next test.
    EXPECT_EQ(c.minSegments, 2);
    EXPECT_EQ(c.extraSegments, 5);
    EXPECT_EQ(c.segmentsFirst, 5);
    EXPECT_EQ(c.firstEffWidth, 128);
    EXPECT_EQ(c.secondEffWidth, 128);
    EXPECT_EQ(c.setupDone, 1u);
    EXPECT_EQ(c.firstSelector, 1u);
    EXPECT_EQ(c.secondSelector, 0u);
    EXPECT_EQ(c.baseScoreFloor, -300);
    EXPECT_EQ(c.areaPenaltyParams.first, 15);
    EXPECT_EQ(c.areaPenaltyParams.second, 10);
    EXPECT_EQ(c.geometry[0], 128);
    EXPECT_EQ(c.geometry[1], 8);
    // The block was chosen from the full width (size class 1); the class is
    // then that of the effective width.
    EXPECT_EQ(c.sizeClass, 0u);
    // The first row applies without patch scoring, the second with it. The columns are the strict
    // score, the normal score, the lower and upper stage thresholds, the reject floor and the two
    // accept thresholds, as the accessor test further down reads them.
    const int16_t block[2][7] = {{80, 120, 140, 220, 110, 180, 340}, {40, 70, 100, 190, 50, 100, 250}};
    for (int r = 0; r < 2; r++)
        for (int k = 0; k < 7; k++) EXPECT_EQ(c.thresholdBlock[r][k], block[r][k]) << r << " " << k;
}

// The class depends on the scale flag as well as the size: 192 x 96 is class 3 without the flag
// and class 1 with it. Area alone does not order the classes either, since 128 x 128 is class 2
// although it is smaller than 192 x 96.
TEST(Config, ThresholdBlockByScaleFlagAndSizeClass) {
    struct Case {
        uint32_t scaleFlag;
        int16_t width, height;
        uint32_t sizeClass;
        int16_t row0c0, row0c1, row1c6;
    } cases[] = {
        {0, 192, 128, 4, 45, 110, 300}, {0, 192, 96, 3, 100, 120, 290}, {1, 64, 64, 0, 80, 120, 250},
        {1, 192, 96, 1, 80, 120, 250},  {1, 192, 192, 3, 50, 80, 290},  {1, 128, 128, 2, 80, 110, 290},
        {1, 256, 256, 4, 80, 110, 290},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.scaleFlag << " " << k.width << "x" << k.height);
        MatcherConfig c;
        InitMatcherConfig(5, 0, k.width, k.width, k.height, k.scaleFlag, kGeometry, 1, &c);
        EXPECT_EQ(c.sizeClass, k.sizeClass);
        EXPECT_EQ(c.thresholdBlock[0][0], k.row0c0);
        EXPECT_EQ(c.thresholdBlock[0][1], k.row0c1);
        EXPECT_EQ(c.thresholdBlock[1][6], k.row1c6);
        EXPECT_EQ(c.minSegments, 4);
        EXPECT_EQ(c.extraSegments, 1);
        EXPECT_EQ(c.setupDone, 0u);
        EXPECT_EQ(c.wideDescriptorRange, 1u);
    }
    MatcherConfig c;
    InitMatcherConfig(8, 0, 192, 192, 96, 1, kGeometry, 0, &c);
    // The minimum is one less than the number of segments: 7 of 8 here, 4 of 5 above.
    EXPECT_EQ(c.minSegments, 7);
}

TEST(Config, SelfMatchSizesAndPatchScoring) {
    MatcherConfig c = LibraryConfig(), self;
    // Cleared before deriving, to show that a self match takes the second side's properties from
    // the first. The second side loses its patches although it had them in the source, and patch
    // scoring goes with them.
    c.firstHasPatches = 0;
    DeriveSelfMatchConfig(&c, &self);
    EXPECT_EQ(self.secondHasPatches, 0u);
    EXPECT_EQ(self.patchScoring, 0u);
    EXPECT_EQ(self.secondSelector, 1u);
    EXPECT_EQ(self.secondEffWidth, 128);
    EXPECT_EQ(self.segmentsSecond, 5);
    // Each size is packed with the height in the upper 16 bits and the width in the lower:
    // 0x00600040 is 64 wide and 96 high. The effective width follows the new width but is capped
    // at 128, so 192 becomes 128 while 64 stays.
    SetPairImageSizes(0x00600040u, 0x004000C0u, &c);
    EXPECT_EQ(c.firstWidth, 64);
    EXPECT_EQ(c.firstHeight, 96);
    EXPECT_EQ(c.secondWidth, 192);
    EXPECT_EQ(c.secondHeight, 64);
    EXPECT_EQ(c.firstEffWidth, 64);
    EXPECT_EQ(c.secondEffWidth, 128);
    MatcherConfig p = LibraryConfig();
    p.secondHasPatches = 0;
    // Patch scoring needs patches on both sides, so the request is refused here; the stage is
    // stored all the same.
    SetPatchScoring(1, 2, &p);
    EXPECT_EQ(p.patchScoring, 0u);
    EXPECT_EQ(p.stage, 2u);
    MatcherConfig q = LibraryConfig();
    SetPatchScoring(1, 1, &q);
    EXPECT_EQ(q.patchScoring, 1u);
    SetPatchScoring(0, 0, &q);
    EXPECT_EQ(q.patchScoring, 0u);
    // Side 1 is the first template and side 0 the second, the reverse of what the numbers suggest.
    EXPECT_EQ(SideHasPatches(1, &p), 1u);
    EXPECT_EQ(SideHasPatches(0, &p), 0u);
}

TEST(Config, Areas) {
    MatcherConfig c = LibraryConfig();
    EXPECT_EQ(ConfigImageArea(&c), 128 * 96);
    // Areas are counted in blocks of 4 x 4 pixels, from the effective width: 128 / 4 = 32 columns
    // by 96 / 4 = 24 rows.
    EXPECT_EQ(ConfigBlockArea(&c), 768);
    EXPECT_EQ(SideBlockArea(1, &c), 24 * 32);
    // Of the 768 blocks a fifth is 153.6 and three fifths are 460.8; the fractions are dropped.
    EXPECT_EQ(SmallAreaLimit(&c), 153);
    EXPECT_EQ(LargeAreaLimit(&c), 460);
    const int16_t limits[] = {0, 53, 153, 153, 153};
    for (uint32_t stage = 0; stage < 5; stage++) {
        c.stage = stage;  // a stage beyond 2 takes the last share
        EXPECT_EQ(UncoveredLimit(&c), limits[stage]) << stage;
    }
    // The overlap takes the smaller width and height, less the shift in blocks. A pose of -20 and
    // 8 pixels moves 5 columns and 2 rows, leaving 27 x 22. A shift beyond the image, such as 300
    // pixels or 75 blocks, gives 0 and not a negative area. All poses here are unturned.
    struct Case {
        int16_t firstEff, secondEff, firstH, secondH;
        Pose pose;
        int16_t area;
    } cases[] = {
        {128, 128, 96, 96, {0, 0, 0}, 24 * 32},      {192, 128, 96, 64, {0, 0, 0}, 16 * 32},
        {128, 192, 64, 96, {0, 0, 0}, 16 * 32},      {128, 128, 96, 96, {0, -20, 8}, 22 * 27},
        {128, 128, 96, 96, {0, 300, 0}, 0},          {128, 128, 96, 96, {0, 0, -200}, 0},
    };
    for (const Case& k : cases) {
        c.firstEffWidth = k.firstEff;
        c.secondEffWidth = k.secondEff;
        c.firstHeight = k.firstH;
        c.secondHeight = k.secondH;
        EXPECT_EQ(OverlapBlockArea(&c, &k.pose), k.area) << k.firstEff << " " << k.secondEff << " " << k.pose.dx;
    }
}

TEST(Config, ThresholdAccessorsByRow) {
    MatcherConfig c = LibraryConfig();
    // Patch scoring selects the row, with one exception: the two pair thresholds are 80 and 120 in
    // both cases, the values of the first row. The middle threshold is the mean of lower and
    // upper, (140 + 220) / 2 = 180 and (100 + 190) / 2 = 145, unless the upper one is asked for.
    struct Row {
        uint32_t scoring;
        int16_t strictScore, strictPair, score, pair, lower, upper, mid, midUpper, reject, accept, acceptUpper,
            offset;
    } rows[] = {{0, 80, 80, 120, 120, 140, 220, 180, 220, 110, 180, 340, 0},
                {1, 40, 80, 70, 120, 100, 190, 145, 190, 50, 100, 250, -35}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.scoring);
        c.patchScoring = r.scoring;
        EXPECT_EQ(StrictScoreThreshold(&c), r.strictScore);
        EXPECT_EQ(StrictPairThreshold(&c), r.strictPair);
        EXPECT_EQ(ScoreThreshold(&c), r.score);
        EXPECT_EQ(PairThreshold(&c), r.pair);
        EXPECT_EQ(StageThreshold(&c, 0), r.lower);
        EXPECT_EQ(StageThreshold(&c, 1), r.upper);
        EXPECT_EQ(LowerStageThreshold(&c), r.lower);
        EXPECT_EQ(UpperStageThreshold(&c), r.upper);
        EXPECT_EQ(MidStageThreshold(0, &c), r.mid);
        EXPECT_EQ(MidStageThreshold(1, &c), r.midUpper);
        EXPECT_EQ(RejectFloor(&c), r.reject);
        EXPECT_EQ(AcceptThreshold(&c, 0), r.accept);
        EXPECT_EQ(AcceptThreshold(&c, 1), r.acceptUpper);
        EXPECT_EQ(PatchScoringOffset(&c), r.offset);
        EXPECT_EQ(PairListCapacity(&c), 5);
    }
    // The score for no match lies well below the base floor of -300, so the two can't be confused.
    EXPECT_EQ(NoMatchScore(), -999);
    EXPECT_EQ(ScoreCeiling(), 10000);
}

// Sets just the fields the threshold tests read; everything else keeps its initial value.
MatchHypothesis Scored(int32_t score, int16_t pairScore, int16_t secondArea = 0, int16_t overlap = 0) {
    MatchHypothesis h;
    InitHypothesis(&h);
    h.score = score;
    h.pairScore = pairScore;
    h.secondArea = secondArea;
    h.overlap = overlap;
    return h;
}

// Both scores must reach their limits, and equality passes. The segment test wants 145, or 190
// with upperOnly, and a pair score of 120; the pair test wants 70 and 120 and ignores upperOnly.
// With strict set both use 40 and 80.
TEST(Config, ThresholdTestsOnHypotheses) {
    MatcherConfig c = LibraryConfig();  // row 1
    struct Case {
        int32_t score;
        int16_t pairScore;
        uint32_t upperOnly, strict;
        bool segment, pair;
    } cases[] = {
        {145, 120, 0, 0, true, true},   {144, 120, 0, 0, false, true},  {145, 119, 0, 0, false, false},
        {190, 120, 1, 0, true, true},   {189, 120, 1, 0, false, true},  {70, 120, 0, 0, false, true},
        {69, 120, 0, 0, false, false},  {40, 80, 0, 1, true, true},     {39, 80, 1, 1, false, false},
        {40, 79, 0, 1, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.score << " " << k.pairScore << " " << k.upperOnly << k.strict);
        MatchHypothesis h = Scored(k.score, k.pairScore);
        EXPECT_EQ(PassesSegmentThresholds(&c, &h, k.upperOnly, k.strict), k.segment);
        EXPECT_EQ(PassesPairThresholds(&c, &h, k.upperOnly, k.strict), k.pair);
    }
    // A missing hypothesis simply fails and is not an error.
    EXPECT_FALSE(PassesSegmentThresholds(&c, nullptr, 0, 0));
    EXPECT_FALSE(PassesPairThresholds(&c, nullptr, 0, 1));
    MatchHypothesis h = Scored(100, 0);
    // Only the score counts here: a pair score of 0 does not prevent acceptance at exactly 100.
    EXPECT_TRUE(MeetsAcceptThreshold(&h, &c));
    h.score = 99;
    EXPECT_FALSE(MeetsAcceptThreshold(&h, &c));
}

// Acceptance needs the upper stage threshold, 220 in this row, and an uncovered area strictly
// below the stage's limit. At stage 1 the limit is 53, so 552 - 500 = 52 passes and 53 fails; at
// stage 2 it is 153. An overlap larger than the area does not help at stage 0, although -900 is
// below 0.
TEST(Config, AcceptsHypothesisByStageAndUncoveredArea) {
    MatcherConfig c = LibraryConfig();
    c.patchScoring = 0;
    struct Case {
        uint32_t stage;
        int32_t score;
        int16_t secondArea, overlap;
        bool accepted;
    } cases[] = {
        {0, 10000, 500, 500, false}, {0, 10000, 0, 900, false},  // stage 0: the limit is 0
        {1, 220, 552, 500, true},    {1, 220, 553, 500, false},  {1, 219, 500, 500, false},
        {2, 220, 652, 500, true},    {2, 220, 653, 500, false},  {2, 220, 0, 900, true},
    };
    for (const Case& k : cases) {
        c.stage = k.stage;
        MatchHypothesis h = Scored(k.score, 0, k.secondArea, k.overlap);
        EXPECT_EQ(AcceptsHypothesis(&c, &h), k.accepted) << k.stage << " " << k.score << " " << k.secondArea;
    }
    EXPECT_FALSE(AcceptsHypothesis(&c, nullptr));
}

TEST(Config, TemplateObjectsOfEachSide) {
    MatcherConfig c = LibraryConfig();
    // Allocated as its own block, because FreeTemplateObject at the end frees the record's memory
    // too; a local record could not be passed there.
    RegionRecord* r = static_cast<RegionRecord*>(MemAlloc(sizeof(RegionRecord)));
    InitRegionRecord(r);
    ASSERT_EQ(AllocRegionMask(8, 4, 0, r), FQ_OK);
    for (int i = 0; i < 12; i++) r->mask.data[i] = 3;
    CountRegionCells(r);
    // Stands in for a second-side object with patches, where the region is reached through a
    // pointer at the start. On the first side the object passed is itself the region.
    struct Holder {
        RegionRecord* record;
        uint32_t other[11];
    } holder{r, {}};
    EXPECT_EQ(GetTemplateObject(&c, 0, &holder), r);
    EXPECT_EQ(GetTemplateObject(&c, 1, r), r);
    EXPECT_EQ(GetTemplateObject(&c, 0, nullptr), nullptr);
    EXPECT_EQ(TemplateCellCount(&c, 0, &holder), 12);
    EXPECT_EQ(TemplateCellCount(&c, 1, nullptr), 0);
    // Once the second side has no patches, its object is the region itself and no longer a holder.
    c.secondHasPatches = 0;
    EXPECT_EQ(GetTemplateObject(&c, 0, r), r);
    // Without patches a side's objects are regions: copied, and freed with
    // their block.
    c.firstHasPatches = 0;
    void* copy = nullptr;
    ASSERT_EQ(CloneFirstTemplate(&c, r, &copy), FQ_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(static_cast<RegionRecord*>(copy)->cellCount, 12);
    EXPECT_EQ(static_cast<RegionRecord*>(copy)->histogram, nullptr);
    void* second = CloneSecondTemplate(&c, r);
    ASSERT_NE(second, nullptr);
    // Cloned from the first side but freed as side 0, which works because neither side has patches
    // now and both hold plain regions.
    FreeTemplateObject(&c, 0, copy);
    FreeSecondTemplate(&c, second);
    // Frees the original together with its block, so neither the record nor the holder's pointer
    // may be used afterwards.
    FreeTemplateObject(&c, 1, r);
    FreeTemplateObject(&c, 1, nullptr);
}

}  // namespace
