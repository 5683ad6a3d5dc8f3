// The pose search that carries a second template region onto a first one:
// a coarse search at block resolution bounded by a prior, the refinement
// with a deformable field, and the overlap checks; the descriptor
// comparison and the overlay of one region on another.
#include <cstring>

#include "context_values.h"
#include "fixed_math.h"
#include "fq_memory.h"
#include "match.h"

namespace ridgemx {

namespace {

// Finds the pose that lays one template region on another and scores the overlap.
// MatchTemplatePair drives the stages: CoarseStage searches around the prior, CoarseRefinement
// measures the overlap and searches again, and FineStage scores a deformable field against a rigid
// one. The stages share a Search, whose context is moved on by the Start...Stage calls and whose
// list header holds the best hypothesis so far, so their order matters. Pose shifts are in quarter
// cells, while masks and walks use whole cells. CompareDescriptors and OverlayRegions also work
// without a search.
int16_t S16(int32_t v) { return static_cast<int16_t>(v); }
int32_t Abs(int32_t v) { return v < 0 ? -v : v; }
int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
// Rounds down for negative values too: -5 gives -2, where plain division would give -1.
int32_t FloorDiv4(int32_t v) { return v >= 0 ? v / 4 : -((-v + 3) / 4); }

// The fixed region's stage window in its centred cells.
Rect16 FixedWindowCentred(const CorrelationContext* ctx, const RegionRecord* fixed) {
    Rect16 r = ctx->stageFirstWindow;
    OffsetRectXY(S16(-fixed->centreX), S16(-fixed->centreY), &r);
    return r;
}

// Apart from the pair these are borrowed pointers; MatchTemplatePair creates the context and list,
// and its caller supplies the field and prior.
struct Search {
    RegionPair pair;
    CorrelationContext* ctx;
    RegistrationField* field;
    HypothesisList* list;
    PosePrior* prior;
};

// One position walk over the shifts of one angle and start offset.
void PositionWalk(Search* s, WalkTable* walk, int16_t angle, Pair16 start, const RegionRecord* footprint,
                  const SampleList* samples) {
    CorrelationContext* ctx = s->ctx;
    HypothesisList* L = s->list;
    const PosePrior& prior = ctx->stagePrior;
    CopyPosePrior(&prior, &walk->prior);
    walk->angle = angle;
    walk->mode = 1;
    walk->stepX = Max(WalkStepX(ctx), 1);
    walk->stepY = Max(WalkStepY(ctx), 1);
    const int32_t stepX = walk->stepX, stepY = walk->stepY;
    const int32_t ny = Max(PriorHalfWidthY(&prior, prior.pose.dx, angle), 0);
    // The last row is a multiple of stepY, with one step of spare rows on each side. A half width
    // of 7 and a step of 3 give yEnd = 6, rows = 9 and 19 table entries.
    walk->yEnd = (ny / stepY) * stepY;
    const int32_t rows = walk->yEnd + stepY;
    // A table too small for this angle ends the walk with nothing scored and no error.
    if (2 * rows + 1 > walk->halfWidths.capacity) return;
    walk->halfWidths.count = S16(2 * rows + 1);
    for (int32_t k = -rows; k <= rows; k++) {
        int32_t v = 0;
        // Row k sits at index k + rows. The half width depends on the distance from the prior's
        // row, so rows above and below it mirror each other; spare rows get 0.
        if (Abs(k) <= walk->yEnd) v = (Max(PriorHalfWidthX(&prior, S16(prior.pose.dy + Abs(k)), angle), 0) / stepX) * stepX;
        walk->halfWidths.data[k + rows] = S16(v);
    }
    const int16_t floor = WalkFloor(ctx);
    walk->floor = floor;
    // These starting values make the first pass through the loop overrun an empty row, so it steps
    // to row -yEnd and loads that row's limits before anything is scored.
    walk->x = -stepX;
    walk->y = -rows;
    walk->xEnd = -1;
    walk->rowBest = floor;
    walk->stagger = S16(prior.mode ? stepY : 1);
    walk->rowCounter = -1;
    const MaskView view0{footprint->mask.data, footprint->width * footprint->height, 0};
    const bool single = samples->runCount <= 1;
    int32_t score = floor;
    for (;;) {
        // The walk is coarse until a score passes the floor, then moves by single cells. With
        // stepX = 3, a hit at x = -3 makes the next position -2; a miss would make it 0.
        if (score > floor) {
            walk->rowBest = S16(score);
            walk->x += 1;
        } else {
            walk->x += stepX;
        }
        if (walk->x > walk->xEnd) {
            // A row with a score above the floor is followed by the very next row; otherwise stepY
            // rows are taken at once.
            walk->y += walk->rowBest > floor ? 1 : stepY;
            walk->rowBest = floor;
            walk->rowCounter++;
            if (walk->y > walk->yEnd) break;
            walk->xEnd = walk->halfWidths.data[walk->y + rows];
            // Staggers the row starts so that coarse rows do not probe the same columns: with a
            // stagger of 2, they begin 0, 1, 0, 1 cells in from the left limit.
            walk->x = (walk->rowCounter % walk->stagger) - walk->xEnd;
            walk->rowWeight = OrderValue(&ctx->profileY, walk->y);
        }
        const int32_t cellX = prior.pose.dx + walk->x, cellY = prior.pose.dy + walk->y;
        // Whole-cell shifts become quarter cells here: cellX = 5 with a start offset of 2 gives dx
        // = 22.
        const Pose candidate{angle, S16(start.first + 4 * cellX), S16(start.second + 4 * cellY)};
        const int32_t key = OrderValue(&ctx->profileX, walk->x) * walk->rowWeight;
        // After the coarse stage a candidate must also agree with the search prior. Setting the
        // score to the floor returns the walk to its coarse step.
        if (!ctx->coarseStage && !PriorAccepts(&ctx->searchPrior, &candidate, S16((ctx->angleStep - 1) / 2), 1)) {
            score = floor;
            continue;
        }
        MaskView view = view0;
        // Index in the footprint's mask where the samples' origin lands, with both centres brought
        // together under this shift.
        view.base = (footprint->centreY + cellY - samples->originY) * footprint->width + footprint->centreX + cellX -
                    samples->originX;
        if (single) {
            score = ScoreSampleRun(samples->samples, samples->runEnds[0] + 1, &view, key, ctx);
            // A tie keeps the earlier position. Item 0 mirrors the header, so the per-block list
            // is filled even when there is a single run.
            if (score > L->header.score) {
                L->header.pose = candidate;
                L->header.score = score;
                L->header.unscored = 0;
                MatchHypothesis* item0 = L->items.count > 0 ? L->items.items[0] : nullptr;
                if (item0 != nullptr) {
                    ResetHypothesis(item0);
                    item0->pose = candidate;
                    item0->score = score;
                    item0->found = 1;
                    item0->unscored = 0;
                }
            }
        } else {
            ScoreSampleRuns(samples, &candidate, &view, key, ctx, L);
            // This is the score held by the list header, not necessarily that of this position, so
            // it is what decides the next step length.
            score = L->header.score;
        }
    }
}

FqStatus PoseSearch(Search* s) {
    CorrelationContext* ctx = s->ctx;
    RegionRecord* moving = s->pair.moving;
    RegionRecord* fixed = s->pair.fixed;
    HypothesisList* L = s->list;
    const PosePrior& blockPrior = ctx->stagePrior;
    RegionRecord T, R;
    InitRegionRecord(&T);
    InitRegionRecord(&R);
    const Pose zero{0, 0, 0};
    SetRigidField(&zero, s->field);
    const int16_t angleStep = Max(ctx->angleStep, 1);
    // Room for the steps on both sides and the middle: a tolerance of 12 with a step of 4 gives 2
    // x 3 + 1 = 7 angles.
    const int16_t listSize = S16(2 * Max(RoundDiv(Max(blockPrior.tolerance.angle, 0), angleStep), 0) + 1);
    FqStatus status = BuildCornerSet(CornerKind(ctx), moving);
    // The cache stays with the moving region after this search, so a later one finds it and does
    // not create another.
    if (status == FQ_OK && UsesSampleCache(ctx) && moving->sampleCache == nullptr)
        status = CreateSampleCache(listSize, moving);
    I16Array angles{nullptr, 0, 0};
    WalkTable walk;
    std::memset(&walk, 0, sizeof(walk));
    if (status == FQ_OK) {
        // One sample run belongs to each block, hence the list sized from the sample count plus
        // one. The header stays unscored until a position beats it.
        status = ResetHypothesisList(S16(SampleCount(moving) + 1), L);
        L->header.unscored = 1;
        if (status == FQ_OK) status = CopyRegionFootprint(fixed, &ctx->stageFirstWindow, &blockPrior, angleStep, &T);
    }
    if (status == FQ_OK) status = CreateI16Array(listSize, &angles);
    if (status == FQ_OK) {
        CandidateAngles(&blockPrior, angleStep, S16(ctx->coarseStage), &angles);
        status = InitWalkTable(&blockPrior, Max(WalkStepY(ctx), 1), &walk);
    }
    const Rect16 fixedWindow = FixedWindowCentred(ctx, fixed);
    for (int32_t i = 0; status == FQ_OK && i < angles.count; i++) {
        const int16_t a = angles.data[i];
        s->field->pose.angle = a;
        // The difference is wrapped, so angles on either side of the zero point still compare as
        // neighbours.
        if (Abs(WrapAngleDifference(a, blockPrior.pose.angle)) > Max(blockPrior.tolerance.angle, 0)) continue;
        const PairArray* offsets = StartOffsets(ctx, i);
        for (int32_t k = 0; status == FQ_OK && k < offsets->count; k++) {
            const Pair16 start = offsets->data[k];
            // R is refilled for each angle and start offset, so the previous contents are dropped
            // first.
            ResetRegionRecord(&R);
            ReleaseAllFeatures(&R);
            s->field->pose.dx = S16(4 * blockPrior.pose.dx + start.first);
            s->field->pose.dy = S16(4 * blockPrior.pose.dy + start.second);
            status = RegisterRegion(s->field, &ctx->stageSecondWindow, &fixedWindow, &ctx->stageSecondWindow,
                                    &blockPrior, moving, BlockSize(ctx), S16(T.width),
                                    S16(UsesSampleCache(ctx) ? 1 : 0), &R);
            if (status != FQ_OK || R.samples == nullptr || R.samples->count == 0) continue;
            // From here on only R's samples are used. Clearing the map after freeing it keeps the
            // later reset from freeing it again.
            if (R.mask.data != nullptr) {
                FreeByteMap(&R.mask);
                R.mask = ByteMap{nullptr, 0, 0};
            }
            status = GroupSamplesByBlock(&R);
            if (status == FQ_OK) PositionWalk(s, &walk, a, start, &T, R.samples);
        }
    }
    ReleaseWalkTable(&walk);
    // The loops leave the field at the last pose tried; it must be put back to the best one.
    if (status == FQ_OK) SetRigidField(&L->header.pose, s->field);
    ResetRegionRecord(&T);
    ReleaseAllFeatures(&T);
    ResetRegionRecord(&R);
    ReleaseAllFeatures(&R);
    FreeI16Array(&angles);
    return status;
}

FqStatus CoarseStage(Search* s, int16_t search) {
    CorrelationContext* ctx = s->ctx;
    HypothesisList* L = s->list;
    StartCoarseStage(&s->pair.fixed->bounds, &s->pair.moving->bounds, ctx);
    const PosePrior& prior = ctx->searchPrior;
    // The prior's shift is in quarter cells and the window test takes cells: a dx of 20 becomes 5.
    const Pose P{prior.pose.angle, S16(RoundDiv(prior.pose.dx, 4)), S16(RoundDiv(prior.pose.dy, 4))};
    const uint32_t flag = ctx->coarseStage ? 0 : 1;
    L->header.unscored = IsRegionUnusable(flag, s->pair.fixed) || IsRegionUnusable(flag, s->pair.moving) ||
                                 !ContextReady(ctx) || !WindowsOverlap(ctx, &P)
                             ? 1
                             : 0;
    FqStatus status = FQ_OK;
    if (!L->header.unscored && search) status = PoseSearch(s);
    // With prior mode 0 a scored pair counts as found whatever its score. In other modes the score
    // must lie above the accept floor.
    L->header.found = !L->header.unscored && !(L->header.score <= AcceptFloor(ctx) && prior.mode != 0) ? 1 : 0;
    return status;
}

// The overlap count of block i under a pose.
int32_t BlockOverlap(const RegionPair* pair, int32_t i, const Pose* pose) {
    const RegionRecord* m = pair->moving;
    const RegionRecord* f = pair->fixed;
    const CornerSet* set = m->cornerSet;
    // A block that cannot be counted gives 0, which BlockConsistency then treats as a failed
    // agreement.
    if (set == nullptr || m->blockMask == nullptr || m->blockMask->data == nullptr || i >= set->count) return 0;
    int32_t s = 0, c = 0;
    SinCosQ(pose->angle, &s, &c);
    const Point16 p = set->points[i];
    int32_t n = 0;
    // Only cells within one block size of the block's point are visited, clipped to the region;
    // the block mask then decides which of them belong to block i.
    for (int32_t y = Max(p.y - set->blockHeight, 0); y <= Min(p.y + set->blockHeight - 1, m->height - 1); y++)
        for (int32_t x = Max(p.x - set->blockWidth, 0); x <= Min(p.x + set->blockWidth - 1, m->width - 1); x++) {
            const int32_t j = y * m->width + x;
            if (m->blockMask->data[j] != i || m->mask.data[j] == 0) continue;
            const int32_t cx = x - m->centreX, cy = y - m->centreY;
            // Positions are in 1/128 of a cell. A quarter cell is therefore 32 units, which is why
            // the pose and the fourfold centre are multiplied by 32.
            const int32_t qx = c * cx - s * cy + (pose->dx + 4 * f->centreX + 2) * 32;
            const int32_t qy = c * cy + s * cx + (pose->dy + 4 * f->centreY + 2) * 32;
            // The shift rounds down, so positions left of or above the region become negative and
            // are rejected instead of falling into row or column 0.
            const int32_t fx = (qx + 64) >> 7, fy = (qy + 64) >> 7;
            if (fx < 0 || fy < 0 || fx >= f->width || fy >= f->height) continue;
            n += f->mask.data[fy * f->width + fx] != 0;
        }
    return n;
}

void BlockConsistency(const RegionPair* pair, const CorrelationContext* ctx, HypothesisList* L) {
    const int32_t blocks = SampleCount(pair->moving);
    for (int32_t i = 0; i < blocks && i < L->items.count; i++) {
        MatchHypothesis* item = L->items.items[i];
        if (item == nullptr) continue;
        const int32_t a = BlockOverlap(pair, i, &L->header.pose), b = BlockOverlap(pair, i, &item->pose);
        // Block overlaps under the common pose and the block's own pose must each reach 75 percent
        // of the other. Counts 40 and 50 give 78 and 121 and pass; 30 and 50 give 58 and fail.
        // Adding 1 avoids a division by zero and also rejects pairs of equal counts below 3.
        const bool keep = a * 100 / (b + 1) >= 75 && b * 100 / (a + 1) >= 75 && item->score > WalkFloor(ctx);
        item->found = item->found && keep ? 1 : 0;
    }
}

FqStatus RegisterAndScore(Search* s, const RegistrationField* field, const LookupCurve* curve, HypothesisList* L) {
    CorrelationContext* ctx = s->ctx;
    RegionRecord W;
    InitRegionRecord(&W);
    const Rect16 fixedWindow = FixedWindowCentred(ctx, s->pair.fixed);
    FqStatus status = RegisterRegion(field, &ctx->stageSecondWindow, &fixedWindow, &ctx->stageSecondWindow,
                                     &ctx->stagePrior, s->pair.moving, PackXY(1, 1), 0, 0, &W);
    // A registration that yields no mask is a pair without a match, not an error.
    if (status == FQ_OK && W.mask.data == nullptr) {
        L->header.found = 0;
    } else if (status == FQ_OK) {
        CountRegionCells(&W);
        L->header.pose = field->pose;
        status = ScoreShiftCandidate(&W, s->pair.fixed, ctx, curve, &L->header);
        // The found flag from ScoreShiftCandidate has to be read here, since the line after this
        // block overwrites it. The field is changed only if it is the search's own, so the rigid
        // trial field is left alone.
        if (!L->header.found && s->field == field) {
            SetRigidField(&L->header.pose, s->field);
        }
        L->header.found = 1;
    }
    ResetRegionRecord(&W);
    ReleaseAllFeatures(&W);
    return status;
}

FqStatus FieldRefinement(Search* s) {
    CorrelationContext* ctx = s->ctx;
    HypothesisList* L = s->list;
    LookupCurve curve;
    FqStatus status = CreateLogCurve(&curve);
    if (status != FQ_OK) return status;
    RegionRecord* moving = s->pair.moving;
    if (moving->cornerSet != nullptr) {
        // Divisors of the field: the taper's n - 1 and the tolerances that
        // pull the blocks together. Without them the pair is not scored.
        const ToleranceRecord tolerance = ReferTolerance(ctx);
        Pose half = tolerance.tolerance;
        ScalePose(1, 2, &half);
        if (moving->cornerSet->halfWidth < 1 || moving->cornerSet->halfHeight < 1 ||
            (tolerance.elliptic && (half.angle <= 0 || half.dx <= 0 || half.dy <= 0))) {
            L->header.unscored = 1;
            L->header.found = 0;
            FreeCurve(&curve);
            return FQ_OK;
        }
        // The consistency check and ReferList alter the block items, so they work on a copy and L
        // keeps the search results.
        HypothesisList* copy = CloneHypothesisList(L);
        if (copy == nullptr) status = FQ_ERR_PARAM;
        if (status == FQ_OK) {
            BlockConsistency(&s->pair, ctx, copy);
            ReferList(SampleCount(moving), &tolerance, copy);
            status = BuildRegistrationField(copy, moving->cornerSet, FieldMode(ctx), s->field);
        }
        if (copy != nullptr) {
            FreeHypothesisList(copy);
            MemFree(copy);
        }
    } else {
        SetRigidField(&L->header.pose, s->field);
    }
    HypothesisList* L2 = nullptr;
    if (status == FQ_OK) {
        // Cloned before the first scoring, so the rigid trial starts from the same hypothesis and
        // not from an already refined one.
        L2 = CloneHypothesisList(L);
        if (L2 == nullptr) status = FQ_ERR_PARAM;
    }
    if (status == FQ_OK) status = RegisterAndScore(s, s->field, &curve, L);
    // A field without an angle map has no per-block deformation to compare against, so the rigid
    // trial is skipped.
    if (status == FQ_OK && s->field->angleMap.data != nullptr) {
        RegistrationField F;
        CreateRegistrationField(PackXY(s->field->width, s->field->height), 0, &F);
        SetRigidField(&L->header.pose, &F);
        status = RegisterAndScore(s, &F, &curve, L2);
        // The rigid result must be strictly better; a tie keeps the deformed field. Field and
        // header are replaced together so that they describe the same placement.
        if (status == FQ_OK && L2->header.score > L->header.score) {
            SetRigidField(&F.pose, s->field);
            MoveHypothesis(&L2->header, &L->header);
        }
        ReleaseRegistrationField(&F);
    }
    if (L2 != nullptr) {
        FreeHypothesisList(L2);
        MemFree(L2);
    }
    FreeCurve(&curve);
    return status;
}

FqStatus FineStage(Search* s, const Rect16* rect) {
    CorrelationContext* ctx = s->ctx;
    HypothesisList* L = s->list;
    RegionRecord* moving = s->pair.moving;
    RegionRecord* fixed = s->pair.fixed;
    Rect16 r = *rect;
    // Carries the moving window into the fixed region: centre, scale to quarter cells, apply the
    // pose, scale back. With angle 0, column 30 and centre 20 give 10 cells or 40 quarters; a dx
    // of 8 makes 48, or 12 cells, and a fixed centre of 25 puts it at column 37.
    OffsetRectXY(S16(-moving->centreX), S16(-moving->centreY), &r);
    ScaleRect(4, &r);
    Rect16 carried;
    TransformRectBounds(&s->field->pose, &r, &carried);
    DivideRect(4, &carried);
    OffsetRectXY(fixed->centreX, fixed->centreY, &carried);
    ClipRectToSize(S16(fixed->width), S16(fixed->height), &carried);
    StartFinalStage(&carried, rect, RegionSpanValue(&carried, fixed), RegionSpanValue(rect, moving), ctx);
    FqStatus status = ContextReady(ctx) ? FieldRefinement(s) : FQ_OK;
    if (!ContextReady(ctx)) L->header.unscored = 1;
    // In the fine stage an overlap below 48 makes the pair unscored. Otherwise an overlap below 10
    // only clears the found flag.
    if (ctx->fineStage) {
        if (L->header.overlap < 48) L->header.unscored = 1;
        L->header.found = L->header.found && L->header.overlap >= 48 ? 1 : 0;
    } else {
        L->header.found = L->header.found && L->header.overlap >= 10 ? 1 : 0;
    }
    return status;
}

FqStatus CoarseRefinement(Search* s, Rect16* rect) {
    CorrelationContext* ctx = s->ctx;
    HypothesisList* L = s->list;
    const Pose P{L->header.pose.angle, S16(FloorDiv4(L->header.pose.dx)), S16(FloorDiv4(L->header.pose.dy))};
    int16_t counts[2] = {0, 0};
    // Counts without erasing, and leaves in rect the overlapped part of the moving region, which
    // becomes the window of the next search.
    FqStatus status = OverlayRegions(&s->pair, &L->header.pose, 0, rect, counts);
    if (status != FQ_OK) return status;
    L->header.overlap = counts[1];
    L->header.unscored = counts[1] < (ctx->fineStage ? 48 : 10) ? 1 : 0;
    L->header.found = L->header.found && !L->header.unscored ? 1 : 0;
    // Too little overlap is a normal outcome: the status is OK and the caller must look at the
    // unscored flag before going on.
    if (L->header.unscored) return FQ_OK;
    StartFineStage(rect, rect, &P, ctx);
    if (!ContextReady(ctx)) {
        L->header.unscored = 1;
        L->header.found = 0;
        return FQ_OK;
    }
    return PoseSearch(s);
}

}  // namespace

FqStatus InitWalkTable(const PosePrior* prior, int16_t stepY, WalkTable* walk) {
    std::memset(walk, 0, sizeof(*walk));
    if (stepY <= 0) stepY = 1;
    const int32_t ny = Max(PriorHalfWidthY(prior, prior->pose.dx, prior->pose.angle), 0);
    // Matches the 2 x rows + 1 entries PositionWalk needs, evaluated at the prior's own angle. A
    // half width of 7 with a step of 3 gives (2 + 1) x 3 x 2 + 1 = 19.
    const int32_t capacity = ((ny / stepY) + 1) * stepY * 2 + 1;
    // The array length is a 16-bit value, so a larger table is refused.
    if (capacity > 32767) return FQ_ERR_PARAM;
    return CreateI16Array(S16(capacity), &walk->halfWidths);
}

void ReleaseWalkTable(WalkTable* walk) { FreeI16Array(&walk->halfWidths); }

// The caller's hypothesis is moved into the list header, worked on there and moved back at the
// end. After a failure in the setup, h is left untouched. The field is replaced in both cases and
// remains the caller's to release, while the block features of second are dropped on the way out.
FqStatus MatchTemplatePair(RegionRecord* first, RegionRecord* second, uint32_t searchFree, PosePrior* prior,
                           int16_t search, int16_t refine, MatchHypothesis* h, RegistrationField* field) {
    HypothesisList* L = static_cast<HypothesisList*>(MemAlloc(sizeof(HypothesisList)));
    if (L == nullptr) return FQ_ERR_PARAM;
    if (InitHypothesisList(5, L) != FQ_OK) {
        FreeHypothesisList(L);
        MemFree(L);
        return FQ_ERR_PARAM;
    }
    Search s;
    PairRegions(first, second, &s.pair);
    Pair16 hist{0, 1};
    FqStatus status = RelativeOrientationHistogram(first, &hist);
    CorrelationContext* ctx = static_cast<CorrelationContext*>(MemAlloc(sizeof(CorrelationContext)));
    if (ctx == nullptr) status = FQ_ERR_PARAM;
    else std::memset(ctx, 0, sizeof(*ctx));
    // Remembered before the prior is handed over through a writable pointer.
    const uint32_t priorMode = prior->mode;
    if (status == FQ_OK) {
        InitCorrelationContext(first, second, Ratio16{hist.first, hist.second}, searchFree, prior, ctx);
        // Missing tables or profiles: the pair is never correlated.
        if (ctx->likelihoods.data == nullptr || ctx->profileX.data == nullptr || ctx->profileY.data == nullptr ||
            ctx->pattern1.data == nullptr || ctx->pattern2.data == nullptr || ctx->pattern3.data == nullptr ||
            ctx->pattern4.data == nullptr)
            status = FQ_ERR_PARAM;
    }
    ReleaseRegistrationField(field);
    CreateRegistrationField(PackXY(second->width, second->height), 5, field);
    if (status != FQ_OK) {
        if (ctx != nullptr) {
            FreeCorrelationContext(ctx);
            MemFree(ctx);
        }
        FreeHypothesisList(L);
        MemFree(L);
        ReleaseBlockFeatures(second);
        return FQ_ERR_PARAM;
    }
    s.ctx = ctx;
    s.field = field;
    s.list = L;
    s.prior = prior;
    MoveHypothesis(h, &L->header);
    const int32_t offset = ScoreOffset(ctx);
    status = CoarseStage(&s, search);
    MatchHypothesis& H = L->header;
    if (status == FQ_OK && H.found) {
        if (refine) {
            // The corners are inclusive, so this is an empty rectangle until the overlay fills it.
            Rect16 rect{0, 0, -1, -1};
            status = CoarseRefinement(&s, &rect);
            if (status == FQ_OK && !H.unscored) status = FineStage(&s, &rect);
        } else {
            // Without refinement the coarse score is brought to the final scale here. The offset
            // taken off pairScore is added back in the total below: with a base of 50 and an
            // offset of 30, pairScore is 20 and the total 50.
            H.score = H.baseScore = S16(kScoreMultiplier1 * kScoreMultiplier2 * H.score);
            H.pairScore = S16(H.baseScore - offset);
        }
    }
    // The flags are forced here so that a failed stage cannot leave a half-finished hypothesis
    // looking like a match.
    if (status != FQ_OK) {
        H.found = 0;
        H.unscored = 1;
    }
    if (!H.found) {
        H.baseScore = H.pairScore = S16(ctx->fineStage ? -offset : 0);
        if (H.unscored) {
            H.overlap = 0;
        } else {
            // A scored pair that was not found still reports an overlap, estimated from
            // rectangles.
            Rect16 r;
            int16_t areas[2];
            PairOverlap(&s.pair, &H.pose, &r, areas);
            H.overlap = areas[1];
        }
        field->pose = H.pose;
    }
    // The overlap must exceed 80, so exactly 80 is turned down although the stages before ask for
    // as little as 10.
    const bool ok = H.found && !H.unscored && H.overlap > 80;
    H.found = ok ? 1 : 0;
    H.coarseOnly = refine ? 0 : 1;
    // Totals below zero are reported as 0 without clearing the found flag.
    const int32_t total = offset + H.pairScore;
    H.score = ok ? Max(total, 0) : 0;
    H.pairScore = S16(ok && total >= 0 ? total : 0);
    H.firstArea = first->cellCount;
    H.secondArea = second->cellCount;
    // H refers into L, so it has to be moved out before the list is freed.
    MoveHypothesis(&H, h);
    // With prior mode 0 an unscored pair hands back the prior itself, in both the hypothesis and
    // the field.
    if (h->unscored && priorMode == 0) {
        h->pose = prior->pose;
        h->tolerance = prior->tolerance;
        field->pose = prior->pose;
    }
    FreeCorrelationContext(ctx);
    MemFree(ctx);
    ReleaseBlockFeatures(second);
    FreeHypothesisList(L);
    MemFree(L);
    // An allocation refused on the way: the pair stays unscored.
    return status == FQ_OK ? FQ_OK : FQ_ERR_PARAM;
}

FqStatus CompareDescriptors(RegionRecord* first, RegionRecord* second, int16_t range, uint32_t* best,
                            uint16_t* shift, uint32_t* cellDifference) {
    *best = 0;
    *shift = 0;
    *cellDifference = 0;
    // Histograms are built on first use and stay with the region, so repeated comparisons reuse
    // them.
    if (first->histogram == nullptr || first->histogram->total == 0) {
        FqStatus s = BuildDescriptorHistogram(first);
        if (s != FQ_OK) return s;
    }
    if (second->histogram == nullptr || second->histogram->total == 0) {
        FqStatus s = BuildDescriptorHistogram(second);
        if (s != FQ_OK) return s;
    }
    const int32_t bins = first->histogram->bins.count;
    if (bins <= 0) return FQ_ERR_PARAM;
    // Converts the range, widened by 4, from 256ths of a turn of the histogram to bins. A range of
    // 12 with 32 bins gives shifts -2 to 2.
    const int32_t lo = ((-range - 4) * bins) / 256, hi = ((range + 4) * bins) / 256;
    I16Array values;
    if (CreateI16Array(S16(2 * bins + 1), &values) != FQ_OK) return FQ_ERR_PARAM;
    int32_t bestIndex = 0, bestValue = -1;
    for (int32_t k = lo; k <= hi && values.count < values.capacity; k++) {
        const int16_t v = HistogramOverlap(first->histogram, second->histogram, S16(k));
        // Among equal overlaps the lowest shift wins. A best shift of -2 is returned as -16 in an
        // unsigned 16-bit value, which reads as 65520.
        if (v > bestValue) {
            bestValue = v;
            bestIndex = values.count;
        }
        values.data[values.count++] = v;
    }
    *best = static_cast<uint32_t>(Max(bestValue, 0));
    *shift = static_cast<uint16_t>((lo + bestIndex) * 8);
    *cellDifference = static_cast<uint32_t>(Abs(second->cellCount - first->cellCount));
    FreeI16Array(&values);
    return FQ_OK;
}

FqStatus OverlayRegions(const RegionPair* pair, const Pose* pose, int16_t erase, Rect16* extent, int16_t counts[2]) {
    RegionRecord* m = pair->moving;
    const RegionRecord* f = pair->fixed;
    counts[0] = counts[1] = 0;
    *extent = Rect16{0, 0, -1, -1};
    // Fixed cells are looked up in the moving region, so the pose is inverted first.
    Pose P = *pose;
    InvertPose(&P);
    // Counting alone samples every second cell in both directions, and the hits are multiplied by
    // 4 afterwards. Erasing has to visit each cell.
    const int32_t step = erase ? 1 : 2;
    int32_t s = 0, c = 0;
    SinCosQ(P.angle, &s, &c);
    const int32_t marginX = Max(Abs(c) / 2 - 1, 0) * 4, marginY = Max(Abs(s) / 2 - 1, 0) * 4;
    I16Array colHist, rowHist;
    if (CreateI16Array(S16(Max(m->width, 1)), &colHist) != FQ_OK) return FQ_ERR_PARAM;
    if (CreateI16Array(S16(Max(m->height, 1)), &rowHist) != FQ_OK) {
        FreeI16Array(&colHist);
        return FQ_ERR_PARAM;
    }
    colHist.count = colHist.capacity;
    rowHist.count = rowHist.capacity;
    FillI16Array(0, &colHist);
    FillI16Array(0, &rowHist);
    const int32_t mw = m->width, mh = m->height, fw = f->width, fh = f->height;
    int32_t hits = 0;
    if (m->mask.data != nullptr && f->mask.data != nullptr) {
        for (int32_t y = 0; y < fh; y += step)
            for (int32_t x = 0; x < fw; x += step) {
                if (f->mask.data[y * fw + x] == 0) continue;
                // Positions are in 1/512 of a cell, and the 256 puts them at the middle of a cell.
                const int32_t px = ((x - fw / 2) * c - (y - fh / 2) * s + P.dx * 32) * 4 + (mw / 2) * 512 + 256;
                const int32_t py = ((y - fh / 2) * c + (x - fw / 2) * s + P.dy * 32) * 4 + (mh / 2) * 512 + 256;
                // This test must come before the division, which truncates toward zero and would
                // turn -100 into column 0.
                if (px < marginX || py < marginY || px >= mw * 512 - marginX || py >= mh * 512 - marginY) continue;
                const int32_t mx = px / 512, my = py / 512;
                uint8_t* cell = &m->mask.data[my * mw + mx];
                if (*cell == 0) continue;
                // A cleared cell fails the test above when another fixed cell lands on it, so it
                // is erased and counted once.
                if (erase) *cell = 0;
                hits++;
                colHist.data[mx]++;
                rowHist.data[my]++;
            }
    }
    hits *= step * step;
    counts[1] = S16(hits);
    // The sampled count is an estimate and may exceed the cell count, hence the lower limit of 0.
    // The region's own cellCount is not updated, even when erasing.
    counts[0] = S16(Max(0, m->cellCount - hits));
    // The extent ignores a few stray cells at its edges. With a threshold of 2, counts 1, 0, 2, 5
    // first exceed it at index 2. If the threshold is never passed, the two ends come out swapped,
    // as an empty extent.
    const int32_t threshold = m->scaleFlag ? 4 : 2;
    auto first = [&](const I16Array& hist, bool fromStart) {
        int32_t sum = 0;
        const int32_t n = hist.count;
        for (int32_t i = 0; i < n; i++) {
            const int32_t j = fromStart ? i : n - 1 - i;
            sum += hist.data[j];
            if (sum > threshold) return j;
        }
        return fromStart ? n - 1 : 0;
    };
    *extent = Rect16{S16(first(colHist, true)), S16(first(rowHist, true)), S16(first(colHist, false)),
                     S16(first(rowHist, false))};
    FreeI16Array(&colHist);
    FreeI16Array(&rowHist);
    return FQ_OK;
}

void PairOverlap(const RegionPair* pair, const Pose* pose, Rect16* rect, int16_t areas[2]) {
    const RegionRecord* m = pair->moving;
    const RegionRecord* f = pair->fixed;
    Pose p = *pose;
    // The angle plays no part here: the overlap is that of two upright rectangles, shifted by
    // whole cells.
    DividePoseShift(4, &p);
    const int32_t ox = p.dx + f->centreX - m->centreX, oy = p.dy + f->centreY - m->centreY;
    Rect16 r{0, 0, S16(m->width - 1), S16(m->height - 1)};
    // Shift into the fixed region's cells, clip to its bounds, shift back. Columns 0 to 39 moved
    // by 10 are 10 to 49; bounds 0 to 39 leave 10 to 39, which is 0 to 29 in the moving region.
    OffsetRectXY(S16(ox), S16(oy), &r);
    const Rect16& b = f->bounds;
    IntersectRect(PackXY(b.x0, b.y0), PackXY(b.x1, b.y1), &r);
    OffsetRectXY(S16(-ox), S16(-oy), &r);
    *rect = r;
    const int32_t overlap = RectArea(r);
    areas[0] = S16(m->width * m->height - overlap);
    areas[1] = S16(overlap);
}

}  // namespace ridgemx
