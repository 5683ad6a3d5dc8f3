// A slide template built from the slot images of a reconstructed swipe:
// one segment per slot, consecutive strips of one piece linked by their
// known offset.
#include <cstring>

#include "fixed_math.h"
#include "fq_memory.h"
#include "rect.h"
#include "slide_match.h"

namespace ridgemx {
namespace {

int16_t Cut16(int32_t v) { return static_cast<int16_t>(v); }
int32_t Min32(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Abs32(int32_t v) { return v < 0 ? -v : v; }

// The grey of the sensor's strips where no frame wrote.
constexpr uint8_t kStripBackground = 128;

// Gives null for a set without data and for k outside count or capacity. AddSwipeSegments takes
// that as the end of the slots, LinkConsecutiveSegments as a pair to skip.
SlotImage* SlotAt(const ReconstructionSet* swipe, int32_t k) {
    if (swipe->slots.data == nullptr || k < 0 || k >= swipe->slots.count || k >= swipe->slots.capacity)
        return nullptr;
    return static_cast<SlotImage*>(swipe->slots.data[k]);
}

}  // namespace

FqStatus PrepareSlideTemplate(MatcherConfig* config, uint32_t kind, SlideTemplate* t) {
    // Building starts from a record of zeros: the sizes are set after it.
    const FqStatus s = BuildSlideTemplate(kind, config, t);
    t->width = static_cast<uint16_t>(kind == 0 ? config->secondWidth : config->firstWidth);
    t->height = static_cast<uint16_t>(kind == 0 ? config->secondHeight : config->firstHeight);
    t->filledCount = 0;
    t->swipeCount = 1;
    return s;
}

FqStatus BuildLiveTemplate(ReconstructionSet* swipe, MatcherConfig* config, uint32_t kind, SlideTemplate* t,
                           MatchResult* result) {
    FqStatus s = PrepareSlideTemplate(config, kind, t);
    if (s != FQ_OK) return s;
    // MatchGuestSegment later hands this stage on from the host's config, so a template built last
    // with kind 0 leaves 1 there and other kinds leave 0.
    config->stage = kind == 0 ? 1 : 0;
    return BuildFromSwipe(swipe, config, kind, t, result);
}

FqStatus BuildFromSwipe(ReconstructionSet* swipe, MatcherConfig* config, uint32_t kind, SlideTemplate* t,
                        MatchResult* result) {
    ClearSegments(t);
    std::memset(t->name, 0, sizeof(t->name));
    config->geometry[0] = swipe->geometry[0];
    config->geometry[1] = swipe->geometry[1];
    // The set carries no name: a fresh set's is empty.
    int16_t added = 0;
    // A failure here skips the linking but not the summaries below, so filledCount and the
    // component figures are still worked out from whatever segments were placed before the error
    // returns.
    FqStatus s = AddSwipeSegments(swipe, t, &added);
    if (s == FQ_OK) s = LinkConsecutiveSegments(swipe, added, t);
    t->filledCount = FilledSegmentCount(t);
    t->merged = 0;
    SummariseBestComponent(t);
    t->chosenComponentSize = t->bestComponentSize;
    t->chosenComponentArea = t->bestComponentArea;
    if (result != nullptr) {
        InitMatchResult(result);
        result->matched = 1;
        result->extent = t->merged;
        result->firstSegment = -1;
        result->lastSegment = Cut16(t->filledCount - 1);
        SetResultOrigin(result, Cut16(t->bestComponentSize), t->bestComponentArea);
        // For kind 0 the result goes back to its initial state, so the figures above reach the
        // caller just for the other kinds.
        if (kind == 0) InitMatchResult(result);
    }
    return s;
}

FqStatus AddSwipeSegments(ReconstructionSet* swipe, SlideTemplate* t, int16_t* added) {
    *added = 0;
    // The first slot is measured against column 0, later ones against the column of the slot
    // before them, even when that one was not placed.
    int16_t previousColumn = 0;
    for (int32_t k = 0; k < swipe->slots.count; k++) {
        SlotImage* slot = SlotAt(swipe, k);
        if (slot == nullptr) break;
        void* object = slot->segmentObject;
        const bool made = object == nullptr;
        if (made) {
            const FqStatus s = CreateSegmentObject(t->config, previousColumn, t->kind, slot, &object);
            if (s != FQ_OK) return s;
        }
        // CreateSegmentObject gives FQ_OK with no object for an empty image or area. That ends the
        // whole loop without an error, and later slots are not looked at.
        if (object == nullptr) break;
        previousColumn = slot->stripColumn;
        const int16_t i = AddSegmentObject(object, t);
        if (i < 0) {
            // Not placed: a made object goes, a slot's stays the slot's.
            if (made) FreeTemplateObject(t->config, t->kind != 0 ? 0u : 1u, object);
            // -1 passes over this slot and goes on with the next; another negative answer ends the
            // build as a parameter error.
            if (i == -1) continue;
            return FQ_ERR_PARAM;
        }
        // The template owns the object from here on. The slot's pointer is cleared after the
        // placing has succeeded, so the object has one owner at a time.
        slot->segmentObject = nullptr;
        *added = Cut16(k + 1);
    }
    return FQ_OK;
}

FqStatus CreateSegmentObject(const MatcherConfig* config, int16_t previousColumn, uint32_t kind,
                             const SlotImage* slot, void** object) {
    *object = nullptr;
    const GreyImage& source = slot->image;
    const int16_t rows = kind != 0 ? config->firstHeight : config->secondHeight;
    const int16_t effWidth = kind != 0 ? config->firstEffWidth : config->secondEffWidth;
    if (source.width <= 0 || rows <= 0 || source.pixels == nullptr) return FQ_OK;
    // The work image has pixels of its own for all the rows the object is
    // made over: a strip shorter than that is not read past its end.
    GreyImage work;
    if (CreateGreyImage(source.width, rows, source.reduceBy8, &work) != FQ_OK) {
        ClearGreyImage(&work);
        return FQ_ERR_PARAM;
    }
    FillGreyImage(kStripBackground, &work);
    // A taller strip is cut at rows, a shorter one leaves the background in the rows below it. The
    // copy takes rows of width bytes with no padding between them.
    const int32_t copied = Min32(source.height, rows);
    if (copied > 0)
        std::memcpy(work.pixels, source.pixels, static_cast<size_t>(copied) * static_cast<size_t>(source.width));
    work.area = source.area;
    work.window = source.window;
    if (effWidth == 128) {
        // The column shift is rounded to steps of 16 and taken from 64, and m is half of what
        // remains. Shift 0 gives 32; shift 20 gives (64 - 16) / 2 = 24; from shift 56 on m is 0 or
        // less and the area stays as it is.
        const int32_t m = (64 - 16 * ((Abs32(slot->stripColumn - previousColumn) + 8) / 16)) / 2;
        if (m > 0) GrowRect(Cut16(-m), 0, &work.area);
    }
    // y1 is inclusive, so this cuts the rows counted from 0 to a multiple of 8: y1 100 becomes 95.
    // With y1 6 it becomes -1, and the test below then makes no object.
    work.area.y1 = Cut16((work.area.y1 + 1) / 8 * 8 - 1);
    FqStatus s = FQ_OK;
    if (work.area.x1 >= work.area.x0 && work.area.y1 >= work.area.y0) {
        *object = kind != 0 ? CreateFirstTemplate(config, &work) : CreateSecondTemplate(config, &work);
        if (*object == nullptr) s = FQ_ERR_PARAM;
    }
    ClearGreyImage(&work);
    return s;
}

// Better qualities and larger spans widen the shift tolerance, while the angle follows dy alone.
// With q 14, v 400 and dy 64 the result is angle 6, dx 5 and dy 7 by integer division. When q is
// not positive the default tolerance stands.
Pose LinkTolerance(int16_t qualityA, int16_t qualityB, int32_t spanA, int32_t spanB, int16_t dy) {
    const int16_t q = Magnitude16(Cut16(Min32(qualityA, 10)), Cut16(Min32(qualityB, 10)));
    Pose t = kDefaultLinkTolerance;
    if (q > 0) {
        const int32_t v = RootOfSum(spanA, spanB);
        t.angle = Cut16(dy * 13 / 128);
        t.dx = Cut16(v * q * 7 / 7200);
        t.dy = Cut16(v * q * 10 / 7200);
    }
    // The caps hold for the default tolerance too, as they are applied after either way of setting
    // t.
    t.angle = Cut16(Min32(t.angle, 10));
    t.dx = Cut16(Min32(t.dx, 10));
    t.dy = Cut16(Min32(t.dy, 14));
    return t;
}

// Links slot k to slot k - 1 where the earlier one says its strip continues. NextComponentNode
// follows an edge when its angle is 0 and its dy is the config's firstHeight, so the pose set here
// decides whether a chain can later walk along the pair.
FqStatus LinkConsecutiveSegments(const ReconstructionSet* swipe, int16_t added, SlideTemplate* t) {
    for (int32_t k = 1; k < added; k++) {
        const SlotImage* a = SlotAt(swipe, k - 1);
        const SlotImage* b = SlotAt(swipe, k);
        if (a == nullptr || b == nullptr || a->continuesStrip == 0) continue;
        const RegionRecord* ra = NodeObject(t, Cut16(k - 1));
        const RegionRecord* rb = NodeObject(t, Cut16(k));
        if (ra == nullptr || rb == nullptr) continue;
        MatchHypothesis h;
        InitHypothesis(&h);
        h.pose = Pose{0, Cut16(b->stripColumn - a->stripColumn), a->image.height};
        h.tolerance = LinkTolerance(a->quality, b->quality, ra->spanSquared, rb->spanSquared, h.pose.dy);
        PairRecord record{&h, Cut16(k - 1), Cut16(k)};
        int16_t id = -1;
        const FqStatus s = AddPairRecord(t, &record, &id);
        // Released before the status is looked at, so the error return leaves nothing of h behind.
        ReleaseHypothesis(&h);
        if (s != FQ_OK) return s;
    }
    return FQ_OK;
}

}  // namespace ridgemx
