// Pair verification without patches on objects made from impressions of
// the synthetic finger: a missing side, genuine against impostor pairs,
// the tolerance and penalised score, and every allocation refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fq_memory.h"
#include "images.h"
#include "matcher_config.h"
#include "print_regions.h"
#include "support/fault_loop.h"
#include "support/roc_metrics.h"

using namespace ridgemx;
namespace pr = print_regions;
namespace sensor = platform::sensor;
using platform::faults::Point;

namespace {

// Differs from PatchConfig only in the second argument of SetupMatcherConfig, 0 here and 1 there.
// It returns by value, so a test can change fields of its own copy without touching another test.
MatcherConfig PlainConfig() {
    MatcherConfig c;
    const int16_t geometry[2] = {128, 8};
    SetupMatcherConfig(5, 0, 192, 192, 96, geometry, 128, 128, 0, &c);
    return c;
}

// Impression k of print seed made into a first-side object.
void* MakeObject(const MatcherConfig* c, uint32_t seed, int k) {
    // The kind of object follows the config: under PlainConfig the tests treat it as a
    // RegionRecord, under PatchConfig as a PatchedRegion. The grey image is cleared as soon as the
    // object is made, and the caller owns the object. A null result means the image or the object
    // could not be made, so callers assert on it first.
    sensor::Impression im(sensor::SharedPrint(seed), pr::Params(seed, k));
    GreyImage g;
    if (!pr::MakeGreyImage(im, &g)) return nullptr;
    void* object = CreateFirstTemplate(c, &g);
    ClearGreyImage(&g);
    return object;
}

TEST(VerifyTemplatePair, AMissingSideScoresNoMatch) {
    MatcherConfig c = PlainConfig();
    void* a = MakeObject(&c, 21, 0);
    ASSERT_NE(a, nullptr);
    PosePrior prior;
    InitPosePrior(&prior);
    for (int side = 0; side < 3; side++) {
        MatchHypothesis h;
        InitHypothesis(&h);
        // The areas and pose start at nonzero values so that the zeros expected below prove a
        // reset, and not just the state InitHypothesis left.
        h.firstArea = h.secondArea = 5;
        h.pose = Pose{3, 4, 5};
        EXPECT_EQ(VerifyTemplatePair(&c, side == 1 ? nullptr : a, side == 0 ? nullptr : (side == 2 ? nullptr : a),
                                     &prior, &h),
                  FQ_OK);
        // A missing side is an answer and not an error: the status is FQ_OK and the score is -999,
        // which lies below the zero floor that real pairs are held to in the next test.
        EXPECT_EQ(h.score, -999);
        EXPECT_EQ(h.firstArea, 0);
        EXPECT_EQ(h.secondArea, 0);
        EXPECT_EQ(h.pose.dx, 0);
        EXPECT_EQ(h.tolerance.dx, 0);
        ReleaseHypothesis(&h);
    }
    FreeTemplateObject(&c, 0, a);
}

// Impression 0 of a print serves as the first side and impression 1 as the second, so a genuine
// pair compares two different impressions of one finger and not an image with itself.
TEST(VerifyTemplatePair, GenuinePairsScoreAboveImpostorPairs) {
    MatcherConfig c = PlainConfig();
    const uint32_t seeds[] = {31, 32, 33, 34};
    void* first[4];
    void* second[4];
    for (int i = 0; i < 4; i++) {
        first[i] = MakeObject(&c, seeds[i], 0);
        second[i] = MakeObject(&c, seeds[i], 1);
        ASSERT_TRUE(first[i] && second[i]);
    }
    std::vector<double> genuine, impostor;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            // Keeps the pair of the same finger and one impostor per row, the next finger with
            // wrap-around. Row 3 keeps j = 3 and j = (3 + 1) % 4 = 0, so the 16 combinations
            // shrink to 4 genuine and 4 impostor pairs.
            if (i != j && (j != (i + 1) % 4)) continue;
            // Prior and hypothesis are set up anew for each pair, so no pose or score carries over
            // from the pair before.
            PosePrior prior;
            InitPosePrior(&prior);
            MatchHypothesis h;
            InitHypothesis(&h);
            ASSERT_EQ(VerifyTemplatePair(&c, first[i], second[j], &prior, &h), FQ_OK);
            EXPECT_GE(h.score, 0);
            // Without patches the total is the pair score itself, with neither a mapping nor a
            // bonus on top.
            EXPECT_EQ(h.pairScore, h.score);
            EXPECT_EQ(h.patchBonus, 0);
            // A third of the tolerance for 32 x 24 cells.
            EXPECT_GT(h.tolerance.angle, 0);
            (i == j ? genuine : impostor).push_back(h.score);
            ReleaseHypothesis(&h);
        }
    const support::RocSummary roc = support::ComputeRoc(genuine, impostor);
    // The start values lie outside the range of the scores, so the first genuine and the first
    // impostor score replace them.
    double gmin = 1e9, imax = -1e9;
    for (double g : genuine) gmin = std::min(gmin, g);
    for (double i : impostor) imax = std::max(imax, i);
    std::printf("pairs: genuine min %.0f, impostor max %.0f, EER %.2f %%\n", gmin, imax, 100 * roc.eer);
    EXPECT_LE(roc.eer, 0.25);
    // Stricter than the error rate bound: the weakest genuine pair must beat the strongest
    // impostor, so one threshold between the two parts all eight pairs.
    EXPECT_GT(gmin, imax);
    // Each object takes part in two pairs, so they are freed after all matching is done.
    for (int i = 0; i < 4; i++) {
        FreeTemplateObject(&c, 0, first[i]);
        FreeTemplateObject(&c, 0, second[i]);
    }
}

