// The rates at one threshold and at FMR 0: a pair is accepted when its
// score is at least the threshold.
#include <gtest/gtest.h>

#include <vector>

#include "support/roc_metrics.h"

namespace {

TEST(RocMetrics, RatesAtAThreshold) {
    const std::vector<double> genuine = {100, 165, 170, 200};
    const std::vector<double> impostor = {0, 50, 164, 165, 300};
    const struct {
        double threshold;
        double fnmr, fmr;
    } cases[] = {
        {165, 0.25, 0.4},  // a score equal to the threshold is accepted
        {166, 0.5, 0.2},
        {0, 0, 1},
        {301, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        const support::RocPoint p = support::RatesAt(genuine, impostor, c.threshold);
        EXPECT_DOUBLE_EQ(p.fnmr, c.fnmr);
        EXPECT_DOUBLE_EQ(p.fmr, c.fmr);
        EXPECT_DOUBLE_EQ(p.threshold, c.threshold);
    }
    // No scores: no rates.
    const support::RocPoint none = support::RatesAt({}, {}, 1);
    EXPECT_EQ(none.fnmr, 0);
    EXPECT_EQ(none.fmr, 0);
}

// FMR 0: the lowest FNMR of a threshold above every impostor score.
TEST(RocMetrics, FnmrAtNoFalseMatch) {
    const support::RocSummary roc = support::ComputeRoc({100, 165, 170, 200}, {0, 50, 164, 165, 168});
    // From 170 up: 100 and 165 refused.
    EXPECT_DOUBLE_EQ(support::FnmrAtFmr(roc, 0), 0.5);
}

}  // namespace
