// What the scoring loops and the pose search read of a correlation context.
// The context is prepared once per stage; these are the only places where
// the loops take their tables, limits and settings from it:
//
//   run scoring      first table: primaryTable while the key is below
//                    tableSwitchCount, secondaryTable from there on; bias
//                    base secondWinArea, slope missingPenalty (scale
//                    missingScale = 1024, hence the shift by 10); floor
//                    earlyStopScore (runs sum in 1/32 units)
//   position walk    floor 2 x scoreLimit; column and row order tables
//                    profileX and profileY (read about their centres);
//                    steps cellStepX and cellStepY
//   coarse stage     acceptance floor rejectScore; the prior is admitted by
//                    WindowsOverlap; the sample cache serves the coarse stage
//                    only, sized like the angle list:
//                    2 x RoundDiv(angle tolerance, angleStep) + 1
//   blocks           corner kind 0 in stage 1 (one run), 1 from stage 2
//                    (four blocks and the background); the field's mode 1 in
//                    the coarse stage, 0 after it
//   start offsets    (pixels) pattern1 for every angle in stage 1; from stage
//                    2 pattern4 for the centre angle, pattern3 for the next
//                    angle on each side, pattern2 for the others
//   registration     block size (strideX, strideY)
//   ReferList        the tolerance record {overlapTolerance, toleranceSet}
//   likelihood       the context's likelihoods with the log curve, whose
//                    step (35) divides the sum
//   result           score offset priorScore; both score multipliers 1
#pragma once

#include <cstdint>

#include "match.h"

namespace ridgemx {

inline const int8_t* RunScoreTable(const CorrelationContext* ctx, int32_t key) {
    return key < ctx->tableSwitchCount ? ctx->primaryTable : ctx->secondaryTable;
}
inline int32_t RunBiasBase(const CorrelationContext* ctx) { return ctx->secondWinArea; }
inline int32_t RunBiasSlope(const CorrelationContext* ctx) { return ctx->missingPenalty; }
inline int32_t RunFloor(const CorrelationContext* ctx) { return ctx->earlyStopScore; }

// The walk takes single steps after a pose that scored above its floor and
// cell steps after one at or below it. At scoreLimit, level with the run
// floor, every run cut short stopped the fine steps and genuine poses were
// stepped over. On the swipe set (set 3, 100 prints, through the exports,
// with the likelihood's first parameter at 1024): floor x1 EER 23.8 %, FTE
// 30 %; x2 18.7 %, FTE 22 %; with the parameter at 768, x3 scored as x2.
// Over the pairs whose templates were both made, live impressions 10-16
// and other prints' impression 10 on stored templates enrolled at x2: prints 1-100
// EER 1.85 % at x2, 6.16 % at x1 (pairs scored 0: 1.5 %, 7.0 %); prints
// 101-400 3.59 %, 7.45 % (2.6 %, 8.7 %); at x1 print 6 no longer enrols.
// At x2 a run cut at the run floor still counts as above the walk's floor,
// so the walk takes single cells where the coarse steps skip a pose.
inline int16_t WalkFloor(const CorrelationContext* ctx) { return static_cast<int16_t>(2 * ctx->scoreLimit); }
inline int16_t AcceptFloor(const CorrelationContext* ctx) { return ctx->rejectScore; }
inline int16_t WalkStepX(const CorrelationContext* ctx) { return ctx->cellStepX; }
inline int16_t WalkStepY(const CorrelationContext* ctx) { return ctx->cellStepY; }
// The order tables' values at offset k from their centres (0 outside).
inline int32_t OrderValue(const ByteArray* profile, int32_t k) {
    int32_t i = profile->capacity / 2 + k;
    return profile->data != nullptr && i >= 0 && i < profile->capacity ? profile->data[i] : 0;
}

inline bool UsesSampleCache(const CorrelationContext* ctx) { return ctx->coarseStage != 0; }
inline int16_t CornerKind(const CorrelationContext* ctx) { return ctx->stage == 1 ? 0 : 1; }
inline int16_t FieldMode(const CorrelationContext* ctx) { return ctx->coarseStage ? 1 : 0; }
inline uint32_t BlockSize(const CorrelationContext* ctx) {
    return PackXY(ctx->strideX, ctx->strideY);
}

// The start offsets of the candidate angle at index i of the list.
inline const PairArray* StartOffsets(const CorrelationContext* ctx, int32_t i) {
    if (ctx->stage == 1) return &ctx->pattern1;
    if (i == 0) return &ctx->pattern4;
    if (i <= 2) return &ctx->pattern3;
    return &ctx->pattern2;
}

inline ToleranceRecord ReferTolerance(const CorrelationContext* ctx) {
    return ToleranceRecord{ctx->overlapTolerance, ctx->toleranceSet};
}

// The overlap likelihood's two parameters: a cell with difference d and
// relative orientation r weighs likelihoods[|d|] x total / kLikelihoodParameter1
// + kLikelihoodParameter2 x h(r) against 100 x h(r). The first scales the
// likelihood of a matching cell to the background, the second is the share
// (in percent) of the background that a cell keeps whatever its difference.
// Chosen on 192 x 96 regions of 30 synthetic prints (90 genuine, 90 impostor
// pairs, free prior): with (1024, 25) the lowest genuine score is 303 and the
// highest impostor score 43 (ratio 7.0); (256, 50) gave 1489 / 221 (6.7),
// (1024, 50) 581 / 112, (1024, 100) 924 / 226, (4096, 100) 549 / 184,
// (16384, 100) 394 / 171, (1024, 200) 1301 / 379; (4096, 25), (16384, 25)
// and (16384, 50) scored every pair 0 (EER 50 %), (4096, 50) had an EER of
// 1.1 %. On the swipe set (set 3, 100 prints, through the exports, walk
// floor x2), first parameter 1024: EER 18.7 %, FTE 22 %, FNMR at 165 39.9 %;
// 768: 12.3 %, 6 %, 22.3 %; 640: 11.8 %, 2 %, 17.6 %; 512: 13.5 %, 3 %,
// 17.6 %; no impostor above 165 at any of them. Below 768 a single segment
// of another print found a chain above the strict threshold on a free
// search (184 at 640, 252 at 512), so 768.
constexpr int32_t kLikelihoodParameter1 = 768;
constexpr int32_t kLikelihoodParameter2 = 25;
constexpr int16_t kLikelihoodDivisor = 35;  // the log curve's step: 35 ln(x)
inline int32_t ScoreOffset(const CorrelationContext* ctx) { return static_cast<int32_t>(ctx->priorScore); }
constexpr int32_t kScoreMultiplier1 = 1;
constexpr int32_t kScoreMultiplier2 = 1;

}  // namespace ridgemx
