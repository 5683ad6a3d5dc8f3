// Genuine and impostor scores turned into a ROC, its equal error rate and
// the false non-match rate at a given false match rate. Higher scores mean
// more alike; a pair is accepted when its score is at least the threshold.
#pragma once

#include <cstddef>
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

// The figures of a protocol's scores: the EER and the lowest FNMR at FMR
// 1 %, 0.1 % and 0 (all 1 without scores of both kinds).
struct ErrorFigures {
    double eer = 1, fmr100 = 1, fmr1000 = 1, zeroFmr = 1;
    std::size_t genuine = 0, impostor = 0;
};
ErrorFigures FiguresOf(const std::vector<double>& genuine, const std::vector<double>& impostor);

// One attempt of a protocol. A failed enrolment or acquisition scores 0
// and has not both templates made; the starred figures (EER*, FMR1000*)
// leave such attempts out, so that they show the matcher alone.
struct ScoredAttempt {
    double score;
    bool genuine;
    bool bothMade;
};
void SplitScores(const std::vector<ScoredAttempt>& attempts, bool onlyBothMade, std::vector<double>* genuine,
                 std::vector<double>* impostor);

// Counts of scores in `bins` bins of `width` from `lo`: a score below lo
// counts in the first, one past the last bin in the last.
std::vector<std::size_t> Histogram(const std::vector<double>& scores, double lo, double width, std::size_t bins);

}  // namespace support