TEST(VerifyTemplatePair, ToleranceAndPenalisedScore) {
    MatcherConfig c = PlainConfig();
    MatchHypothesis h;
    InitHypothesis(&h);
    h.pose = Pose{7, 8, 9};
    SetMatchTolerance(&c, 1, &h);
    // Builds the expected tolerance by hand from the 32 by 24 correlation tolerance, scaled by
    // 1/3, and compares it field by field with what SetMatchTolerance stored.
    Pose t;
    CorrelationTolerance(1, PackXY(32, 24), OverlapSide(32, 24), &t);
    ScalePose(1, 3, &t);
    EXPECT_EQ(h.tolerance.angle, t.angle);
    EXPECT_EQ(h.tolerance.dx, t.dx);
    EXPECT_EQ(h.tolerance.dy, t.dy);
    // The middle value of the pose set above is still there: setting the tolerance must not touch
    // the pose.
    EXPECT_EQ(h.pose.dx, 8);
    h.firstArea = h.secondArea = 9;
    ClearHypothesisAreas(&c, &h);
    EXPECT_EQ(h.firstArea, 0);
    EXPECT_EQ(h.secondArea, 0);
    // Never negative; a first side without area divides by nothing.
    EXPECT_EQ(PenalisedPairScore(&c, -5000, 1, 10, 10, 0, c.areaPenaltyParams, c.overlapPenaltyParams), 0);
    EXPECT_GT(PenalisedPairScore(&c, 300, 1, 10, 10, 768, c.areaPenaltyParams, c.overlapPenaltyParams), 0);
    c.firstEffWidth = 0;
    EXPECT_GE(PenalisedPairScore(&c, 100, 1, 10, 10, 0, c.areaPenaltyParams, c.overlapPenaltyParams), 0);
}

