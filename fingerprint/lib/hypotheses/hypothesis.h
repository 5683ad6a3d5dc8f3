// The records in which the matcher carries its answers: hypotheses (one
// candidate alignment of two templates), their pointer lists, segment
// hypotheses, hypothesis lists, pose priors and match results.
#pragma once

#include <cstdint>

#include "arrays.h"
#include "fq_status.h"
#include "pose.h"

namespace ridgemx {

constexpr int32_t kNoMatchScore = -999;
constexpr int32_t kEmptySlotScore = -10000;

// A pose and the half-width allowed in each of its components: the head of
// a hypothesis and of a pose prior.
struct PoseWindow {
    Pose pose;
    Pose tolerance;
};

struct MatchHypothesis {
    Pose pose;       // carries the second template into the first
    Pose tolerance;  // uncertainty of each pose component
    int32_t score;
    int16_t firstArea;
    int16_t secondArea;
    int16_t overlap;
    int16_t baseScore;
    int16_t pairScore;
    int16_t patchBonus;
    uint8_t found;
    uint8_t coarseOnly;
    uint8_t unscored;
    // Owned: each a header allocated on its own with its own array, or null.
    I16Array* patchValues;
    PairArray* patchPoints;  // x = -100 for a patch without a match
    TripleArray* patchPoses;  // {angle, dx, dy}
};

struct HypothesisPtrList {
    MatchHypothesis** items;  // each owned, or null
    int16_t count;
    int16_t capacity;
};

struct SegmentHypothesis {
    MatchHypothesis hypothesis;
    int16_t firstSegment;   // -1 when none
    int16_t secondSegment;  // -1 when none
    HypothesisPtrList subHypotheses;
};

struct SegmentHypothesisList {
    SegmentHypothesis** items;  // each owned, or null
    int16_t count;
    int16_t capacity;
};

// A header hypothesis (its pose is the list's reference pose) and the
// candidates.
struct HypothesisList {
    MatchHypothesis header;
    HypothesisPtrList items;
};

// A tolerance and whether it is an ellipse (set) or a box.
struct ToleranceRecord {
    Pose tolerance;
    uint32_t elliptic;
};

struct MatchResult {
    uint32_t matched;
    uint32_t extent;
    uint8_t origin[4];  // two i16, stored bytewise
    int16_t reserved[2];
    int16_t firstSegment;
    int16_t lastSegment;
    uint16_t flag;
};

// Pose windows.
void InitPoseWindow(PoseWindow* w);
void ResetPoseWindow(PoseWindow* w);
void ZeroPoseWindow(PoseWindow* w);
void ReleasePoseWindow(PoseWindow* w);
void InvertPoseWindow(PoseWindow* w);
void CopyPoseWindow(const PoseWindow* source, PoseWindow* target);

// Hypotheses.
void InitHypothesis(MatchHypothesis* h);
void ResetHypothesis(MatchHypothesis* h);
void ReleaseHypothesis(MatchHypothesis* h);
void MoveHypothesis(MatchHypothesis* source, MatchHypothesis* target);
MatchHypothesis* CloneHypothesis(MatchHypothesis* source);
void InvertHypothesis(MatchHypothesis* h);
void ComposeHypotheses(const MatchHypothesis* first, const MatchHypothesis* second, MatchHypothesis* out);
int16_t UncoveredArea(const MatchHypothesis* h);
void PrepareHypothesisLists(int16_t capacity, MatchHypothesis* h);

// Pointer lists of hypotheses.
FqStatus InitHypothesisPtrList(int16_t capacity, HypothesisPtrList* list);
void ClearHypothesisPtrList(HypothesisPtrList* list);
void FreeHypothesisPtrList(HypothesisPtrList* list);
// A count beyond the capacity nulls only the slots there are.
void NullHypothesisPtrList(int16_t count, HypothesisPtrList* list);
FqStatus FillHypothesisPtrList(int16_t count, HypothesisPtrList* list);
FqStatus MoveHypothesisPtrList(HypothesisPtrList* source, HypothesisPtrList* target);
void InvertHypothesisPtrList(HypothesisPtrList* list);
void CollectEmptySlots(const I16Array* slots, const I16Array* indices, I16Array* out);

// Segment hypotheses.
FqStatus InitSegmentHypothesisWith(int16_t capacity, SegmentHypothesis* s);
FqStatus InitSegmentHypothesis(SegmentHypothesis* s);
void ResetSegmentHypothesis(SegmentHypothesis* s);
void ReleaseSegmentHypothesis(SegmentHypothesis* s);
FqStatus MoveSegmentHypothesis(SegmentHypothesis* source, SegmentHypothesis* target);
int16_t InvertSegmentHypothesis(SegmentHypothesis* s);
FqStatus InitSegmentHypothesisList(int16_t capacity, SegmentHypothesisList* list);
void ClearSegmentHypothesisList(SegmentHypothesisList* list);
void FreeSegmentHypothesisList(SegmentHypothesisList* list);

// Hypothesis lists.
FqStatus InitHypothesisList(int16_t capacity, HypothesisList* list);
void FreeHypothesisList(HypothesisList* list);
FqStatus ResetHypothesisList(int16_t count, HypothesisList* list);
HypothesisList* CloneHypothesisList(const HypothesisList* list);
void RelativeToList(const Pose* pose, const HypothesisList* list, Pose* out);
void MeanListPose(const HypothesisList* list, int16_t count, Pose* out);
FqStatus ReferList(int16_t count, const ToleranceRecord* window, HypothesisList* list);

// Match results.
void InitMatchResult(MatchResult* r);
void ReleaseMatchResult(MatchResult* r);
// The origin's two i16 (a component's member count and covered cells).
void SetResultOrigin(MatchResult* r, int16_t size, int16_t area);
void GetResultOrigin(const MatchResult* r, int16_t* size, int16_t* area);

// The angle difference a - b wrapped into (-256, 256].
int16_t WrapAngleDifference(int32_t a, int32_t b);

}  // namespace ridgemx
