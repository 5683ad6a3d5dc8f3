// The correlation context of a template pair: sizes, priors and windows,
// per-stage settings and the score tables that turn the cyclic difference of
// two orientation bytes into a log-likelihood score.
#include <cstring>

#include "fixed_math.h"
#include "fq_memory.h"
#include "match.h"

namespace ridgemx {

namespace {

// Prepares and re-tunes the context by which two regions are correlated, and manages the lifetime
// of the scratch hypotheses that collect patch results. InitCorrelationContext clears the context,
// copies the region sizes and allocates its arrays. StartCoarseStage, StartFineStage and
// StartFinalStage then run in that order, because the later stages reuse choices stored by the
// coarse one, such as wideStart, fullResolution and savedSecondRect. A stage start sets windows
// and strides, derives limits from them and rebuilds the score tables through PrepareScoreTables.
// Failures gather in the unusable flag and in null arrays, which ContextReady tests.
int16_t S16(int32_t v) { return static_cast<int16_t>(v); }
int32_t Abs(int32_t v) { return v < 0 ? -v : v; }
int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

int32_t Clamp255(int32_t v) { return v > 255 ? 255 : v; }

// The curve borrows a local array of five points, so n must not exceed 5 and there is nothing to
// free. Values of x past the last point follow the last segment: for ys 1440, 1540, 1640, 1740 at
// xs 8 to 32, x = 40 gives 1840.
int16_t CurveAt(const int16_t* ys, const int16_t* xs, int32_t n, int16_t x) {
    // LookupCurve without clamp: linear beyond the end segments.
    Pair16 points[5];
    for (int32_t i = 0; i < n; i++) points[i] = Pair16{xs[i], ys[i]};
    LookupCurve curve;
    curve.points = PairArray{points, S16(n), S16(n)};
    curve.step = 0;
    curve.clamp = 0;
    return CurveValue(&curve, x);
}

// A rectangle with its size at least 0.
int16_t Width(const Rect16& r) { return RectWidth(r); }
int16_t Height(const Rect16& r) { return RectHeight(r); }

}  // namespace

// The result is a factor in thousandths that BuildLikelihoodTable applies to the span root. Mode 1
// picks the first row whatever finalStage says, so the final stage reaches the third row only
// because mode is still 2 from the fine stage. Example: x = 20 in mode 1 without the flag lies
// midway between 1540 and 1640 and gives 1590.
int16_t CorrelationScale(int16_t x, uint32_t flag, int16_t mode, int16_t finalStage) {
    static const int16_t xs[4] = {8, 16, 24, 32};
    static const int16_t curves[3][2][4] = {{{1440, 1540, 1640, 1740}, {1100, 1160, 1220, 1280}},
                                            {{1190, 1290, 1390, 1490}, {1000, 1050, 1100, 1150}},
                                            {{640, 740, 840, 940}, {765, 815, 865, 915}}};
    const int32_t row = mode == 1 ? 0 : (finalStage ? 2 : 1);
    return CurveAt(curves[row][flag ? 1 : 0], xs, 4, x);
}

// The shorter side decides classes 2 to 4, and the longer side only separates 0 from 1. With the
// flag, sides are halved by integer division first: a shorter side of 41 becomes 20 and is class
// 2, while 42 becomes 21 and is class 3.
int32_t SizeClass(uint32_t flag, int16_t w, int16_t h) {
    const int32_t k = flag ? 2 : 1;
    const int32_t m = Min(w, h) / k;
    if (m > 28) return 4;
    if (m > 20) return 3;
    if (m > 14) return 2;
    return Max(w, h) / k > 20 ? 1 : 0;
}

// Adds a weighted area to 100 and rounds to the nearest multiple of 5. With factors (1, 1) and
// area 410, the unflagged case gives 410 / 4 + 100 = 202, rounded to 200; the flagged case gives 3
// * 410 / 16 + 100 = 176, rounded to 175. A zero divisor leaves the score at 100.
int16_t PriorScore(int16_t area, uint32_t factors, uint32_t flag) {
    const int32_t p = flag ? 3 : 1, q = flag ? 16 : 4;
    const int32_t u = PackedX(factors), v = PackedY(factors);
    const int32_t den = S16(q * v);
    const int32_t s = (den != 0 ? S16(p * u) * area / den : 0) + 100;
    return S16(s >= 0 ? 5 * ((s + 2) / 5) : 5 * ((s - 2) / 5));
}

// The smaller of the two areas sets the score. The products are narrowed to 16 bits, so an area
// has to stay within 32767 to keep its value.
int16_t InitialPriorScore(uint32_t firstSize, uint32_t secondSize, uint32_t flag) {
    const int32_t a = S16(PackedX(firstSize) * PackedY(firstSize)), b = S16(PackedX(secondSize) * PackedY(secondSize));
    return PriorScore(S16(Min(a, b)), PackXY(1, 1), flag);
}

// Divides the magnitude of (w, h) by 1.41, the 70 rounding to nearest, which gives the side of a
// square with that diagonal: a magnitude of 45 gives 4570 / 141 = 32.
int16_t OverlapSide(int16_t w, int16_t h) { return S16((Magnitude16(w, h) * 100 + 70) / 141); }

// Rounds a quarter of the larger value up, doubles it and adds 1, so the count is odd and has a
// middle cell: 32 gives 2 * 8 + 1 = 17. Negative values need their own branch because integer
// division already rounds them up.
int16_t OddCellCount(int16_t a, int16_t b) {
    const int32_t m = Max(a, b);
    if (m < 0) return S16((m / 4) * 2 + 1);
    return S16(2 * ((m + 3) / 4) + 1);
}

int16_t DescriptorRange(uint32_t flag) { return flag ? 90 : 30; }

// The flag halves the sizes before the lookup and doubles dx and dy afterwards, but not the angle.
// A 32 by 32 overlap with side 32 and the flag set is read at 16 and gives angle 12, dx 6 * 2 = 12
// and dy 8 * 2 = 16.
void CorrelationTolerance(uint32_t flag, uint32_t size, int16_t side, Pose* out) {
    static const int16_t xs[5] = {0, 8, 16, 24, 32};
    static const int16_t angle[5] = {4, 8, 12, 16, 20}, dx[5] = {1, 2, 6, 10, 14}, dy[5] = {1, 4, 8, 12, 16};
    int16_t w = PackedX(size), h = PackedY(size);
    if (flag) {
        w = S16(w / 2);
        h = S16(h / 2);
        side = S16(side / 2);
    }
    const int32_t k = flag ? 2 : 1;
    out->angle = CurveAt(angle, xs, 5, side);
    out->dx = S16(CurveAt(dx, xs, 5, w) * k);
    out->dy = S16(CurveAt(dy, xs, 5, h) * k);
}

// Works from the reference sizes, so those must be filled in first. InitSearchPrior and the stage
// starts read the classes stored here.
void SetSizeClasses(CorrelationContext* ctx) {
    ctx->firstSizeClass = SizeClass(ctx->scaleFlag, ctx->firstRefW, ctx->firstRefH);
    ctx->secondSizeClass = SizeClass(ctx->scaleFlag, ctx->secondRefW, ctx->secondRefH);
    ctx->sizeClass = Max(ctx->firstSizeClass, ctx->secondSizeClass);
}

// An active prior is taken over unchanged, without the limits below. Otherwise a centred prior is
// built and its shifts are cut to what the two region sizes permit.
void InitSearchPrior(const PosePrior* prior, CorrelationContext* ctx) {
    if (prior->active) {
        CopyPosePrior(prior, &ctx->searchPrior);
        return;
    }
    // The spare field of the prior, not the context's scaleFlag, selects the angle range. When it
    // is set and the first region is not 48 wide, the range shrinks to 90 >> 4 = 5.
    int16_t a = DescriptorRange(prior->spare);
    if (prior->spare && ctx->firstW != 48) a = 90 >> 4;
    int32_t px = 12, py = 12;
    // With the flag, the shift tolerance starts at 400 and the limits below usually decide; px and
    // py are the percentages of the smaller width and height that should remain overlapped.
    if (ctx->scaleFlag) {
        SetCentredPosePrior(a, 400, 400, 1, 1, &ctx->searchPrior);
        if (ctx->firstSizeClass >= 3) px = py = 12;
        else if (ctx->firstSizeClass == 2) px = py = 15;
        else if (ctx->firstRefW == 48 && ctx->secondRefW < 48) px = 30, py = 25;
        else px = py = 15;
    } else {
        SetCentredPosePrior(a, 56, 84, 1, 1, &ctx->searchPrior);
    }
    // With the factor 4 taken out, a shift at the limit leaves about px percent of the narrower
    // width overlapping; half the size difference is added because the regions are centred.
    // Example: two widths of 40 with px = 15 give (85 * 40 + 50) / 100 = 34, so limX is 136 and a
    // dx of 400 is cut to that.
    Pose& t = ctx->searchPrior.tolerance;
    const int32_t limX = S16(4 * (((100 - px) * Min(ctx->firstRefW, ctx->secondRefW) + 50) / 100 +
                                  Abs(ctx->firstRefW - ctx->secondRefW) / 2));
    const int32_t limY = S16(4 * (((100 - py) * Min(ctx->firstRefH, ctx->secondRefH) + 50) / 100 +
                                  Abs(ctx->firstRefH - ctx->secondRefH) / 2));
    t.dx = S16(Min(t.dx, limX));
    t.dy = S16(Min(t.dy, limY));
}

// The prior is both input and output: on return it holds the search prior actually used.
// Allocation failures are not reported by the returned prior score, so the caller has to ask
// ContextReady before correlating.
uint32_t InitCorrelationContext(const RegionRecord* first, const RegionRecord* second, Ratio16 background,
                                uint32_t refine, PosePrior* prior, CorrelationContext* ctx) {
    // This wipes array pointers without freeing them, so a context already in use must go through
    // FreeCorrelationContext first.
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->secondW = S16(second->width);
    ctx->secondH = S16(second->height);
    ctx->firstW = S16(first->width);
    ctx->firstH = S16(first->height);
    // Width has a separate reference value, while the reference height is simply the region
    // height.
    ctx->secondRefW = second->refWidth;
    ctx->secondRefH = ctx->secondH;
    ctx->firstRefW = first->refWidth;
    ctx->firstRefH = ctx->firstH;
    ctx->wideCopy = 0;
    ctx->scaleFlag = first->scaleFlag;
    ctx->refineFlag = refine;
    ctx->firstBounds = first->bounds;
    ctx->secondBounds = second->bounds;
    // Negative spans count as 0. A first span of 0 later makes BuildLikelihoodTable mark the
    // context unusable.
    const int32_t a2 = Max(first->spanSquared, 0), b2 = Max(second->spanSquared, 0);
    ctx->spanRoot = static_cast<uint16_t>(RootOfSum(a2, b2));
    ctx->firstSpan = IntSqrt(a2);
    ctx->secondSpan = IntSqrt(b2);
    ctx->firstSpanAux = S16(first->spanAux);
    ctx->secondSpanAux = S16(second->spanAux);
    ctx->firstCells = static_cast<uint16_t>(Max(first->cellCount, 0));
    ctx->secondCells = static_cast<uint16_t>(Max(second->cellCount, 0));
    ctx->backgroundRatio = background;
    // The size classes must exist before InitSearchPrior, which picks its overlap percentages from
    // them.
    SetSizeClasses(ctx);
    InitPosePrior(&ctx->searchPrior);
    InitPosePrior(&ctx->stagePrior);
    InitSearchPrior(prior, ctx);
    CopyPosePrior(&ctx->searchPrior, prior);
    ctx->curveStep = 500;
    // There are 257 entries because tables are filled at both k and 256 - k for k from 0 to 128,
    // so index 256 mirrors index 0.
    CreateI32Array(257, &ctx->likelihoods);
    if (ctx->likelihoods.data != nullptr) {
        ctx->likelihoods.count = 257;
        for (int32_t i = 0; i < 257; i++) ctx->likelihoods.data[i] = 0;
    }
    // The profile is centred on its middle entry with room for one and a half times the larger
    // size on either side: a larger width of 40 gives 121 entries with the middle at 60.
    CreateByteArray(S16(3 * Max(ctx->secondW, ctx->firstW) + 1), &ctx->profileX);
    CreateByteArray(S16(3 * Max(ctx->secondH, ctx->firstH) + 1), &ctx->profileY);
    static const Pair16 p1[1] = {{0, 0}};
    static const Pair16 p2[2] = {{0, 0}, {2, 2}};
    static const Pair16 p3[3] = {{0, 0}, {3, 2}, {1, 2}};
    static const Pair16 p4[4] = {{0, 0}, {0, 2}, {2, 0}, {2, 2}};
    const Pair16* sources[4] = {p1, p2, p3, p4};
    PairArray* patterns[4] = {&ctx->pattern1, &ctx->pattern2, &ctx->pattern3, &ctx->pattern4};
    for (int32_t i = 0; i < 4; i++) {
        // A pattern that cannot be allocated is skipped here and keeps its null data, which
        // ContextReady later refuses.
        if (CreatePairArray(static_cast<uint16_t>(i + 1), patterns[i]) != FQ_OK) continue;
        std::memcpy(patterns[i]->data, sources[i], sizeof(Pair16) * static_cast<uint32_t>(i + 1));
        patterns[i]->count = S16(i + 1);
    }
    // Capacity is OddCellCount(32, 32) = 17 points, more than any of the four patterns holds. If
    // the inner allocation fails the outer block is freed too, so a non-null cellOffsets has its
    // points.
    ctx->cellOffsets = static_cast<PairArray*>(MemAlloc(sizeof(PairArray)));
    if (ctx->cellOffsets != nullptr && CreatePairArray(static_cast<uint16_t>(OddCellCount(32, 32)), ctx->cellOffsets) != FQ_OK) {
        MemFree(ctx->cellOffsets);
        ctx->cellOffsets = nullptr;
    }
    ctx->priorScore = static_cast<uint32_t>(InitialPriorScore(PackXY(ctx->firstW, ctx->firstH),
                                                              PackXY(ctx->secondW, ctx->secondH), ctx->scaleFlag));
    return ctx->priorScore;
}

// Ask again after a stage start, since preparing a stage or its tables can set unusable. A missing
// cellOffsets does not count here; PrepareStage just skips filling it.
bool ContextReady(const CorrelationContext* ctx) {
    return ctx->likelihoods.data != nullptr && ctx->profileX.data != nullptr && ctx->profileY.data != nullptr &&
           ctx->pattern1.data != nullptr && ctx->pattern2.data != nullptr && ctx->pattern3.data != nullptr &&
           ctx->pattern4.data != nullptr && !ctx->unusable;
}

// Releases what the context owns but not the context itself. The cellOffsets points must be freed
// before the block that holds their pointer.
void FreeCorrelationContext(CorrelationContext* ctx) {
    FreeI32Array(&ctx->likelihoods);
    ResetPosePrior(&ctx->searchPrior);
    ResetPosePrior(&ctx->stagePrior);
    FreeByteArray(&ctx->profileX);
    FreeByteArray(&ctx->profileY);
    FreePairArray(&ctx->pattern1);
    FreePairArray(&ctx->pattern2);
    FreePairArray(&ctx->pattern3);
    FreePairArray(&ctx->pattern4);
    if (ctx->cellOffsets != nullptr) {
        FreePairArray(ctx->cellOffsets);
        MemFree(ctx->cellOffsets);
        ctx->cellOffsets = nullptr;
    }
}

// Corners are inclusive. The first window is cut to an even size, so a width of 41 gives 0 to 39.
// Stage must be set beforehand, because it decides the narrowing below.
void SetSearchWindows(CorrelationContext* ctx) {
    ctx->firstWindow = Rect16{0, 0, S16(2 * (ctx->firstW / 2) - 1), S16(2 * (ctx->firstH / 2) - 1)};
    const int32_t cx = ctx->secondW / 2, cy = ctx->secondH / 2;
    int32_t hx = ctx->secondW / 2, hy = ctx->secondH / 2;
    // In the coarse stage a class 4 first region is matched against just the central 24 by 24
    // cells of the second: a width of 48 gives columns 12 to 35.
    if (ctx->firstSizeClass > 3 && ctx->stage == 1) hx = hy = 12;
    ctx->secondWindow = Rect16{S16(cx - hx), S16(cy - hy), S16(cx + hx - 1), S16(cy + hy - 1)};
}

// Tabulates how many cells of a length a overlap a length b at shifts around c, which amounts to
// min(a, b - |shift|) held within 0 to 255. With a = 20 and b = 30, shift 5 gives 20 and shift 15
// gives 15. The middle entry stands for shift c, not for shift 0, and entries further than n from
// it stay 0.
void OverlapProfile(int16_t a, int16_t b, int16_t c, int16_t n, ByteArray* profile) {
    if (profile->data == nullptr) return;
    profile->count = profile->capacity;
    std::memset(profile->data, 0, static_cast<uint32_t>(profile->capacity));
    const int32_t m = profile->capacity / 2;
    auto length = [&](int32_t k) {
        int32_t v = S16(a - Max(S16(a - b + Abs(k)), 0));
        return static_cast<uint8_t>(Clamp255(Max(0, v)));
    };
    for (int32_t i = 0; i <= n; i++) {
        if (m + i < profile->capacity) profile->data[m + i] = length(c + i);
        if (m - i >= 0) profile->data[m - i] = length(c - i);
    }
}

// Derives the window sizes, limits and penalties of a stage. The stage windows, strides, cell
// steps, wideSearch and stagePrior must be set before the call, since they are all read here.
void PrepareStage(CorrelationContext* ctx) {
    ctx->wideCopy = ctx->wideStart;
    ctx->firstWinW = Width(ctx->stageFirstWindow);
    ctx->firstWinH = Height(ctx->stageFirstWindow);
    // The width alone is tested, but both dimensions are then replaced so that they come from the
    // same source.
    if (ctx->firstRefW < ctx->firstWinW) {
        ctx->firstWinW = ctx->firstRefW;
        ctx->firstWinH = ctx->firstRefH;
    }
    ctx->secondWinW = Width(ctx->stageSecondWindow);
    ctx->secondWinH = Height(ctx->stageSecondWindow);
    if (ctx->secondRefW < ctx->secondWinW) {
        ctx->secondWinW = ctx->secondRefW;
        ctx->secondWinH = ctx->secondRefH;
    }
    ctx->secondWinArea = S16(ctx->secondWinW * ctx->secondWinH);
    // In a wide search the switch count is half the second window's area, matching the secondary
    // table, which is built for half the overlap side: a 24 by 24 window gives 288. Otherwise it
    // is 0.
    if (ctx->wideSearch) ctx->tableScaleNum = 1, ctx->tableScaleDen = 2;
    else ctx->tableScaleNum = 0, ctx->tableScaleDen = 1;
    ctx->tableSwitchCount = ctx->tableScaleNum * ctx->secondWinArea / ctx->tableScaleDen;
    OverlapProfile(ctx->secondWinW, ctx->firstWinW, ctx->stagePrior.pose.dx, ctx->stagePrior.tolerance.dx,
                   &ctx->profileX);
    OverlapProfile(ctx->secondWinH, ctx->firstWinH, ctx->stagePrior.pose.dy, ctx->stagePrior.tolerance.dy,
                   &ctx->profileY);
    const int32_t s = S16(ctx->strideX * ctx->strideY);
    // The stride product divides the limits below, so a product that is not positive ends the
    // setup and bars the pair from scoring.
    if (s <= 0) {
        ctx->unusable = 1;
        return;
    }
    const int32_t base = ctx->sizeClass < 3 ? -30 : (ctx->scaleFlag ? -60 : -40);
    // Limits shrink with the stride product because fewer cells are sampled. A base of -30 with
    // strides of 2 by 2 gives -240 here and -7 for scoreLimit, which lacks the factor 32.
    ctx->earlyStopScore = S16(32 * base / s);
    ctx->scoreLimit = S16(base / s);
    ctx->rejectScore = ctx->scoreLimit;
    const int32_t p = ctx->scaleFlag ? 3 : 1, q = ctx->scaleFlag ? 16 : 4;
    int32_t u = 33, v = 10;
    if (ctx->firstSizeClass == 2) u = 23;
    else if (ctx->firstSizeClass >= 3) {
        if (ctx->scaleFlag) u = 19;
        else u = 1, v = 3;
    }
    const int32_t steps = S16(q * ctx->cellStepX * ctx->cellStepX * ctx->cellStepY * ctx->cellStepY * s);
    const int32_t den = v * steps;
    // A fixed-point value with 1024 as one, and 0 outside a wide search. Unflagged, with class 2,
    // cell steps of 1 and strides of 2, steps is 4 * 4 = 16 and the penalty is 23 * 32 * 1024 /
    // 160 = 4710, or about 4.6.
    ctx->missingPenalty = den != 0 ? S16((ctx->wideSearch ? u * 32 * p : 0) * 1024 / den) : 0;
    ctx->missingScale = 1024;
    // The level patterns of the cell-offset set.
    if (ctx->cellOffsets != nullptr && ctx->cellOffsets->data != nullptr) {
        // The coarse stage uses the single point (0, 0); later stages add (2, 2).
        const PairArray* chosen = ctx->stage == 1 ? &ctx->pattern1 : &ctx->pattern2;
        ctx->cellOffsets->count = S16(Min(chosen->count, ctx->cellOffsets->capacity));
        if (chosen->data != nullptr)
            std::memcpy(ctx->cellOffsets->data, chosen->data, sizeof(Pair16) * static_cast<uint32_t>(ctx->cellOffsets->count));
    }
}

// Turns overlapTolerance into the search range around pose, so SetOverlapTolerance must run first.
// The stage steps still hold the values from the coarse stage.
void SetStageWindow(const Pose* pose, CorrelationContext* ctx) {
    const Pose& t = ctx->overlapTolerance;
    const int32_t step2 = 2 * ctx->angleStep;
    int32_t a = 0;
    // Halves the angle tolerance and rounds up to a multiple of the step, so the range is not cut
    // short: tolerance 12 with step 4 gives (12 + 7) / 8 = 2 steps, or 8.
    if (step2 > 0) a = (t.angle >= 0 ? (t.angle + step2 - 1) / step2 : t.angle / step2) * ctx->angleStep;
    const int32_t dx = (t.dx >= 0 ? (t.dx + 7) / 8 : t.dx / 8) + ctx->stageStepX - 1;
    const int32_t dy = (t.dy >= 0 ? (t.dy + 7) / 8 : t.dy / 8) + ctx->stageStepY - 1;
    SetPosePrior(pose, S16(a), S16(dx), S16(dy), 0, 0, &ctx->stagePrior);
}

// Reads the overlap sizes left by MeasureOverlap, so PrepareScoreTables has to come first.
void SetOverlapTolerance(CorrelationContext* ctx) {
    CorrelationTolerance(ctx->scaleFlag, PackXY(ctx->overlapW, ctx->overlapH), ctx->overlapSide,
                         &ctx->overlapTolerance);
    ctx->toleranceSet = 1;
}

// Width and height are minimised separately over the rectangle and both region bounds, so the
// result is an upper estimate of the overlap rather than a true intersection.
void MeasureOverlap(const Rect16* rect, CorrelationContext* ctx) {
    ctx->overlapW = MinRectWidth3(rect, &ctx->firstBounds, &ctx->secondBounds);
    ctx->overlapH = static_cast<uint16_t>(MinRectHeight3(rect, &ctx->firstBounds, &ctx->secondBounds));
    ctx->overlapSide = OverlapSide(ctx->overlapW, S16(ctx->overlapH));
}

// Scores a difference k as the log of a mixed likelihood, part background noise and part curve
// value, over the background alone. Since byte orientations wrap, k and 256 - k share a score: 250
// counts like 6. Besides the table it overwrites likelihoods, scaledSpanRoot and noisePercent.
void BuildLikelihoodTable(int16_t d, CorrelationContext* ctx, int8_t* table) {
    LookupCurve curve;
    if (ctx->firstSpan <= 0 || CreateExpCurve(129, ctx->firstSpan, 100, &curve) != FQ_OK) {
        ctx->unusable = 1;
        return;
    }
    const int32_t floor = ctx->stage > 2 ? 2 : 3;
    ctx->scaledSpanRoot = static_cast<uint16_t>(S16(ctx->spanRoot * d / 1000));
    if (S16(ctx->scaledSpanRoot) <= 0 || ctx->likelihoods.data == nullptr) {
        // No span to scale the differences by: the pair cannot be scored.
        ctx->unusable = 1;
        FreeCurve(&curve);
        return;
    }
    const int32_t r1 = Min(ctx->firstSpanAux, 700), r2 = Min(ctx->secondSpanAux, 700);
    // This is (1 - r1)(1 - r2) in thousandths, so noise is the percentage for at least one of the
    // two. With both at 200, both is 640 and noise is 36.
    const int32_t both = S16(r1 * r2 / 1000 - r1 - r2 + 1000);
    int32_t noise = ((1000 - both) * 100 + 500) / 1000;
    // The floor keeps some background in the mixture, so the score does not rest on the curve
    // alone once the curve has fallen to 0. The cap leaves the curve at least 30 percent.
    noise = Max(Min(noise, 70), floor);
    ctx->noisePercent = S16(noise);
    Ratio16 ratio{1, 1};
    ExpRatio(ctx->backgroundRatio.num, ctx->backgroundRatio.den, &ratio);
    const int32_t e = ratio.den != 0 ? ctx->curveStep * ratio.num / ratio.den : 0;
    // At least 1, because it is the denominator of the log ratio.
    const int32_t E = Max(100 * e, 1);
    // This value only has to be nonzero so that k = 0 is looked up; the loop then replaces it.
    int32_t f = (curve.points.data[0].second + 1) * (100 - noise);
    for (int32_t k = 0; k <= 128; k++) {
        // Rescales the difference, in hundredths, so that a curve made for firstSpan serves the
        // scaled span. With firstSpan 20 and a scaled root of 40, k = 10 gives 500, which reads
        // the curve at 5. The cap at 32767 below stops large values from wrapping negative.
        const int32_t x = k * ctx->firstSpan * 100 / S16(ctx->scaledSpanRoot);
        // Once f reaches 0 it stays 0 for all larger differences and the lookups stop.
        if (f != 0) f = CurveValueUniform(&curve, S16(Min(x, 32767)), 100) * (100 - noise);
        const int32_t v = LogRatio(noise * e + f, E);
        table[k] = table[256 - k] = static_cast<int8_t>(v * 32 / 35);
        ctx->likelihoods.data[k] = ctx->likelihoods.data[256 - k] = f;
    }
    // Back to the starting value, so a different curveStep applies to one table only.
    ctx->curveStep = 500;
    FreeCurve(&curve);
}

void BuildScoreTable(int16_t side, CorrelationContext* ctx, int8_t* table) {
    const int16_t d = CorrelationScale(side, ctx->scaleFlag, ctx->mode, ctx->stage >= 3 ? 1 : 0);
    BuildLikelihoodTable(d, ctx, table);
}

// In a wide search PrepareStage must already have set the table scale for this stage. The
// secondary table then serves the reduced side; otherwise it is a copy, so either table can be
// read.
void PrepareScoreTables(const Rect16* rect, CorrelationContext* ctx) {
    MeasureOverlap(rect, ctx);
    BuildScoreTable(ctx->overlapSide, ctx, ctx->primaryTable);
    if (ctx->wideSearch && ctx->tableScaleNum > 0) {
        // The likelihoods stay those of the full overlap.
        int32_t saved[257];
        if (ctx->likelihoods.data != nullptr) std::memcpy(saved, ctx->likelihoods.data, sizeof(saved));
        // Rounds to nearest, so a side of 25 at scale 1/2 becomes 13. The call overwrites the
        // likelihoods, hence the copy around it, while scaledSpanRoot keeps the value of this
        // second table.
        BuildScoreTable(S16((ctx->overlapSide * ctx->tableScaleNum + ctx->tableScaleDen / 2) / ctx->tableScaleDen),
                        ctx, ctx->secondaryTable);
        if (ctx->likelihoods.data != nullptr) std::memcpy(ctx->likelihoods.data, saved, sizeof(saved));
    } else {
        std::memcpy(ctx->secondaryTable, ctx->primaryTable, sizeof(ctx->primaryTable));
    }
}

// Begins the sequence and stores the choices that the fine and final stages rely on.
void StartCoarseStage(const Rect16* firstRect, const Rect16* secondRect, CorrelationContext* ctx) {
    ctx->angleStep = 6;
    ctx->mode = 1;
    ctx->fineStage = 0;
    ctx->coarseStage = 1;
    ctx->stage = 1;
    ctx->savedFirstRect = *firstRect;
    ctx->savedSecondRect = *secondRect;
    SetSearchWindows(ctx);
    NarrowPrior(&ctx->searchPrior, 4, &ctx->stagePrior);
    const PosePrior& sp = ctx->stagePrior;
    // Wide means centred and with a tolerance of at least a third of the first region both ways:
    // 48 cells need a tolerance of 16.
    const bool wide = sp.tolerance.dx * 3 >= ctx->firstW && sp.tolerance.dy * 3 >= ctx->firstH && sp.pose.dx == 0 &&
                      sp.pose.dy == 0;
    ctx->wideSearch = ctx->wideStart = wide ? 1 : 0;
    // Half resolution needs both the flag and a wide search. The fine stage takes its cell steps
    // from this choice.
    ctx->fullResolution = ctx->scaleFlag && wide ? 0 : 1;
    ctx->strideX = ctx->strideY = 2;
    ctx->cellStepX = ctx->cellStepY = ctx->fullResolution ? 1 : 2;
    ctx->stageStepX = ctx->cellStepX;
    ctx->stageStepY = ctx->cellStepY;
    ctx->stageFirstWindow = ctx->firstWindow;
    ctx->stageSecondWindow = ctx->secondWindow;
    // This must precede the tables, which need the table scale it sets.
    PrepareStage(ctx);
    PrepareScoreTables(secondRect, ctx);
}

void StartFineStage(const Rect16* firstRect, const Rect16* secondRect, const Pose* pose, CorrelationContext* ctx) {
    ctx->angleStep = 4;
    ctx->mode = 2;
    ctx->wideSearch = 0;
    ctx->refineFlag = 0;
    ctx->coarseStage = 0;
    ctx->fineStage = 1;
    ctx->stage = 2;
    ctx->strideX = ctx->strideY = ctx->scaleFlag ? 2 : 1;
    // A shift beyond half the second region's reference size samples every cell in that direction:
    // with a reference width of 40, dx = 21 lowers the stride to 1 and dx = 20 does not.
    if (Abs(pose->dx) > ctx->secondRefW / 2) ctx->strideX = 1;
    if (Abs(pose->dy) > ctx->secondRefH / 2) ctx->strideY = 1;
    SetSearchWindows(ctx);
    ctx->stageFirstWindow = ctx->firstWindow;
    ctx->stageSecondWindow = ctx->secondWindow;
    ctx->cellStepX = ctx->cellStepY = ctx->fullResolution ? 1 : 2;
    (void)firstRect;
    // After an unflagged wide search the overlap is measured with the second rectangle of the
    // coarse stage, not the one passed in. The order matters from here on: the tables measure the
    // overlap, the tolerance is read from it, the stage range from the tolerance, and PrepareStage
    // needs that range for its profiles.
    PrepareScoreTables(ctx->scaleFlag == 0 && ctx->wideStart ? &ctx->savedSecondRect : secondRect, ctx);
    SetOverlapTolerance(ctx);
    SetStageWindow(pose, ctx);
    PrepareStage(ctx);
}

// Rebuilds just the score tables, with new noise rates and the stage 3 floor and scale. Windows,
// strides and limits remain those of the fine stage.
void StartFinalStage(const Rect16* firstRect, const Rect16* secondRect, int16_t rate1, int16_t rate2,
                     CorrelationContext* ctx) {
    (void)firstRect;
    ctx->stage = 3;
    ctx->firstSpanAux = rate1;
    ctx->secondSpanAux = rate2;
    PrepareScoreTables(ctx->scaleFlag == 0 && ctx->wideStart ? &ctx->savedSecondRect : secondRect, ctx);
}

// Answers 1 at once in a wide search. Otherwise the intersection is grown by the stage tolerances
// before its size is tested, so the answer covers the range around the pose and not the pose
// alone.
int16_t WindowsOverlap(const CorrelationContext* ctx, const Pose* pose) {
    if (ctx->wideSearch) return 1;
    Rect16 r;
    TransformRectBounds(pose, &ctx->stageSecondWindow, &r);
    const Rect16& f = ctx->stageFirstWindow;
    IntersectRect(PackXY(f.x0, f.y0), PackXY(f.x1, f.y1), &r);
    GrowRect(ctx->stagePrior.tolerance.dx, ctx->stagePrior.tolerance.dy, &r);
    return RectWidth(r) >= 1 && RectHeight(r) >= 1 ? 1 : 0;
}

// Both pair and triple lists are attempted even after an earlier failure, and the first error in
// order is returned. The head is initialised in either case, so a failed record can still go to
// FreeListedHypothesis.
FqStatus InitListedHypothesis(ListedHypothesis* record) {
    std::memset(record, 0, sizeof(*record));
    FqStatus s = CreateI16Array(5, &record->patchScores);
    if (s == FQ_OK) s = CreateI16Array(5, &record->patchValues);
    // The point and pose lists are reported too: patch matching without
    // them would lose its matches unseen.
    const FqStatus points = CreatePairArray(5, &record->patchPoints);
    const FqStatus poses = CreateTripleArray(5, &record->patchPoses);
    InitHypothesis(&record->head);
    return s != FQ_OK ? s : (points != FQ_OK ? points : poses);
}

// Empties the lists but keeps their memory for reuse. The base, bonus and total scores are left as
// they were.
void ResetListedHypothesis(ListedHypothesis* record) {
    record->patchScores.count = record->patchValues.count = 0;
    record->patchPoints.count = record->patchPoses.count = 0;
    ResetHypothesis(&record->head);
}

void FreeListedHypothesis(ListedHypothesis* record) {
    FreeI16Array(&record->patchScores);
    FreeI16Array(&record->patchValues);
    FreePairArray(&record->patchPoints);
    ReleaseHypothesis(&record->head);
    FreeTripleArray(&record->patchPoses);
}

// The head is moved but the patch lists are cloned, so the record still owns its own lists and
// must be freed. The total score replaces whatever score came with the head. On failure the target
// may be partly filled.
FqStatus TakeListedHypothesis(ListedHypothesis* record, MatchHypothesis* target) {
    MoveHypothesis(&record->head, target);
    target->pairScore = record->head.pairScore;
    target->patchBonus = S16(record->bonus);
    target->patchPoints = ClonePairArray(&record->patchPoints);
    target->patchValues = CloneI16Array(&record->patchValues);
    target->patchPoses = CloneTripleArray(&record->patchPoses);
    target->score = record->totalScore;
    // A clone whose elements could not be allocated comes back empty.
    const bool lost = target->patchValues == nullptr || target->patchPoints == nullptr ||
                      target->patchPoses == nullptr ||
                      target->patchValues->capacity != record->patchValues.capacity ||
                      target->patchPoints->capacity != record->patchPoints.capacity ||
                      target->patchPoses->capacity != record->patchPoses.capacity;
    return lost ? FQ_ERR_PARAM : FQ_OK;
}

}  // namespace ridgemx