TEST(VerifyTemplatePair, EveryAllocationRefused) {
    MatcherConfig c = PlainConfig();
    // The cast holds because PlainConfig makes plain region records. These two are kept as
    // masters, and the loop matches clones of them.
    RegionRecord* a0 = static_cast<RegionRecord*>(MakeObject(&c, 41, 0));
    RegionRecord* b0 = static_cast<RegionRecord*>(MakeObject(&c, 41, 1));
    ASSERT_TRUE(a0 && b0);
    RegionRecord *a = nullptr, *b = nullptr;
    MatchHypothesis h;
    InitHypothesis(&h);
    // The status lives outside both lambdas because body sets it and check judges it after the
    // run.
    FqStatus s = FQ_OK;
    uint32_t refusedStatus = 0;
    support::FaultLoop loop;
    // Fresh copies each run: matching builds the regions' features.
    loop.body = [&] {
        // Both clones are assigned before either is tested, so when one is refused, check still
        // gets the other to free and no pointer from the run before.
        a = CloneRegionRecord(a0);
        b = CloneRegionRecord(b0);
        // Set before the early return, so a refused clone counts as a failed run and not with the
        // status of the previous one.
        s = FQ_ERR_PARAM;
        if (a == nullptr || b == nullptr) return false;
        PosePrior prior;
        InitPosePrior(&prior);
        s = VerifyTemplatePair(&c, a, b, &prior, &h);
        return s == FQ_OK;
    };
    loop.check = [&](const support::FaultRun& r) {
        // The pose search itself goes on without some of its caches, so a
        // refusal there may still end in a score.
        if (r.met) EXPECT_TRUE(s == FQ_ERR_PARAM || s == FQ_OK) << s;
        else EXPECT_EQ(s, FQ_OK);
        // Counts the refusals that came out as an error. The final check wants at least one, so
        // that accepting FQ_OK above cannot hide a matcher that reports none.
        if (r.met && s == FQ_ERR_PARAM) refusedStatus++;
        // The hypothesis is initialised once before the loop and used again after each release, so
        // ReleaseHypothesis has to leave it ready for the next match.
        ReleaseHypothesis(&h);
        FreeRegionRecord(a);
        FreeRegionRecord(b);
    };
    const support::FaultLoopResult r = support::RunFaultLoop(loop);
    EXPECT_TRUE(r.Clean()) << r;
    // Guards against a loop that passes because it hardly refused anything.
    EXPECT_GT(r.refused, 3u) << r;
    EXPECT_GT(refusedStatus, 0u);
    FreeRegionRecord(a0);
    FreeRegionRecord(b0);
}

}  // namespace

// ------------------------------------------------------------ the patch path

