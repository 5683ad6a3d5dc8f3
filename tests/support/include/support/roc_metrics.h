// Genuine and impostor scores turned into a ROC, its equal error rate and
// the false non-match rate at a given false match rate. Higher scores mean
// more alike; a pair is accepted when its score is at least the threshold.
#pragma once

#include <vector>

namespace support {

struct RocPoint {
    double threshold;
    double fmr;   // share of impostor scores accepted
    double fnmr;  // share of genuine scores refused
};

struct RocSummary {
    std::vector<RocPoint> roc;  // thresholds rising, from accept-all to refuse-all
    double eer = 1;             // where the two rates meet (their mean at the closest point)
    double eerThreshold = 0;
};

RocSummary ComputeRoc(const std::vector<double>& genuine, const std::vector<double>& impostor);
// The lowest FNMR of the thresholds whose FMR is at most fmr (0: the FNMR
// at which no impostor is accepted).
double FnmrAtFmr(const RocSummary& roc, double fmr);
// Both rates at one threshold.
RocPoint RatesAt(const std::vector<double>& genuine, const std::vector<double>& impostor, double threshold);

}  // namespace support
