// Pointer lists of hypotheses and the hypothesis lists of the pose search.
#include "fq_memory.h"
#include "fixed_math.h"
#include "hypothesis.h"

namespace ridgemx {
namespace {

// The number of slots a loop may visit: 0 without storage or for a count of 0 or less, otherwise
// the smaller of count and capacity. A count of 9 on a capacity of 6 gives 6, so readers stay
// inside the array.
int32_t Used(const HypothesisPtrList* list) {
    if (list->items == nullptr || list->count <= 0) return 0;
    return list->count < list->capacity ? list->count : list->capacity;
}

MatchHypothesis* NewHypothesis() {
    MatchHypothesis* h = static_cast<MatchHypothesis*>(MemAlloc(sizeof(MatchHypothesis)));
    if (h != nullptr) InitHypothesis(h);
    return h;
}

// Every field but the owned lists.
void CopyNumbers(const MatchHypothesis* source, MatchHypothesis* target) {
    // The assignment overwrites these pointers too, so the target's own are held here and put
    // back. Otherwise the target would lose its lists and share the source's, and both would
    // release the same memory.
    I16Array* values = target->patchValues;
    PairArray* points = target->patchPoints;
    TripleArray* poses = target->patchPoses;
    *target = *source;
    target->patchValues = values;
    target->patchPoints = points;
    target->patchPoses = poses;
}

int32_t RoundedMean(int32_t sum, int32_t weight) { return RoundDiv(sum, weight); }

}  // namespace

// Expects a list that owns nothing, since the old items pointer is overwritten unread. A capacity
// of 0 is valid and leaves no storage; a negative one or a failed allocation is refused with the
// list empty.
FqStatus InitHypothesisPtrList(int16_t capacity, HypothesisPtrList* list) {
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
    if (capacity == 0) return FQ_OK;
    if (capacity < 0) return FQ_ERR_PARAM;
    list->items = MemAllocArray<MatchHypothesis*>(static_cast<uint32_t>(capacity));
    if (list->items == nullptr) return FQ_ERR_PARAM;
    for (int32_t i = 0; i < capacity; i++) list->items[i] = nullptr;
    list->capacity = capacity;
    return FQ_OK;
}

void ClearHypothesisPtrList(HypothesisPtrList* list) {
    for (int32_t i = 0, n = Used(list); i < n; i++) {
        if (list->items[i] == nullptr) continue;
        ReleaseHypothesis(list->items[i]);
        MemFree(list->items[i]);
        list->items[i] = nullptr;
    }
    list->count = 0;
}

void FreeHypothesisPtrList(HypothesisPtrList* list) {
    ClearHypothesisPtrList(list);
    MemFree(list->items);
    list->items = nullptr;
    list->capacity = 0;
}

void NullHypothesisPtrList(int16_t count, HypothesisPtrList* list) {
    ClearHypothesisPtrList(list);
    int16_t n = count < 0 || list->items == nullptr ? 0 : (count < list->capacity ? count : list->capacity);
    for (int32_t i = 0; i < n; i++) list->items[i] = nullptr;
    list->count = n;
}

// With a capacity of 4, a count of 6 makes four hypotheses, sets count to 4 and returns
// FQ_ERR_PARAM. A negative count makes none and returns FQ_OK. The old hypotheses are released
// first, so pointers to them end here.
FqStatus FillHypothesisPtrList(int16_t count, HypothesisPtrList* list) {
    ClearHypothesisPtrList(list);
    // A count beyond the capacity fills the slots there are and is refused.
    FqStatus status = FQ_OK;
    int16_t n = count < 0 ? 0 : count;
    int16_t room = list->items == nullptr ? 0 : list->capacity;
    if (n > room) {
        n = room;
        status = FQ_ERR_PARAM;
    }
    for (int16_t i = 0; i < n; i++) {
        list->items[i] = NewHypothesis();
        if (list->items[i] == nullptr) {
            // Counts just the slots filled so far, so that a later clear releases them.
            list->count = i;
            return FQ_ERR_PARAM;
        }
    }
    list->count = n;
    return status;
}

// The source keeps its hypotheses and the target receives clones. The two must be different lists,
// because the target is emptied before the source is read.
FqStatus MoveHypothesisPtrList(HypothesisPtrList* source, HypothesisPtrList* target) {
    ClearHypothesisPtrList(target);
    FqStatus status = FQ_OK;
    int16_t n = static_cast<int16_t>(Used(source));
    int16_t room = target->items == nullptr ? 0 : target->capacity;
    if (n > room) {
        n = room;
        status = FQ_ERR_PARAM;
    }
    for (int16_t i = 0; i < n; i++) {
        if (source->items[i] == nullptr) {
            target->items[i] = nullptr;
            continue;
        }
        target->items[i] = CloneHypothesis(source->items[i]);
        if (target->items[i] == nullptr) {
            target->count = i;
            return FQ_ERR_PARAM;
        }
    }
    target->count = n;
    return status;
}

void InvertHypothesisPtrList(HypothesisPtrList* list) {
    for (int32_t i = 0, n = Used(list); i < n; i++)
        if (list->items[i] != nullptr) InvertHypothesis(list->items[i]);
}

// Appends to out behind what it already holds, in the order of indices. With slots 0, 5, 0 and
// indices 2, 1, 0, 7 it adds 2 and 0: slot 1 is taken and 7 lies outside.
void CollectEmptySlots(const I16Array* slots, const I16Array* indices, I16Array* out) {
    for (int32_t i = 0; i < indices->count && indices->data != nullptr; i++) {
        int16_t index = indices->data[i];
        // An index outside the slots names no slot; the list stops when full.
        if (index < 0 || index >= slots->count || slots->data == nullptr) continue;
        if (slots->data[index] != 0) continue;
        if (out->data == nullptr || out->count >= out->capacity) return;
        out->data[out->count++] = index;
    }
}

// On success count equals capacity and each slot holds a hypothesis. After a failure the list
// still has to be freed, as CloneHypothesisList does.
FqStatus InitHypothesisList(int16_t capacity, HypothesisList* list) {
    InitHypothesis(&list->header);
    FqStatus s = InitHypothesisPtrList(capacity, &list->items);
    if (s != FQ_OK) return s;
    return FillHypothesisPtrList(capacity, &list->items);
}

// Frees the contents but not the record itself, which a list from CloneHypothesisList needs as
// well.
void FreeHypothesisList(HypothesisList* list) {
    ReleaseHypothesis(&list->header);
    FreeHypothesisPtrList(&list->items);
}

FqStatus ResetHypothesisList(int16_t count, HypothesisList* list) {
    FqStatus s = FillHypothesisPtrList(count, &list->items);
    list->header.found = 1;
    list->header.score = kEmptySlotScore;
    list->header.unscored = 0;
    for (int32_t i = 0, n = Used(&list->items); i < n; i++)
        if (list->items.items[i] != nullptr) list->items.items[i]->score = kEmptySlotScore;
    return s;
}

// The copy has a hypothesis in each slot up to the capacity, whatever the source's count; where
// the source has a null slot, the copy's stays as initialised. The contents of the patch lists are
// not copied.
HypothesisList* CloneHypothesisList(const HypothesisList* list) {
    HypothesisList* copy = static_cast<HypothesisList*>(MemAlloc(sizeof(HypothesisList)));
    if (copy == nullptr) return nullptr;
    if (InitHypothesisList(list->items.capacity, copy) != FQ_OK) {
        FreeHypothesisList(copy);
        MemFree(copy);
        return nullptr;
    }
    CopyNumbers(&list->header, &copy->header);
    for (int32_t i = 0, n = Used(&list->items); i < n; i++)
        if (list->items.items[i] != nullptr) CopyNumbers(list->items.items[i], copy->items.items[i]);
    return copy;
}

void RelativeToList(const Pose* pose, const HypothesisList* list, Pose* out) {
    const Pose& ref = list->header.pose;
    *out = Pose{WrapAngleDifference(pose->angle, ref.angle), static_cast<int16_t>(pose->dx - ref.dx),
                static_cast<int16_t>(pose->dy - ref.dy)};
}

// Averages the found hypotheses among the first count slots. A dx of 10 and of 12 beside a slot
// not found give 22 / 2 = 11. With none found the list's own pose is the result.
void MeanListPose(const HypothesisList* list, int16_t count, Pose* out) {
    int32_t n = Used(&list->items);
    if (count < n) n = count < 0 ? 0 : count;
    int32_t w = 0, sa = 0, sx = 0, sy = 0;
    for (int32_t i = 0; i < n; i++) {
        const MatchHypothesis* h = list->items.items[i];
        if (h == nullptr || h->found == 0) continue;
        w++;
        sa += h->pose.angle;
        sx += h->pose.dx;
        sy += h->pose.dy;
    }
    if (w == 0) {
        *out = list->header.pose;
        return;
    }
    *out = Pose{static_cast<int16_t>(RoundedMean(sa, w)), static_cast<int16_t>(RoundedMean(sx, w)),
                static_cast<int16_t>(RoundedMean(sy, w))};
}

FqStatus ReferList(int16_t count, const ToleranceRecord* window, HypothesisList* list) {
    Pose b = window->tolerance;
    ScalePose(1, 2, &b);
    Pose a;
    // The centre is taken before the loop changes any pose; computed inside it, it would drift
    // with each pose that is limited.
    MeanListPose(list, count, &a);
    int32_t n = Used(&list->items);
    if (count < n) n = count < 0 ? 0 : count;
    for (int32_t i = 0; i < n; i++) {
        MatchHypothesis* h = list->items.items[i];
        // Hypotheses not found are limited too, though they had no part in the mean.
        if (h == nullptr) continue;
        if (window->elliptic != 0)
            LimitPoseToEllipse(&a, &b, &h->pose);
        else
            ClampPose(&a, &b, &h->pose);
    }
    return FQ_OK;
}

}  // namespace ridgemx