namespace {

MatcherConfig PatchConfig() {
    MatcherConfig c;
    const int16_t geometry[2] = {128, 8};
    SetupMatcherConfig(5, 1, 192, 192, 96, geometry, 128, 128, 0, &c);
    return c;
}

// Twin of MakeObject for the second side. The result goes back through FreeSecondTemplate, with a
// config that has the same patch settings as the one that made it.
void* MakeSecond(const MatcherConfig* c, uint32_t seed, int k) {
    sensor::Impression im(sensor::SharedPrint(seed), pr::Params(seed, k));
    GreyImage g;
    if (!pr::MakeGreyImage(im, &g)) return nullptr;
    void* object = CreateSecondTemplate(c, &g);
    ClearGreyImage(&g);
    return object;
}

// Owns a config and the two objects made under it, and frees each by the function for its side.
// Equal seeds give a genuine pair, different seeds an impostor pair. Either pointer may be null
// after construction, so tests assert on both. Do not copy it: both copies would free the same
// objects.
struct PatchPair {
    MatcherConfig c = PatchConfig();
    void* first = nullptr;
    void* second = nullptr;
    PatchPair(uint32_t seed, uint32_t other) {
        first = MakeObject(&c, seed, 0);
        second = MakeSecond(&c, other, 1);
    }
    ~PatchPair() {
        FreeTemplateObject(&c, 0, first);
        FreeSecondTemplate(&c, second);
    }
    // Takes a fresh prior per call, so repeated calls do not influence each other through it.
    FqStatus Verify(MatchHypothesis* h) {
        PosePrior prior;
        InitPosePrior(&prior);
        return VerifyTemplatePair(&c, first, second, &prior, h);
    }
};

TEST(VerifyPatchedPair, ObjectsOfThePatchKinds) {
    PatchPair p(22, 22);
    ASSERT_TRUE(p.first && p.second);
    // The two sides differ in layout: the first object holds its region inside itself, while the
    // second points to a record it owns and keeps a patch set with its own image.
    const PatchedRegion* a = static_cast<const PatchedRegion*>(p.first);
    EXPECT_EQ(a->patches.count, 5);
    EXPECT_GT(a->region.cellCount, 0);
    const PatchSetTemplate* b = static_cast<const PatchSetTemplate*>(p.second);
    EXPECT_EQ(GetTemplateObject(&p.c, 0, p.second), b->record);
    EXPECT_EQ(b->ownsRecord, 1u);
    EXPECT_EQ(b->patches.ownsImage, 1u);
    EXPECT_EQ(b->patches.image->width, 192);
    // With patch scoring off but patches on the second side, its object is
    // still read (and freed) through the holder: it must be one.
    MatcherConfig off = p.c;
    SetPatchScoring(0, 0, &off);
    void* holder = MakeSecond(&off, 22, 1);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(TemplateCellCount(&off, 0, holder), b->record->cellCount);
    FreeSecondTemplate(&off, holder);
    // The holder is freed before this flag changes, because the flag decides whether a second
    // object is read as a holder. From here on MakeSecond gives the bare object, and
    // GetTemplateObject returns the pointer it was given.
    off.secondHasPatches = 0;
    void* plain = MakeSecond(&off, 22, 1);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(GetTemplateObject(&off, 0, plain), plain);
    FreeSecondTemplate(&off, plain);
    // Copies for a new match.
    void* copy = nullptr;
    // The source is a second-side holder but the result is a first-side PatchedRegion, which is
    // why it is freed with FreeTemplateObject further down.
    ASSERT_EQ(CloneFirstTemplate(&p.c, p.second, &copy), FQ_OK);
    EXPECT_EQ(static_cast<PatchedRegion*>(copy)->patches.count, 5);
    EXPECT_EQ(static_cast<PatchedRegion*>(copy)->region.cellCount, b->record->cellCount);
    void* second = CloneSecondTemplate(&p.c, p.second);
    ASSERT_NE(second, nullptr);
    // The clone must have pixels of its own, so that either object can be freed without harm to
    // the other.
    EXPECT_NE(static_cast<PatchSetTemplate*>(second)->patches.image->pixels, b->patches.image->pixels);
    FreeTemplateObject(&p.c, 0, copy);
    FreeSecondTemplate(&p.c, second);
}

TEST(VerifyPatchedPair, AMissingSideScoresNoMatch) {
    PatchPair p(23, 23);
    ASSERT_TRUE(p.first && p.second);
    // The table covers the first side missing, the second missing and both missing. All three must
    // give the same result.
    const struct {
        bool first, second;
    } cases[] = {{false, true}, {true, false}, {false, false}};
    for (const auto& k : cases) {
        MatchHypothesis h;
        InitHypothesis(&h);
        h.firstArea = h.secondArea = 5;
        PosePrior prior;
        InitPosePrior(&prior);
        EXPECT_EQ(VerifyTemplatePair(&p.c, k.first ? p.first : nullptr, k.second ? p.second : nullptr, &prior, &h),
                  FQ_OK);
        EXPECT_EQ(h.score, -999);
        EXPECT_EQ(h.firstArea, 0);
        EXPECT_EQ(h.secondArea, 0);
        ReleaseHypothesis(&h);
    }
}

TEST(VerifyPatchedPair, GenuinePairsScoreAboveImpostorPairs) {
    const uint32_t seeds[] = {31, 32, 33, 34};
    std::vector<double> genuine, impostor;
    int bonusPairs = 0;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            if (i != j && (j != (i + 1) % 4)) continue;
            // Objects are built for each pair and freed at the end of the iteration, so no pair
            // sees features or patches that an earlier match has changed.
            PatchPair p(seeds[i], seeds[j]);
            ASSERT_TRUE(p.first && p.second);
            MatchHypothesis h;
            InitHypothesis(&h);
            ASSERT_EQ(p.Verify(&h), FQ_OK);
            EXPECT_GE(h.patchBonus, 0);
            EXPECT_GT(h.tolerance.angle, 0);
            if (h.found) {
                // One point per patch, one triple and value per matched one.
                ASSERT_NE(h.patchPoints, nullptr);
                EXPECT_EQ(h.patchPoints->count, 5);
                int matched = 0;
                // A first value of -100 marks a patch without a match. With five points of which
                // two carry the mark, matched is 3, and the pose and value lists must then hold 3
                // entries each.
                for (int k = 0; k < h.patchPoints->count; k++) matched += h.patchPoints->data[k].first != -100;
                EXPECT_EQ(h.patchPoses->count, matched);
                EXPECT_EQ(h.patchValues->count, matched);
            }
            // Adds one for a genuine pair with a positive bonus. At least three of the four must
            // earn one, so the patches are shown to contribute and not merely to do no harm.
            bonusPairs += i == j && h.patchBonus > 0;
            (i == j ? genuine : impostor).push_back(h.score);
            ReleaseHypothesis(&h);
        }
    const support::RocSummary roc = support::ComputeRoc(genuine, impostor);
    double gmin = 1e9, imax = -1e9;
    for (double g : genuine) gmin = std::min(gmin, g);
    for (double i : impostor) imax = std::max(imax, i);
    std::printf("patch pairs: genuine min %.0f, impostor max %.0f, EER %.2f %%\n", gmin, imax, 100 * roc.eer);
    EXPECT_LE(roc.eer, 0.25);
    EXPECT_GT(gmin, imax);
    EXPECT_GE(bonusPairs, 3);
}

