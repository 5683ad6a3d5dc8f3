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

MatcherConfig PlainConfig() {
    MatcherConfig c;
    const int16_t geometry[2] = {128, 8};
    SetupMatcherConfig(5, 0, 192, 192, 96, geometry, 128, 128, 0, &c);
    return c;
}

// Impression k of print seed made into a first-side object.
void* MakeObject(const MatcherConfig* c, uint32_t seed, int k) {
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
        h.firstArea = h.secondArea = 5;
        h.pose = Pose{3, 4, 5};
        EXPECT_EQ(VerifyTemplatePair(&c, side == 1 ? nullptr : a, side == 0 ? nullptr : (side == 2 ? nullptr : a),
                                     &prior, &h),
                  FQ_OK);
        EXPECT_EQ(h.score, -999);
        EXPECT_EQ(h.firstArea, 0);
        EXPECT_EQ(h.secondArea, 0);
        EXPECT_EQ(h.pose.dx, 0);
        EXPECT_EQ(h.tolerance.dx, 0);
        ReleaseHypothesis(&h);
    }
    FreeTemplateObject(&c, 0, a);
}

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
            if (i != j && (j != (i + 1) % 4)) continue;
            PosePrior prior;
            InitPosePrior(&prior);
            MatchHypothesis h;
            InitHypothesis(&h);
            ASSERT_EQ(VerifyTemplatePair(&c, first[i], second[j], &prior, &h), FQ_OK);
            EXPECT_GE(h.score, 0);
            EXPECT_EQ(h.pairScore, h.score);
            EXPECT_EQ(h.patchBonus, 0);
            // A third of the tolerance for 32 x 24 cells.
            EXPECT_GT(h.tolerance.angle, 0);
            (i == j ? genuine : impostor).push_back(h.score);
            ReleaseHypothesis(&h);
        }
    const support::RocSummary roc = support::ComputeRoc(genuine, impostor);
    double gmin = 1e9, imax = -1e9;
    for (double g : genuine) gmin = std::min(gmin, g);
    for (double i : impostor) imax = std::max(imax, i);
    std::printf("pairs: genuine min %.0f, impostor max %.0f, EER %.2f %%\n", gmin, imax, 100 * roc.eer);
    EXPECT_LE(roc.eer, 0.25);
    EXPECT_GT(gmin, imax);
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
    Pose t;
    CorrelationTolerance(1, PackXY(32, 24), OverlapSide(32, 24), &t);
    ScalePose(1, 3, &t);
    EXPECT_EQ(h.tolerance.angle, t.angle);
    EXPECT_EQ(h.tolerance.dx, t.dx);
    EXPECT_EQ(h.tolerance.dy, t.dy);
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
    RegionRecord* a0 = static_cast<RegionRecord*>(MakeObject(&c, 41, 0));
    RegionRecord* b0 = static_cast<RegionRecord*>(MakeObject(&c, 41, 1));
    ASSERT_TRUE(a0 && b0);
    RegionRecord *a = nullptr, *b = nullptr;
    MatchHypothesis h;
    InitHypothesis(&h);
    FqStatus s = FQ_OK;
    uint32_t refusedStatus = 0;
    support::FaultLoop loop;
    // Fresh copies each run: matching builds the regions' features.
    loop.body = [&] {
        a = CloneRegionRecord(a0);
        b = CloneRegionRecord(b0);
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
        if (r.met && s == FQ_ERR_PARAM) refusedStatus++;
        ReleaseHypothesis(&h);
        FreeRegionRecord(a);
        FreeRegionRecord(b);
    };
    const support::FaultLoopResult r = support::RunFaultLoop(loop);
    EXPECT_TRUE(r.Clean()) << r;
    EXPECT_GT(r.refused, 3u) << r;
    EXPECT_GT(refusedStatus, 0u);
    FreeRegionRecord(a0);
    FreeRegionRecord(b0);
}

}  // namespace
