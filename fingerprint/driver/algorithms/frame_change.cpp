// Change detection over 128 samples, the last byte of each sampled line,
// bits 0x80 and 0x08 (the top bits of its two pixels).
#include "frame_change.h"

#include <bit>

namespace {
constexpr int kChangedBits = 32;
constexpr unsigned kSampleBits = 0x88;
}  // namespace

void ResetChangeState(ChangeState* s) {
    s->state = -1;
    s->lineBytes2 = 16;
    s->firstLine = 32;
}

int FrameUnchanged(const BYTE* frame, ChangeState* s) {
    int lineBytes = s->lineBytes2 / 2;
    BYTE samples[128];
    int changed = 0;
    for (int i = 0; i < 128; i++) {
        samples[i] = frame[(s->firstLine + i) * lineBytes + lineBytes - 1];
        changed += std::popcount(static_cast<unsigned>((samples[i] ^ s->saved[i]) & kSampleBits));
    }
    if (s->state == -1) changed = 0;
    // After the first change the samples stay at the last changed frame.
    if (s->state == 1 && changed < kChangedBits) return 1;
    if (s->state == -1) s->state = 0;
    for (int i = 0; i < 128; i++) s->saved[i] = samples[i];
    if (changed < kChangedBits) return 1;
    s->state = 1;
    return 0;
}
