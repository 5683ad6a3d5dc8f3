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

// Failed enrolments and acquisitions score 0 on both sides: the starred
// figures leave them out and show the matcher alone.
TEST(RocMetrics, StarredFiguresLeaveOutAttemptsWithoutBothTemplates) {
    const std::vector<support::ScoredAttempt> attempts = {
        {200, true, true}, {300, true, true}, {180, true, true}, {400, true, true}, {0, true, false},
        {0, true, false},  {10, false, true}, {50, false, true}, {100, false, true}, {120, false, true},
        {0, false, false}, {0, false, false},
    };
    const struct {
        bool onlyBothMade;
        size_t genuine, impostor;
        double eer, fmr100, fmr1000, zeroFmr;
    } cases[] = {
        // At 100: 2 of 6 genuine refused, 2 of 6 impostors accepted; from
        // 180 up no impostor, the two zeros refused.
        {false, 6, 6, 1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3},
        {true, 4, 4, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.onlyBothMade);
        std::vector<double> genuine, impostor;
        support::SplitScores(attempts, c.onlyBothMade, &genuine, &impostor);
        const support::ErrorFigures f = support::FiguresOf(genuine, impostor);
        EXPECT_EQ(f.genuine, c.genuine);
        EXPECT_EQ(f.impostor, c.impostor);
        EXPECT_DOUBLE_EQ(f.eer, c.eer);
        EXPECT_DOUBLE_EQ(f.fmr100, c.fmr100);
        EXPECT_DOUBLE_EQ(f.fmr1000, c.fmr1000);
        EXPECT_DOUBLE_EQ(f.zeroFmr, c.zeroFmr);
    }
    // Nothing of one kind: no figures (all 1).
    const support::ErrorFigures none = support::FiguresOf({100}, {});
    EXPECT_EQ(none.eer, 1);
    EXPECT_EQ(none.fmr1000, 1);
}

TEST(RocMetrics, HistogramBinsClampAtBothEnds) {
    EXPECT_EQ(support::Histogram({-5, 0, 19.9, 20, 59, 1000}, 0, 20, 3), (std::vector<size_t>{3, 1, 2}));
    EXPECT_EQ(support::Histogram({1, 2}, 0, 20, 0), std::vector<size_t>{});
}

}  // namespace
