// The verification's scoring rules and the order in which swipe faults are
// told after a failed match.
#include "flows.h"
#include "matcher_config.h"

namespace ridgemx {

uint16_t FirstFaultEvent(const FaultFlags& f) {
    if (f.tooFast) return 36;
    if (f.tooSlow) return 37;
    if (f.dirty) return 38;
    if (f.tooShort) return 39;
    if (f.farLeft) return 41;
    if (f.farRight) return 42;
    if (f.lowPressure) return 43;
    return 0;
}

bool TallyScore(ScoreTally* t, int32_t score, uint16_t index, uint16_t seen) {
    if (score > t->best) {
        t->best = score;
        t->bestIndex = index;
        if (score >= t->threshold) t->position = seen;
    }
    // Stop on the test that makes a match, so that a best equal to the
    // threshold still lets the next template try.
    return TallyMatched(t) || IsCertainMatch(t->best);
}

bool TallyMatched(const ScoreTally* t) { return t->best > t->threshold; }

}  // namespace ridgemx
