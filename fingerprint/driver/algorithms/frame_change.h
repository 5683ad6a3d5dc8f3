// Frame change detection: a capture frame is kept only when enough sampled
// pixels changed since the last change.
#pragma once

#include <windows.h>

struct ChangeState {
    signed char state;  // -1 after reset, 0 before the first change, then 1
    BYTE lineBytes2;    // twice the line length in bytes
    BYTE firstLine;     // first sampled line
    BYTE saved[128];
};

void ResetChangeState(ChangeState* s);
// The frame from its second byte. 1 when it shows no change, 0 when 32 or
// more sampled bits changed.
int FrameUnchanged(const BYTE* frame, ChangeState* s);
