// The accuracy benchmark's plot: an SVG, written as plain text, of the
// FVC-style protocol's DET curves and score histograms.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "support/roc_metrics.h"

namespace fplib_accuracy {

// Writes to `out` the DET curves (FNMR against FMR, both on log scales,
// EER and FMR1000 marked) and the genuine and impostor score histograms,
// for every attempt and for those with both templates made (the starred
// figures). False when a write failed.
bool WritePlot(FILE* out, const std::vector<support::ScoredAttempt>& attempts, const std::string& title);

}  // namespace fplib_accuracy
