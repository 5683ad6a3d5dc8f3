// The verification's scoring rules and the order in which swipe faults are
// told after a failed match.
#include "flows.h"
#include "matcher_config.h"

namespace ridgemx {

uint16_t FirstFaultEvent(const FaultFlags& f) {
    if (f.tooFast) return FQ_EVENT_SWIPE_TOO_FAST;
    if (f.tooSlow) return FQ_EVENT_SWIPE_TOO_SLOW;
    if (f.dirty) return FQ_EVENT_SENSOR_DIRTY;
    if (f.tooShort) return FQ_EVENT_SWIPE_TOO_SHORT;
    if (f.farLeft) return FQ_EVENT_SWIPE_FAR_LEFT;
    if (f.farRight) return FQ_EVENT_SWIPE_FAR_RIGHT;
    if (f.lowPressure) return FQ_EVENT_SWIPE_LOW_PRESSURE;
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
