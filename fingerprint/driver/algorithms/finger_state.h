// The finger state machine: a debounced finger flag, the held flag that lets
// motion through, and left-button press and release events, so that a short
// touch is a click, two short touches a double click and a held or moved
// touch either pointer motion or a drag.
#pragma once

#include <windows.h>

// Flag bits of FingerState::flags.
constexpr BYTE kFingerPresent = 0x01;
constexpr BYTE kFingerHeld = 0x02;
constexpr BYTE kButtonDown = 0x20;
constexpr BYTE kButtonReleased = 0x40;
constexpr BYTE kButtonPressed = 0x80;

enum class FingerPhase : BYTE {
    Idle,
    Touch,
    Held,
    ClickPress,     // acts on entry
    ClickWait,
    SecondTouch,
    DragHeld,
    ButtonRelease,  // acts on entry
    ClickRelease,   // acts on entry
};

struct FingerState {
    FingerPhase state;
    BYTE flags;
    BYTE lastRaw;
    signed char debounceCounter;
    signed char holdCounter;
    signed char releaseCounter;
    BYTE debounceFrames;
    BYTE holdFrames;
    BYTE releaseFrames;
    signed char moveLimit;
    BYTE rawFinger;  // input: bit 0 = finger seen in this frame
    LONG dx, dy;     // input: this frame's motion
    LONG accumulatedX, accumulatedY;
};

BYTE StepFingerState(FingerState* s);
void ResetFingerState(FingerState* s);
