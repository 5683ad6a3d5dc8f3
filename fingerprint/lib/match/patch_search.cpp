// The patch search: each patch of a first template is looked for in the
// second image near the place the pair's registration field predicts, over
// a few angles and an elliptic range of shifts.
#include <cstring>

#include "fixed_math.h"
#include "fq_memory.h"
#include "oriented_smoothing.h"
#include "patches.h"
#include "pose_prior.h"

namespace ridgemx {
namespace {

int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// Map bytes hold signed corrections, so a stored 255 reads as -1. The caller must have checked x
// and y, because nothing is bounded here.
int8_t MapByte(const ByteMap& map, int32_t x, int32_t y) {
    return static_cast<int8_t>(map.data[y * map.cols + x]);
}

}  // namespace

// Goes through at most kMaxPatches entries and does not stop when one fails: a patch without a
// positive score is written as a miss and the loop goes on. Only patchScores is emptied first;
// patchPoses and patchPoints are appended to what they already hold, and an array that is full or
// has no data is passed over.
FqStatus MatchPatches(const PatchSource* second, const PatchRecord* record, uint32_t scaleFlag, int16_t pairValue,
                      const RegistrationField* field, ListedHypothesis* listed) {
    listed->patchScores.count = 0;
    PoseWindow window;
    InitPoseWindow(&window);
    // The order is angle, dx, dy: 4 for the angle either way, and 2 or 3 pixels of shift depending
    // on scaleFlag.
    window.tolerance = scaleFlag != 0 ? Pose{4, 2, 2} : Pose{4, 3, 3};
    FqStatus status = FQ_OK;
    const int32_t n = record->count < kMaxPatches ? record->count : kMaxPatches;
    for (int32_t i = 0; i < n; i++) {
        const PatchEntry* entry = &record->entries[i];
        Point16 p{0, 0};
        PatchHit hit{};
        int16_t found = 0;
        status = MatchOnePatch(second, entry, field, &window, &p, &hit, &found);
        // The score decides, not the status: when one angle has scored and a later one fails, the
        // hit is kept and the error dropped. On a hit p is the predicted place, not the shifted
        // one that was found.
        if (hit.score > 0) {
            status = FQ_OK;
            TripleArray& t = listed->patchPoses;
            if (t.data != nullptr && t.count < t.capacity)
                t.data[t.count++] = Triple16{static_cast<int16_t>(hit.score), entry->strength, pairValue};
        } else {
            // The score can be -1 here, when no angle was scored, so it is set to 0 before it goes
            // into the array. The point (-100, -100) marks the miss.
            hit.score = 0;
            p = Point16{-100, -100};
        }
        I16Array& scores = listed->patchScores;
        if (scores.data != nullptr && scores.count < scores.capacity)
            scores.data[scores.count++] = static_cast<int16_t>(hit.score / 10);
        PairArray& points = listed->patchPoints;
        if (points.data != nullptr && points.count < points.capacity) points.data[points.count++] = Pair16{p.x, p.y};
    }
    PatchValues(&listed->patchPoses, &listed->patchValues);
    return status;
}

// Works in two passes. The pair's pose, inverted, carries the patch centre into the second image;
// the cell it lands in gives local corrections, which are added to the forward pose before the
// centre is carried over again. The point comes from the inverse, but the pose handed back is the
// forward one. A rigid field, a missing map or a cell outside the field keeps the first pass.
void PredictPatchPose(const RegistrationField* field, const PatchEntry* entry, Point16* point, Pose* patchPose) {
    Pose f = field->pose;
    Pose inverse;
    InvertPoseCopy(&f, &inverse);
    Point16 q{entry->x, entry->y};
    ApplyPose(&inverse, &q);
    // Positions count from the centre and field cells from the corner, at 4 pixels a cell: with
    // q.x = 20 and a width of 40, cx is 5 + 20 = 25.
    const int32_t cx = RoundDiv(q.x, 4) + field->width / 2, cy = RoundDiv(q.y, 4) + field->height / 2;
    // Only the size of angleMap is tested, so dxMap and dyMap must be at least as large.
    if (cx >= 0 && cy >= 0 && cx < field->width && cy < field->height && field->rigid == 0 &&
        field->angleMap.data != nullptr && field->dxMap.data != nullptr && field->dyMap.data != nullptr &&
        cx < field->angleMap.cols && cy < field->angleMap.rows) {
        f.angle = static_cast<int16_t>(f.angle + MapByte(field->angleMap, cx, cy));
        f.dx = static_cast<int16_t>(f.dx + MapByte(field->dxMap, cx, cy));
        f.dy = static_cast<int16_t>(f.dy + MapByte(field->dyMap, cx, cy));
        InvertPoseCopy(&f, &inverse);
        // Starts again from the entry, since q was already moved by the uncorrected pose.
        q = Point16{entry->x, entry->y};
        ApplyPose(&inverse, &q);
    }
    *point = q;
    *patchPose = f;
}

FqStatus MatchOnePatch(const PatchSource* second, const PatchEntry* entry, const RegistrationField* field,
                       const PoseWindow* window, Point16* point, PatchHit* hit, int16_t* found) {
    // A copy, so that each patch gets its own predicted pose while the tolerance stays shared.
    PoseWindow w = *window;
    PredictPatchPose(field, entry, point, &w.pose);
    const BlockMap* block = second->block;
    const Point16 c{static_cast<int16_t>(block->width * 4 / 2 + point->x),
                    static_cast<int16_t>(block->height * 4 / 2 + point->y)};
    *found = 0;
    hit->score = 0;
    // A predicted place the finger does not cover enough is a miss and not an error: score 0,
    // found 0 and FQ_OK. The tested square of 26 pixels is centred on c.
    if (!PixelRectCovered(block, &second->grid, Point16{static_cast<int16_t>(c.x - 13), static_cast<int16_t>(c.y - 13)},
                          Point16{26, 26}, 50, 50))
        return FQ_OK;
    *found = 1;
    return MatchPatchAt(second, entry, &w, c, hit);
}

// Both work objects are set up before the first step that can fail, so the two releases at the end
// hold for every path. c is passed by value because PrepareTargetWindow rewrites it from image to
// crop coordinates, which are the ones SearchPatch needs.
FqStatus MatchPatchAt(const PatchSource* second, const PatchEntry* entry, const PoseWindow* window, Point16 c,
                      PatchHit* hit) {
    PatchSource target;
    InitPatchSource(&target);
    GreyImage patch;
    InitGreyImage(&patch);
    FqStatus status = PrepareTargetWindow(second, 36, &c, &target);
    if (status == FQ_OK) status = CreateGreyImage(kPatchSide, kPatchSide, 0, &patch);
    if (status == FQ_OK) status = UnpackDisc(entry->disc, &patch);
    if (status == FQ_OK) status = SearchPatch(&target, &patch, window, c, hit);
    ClearGreyImage(&patch);
    ReleasePatchSource(&target);
    return status;
}

// Tries candidate angles one by one. For each it cuts a window around the turned centre, lets
// ScorePatchAngle find the best shift, and keeps the result only if it beats the best so far, so
// the earlier angle wins a tie.
FqStatus SearchPatch(const PatchSource* t, const GreyImage* patch, const PoseWindow* window, Point16 c,
                     PatchHit* hit) {
    const Pose& tol = window->tolerance;
    I16Array angles;
    // The candidates of the widest tolerance at the finest step, and room.
    if (CreateI16Array(static_cast<int16_t>(2 * (tol.angle / 2) + 3), &angles) != FQ_OK) return FQ_ERR_PARAM;
    PosePrior prior;
    InitPosePrior(&prior);
    prior.pose = window->pose;
    prior.tolerance = tol;
    CandidateAngles(&prior, static_cast<int16_t>(t->block->height < 20 ? 2 : 3), 0, &angles);
    // Below any real score, so that even an angle scoring 0 is taken once and sets the pose to
    // zeros.
    hit->score = -1;
    ShiftRange initial;
    InitShiftRange(&tol, &initial);
    const Point16 imageCentre{static_cast<int16_t>(t->image->width / 2), static_cast<int16_t>(t->image->height / 2)};
    GreyImage work;
    InitGreyImage(&work);
    FqStatus status = FQ_OK;
    int16_t direction = 0;
    for (int32_t i = 0; i < angles.count && status == FQ_OK; i++) {
        const int16_t a = angles.data[i];
        const int16_t d = static_cast<int16_t>(a - window->pose.angle);
        // Once the best angle so far lies off the prediction, on either side, the remaining
        // positive offsets are skipped.
        if (direction != 0 && d > 0) continue;
        // Each angle starts from the untouched centre, so turns do not add up.
        Point16 p = c;
        RotatePointSmall(d, imageCentre, &p);
        ShiftRange range = initial;
        NarrowShiftRange(&tol, d, &range);
        // The window is as wide as the range plus its start margin on both sides: tolerances of 3
        // give start 0 and extent 26, so side 26.
        const int16_t side = static_cast<int16_t>(
            Max(2 * range.start.x + range.extent.x, 2 * range.start.y + range.extent.y));
        if (side <= 0) continue;
        if (work.width != side) status = AllocGreyImage(side, side, t->image->reduceBy8, &work);
        if (status != FQ_OK) break;
        int16_t copied = 0;
        status = CutTargetWindow(t->image, &work, p, 128, &copied);
        // Nothing of the image fell into the window: the angle is skipped without a score. An
        // error ends the loop through its condition.
        if (status != FQ_OK || !copied) continue;
        int16_t s = 0;
        Point16 at{0, 0};
        status = ScorePatchAngle(a, &work, patch, t->cellCount, &range, &s, &at);
        if (status != FQ_OK || s <= hit->score) continue;
        hit->score = s;
        if (s > 0) {
            // The position counts from the window's corner, so half the side is taken off: at.x =
            // 15 with side 26 is a shift of 2.
            const int16_t u = static_cast<int16_t>(at.x - side / 2), v = static_cast<int16_t>(at.y - side / 2);
            hit->pose = Pose{a, static_cast<int16_t>(window->pose.dx + u), static_cast<int16_t>(window->pose.dy + v)};
            hit->tolerance = Pose{d, u, v};
            direction = static_cast<int16_t>(d < 0 ? -1 : (d > 0 ? 1 : 0));
        } else {
            hit->pose = Pose{0, 0, 0};
            hit->tolerance = Pose{0, 0, 0};
        }
    }
    ClearGreyImage(&work);
    FreeI16Array(&angles);
    return status;
}

// Sorts the pixels inside the disc into pure white and pure black; other greys take no part. The
// index is an offset for an image of width stride, not of the patch: row 2, column 7 at stride 26
// gives 59. The lists therefore fit only a canvas of that width.
void DiscPixelLists(const GreyImage* patch, int16_t stride, DiscPixelList* white, DiscPixelList* black) {
    white->count = black->count = 0;
    for (int r = 0; r < kPatchSide; r++)
        for (int c = kDiscInset[r]; c <= kPatchSide - 1 - kDiscInset[r]; c++) {
            const uint8_t v = patch->pixels[r * patch->width + c];
            DiscPixelList* list = v == 255 ? white : (v == 0 ? black : nullptr);
            if (list == nullptr || list->count >= 400) continue;
            list->pixels[list->count++] =
                DiscPixel{static_cast<uint16_t>(c), static_cast<uint16_t>(r), static_cast<uint16_t>(r * stride + c)};
        }
}

FqStatus ScorePatchAngle(int16_t angle, const GreyImage* window, const GreyImage* patch, int16_t cellCount,
                         const ShiftRange* range, int16_t* score, Point16* position) {
    *score = 0;
    GreyImage canvas;
    if (CreateGreyImage(window->width, window->height, window->reduceBy8, &canvas) != FQ_OK) {
        ClearGreyImage(&canvas);
        return FQ_ERR_PARAM;
    }
    DiscPixelList* lists = MemAllocArray<DiscPixelList>(2);
    if (lists == nullptr) {
        ClearGreyImage(&canvas);
        return FQ_ERR_PARAM;
    }
    DiscPixelLists(patch, canvas.width, &lists[0], &lists[1]);
    RotateGreyImage(angle, window, &canvas, 0);
    // The stretch works in place on the turned copy, so the caller's window stays as it was cut.
    FqStatus status = StretchPatchWindow(canvas.width, PackXY(96, 144), &canvas, cellCount, nullptr);
    if (status == FQ_OK) {
        int32_t best = 0;
        SearchPatchShift(&canvas, range, &lists[0], &lists[1], &best, position);
        *score = static_cast<int16_t>(best / 10);
    }
    MemFree(lists);
    ClearGreyImage(&canvas);
    return status;
}

// Scores every shift in the range and reports the patch centre, 10 pixels in from its corner. If
// no shift fits on the canvas, the score is 0 and the position comes from the range start.
void SearchPatchShift(const GreyImage* canvas, const ShiftRange* range, const DiscPixelList* white,
                      const DiscPixelList* black, int32_t* score, Point16* position) {
    const int32_t xmin = range->start.x, ymin = range->start.y;
    // Every shift keeps the whole patch on the canvas.
    const int32_t xmax = xmin + range->extent.x - kPatchSide, ymax = ymin + range->extent.y - kPatchSide;
    const int64_t w = range->extent.x - 19, h = range->extent.y - 19;
    const int32_t cx = (xmin + xmax) / 2, cy = (ymin + ymax) / 2;
    int64_t divisor = w * w * h * h;
    if (divisor < 1) divisor = 1;
    int32_t best = -1;
    Point16 bestAt{static_cast<int16_t>(xmin), static_cast<int16_t>(ymin)};
    for (int32_t y = ymin; y <= ymax; y++)
        for (int32_t x = xmin; x <= xmax; x++) {
            if (x < 0 || y < 0 || x + kPatchSide > canvas->width || y + kPatchSide > canvas->height) continue;
            const int64_t dx = x - cx, dy = y - cy;
            const int64_t e = 512 * (dy * dy * w * w + dx * dx * h * h);
            // Inside means (dx/w)² + (dy/h)² is at most about 1/4, in rounded integers. With
            // extents of 26, w = h = 7 and the divisor is 2401: a shift of (3, 1) gives 104 and is
            // inside, (3, 2) gives 136 and is outside.
            const bool inside = (e + divisor / 2) / divisor <= 128;
            int32_t s = 0;
            if (inside || !range->elliptic)
                s = PatchScore(canvas, Point16{static_cast<int16_t>(x), static_cast<int16_t>(y)}, white, black);
            // Of equal scores the later shift wins. Shifts outside the ellipse take part with 0.
            if (s >= best) {
                best = s;
                bestAt = Point16{static_cast<int16_t>(x), static_cast<int16_t>(y)};
            }
        }
    *score = best < 0 ? 0 : best;
    *position = Point16{static_cast<int16_t>(bestAt.x + 10), static_cast<int16_t>(bestAt.y + 10)};
}

// Rewards bright pixels under the patch's white and dark ones under its black. Means of 200 and 55
// give (255 - 55) * 200 = 40000, which ScorePatchAngle turns into 4000. The most possible is
// 65025, so a tenth of it fits 16 bits. With 20 pixels or fewer of either kind the score is 0.
int32_t PatchScore(const GreyImage* canvas, Point16 at, const DiscPixelList* white, const DiscPixelList* black) {
    if (white->count <= 20 || black->count <= 20) return 0;
    const uint8_t* base = canvas->pixels + at.y * canvas->width + at.x;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < white->count; i++) sum += base[white->pixels[i].index];
    const uint32_t m1 = sum / white->count;
    // A white mean under 150 ends the test before the black pixels are read.
    if (m1 < 150) return 0;
    sum = 0;
    for (uint32_t i = 0; i < black->count; i++) sum += base[black->pixels[i].index];
    const uint32_t m2 = sum / black->count;
    return static_cast<int32_t>((255 - m2) * m1);
}

}  // namespace ridgemx
