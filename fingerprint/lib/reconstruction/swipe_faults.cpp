// The judgement of a reconstructed swipe, and what the flows do with a
// swipe fault: an event for the user now, or a flag for later.
#include "reconstruction.h"
#include "session.h"

namespace ridgemx {

// Judges a swipe from its records and turns the verdict into something the caller can act on.
// ClassifySwipe gathers length, margins, dirt and skips over the records, then tests them in a
// fixed order in which the first fault found wins: speed and length before pressure, side and
// dirt. MapSwipeFault raises an event for such a fault, while MapFaultFlags stores it as a flag
// and lets the flow go on.
FqStatus ClassifySwipe(uint32_t breaks, const uint8_t* buffer, uint32_t size, const SegmentList* records) {
    if (buffer == nullptr || size <= kRawTypeAt || size < kRawHeaderBytes) return FQ_ERR_PARAM;
    const uint8_t type = buffer[kRawTypeAt];
    SwipeGeometry g;
    if (!SwipeGeometryOf(type, &g)) return FQ_ERR_PARAM;
    const int M = type == kFrameFull ? 28 : 12;
    const uint32_t perFrame = type == kFrameNarrow ? 6144 : type == kFrameFull ? 4096 : 512;
    // For narrow frames the 250000 mark below is passed at 41 frames (251904), for full ones at 62
    // (253952).
    const uint32_t F = RawU16(buffer, kRawSwipeAt) * perFrame;
    const int n = records->count;
    if (n == 0) return breaks <= 3 ? FQ_SWIPE_TOO_SHORT : FQ_SWIPE_TOO_FAST;

    int L = 0, left = g.width, right = g.width, dirtA = 0, dirtB = 0, skipped = 0;
    for (int i = 0; i < n; i++) {
        FramePairRecord* r = PairAt(records, i);
        // Positions restart in each run, so L is the length of the longest run, not a sum. A last
        // y of 80 gives 96, which just escapes the first limit.
        if (PositionY(r) + 16 > L) L = PositionY(r) + 16;
        if (LeftMargin(r) < left) left = LeftMargin(r);
        if (RightMargin(r) < right) right = RightMargin(r);
        dirtA += DirtA(r) != 0;
        dirtB += DirtB(r) != 0;
        skipped += Skipped(r) != 0;
    }
    // The percentage is cut to a whole number: 101 skips in 200 records give 50 and do not count
    // as slow.
    if (skipped * 100 / n >= 51 && F > 250000) {
        if (L < 96) return FQ_SWIPE_TOO_SLOW;
        if (L < 144) return FQ_SWIPE_TOO_SLOW_144;
        if (L < 192) return FQ_SWIPE_TOO_SLOW_192;
    }
    if (breaks <= 3) {
        if (L < 96) return FQ_SWIPE_TOO_SHORT;
        if (L < 144) return FQ_SWIPE_TOO_SHORT_144;
        if (L < 192) return FQ_SWIPE_TOO_SHORT_192;
    } else if (L < 192) {
        return FQ_SWIPE_TOO_FAST;
    }
    if (left > M && right > M) return FQ_SWIPE_LOW_PRESSURE;
    // One margin is within M by now, so a wide other one means the finger was off to a side. With
    // M at 28, left 60 and right 10 is far right, but left 40 is accepted.
    if (left > 2 * M) return FQ_SWIPE_FAR_RIGHT;
    if (right > 2 * M) return FQ_SWIPE_FAR_LEFT;
    if (dirtA * 2 > n || dirtB * 2 > n) return FQ_SWIPE_DIRTY;
    return FQ_OK;
}

FqStatus MapSwipeFault(FqStatus status, int* raised) {
    *raised = 0;
    uint16_t event = 0;
    if (status == FQ_SWIPE_TOO_FAST) event = FQ_EVENT_SWIPE_TOO_FAST;
    else if (status == FQ_SWIPE_DIRTY) event = FQ_EVENT_SENSOR_DIRTY;
    else if (IsSwipeTooSlow(status)) event = FQ_EVENT_SWIPE_TOO_SLOW;
    else if (IsSwipeTooShort(status)) event = FQ_EVENT_SWIPE_TOO_SHORT;
    else if (status == FQ_SWIPE_FAR_LEFT) event = FQ_EVENT_SWIPE_FAR_LEFT;
    else if (status == FQ_SWIPE_FAR_RIGHT) event = FQ_EVENT_SWIPE_FAR_RIGHT;
    else if (status == FQ_SWIPE_LOW_PRESSURE) event = FQ_EVENT_SWIPE_LOW_PRESSURE;
    if (event == 0) return status;
    // A failed event replaces the swipe fault in the result, and raised stays 0.
    if (RaiseEvent(event, nullptr) != FQ_OK) return FQ_ERR_EVENT;
    *raised = 1;
    return status;
}

FqStatus MapFaultFlags(FqStatus status, FaultFlags* flags) {
    *flags = FaultFlags{};
    uint32_t* flag = nullptr;
    if (status == FQ_SWIPE_TOO_FAST) flag = &flags->tooFast;
    else if (IsSwipeTooSlow(status)) flag = &flags->tooSlow;
    else if (status == FQ_SWIPE_FAR_LEFT) flag = &flags->farLeft;
    else if (status == FQ_SWIPE_FAR_RIGHT) flag = &flags->farRight;
    else if (IsSwipeTooShort(status)) flag = &flags->tooShort;
    else if (status == FQ_SWIPE_DIRTY) flag = &flags->dirty;
    else if (status == FQ_SWIPE_LOW_PRESSURE) flag = &flags->lowPressure;
    if (flag == nullptr) return status;
    *flag = 1;
    // The fault is swallowed here, so the caller must look at the flags to learn of it.
    return FQ_OK;
}

}  // namespace ridgemx
