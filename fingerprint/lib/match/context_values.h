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
// The bias keeps the walk to well-covered poses. Without it (slope 0) the
// swipe set's EERs fell further (3.7 / 1.9 and 4.2 / 3.4 % with the values
// here) but matching took several times as long (59 s against 11 s for the
// set, with other work on the machine); half the slope (before the floor
// change) changed little,
// twice it lost genuine pairs (EER 17 / 13 and 16 / 14 %).
inline int32_t RunBiasSlope(const CorrelationContext* ctx) { return ctx->missingPenalty; }
inline int32_t RunFloor(const CorrelationContext* ctx) { return ctx->earlyStopScore; }

// The walk takes single steps after a pose that scored above its floor and
// cell steps after one at or below it. At scoreLimit, level with the run
// floor, every run cut short stopped the fine steps and genuine poses were
// stepped over. Swipe set, 100 prints, pairs whose templates could both be
// made (single / combined EER; prints 1-50 tuned, 51-100 checked): floor x1
// (scoreLimit) 8.5 / 8.3 and 8.7 / 7.5 %; x1.5 4.3 / 4.6 and 5.6 / 6.0 %;
// x2 4.8 / 4.6 and 5.2 / 5.9 %; x3 to x10 within 0.4 of x2 (the walk then
// takes single steps throughout); x0.5 and x0 (floor 0) changed little.
// The run floor (earlyStopScore) stays: x2 moved the EERs less than the
// walk floor did and x2 on both floors was worse than the walk floor alone;
// x1.5 with the values here gave 3.2 / 2.2 and 5.2 / 3.7 % (no gain on
// prints 51-100 worth keeping); x0.5 lost genuine pairs, x0 nearly all.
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
// Corner kind 1 in stage 1 too gave, with the slope at 0, 2.2 / 1.9 and
// 4.6 / 2.2 % on the swipe set, matching 143 s against 59 s.
inline int16_t CornerKind(const CorrelationContext* ctx) { return ctx->stage == 1 ? 0 : 1; }
inline int16_t FieldMode(const CorrelationContext* ctx) { return ctx->coarseStage ? 1 : 0; }
inline uint32_t BlockSize(const CorrelationContext* ctx) {
    return PackXY(ctx->strideX, ctx->strideY);
}

// The start offsets of the candidate angle at index i of the list. With the
// slope at 0, pattern2 or pattern4 in stage 1 changed no score of the swipe
// set; pattern4 for every angle from stage 2 gave 2.1 / 2.2 and 5.3 / 1.9 %
// against 3.7 / 1.9 and 4.2 / 3.4 %, a mixed result.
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
// First chosen on 192 x 96 regions of 30 synthetic prints (90 genuine, 90
// impostor pairs, free prior): with (1024, 25) the lowest genuine score is
// 303 and the highest impostor score 43 (ratio 7.0); (256, 50) gave
// 1489 / 221 (6.7), (1024, 50) 581 / 112, (1024, 100) 924 / 226, (4096, 100)
// 549 / 184, (16384, 100) 394 / 171, (1024, 200) 1301 / 379; (4096, 25),
// (16384, 25) and (16384, 50) scored every pair 0 (EER 50 %), (4096, 50) had
// an EER of 1.1 %.
// Then on the swipe set's matching (100 prints, pairs whose templates could
// both be made, single / combined EER, prints 1-50 tuned and 51-100 checked,
// with the walk floor at 2 x scoreLimit): (1024, 25) 4.8 / 4.6 and
// 5.2 / 5.9 %; (512, 25) 4.8 / 2.3 and 5.1 / 4.1 %; (384, 25) 4.3 / 2.6 and
// 5.6 / 2.2 % (FNMR at FMR 1/1000 combined 13 % on 51-100, against 5 %);
// (640, 25) 4.8 / 3.1 and 5.2 / 4.5 %; (768, 25) 5.8 / 3.2 and 5.6 / 5.2 %;
// (1536, 25) 7.6 / 5.4 and 9.6 / 7.9 %; (512, 15) 4.3 / 2.8 and 4.7 / 3.7 %;
// (512, 35) 4.3 / 2.7 and 5.1 / 2.6 %, raising the impostor scores (highest
// 316 against 133); (512, 50) 5.9 / 4.1 and 5.2 / 3.0 %, FNMR at FMR 1/1000
// 17 to 41 %. Before the floor change 512 had already lowered the combined
// EER (6.1 and 7.4 % against 8.3 and 7.5 %) and 2048 more than doubled all.
constexpr int32_t kLikelihoodParameter1 = 512;
constexpr int32_t kLikelihoodParameter2 = 25;
// The log curve's step: 35 ln(x). 25 and 50 (swipe set, as above, with the
// run bias slope at 0) moved the EERs by about one point at most, not the same
// way on both halves.
constexpr int16_t kLikelihoodDivisor = 35;
// Offset 0 (with the slope at 0) lost genuine pairs: 7.3 / 3.9 and
// 7.7 / 6.3 % against 3.7 / 1.9 and 4.2 / 3.4 %. A multiplier of 2 changed no
// score of the swipe set (its matching always refines).
inline int32_t ScoreOffset(const CorrelationContext* ctx) { return static_cast<int32_t>(ctx->priorScore); }
constexpr int32_t kScoreMultiplier1 = 1;
constexpr int32_t kScoreMultiplier2 = 1;

}  // namespace ridgemx
