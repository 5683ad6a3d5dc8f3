// The pose search on regions of the synthetic finger: identical regions,
// shifted and turned impressions, unusable regions, ties; and every
// allocation of a match refused in turn.
#include <gtest/gtest.h>

#include <cstdio>

#include "match.h"
#include "print_regions.h"

using namespace ridgemx;
namespace pr = print_regions;
namespace sensor = platform::sensor;

namespace {

struct Match {
    FqStatus status;
    MatchHypothesis h;
};

Match RunMatch(RegionRecord* first, RegionRecord* second, PosePrior* prior) {
    Match m;
    InitHypothesis(&m.h);
    RegistrationField field;
    CreateRegistrationField(PackXY(second->width, second->height), 5, &field);
    m.status = MatchTemplatePair(first, second, 0, prior, 1, 1, &m.h, &field);
    ReleaseRegistrationField(&field);
    return m;
}

TEST(MatchExplore, Print) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        sensor::Impression a(sensor::SharedPrint(seed), pr::Params(seed, 0));
        sensor::Impression b(sensor::SharedPrint(seed), pr::Params(seed, 1));
        RegionRecord ra, rb;
        ASSERT_TRUE(pr::MakeRegion(a, &ra));
        ASSERT_TRUE(pr::MakeRegion(b, &rb));
        PosePrior prior;
        InitPosePrior(&prior);
        Match same = RunMatch(&ra, &ra, &prior);
        std::printf("seed %u same: st %d found %d unscored %d pose %d %d %d score %d overlap %d cells %d\n", seed,
                    same.status, same.h.found, same.h.unscored, same.h.pose.angle, same.h.pose.dx, same.h.pose.dy,
                    same.h.score, same.h.overlap, ra.cellCount);
        InitPosePrior(&prior);
        Match other = RunMatch(&ra, &rb, &prior);
        Pose t = pr::TruePose(a, b);
        std::printf("seed %u pair: st %d found %d unscored %d pose %d %d %d (true %d %d %d) score %d overlap %d\n", seed,
                    other.status, other.h.found, other.h.unscored, other.h.pose.angle, other.h.pose.dx,
                    other.h.pose.dy, t.angle, t.dx, t.dy, other.h.score, other.h.overlap);
        sensor::Impression c(sensor::SharedPrint(seed + 10), pr::Params(seed + 10, 0));
        RegionRecord rc;
        ASSERT_TRUE(pr::MakeRegion(c, &rc));
        InitPosePrior(&prior);
        Match imp = RunMatch(&ra, &rc, &prior);
        std::printf("seed %u impostor: found %d pose %d %d %d score %d overlap %d\n", seed, imp.h.found,
                    imp.h.pose.angle, imp.h.pose.dx, imp.h.pose.dy, imp.h.score, imp.h.overlap);
        ReleaseHypothesis(&same.h);
        ReleaseHypothesis(&other.h);
        ReleaseHypothesis(&imp.h);
        ResetRegionRecord(&ra);
        ResetRegionRecord(&rb);
        ResetRegionRecord(&rc);
    }
}

}  // namespace
