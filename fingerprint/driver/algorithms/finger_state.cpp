// The finger state machine. States marked "on entry" act in the step after
// the one that chose them, whatever the finger does then.
#include "finger_state.h"

namespace {

// Turns one finger bit per frame into click, drag and motion-hold flags. StepFingerState is the
// per-frame entry: it debounces the bit, drops the button events of the step before, then lets the
// current state act on the debounced flag, so no state reads rawFinger itself. One counter times
// both a touch and the wait after a click, another times the release. ResetFingerState leaves the
// frame counts and moveLimit alone, so they have to be set separately.
bool Finger(const FingerState* s) { return (s->flags & kFingerPresent) != 0; }

LONG Abs(LONG v) { return v < 0 ? -v : v; }

void Debounce(FingerState* s) {
    BYTE r = s->rawFinger & 1;
    s->rawFinger = r;
    // With debounceFrames 2, a change seen in frame 1 loads the counter, frames 2 and 3 count it
    // down, and the flag follows in frame 3. A flicker in between reloads the counter. With 0 the
    // flag follows at once.
    if (r != s->lastRaw && s->debounceFrames != 0) {
        s->debounceCounter = static_cast<signed char>(s->debounceFrames);
        s->lastRaw = r;
        return;
    }
    if (s->debounceCounter > 0) s->debounceCounter--;
    if (s->debounceCounter == 0) s->flags = static_cast<BYTE>((s->flags & ~kFingerPresent) | r);
}

// Touch and second touch: a tap while the finger stays short and still,
// otherwise held (or a drag after a first click).
void Touching(FingerState* s, FingerPhase whenHeld, FingerPhase whenLifted, bool clearMotionOnLift) {
    if (!Finger(s)) {
        if (clearMotionOnLift) s->accumulatedX = s->accumulatedY = 0;
        s->state = whenLifted;
        return;
    }
    s->holdCounter--;
    // With holdFrames 3 the touch becomes held at the third step here. Motion beyond moveLimit on
    // one axis ends the tap sooner; a sum equal to the limit still counts as still.
    if (s->holdCounter > 0) {
        s->accumulatedX += s->dx;
        s->accumulatedY += s->dy;
        if (Abs(s->accumulatedX) <= s->moveLimit && Abs(s->accumulatedY) <= s->moveLimit) return;
    }
    s->releaseCounter = static_cast<signed char>(s->releaseFrames);
    s->flags |= kFingerHeld;
    s->state = whenHeld;
}

// Held and drag held: the hold lasts until the finger has been away for
// release frames.
void Holding(FingerState* s, FingerPhase whenEnded) {
    if (Finger(s)) {
        s->releaseCounter = static_cast<signed char>(s->releaseFrames);
        return;
    }
    s->releaseCounter--;
    if (s->releaseCounter <= 0) {
        s->flags &= static_cast<BYTE>(~kFingerHeld);
        s->state = whenEnded;
    }
}

void RunState(FingerState* s) {
    switch (s->state) {
    case FingerPhase::Idle:
        if (Finger(s)) {
            s->holdCounter = static_cast<signed char>(s->holdFrames);
            s->accumulatedX = s->accumulatedY = 0;
            s->state = FingerPhase::Touch;
        }
        break;
    case FingerPhase::Touch:
        Touching(s, FingerPhase::Held, FingerPhase::ClickPress, true);
        break;
    case FingerPhase::Held:
        Holding(s, FingerPhase::Idle);
        break;
    case FingerPhase::ClickPress:
        // The pressed bit was cleared at the start of the step and the down bit is 0 on both ways
        // into this state, so the XOR sets both.
        s->flags ^= kButtonPressed | kButtonDown;
        s->holdCounter = static_cast<signed char>(s->holdFrames);
        s->state = FingerPhase::ClickWait;
        break;
    case FingerPhase::ClickWait:
        if (Finger(s)) {
            s->holdCounter = static_cast<signed char>(s->holdFrames);
            s->state = FingerPhase::SecondTouch;
        } else {
            s->holdCounter--;
            if (s->holdCounter <= 0) s->state = FingerPhase::ButtonRelease;
        }
        break;
    case FingerPhase::SecondTouch:
        Touching(s, FingerPhase::DragHeld, FingerPhase::ClickRelease, false);
        break;
    case FingerPhase::DragHeld:
        // The button is still down from the first click's press, which makes this hold a drag; its
        // end goes through ButtonRelease to let go.
        Holding(s, FingerPhase::ButtonRelease);
        break;
    case FingerPhase::ButtonRelease:
        s->flags = static_cast<BYTE>((s->flags ^ (kButtonReleased | kButtonDown)) & ~kFingerHeld);
        s->state = FingerPhase::Idle;
        break;
    case FingerPhase::ClickRelease:
        // Ends the first click so that the next step can press again. Two short touches thus give
        // press, release, press, and the last release comes when ClickWait runs out.
        s->flags ^= kButtonReleased | kButtonDown;
        s->state = FingerPhase::ClickPress;
        break;
    }
}

}  // namespace

BYTE StepFingerState(FingerState* s) {
    Debounce(s);
    s->flags &= static_cast<BYTE>(~(kButtonReleased | kButtonPressed));
    RunState(s);
    return s->flags;
}

void ResetFingerState(FingerState* s) {
    s->state = FingerPhase::Idle;
    s->flags = s->rawFinger;
    s->lastRaw = s->rawFinger;
    s->debounceCounter = 0;
    s->holdCounter = 0;
    s->releaseCounter = 0;
    s->accumulatedX = s->accumulatedY = 0;
}
