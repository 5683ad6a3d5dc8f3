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
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    // One step past the highest score refuses everything.
    thresholds.push_back(thresholds.back() + 1);
    double bestGap = 2;
    for (double t : thresholds) {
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
    double best = 1;
    for (const RocPoint& p : roc.roc)
        if (p.fmr <= fmr) best = std::min(best, p.fnmr);
    return best;
}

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

}  // namespace support