TEST(VerifyPatchedPair, FollowUpScores) {
    // The bonus of the matched patches: their triples' values, else the values.
    const Triple16 triples[2] = {{6000, 30, 450}, {5000, 20, 400}};
    // The cast only fits the pointer type of TripleArray. The triples are declared const, so
    // nothing called with this list may write to them.
    TripleArray t{const_cast<Triple16*>(triples), 2, 2};
    int16_t values[2] = {10, 10};
    I16Array v{values, 2, 2};
    I16Array computed;
    ASSERT_EQ(CreateI16Array(2, &computed), FQ_OK);
    // Takes the same route by hand, from triples to values to bonus, to get the number the first
    // case must return.
    PatchValues(&t, &computed);
    const int16_t expected = PatchBonus(&computed);
    FreeI16Array(&computed);
    TripleArray none{nullptr, 0, 0};
    const struct {
        const TripleArray* indexList;
        const I16Array* matched;
        int16_t bonus;
    } cases[] = {{&t, &v, expected}, {&none, &v, 14}, {&none, nullptr, 0}, {nullptr, nullptr, 0}};
    for (const auto& k : cases) EXPECT_EQ(PatchListBonus(k.indexList, k.matched), k.bonus);
    // The caller's values must come through unchanged, also when the bonus was worked out from the
    // triples.
    EXPECT_EQ(values[0], 10);

    PatchPair p(35, 35);
    ASSERT_TRUE(p.first && p.second);
    MatchHypothesis h;
    InitHypothesis(&h);
    ASSERT_EQ(p.Verify(&h), FQ_OK);
    ASSERT_TRUE(h.found);
    const Pair16 area = p.c.areaPenaltyParams, overlap = p.c.overlapPenaltyParams;
    // Scores the verified pair again, then rebuilds the total from its parts: the penalised pair
    // score, mapped by MapPatchScore, plus the bonus of the patch lists.
    const int32_t total = ScoreHypothesisPair(&p.c, 1, 10, 10, area, overlap, &h);
    const int16_t s = PenalisedPairScore(&p.c, h.baseScore, 1, 10, 10, h.overlap, area, overlap);
    const int16_t bonus = PatchListBonus(h.patchPoses, h.patchValues);
    EXPECT_EQ(h.pairScore, s);
    EXPECT_EQ(h.patchBonus, bonus);
    EXPECT_EQ(total, MapPatchScore(1, 1, static_cast<int32_t>(p.c.sizeClass), s) + bonus);
    EXPECT_EQ(h.score, total);
    MatcherConfig off = p.c;
    // With patch scoring off the result is the penalised score without the mapping, and the bonus
    // left from the call above must be cleared.
    off.patchScoring = 0;
    EXPECT_EQ(ScorePendingHypothesis(&off, 1, 10, 10, area, overlap, &h), s);
    EXPECT_EQ(h.patchBonus, 0);
    h.found = 0;
    // A hypothesis that was not found is not scored again: the score it already holds, here an
    // arbitrary 77, comes back.
    h.score = 77;
    EXPECT_EQ(ScorePendingHypothesis(&p.c, 1, 10, 10, area, overlap, &h), 77);
    // Restored so that the subtraction below works on a hypothesis marked as found.
    h.found = 1;

    // What the pair covers leaves the second region, and the matched patch
    // points leave the second patch set's blocks.
    const PatchSetTemplate* b = static_cast<const PatchSetTemplate*>(p.second);
    // Read before the call, because the subtraction changes the second record in place.
    const int16_t before = b->record->cellCount;
    int16_t counts[2] = {-1, -1};
    ASSERT_EQ(SubtractMatchedArea(&p.c, p.first, p.second, &h, counts), FQ_OK);
    EXPECT_LT(b->record->cellCount, before);
    const BlockMap* block = b->patches.block;
    int cleared = 0;
    for (int k = 0; k < h.patchPoints->count; k++) {
        const Pair16 q = h.patchPoints->data[k];
        // An unmatched patch has no block to check. Its marker would give x = (-100 + 96) / 4 =
        // -1, outside the map.
        if (q.first == -100) continue;
        // Shifts the point by 96 and 48 and divides by 4 to get its block: point (0, 0) falls on x
        // = 24, y = 12. The assertion after it keeps the pixel index inside the map.
        const int x = (q.first + 96) / 4, y = (q.second + 48) / 4;
        ASSERT_TRUE(x >= 0 && y >= 0 && x < block->width && y < block->height);
        EXPECT_EQ(block->pixels[y * block->width + x], 0);
        cleared++;
    }
    // Without a matched patch the loop would check nothing and still pass.
    EXPECT_GT(cleared, 0);
    // A missing first side is no error here either, and it reports a count of 0.
    EXPECT_EQ(SubtractMatchedArea(&p.c, nullptr, p.second, &h, counts), FQ_OK);
    EXPECT_EQ(counts[0], 0);
    ReleaseHypothesis(&h);
}

