// Single hypotheses, pose windows, segment hypotheses and match results.
// A hypothesis owns its three lists; a move hands them on, so that every
// list is freed exactly once.
#include "hypothesis.h"

#include <cstring>

#include "fq_memory.h"

namespace ridgemx {
namespace {

// Frees the array through freeData first and then the header that points to it. The pointer is
// taken by reference and nulled, so a second call does nothing.
template <typename Header, typename FreeData>
void FreeOwnedList(Header*& list, FreeData freeData) {
    if (list == nullptr) return;
    freeData(list);
    MemFree(list);
    list = nullptr;
}

// An empty list header of its own, or the one the field already has with its
// array freed; null when the header cannot be allocated.
template <typename Header, typename FreeData>
Header* ReuseHeader(Header*& field, FreeData freeData) {
    if (field != nullptr) {
        freeData(field);
        return field;
    }
    field = static_cast<Header*>(MemAlloc(sizeof(Header)));
    // Starts as an empty list, so the Create call that follows finds no stray array pointer.
    if (field != nullptr) *field = Header{nullptr, 0, 0};
    return field;
}

}  // namespace

int16_t WrapAngleDifference(int32_t a, int32_t b) {
    // The remainder keeps the sign of a - b, so 512 is added to bring it into 0 to 511. For a = 10
    // and b = 500, -490 becomes 22; with the two exchanged, 490 becomes -22. A difference of -256
    // comes out as 256.
    int32_t d = ((a - b) % 512 + 512) % 512;
    return static_cast<int16_t>(d > 256 ? d - 512 : d);
}

void InitPoseWindow(PoseWindow* w) { *w = PoseWindow{{0, 0, 0}, {0, 0, 0}}; }
void ResetPoseWindow(PoseWindow* w) { InitPoseWindow(w); }
void ZeroPoseWindow(PoseWindow* w) { InitPoseWindow(w); }
// A window holds two poses and owns no memory, so there is nothing to free.
void ReleasePoseWindow(PoseWindow*) {}
void InvertPoseWindow(PoseWindow* w) { InvertPose(&w->pose); }
void CopyPoseWindow(const PoseWindow* source, PoseWindow* target) { *target = *source; }

void InitHypothesis(MatchHypothesis* h) {
    InitPose(&h->pose);
    InitPose(&h->tolerance);
    // The pointers must be null before ResetHypothesis, which frees each list that is not null. On
    // fresh memory it would otherwise free garbage, so a new hypothesis starts here and not with a
    // reset.
    h->patchValues = nullptr;
    h->patchPoints = nullptr;
    h->patchPoses = nullptr;
    ResetHypothesis(h);
}

void ResetHypothesis(MatchHypothesis* h) {
    InitPose(&h->pose);
    InitPose(&h->tolerance);
    h->unscored = 1;
    h->score = 0;
    h->firstArea = h->secondArea = h->overlap = 0;
    h->baseScore = h->pairScore = h->patchBonus = 0;
    h->found = 0;
    h->coarseOnly = 0;
    FreeOwnedList(h->patchValues, FreeI16Array);
    FreeOwnedList(h->patchPoints, FreePairArray);
    FreeOwnedList(h->patchPoses, FreeTripleArray);
}

// Frees the lists but not the hypothesis itself, which is left reset and can be used again.
void ReleaseHypothesis(MatchHypothesis* h) {
    if (h != nullptr) ResetHypothesis(h);
}

void MoveHypothesis(MatchHypothesis* source, MatchHypothesis* target) {
    // A hypothesis moved onto itself keeps its lists.
    if (source == target) return;
    // The target's own lists are freed before the assignment overwrites their pointers, so the
    // target must have been initialised.
    ResetHypothesis(target);
    *target = *source;
    // Both now point to the same lists, so the source gives them up. Its pose and scores stay as
    // they were.
    source->patchValues = nullptr;
    source->patchPoints = nullptr;
    source->patchPoses = nullptr;
}

// Moves the lists into the new hypothesis instead of copying them, so the source is left without
// any. The caller must release the result and then free its memory. When the allocation fails, the
// source keeps its lists.
MatchHypothesis* CloneHypothesis(MatchHypothesis* source) {
    MatchHypothesis* h = static_cast<MatchHypothesis*>(MemAlloc(sizeof(MatchHypothesis)));
    if (h == nullptr) return nullptr;
    InitHypothesis(h);
    MoveHypothesis(source, h);
    return h;
}

// The areas belong to the two templates, so they change places when the pose is inverted.
void InvertHypothesis(MatchHypothesis* h) {
    InvertPose(&h->pose);
    int16_t a = h->firstArea;
    h->firstArea = h->secondArea;
    h->secondArea = a;
}

void ComposeHypotheses(const MatchHypothesis* first, const MatchHypothesis* second, MatchHypothesis* out) {
    // Results are built in locals, so out may be the same hypothesis as first or second. The
    // component scores, flags and lists of out are not touched.
    Pose pose, tolerance;
    ComposePose(&first->pose, &second->pose, &pose);
    CombinePoseTolerance(&first->tolerance, &second->tolerance, &tolerance);
    out->pose = pose;
    out->tolerance = tolerance;
    out->score = 0;
    out->firstArea = out->secondArea = out->overlap = 0;
}

int16_t UncoveredArea(const MatchHypothesis* h) {
    // An overlap larger than the second area counts as nothing uncovered: 40 - 55 gives 0.
    int32_t u = h->secondArea - h->overlap;
    return static_cast<int16_t>(u > 0 ? u : 0);
}

void PrepareHypothesisLists(int16_t capacity, MatchHypothesis* h) {
    if (I16Array* values = ReuseHeader(h->patchValues, FreeI16Array)) CreateI16Array(capacity, values);
    // This array takes an unsigned capacity, so a negative one is made 0 first; -1 would otherwise
    // turn into 65535. A list whose header could not be allocated is skipped and its field stays
    // null.
    if (TripleArray* poses = ReuseHeader(h->patchPoses, FreeTripleArray))
        CreateTripleArray(static_cast<uint16_t>(capacity < 0 ? 0 : capacity), poses);
}

FqStatus InitSegmentHypothesisWith(int16_t capacity, SegmentHypothesis* s) {
    InitHypothesis(&s->hypothesis);
    s->firstSegment = s->secondSegment = -1;
    if (InitHypothesisPtrList(capacity, &s->subHypotheses) != FQ_OK) return FQ_ERR_PARAM;
    NullHypothesisPtrList(capacity, &s->subHypotheses);
    return FQ_OK;
}

FqStatus InitSegmentHypothesis(SegmentHypothesis* s) { return InitSegmentHypothesisWith(15, s); }

void ResetSegmentHypothesis(SegmentHypothesis* s) {
    ResetHypothesis(&s->hypothesis);
    s->firstSegment = s->secondSegment = -1;
    // Clears the list for further use, where ReleaseSegmentHypothesis frees it.
    ClearHypothesisPtrList(&s->subHypotheses);
}

void ReleaseSegmentHypothesis(SegmentHypothesis* s) {
    ReleaseHypothesis(&s->hypothesis);
    FreeHypothesisPtrList(&s->subHypotheses);
}

FqStatus MoveSegmentHypothesis(SegmentHypothesis* source, SegmentHypothesis* target) {
    if (source == target) return FQ_OK;
    MoveHypothesis(&source->hypothesis, &target->hypothesis);
    target->firstSegment = source->firstSegment;
    target->secondSegment = source->secondSegment;
    // The hypothesis and segment numbers have already moved by now, so a failure here leaves the
    // move partly done.
    return MoveHypothesisPtrList(&source->subHypotheses, &target->subHypotheses);
}

// Swaps the two segments along with the hypothesis and its sub-hypotheses, and returns the new
// first segment.
int16_t InvertSegmentHypothesis(SegmentHypothesis* s) {
    InvertHypothesis(&s->hypothesis);
    InvertHypothesisPtrList(&s->subHypotheses);
    int16_t second = s->secondSegment;
    s->secondSegment = s->firstSegment;
    s->firstSegment = second;
    return second;
}

FqStatus InitSegmentHypothesisList(int16_t capacity, SegmentHypothesisList* list) {
    // The fields are set before the capacity is tested, so a failed call still leaves an empty
    // list behind.
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
    if (capacity == 0) return FQ_OK;
    if (capacity < 0) return FQ_ERR_PARAM;
    list->items = MemAllocArray<SegmentHypothesis*>(static_cast<uint32_t>(capacity));
    if (list->items == nullptr) return FQ_ERR_PARAM;
    for (int32_t i = 0; i < capacity; i++) list->items[i] = nullptr;
    list->capacity = capacity;
    return FQ_OK;
}

void ClearSegmentHypothesisList(SegmentHypothesisList* list) {
    // Bounded by both numbers, so a count above the capacity does not lead past the array. Slots
    // at or beyond the count are not released, so a filled slot has to be counted.
    int32_t n = list->count < list->capacity ? list->count : list->capacity;
    for (int32_t i = 0; i < n; i++) {
        if (list->items[i] == nullptr) continue;
        // The lists inside an item must be released before the item's own memory goes.
        ReleaseSegmentHypothesis(list->items[i]);
        MemFree(list->items[i]);
        list->items[i] = nullptr;
    }
    list->count = 0;
}

void FreeSegmentHypothesisList(SegmentHypothesisList* list) {
    // The items are released while the array that points to them still exists.
    ClearSegmentHypothesisList(list);
    MemFree(list->items);
    list->items = nullptr;
    list->capacity = 0;
}

void InitMatchResult(MatchResult* r) {
    r->matched = 0;
    r->extent = 0;
    for (uint8_t& b : r->origin) b = 0;
    r->reserved[0] = r->reserved[1] = 0;
    r->firstSegment = -1;
    r->lastSegment = -1;
    r->flag = 1;
}

void ReleaseMatchResult(MatchResult*) {}

void SetResultOrigin(MatchResult* r, int16_t size, int16_t area) {
    // The two values are stored as raw bytes in the machine's own order, and GetResultOrigin reads
    // them back the same way.
    const int16_t v[2] = {size, area};
    std::memcpy(r->origin, v, sizeof(r->origin));
}

void GetResultOrigin(const MatchResult* r, int16_t* size, int16_t* area) {
    int16_t v[2];
    std::memcpy(v, r->origin, sizeof(v));
    *size = v[0];
    *area = v[1];
}

}  // namespace ridgemx
