// Pose priors: a window of poses that a search is bounded to, with its box
// and ellipse tests.
#pragma once

#include <cstdint>

#include "hypothesis.h"
#include "rect.h"

namespace ridgemx {

struct PosePrior {
    Pose pose;
    Pose tolerance;
    uint32_t elliptic;  // test against the ellipse instead of the box
    uint32_t active;    // the prior applies
    uint32_t mode;      // 1 after a reset; 0: the search must stay inside the window
    uint32_t spare;
};

void InitPosePrior(PosePrior* p);
void ResetPosePrior(PosePrior* p);
void SetPosePrior(const Pose* pose, int16_t tolAngle, int16_t tolDx, int16_t tolDy, uint32_t elliptic, uint32_t mode,
                  PosePrior* p);
void SetPosePriorFromWindow(const PoseWindow* window, uint32_t elliptic, uint32_t mode, PosePrior* p);
void SetCentredPosePrior(int16_t tolAngle, int16_t tolDx, int16_t tolDy, uint32_t elliptic, uint32_t mode,
                         PosePrior* p);
void CopyPosePrior(const PosePrior* source, PosePrior* target);
bool PriorAccepts(const PosePrior* p, const Pose* pose, int16_t angleMargin, int16_t shiftMargin);
int16_t PriorHalfWidthX(const PosePrior* p, int16_t y, int16_t angle);
int16_t PriorHalfWidthY(const PosePrior* p, int16_t x, int16_t angle);
// Writes only pose and tolerance of out.
void QuantisePrior(const PosePrior* p, int16_t step, PosePrior* out);
void NarrowPrior(const PosePrior* p, int16_t step, PosePrior* out);
void PriorFootprint(const PosePrior* p, int16_t step, Rect16* rect);

}  // namespace ridgemx