TEST(VerifyPatchedPair, EveryAllocationRefused) {
    MatcherConfig c = PatchConfig();
    void* a0 = MakeObject(&c, 42, 0);
    void* b0 = MakeSecond(&c, 42, 1);
    ASSERT_TRUE(a0 && b0);
    void *a = nullptr, *b = nullptr;
    MatchHypothesis h;
    InitHypothesis(&h);
    FqStatus s = FQ_OK;
    support::FaultLoop loop;
    loop.body = [&] {
        s = FQ_ERR_PARAM;
        // The first side is cloned from the second object, so its region is that of impression 1.
        // What comes from impression 0 is the patch record copied in below.
        if (CloneFirstTemplate(&c, b0, &a) != FQ_OK) return false;
        // The copy rebuilt its patches; the original's serve the match.
        CopyPatchRecord(&static_cast<PatchedRegion*>(a0)->patches, &static_cast<PatchedRegion*>(a)->patches);
        b = CloneSecondTemplate(&c, b0);
        if (b == nullptr) return false;
        PosePrior prior;
        InitPosePrior(&prior);
        s = VerifyTemplatePair(&c, a, b, &prior, &h);
        return s == FQ_OK;
    };
    loop.check = [&](const support::FaultRun& r) {
        if (r.met) EXPECT_TRUE(s == FQ_ERR_PARAM || s == FQ_OK) << s;
        else EXPECT_EQ(s, FQ_OK);
        // A scored pair keeps a point for every patch, a triple and a value
        // for every matched one: no list is lost unseen.
        if (s == FQ_OK && h.found) {
            ASSERT_TRUE(h.patchPoints && h.patchPoses && h.patchValues);
            EXPECT_EQ(h.patchPoints->count, 5);
            EXPECT_EQ(h.patchPoses->count, h.patchValues->count);
        }
        ReleaseHypothesis(&h);
        FreeTemplateObject(&c, 0, a);
        FreeSecondTemplate(&c, b);
        // The body can return before b is assigned. Without this reset the next check would free
        // the pointer of an earlier run a second time.
        a = b = nullptr;
    };
    const support::FaultLoopResult r = support::RunFaultLoop(loop);
    EXPECT_TRUE(r.Clean()) << r;
    EXPECT_GT(r.refused, 10u) << r;
    FreeTemplateObject(&c, 0, a0);
    FreeSecondTemplate(&c, b0);
}

}  // namespace
