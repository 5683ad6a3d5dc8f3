/*
 * Turns two lists of scores into error rates by sweeping a threshold over them. ComputeRoc does
 * the sweep and finds the equal error point, FnmrAtFmr reads one operating point off its result,
 * and FiguresOf combines the two into a protocol's figures. SplitScores prepares the two lists
 * from attempts. RatesAt and Histogram work on raw scores without a sweep.
 */
#include "support/roc_metrics.h"

#include <algorithm>
#include <cmath>

namespace support {

RocSummary ComputeRoc(const std::vector<double>& genuine, const std::vector<double>& impostor) {
    RocSummary out;
    if (genuine.empty() || impostor.empty()) return out;
    std::vector<double> g = genuine, i = impostor, thresholds = genuine;
    std::sort(g.begin(), g.end());
    std::sort(i.begin(), i.end());
    thresholds.insert(thresholds.end(), impostor.begin(), impostor.end());
    std::sort(thresholds.begin(), thresholds.end());
    // The rates change only at a score, so the distinct scores are all the thresholds needed; the
    // lowest of them accepts everything.
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    // One step past the highest score refuses everything.
    thresholds.push_back(thresholds.back() + 1);
    // Larger than any possible gap, so the first threshold is always taken. The strict comparison
    // below keeps the lowest threshold among equally close ones.
    double bestGap = 2;
    for (double t : thresholds) {
        // lower_bound stops at the first score not below t, so a score equal to t counts as
        // accepted. Genuine 100, 165, 170, 200 at 165 give 1 of 4 refused, 0.25.
        const double refused = double(std::lower_bound(g.begin(), g.end(), t) - g.begin()) / g.size();
        const double accepted = double(i.end() - std::lower_bound(i.begin(), i.end(), t)) / i.size();
        out.roc.push_back(RocPoint{t, accepted, refused});
        const double gap = std::fabs(accepted - refused);
        if (gap < bestGap) {
            bestGap = gap;
            out.eer = (accepted + refused) / 2;
            out.eerThreshold = t;
        }
    }
    return out;
}

double FnmrAtFmr(const RocSummary& roc, double fmr) {
    // Stays 1 when the ROC is empty.
    double best = 1;
    for (const RocPoint& p : roc.roc)
        if (p.fmr <= fmr) best = std::min(best, p.fnmr);
    return best;
}

// Counts directly, so the scores need no sorting. An empty list gives rate 0 here, whereas
// FiguresOf leaves its rates at 1.
RocPoint RatesAt(const std::vector<double>& genuine, const std::vector<double>& impostor, double threshold) {
    RocPoint p{threshold, 0, 0};
    if (!impostor.empty())
        p.fmr = double(std::count_if(impostor.begin(), impostor.end(), [&](double s) { return s >= threshold; })) /
                double(impostor.size());
    if (!genuine.empty())
        p.fnmr = double(std::count_if(genuine.begin(), genuine.end(), [&](double s) { return s < threshold; })) /
                 double(genuine.size());
    return p;
}

ErrorFigures FiguresOf(const std::vector<double>& genuine, const std::vector<double>& impostor) {
    ErrorFigures f;
    f.genuine = genuine.size();
    f.impostor = impostor.size();
    if (genuine.empty() || impostor.empty()) return f;
    const RocSummary roc = ComputeRoc(genuine, impostor);
    f.eer = roc.eer;
    // With fewer than 100 impostor scores a single accepted one already exceeds 1 %, so this then
    // equals zeroFmr.
    f.fmr100 = FnmrAtFmr(roc, 0.01);
    f.fmr1000 = FnmrAtFmr(roc, 0.001);
    f.zeroFmr = FnmrAtFmr(roc, 0);
    return f;
}

void SplitScores(const std::vector<ScoredAttempt>& attempts, bool onlyBothMade, std::vector<double>* genuine,
                 std::vector<double>* impostor) {
    genuine->clear();
    impostor->clear();
    for (const ScoredAttempt& a : attempts)
        if (a.bothMade || !onlyBothMade) (a.genuine ? genuine : impostor)->push_back(a.score);
}

std::vector<size_t> Histogram(const std::vector<double>& scores, double lo, double width, size_t bins) {
    std::vector<size_t> counts(bins, 0);
    if (bins == 0 || !(width > 0)) return counts;
    for (double s : scores) {
        const double at = std::floor((s - lo) / width);
        // The range is checked while the value is still a double, because converting a negative or
        // too large one to size_t is undefined. With lo 0, width 20 and 3 bins, 59 goes to bin 2,
        // and 1000 would be bin 50 and is put in bin 2.
        const size_t bin = at < 0 ? 0 : at >= double(bins) ? bins - 1 : size_t(at);
        counts[bin]++;
    }
    return counts;
}

}  // namespace support
