// Rigid transforms {angle, dx, dy}: a point (x, y) maps to
// (x cos - y sin + dx, x sin + y cos + dy), the angle in 1/512 turn. The
// same record carries per-component tolerances.
#pragma once

#include <cstdint>

#include "rect.h"

namespace ridgemx {

struct Pose {
    int16_t angle;
    int16_t dx;
    int16_t dy;
};

void InitPose(Pose* p);
void CopyPose(const Pose* source, Pose* destination);
void AddPose(const Pose* p1, const Pose* p2, Pose* out);
void PoseDifference(const Pose* p1, const Pose* p2, Pose* out);
void InvertPose(Pose* p);
void InvertPoseCopy(const Pose* source, Pose* out);
// p1 applied after p2.
void ComposePose(const Pose* p1, const Pose* p2, Pose* out);
void ApplyPose(const Pose* p, Point16* point);
void RotatePointSmall(int16_t angle, Point16 centre, Point16* point);
void ScalePose(int16_t num, int16_t den, Pose* p);
void DividePoseShift(int16_t d, Pose* p);
void ClampToward(int16_t target, int16_t step, int16_t* value);
void ClampPose(const Pose* centre, const Pose* tolerance, Pose* p);
void LimitPoseToEllipse(const Pose* centre, const Pose* tolerance, Pose* p);
void CombinePoseTolerance(const Pose* p1, const Pose* p2, Pose* out);
int16_t PoseShiftL1(const Pose* p);
void TransformRectBounds(const Pose* p, const Rect16* r, Rect16* out);
void TransformRectAboutCentre(const Pose* p, const Rect16* r, Rect16* out);
void RotateRectBounds(int16_t angle, Rect16* r);

}  // namespace ridgemx
