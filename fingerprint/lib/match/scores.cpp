// Score blocks: sample runs against a mask, the overlap likelihood of two
// regions under a shift, and the area and overlap penalties.
#include <cstring>

#include "context_values.h"
#include "fixed_math.h"
#include "fq_memory.h"
#include "match.h"

namespace ridgemx {

namespace {

int16_t S16(int32_t v) { return static_cast<int16_t>(v); }
int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t FloorDiv4(int32_t v) { return v >= 0 ? v / 4 : -((-v + 3) / 4); }

}  // namespace

// The pair stores the pointers it is given, so both records must outlive it.
void PairRegions(RegionRecord* first, RegionRecord* second, RegionPair* pair) {
    pair->moving = second;
    pair->fixed = first;
}

// Starts from a negative or positive bias set by the key and adds a table score for samples that
// land on set cells. Reaching the floor ends the run early, so a low result may cover only part of
// the samples.
int16_t ScoreSampleRun(const SampleEntry* samples, int32_t count, const MaskView* mask, int32_t key,
                       const CorrelationContext* ctx) {
    const int8_t* table = RunScoreTable(ctx, key);
    const int32_t floor = RunFloor(ctx);
    int32_t score = -(((RunBiasBase(ctx) - key) * RunBiasSlope(ctx)) >> 10);
    if (score > floor) {
        for (int32_t i = 0; i < count; i++) {
            // The base places the samples in the mask under the tried pose. Samples that fall
            // outside the array or on an unset cell neither add nor subtract.
            const int32_t cell = mask->base + samples[i].index;
            if (cell < 0 || cell >= mask->size) continue;
            const uint8_t v = mask->data[cell];
            if (v == 0) continue;
            // The byte difference wraps, so v = 3 against 250 looks up entry 9. The index covers
            // 0..255.
            score += table[static_cast<uint8_t>(v - samples[i].value)];
            if (score <= floor) break;
        }
    }
    // Rounds to units of 32: a sum of 47 gives 1 and 48 gives 2.
    return S16((score + 16) >> 5);
}

// Scores the runs separately under one pose. The best score of a run goes to the hypothesis with
// the same index, and the best total goes to the header, so the two may hold different poses.
void ScoreSampleRuns(const SampleList* list, const Pose* pose, const MaskView* mask, int32_t key,
                     const CorrelationContext* ctx, HypothesisList* hypotheses) {
    int32_t total = 0, start = 0;
    for (int32_t r = 0; r < list->runCount && r < kMaxSampleRuns; r++) {
        // A run extends from the end of the previous one up to its own end, inclusive: ends 9 and
        // 24 mean samples 0..9 and 10..24. The clamp keeps a run inside the list.
        const int32_t end = Min(list->runEnds[r], list->count - 1);
        int16_t s = 0;
        if (end >= start) s = ScoreSampleRun(list->samples + start, end - start + 1, mask, key, ctx);
        // The start does not move back, so a run end that lies behind it yields an empty run
        // scoring 0.
        start = Max(start, end + 1);
        total += s;
        MatchHypothesis* item = r < hypotheses->items.count ? hypotheses->items.items[r] : nullptr;
        // A strict comparison keeps the earlier pose on a tie. Runs without a hypothesis still
        // count in the total.
        if (item != nullptr && s > item->score) {
            item->pose = *pose;
            item->score = s;
            item->unscored = 0;
            item->found = 1;
        }
    }
    if (total > hypotheses->header.score) {
        hypotheses->header.pose = *pose;
        hypotheses->header.score = total;
        hypotheses->header.unscored = 0;
    }
}

FqStatus CreateOverlapWorkspace(uint32_t size, OverlapWorkspace* workspace) {
    // Cleared first, so that ReleaseOverlapWorkspace finds defined fields when a later creation
    // fails.
    std::memset(workspace, 0, sizeof(*workspace));
    const int32_t w = PackedX(size), h = PackedY(size);
    // The sides must fit a byte and the cell count a signed 16-bit value: 181 x 181 = 32761 is
    // accepted, 200 x 200 = 40000 is refused.
    if (w <= 0 || h <= 0 || w > 255 || h > 255 || w * h > 32767) return FQ_ERR_PARAM;
    workspace->width = static_cast<uint8_t>(w);
    workspace->height = static_cast<uint8_t>(h);
    const int16_t n = S16(w * h);
    if (CreateByteArray(n, &workspace->differences) != FQ_OK || CreateByteArray(n, &workspace->relatives) != FQ_OK ||
        CreateByteArray(n, &workspace->allRelatives) != FQ_OK) {
        ReleaseOverlapWorkspace(workspace);
        return FQ_ERR_PARAM;
    }
    return FQ_OK;
}

void ReleaseOverlapWorkspace(OverlapWorkspace* workspace) {
    FreeByteArray(&workspace->differences);
    FreeByteArray(&workspace->relatives);
    FreeByteArray(&workspace->allRelatives);
    workspace->width = workspace->height = 0;
}

// Walks the cells of second that fall on first under the shift. differences and relatives stay
// parallel, one entry for a cell set in both, while allRelatives also takes cells set in first
// alone and serves as the background distribution.
FqStatus CollectOverlapDifferences(RegionRecord* first, const RegionRecord* second, Point16 shift,
                                   OverlapWorkspace* workspace) {
    workspace->differences.count = workspace->relatives.count = workspace->allRelatives.count = 0;
    // Built on first use and kept in the record, which is why first is not const.
    if (first->relOrientation == nullptr) {
        FqStatus s = BuildSelfRelativeOrientation(first);
        if (first->relOrientation == nullptr) return s != FQ_OK ? s : FQ_ERR_PARAM;
    }
    if (first->mask.data == nullptr || second->mask.data == nullptr) return FQ_OK;
    // Offset from a cell of second to the cell of first beneath it. With centres 20 and 25 and a
    // shift of 3 it is 8, so second's centre cell 20 lands on 28, three past first's centre.
    const int32_t ox = shift.x - second->centreX + first->centreX, oy = shift.y - second->centreY + first->centreY;
    Rect16 r, f;
    RegionRectCentred(second, &r);
    OffsetRectXY(shift.x, shift.y, &r);
    RegionRectCentred(first, &f);
    IntersectRect(PackXY(f.x0, f.y0), PackXY(f.x1, f.y1), &r);
    if (r.x1 < r.x0 || r.y1 < r.y0) return FQ_OK;
    // The intersection was made in centred coordinates; this takes it back to second's own cells
    // for the loops.
    OffsetRectXY(S16(second->centreX - shift.x), S16(second->centreY - shift.y), &r);
    const int32_t capacity = workspace->allRelatives.capacity;
    for (int32_t y = Max(r.y0, 0); y <= Min(r.y1, second->height - 1); y++) {
        const int32_t fy = y + oy;
        if (fy < 0 || fy >= first->height) continue;
        for (int32_t x = Max(r.x0, 0); x <= Min(r.x1, second->width - 1); x++) {
            const int32_t fx = x + ox;
            if (fx < 0 || fx >= first->width) continue;
            const uint8_t c = first->mask.data[fy * first->width + fx];
            if (c == 0) continue;
            const uint8_t rel = static_cast<uint8_t>(first->relOrientation->data[fy * first->width + fx]);
            if (workspace->allRelatives.count < capacity) workspace->allRelatives.data[workspace->allRelatives.count++] = rel;
            const uint8_t d = second->mask.data[y * second->width + x];
            if (d == 0 || workspace->differences.count >= workspace->differences.capacity) continue;
            workspace->differences.data[workspace->differences.count++] = static_cast<uint8_t>(d - c);
            workspace->relatives.data[workspace->relatives.count++] = rel;
        }
    }
    return FQ_OK;
}

// Compares two weights for a cell set in both regions, one from its orientation difference and one
// from how common its relative orientation is. The curve turns their ratio into a gain or a loss.
int16_t OverlapLikelihood(const OverlapWorkspace* workspace, const I32Array* table, int32_t parameter1,
                          int32_t parameter2, const LookupCurve* curve, int16_t divisor) {
    // The table is indexed by the magnitude of a signed byte, which reaches 128, hence the need
    // for 129 entries.
    if (table->data == nullptr || table->count < 129 || parameter1 <= 0 || divisor <= 0 ||
        curve->points.data == nullptr || curve->points.count < 1)
        return 0;
    // The extra bin stays zero and lets the smoothing read h[i + 1] at i = 255.
    int32_t h[257] = {};
    for (int32_t i = 0; i < workspace->allRelatives.count; i++) h[static_cast<int8_t>(workspace->allRelatives.data[i]) + 128]++;
    int32_t previous = h[0], total = h[0] + h[256];
    for (int32_t i = 1; i < 256; i++) {
        const int32_t own = h[i];
        // Smooths with weights 1, 2, 1 in place. previous keeps the left bin's count from before
        // smoothing; without it the smoothing would feed on itself. A lone count of 4 becomes 1,
        // 2, 1.
        h[i] = (2 * h[i] + 2 + previous + h[i + 1]) >> 2;
        previous = own;
        total += h[i];
    }
    const int64_t n = curve->points.count;
    int64_t sum = 0;
    for (int32_t k = 0; k < workspace->differences.count; k++) {
        const int32_t d = static_cast<int8_t>(workspace->differences.data[k]);
        const int32_t r = static_cast<int8_t>(workspace->relatives.data[k]);
        const int64_t hv = h[r + 128];
        const int64_t a = static_cast<int64_t>(table->data[d < 0 ? -d : d]) * total / parameter1 + parameter2 * hv;
        const int64_t b = 100 * hv;
        const int64_t hi = a > b ? a : b, lo = a > b ? b : a;
        // Skips a cell with no positive weight, which would otherwise divide by zero below.
        if (hi <= 0) continue;
        // The curve is used as an evenly spaced table over the ratio 0..1. With 1025 points, a =
        // 300 and b = 100 pick point 1024 * 100 / 300 = 341, and its value is added because a is
        // the larger.
        const int32_t i = static_cast<int32_t>((n - 1) * lo / hi);
        const int32_t v = curve->points.data[i].second;
        sum += b < a ? v : -v;
    }
    // Rounds to nearest with halves away from zero, the same for both signs, then saturates to 16
    // bits: -7 over 4 gives -2.
    const int64_t q = sum >= 0 ? (sum + divisor / 2) / divisor : -((-sum + divisor / 2) / divisor);
    return S16(q > 32767 ? 32767 : (q < -32768 ? -32768 : q));
}

FqStatus ScoreOverlap(RegionRecord* first, const RegionRecord* second, Point16 shift, const CorrelationContext* ctx,
                      const LookupCurve* table, int16_t* score, int16_t* overlap) {
    *score = 0;
    *overlap = 0;
    OverlapWorkspace ws;
    // Sized to second, whose cells are visited at most once, so the lists have room for the whole
    // overlap.
    FqStatus s = CreateOverlapWorkspace(PackXY(second->width, second->height), &ws);
    if (s == FQ_OK) s = CollectOverlapDifferences(first, second, shift, &ws);
    if (s == FQ_OK) {
        *score = OverlapLikelihood(&ws, &ctx->likelihoods, kLikelihoodParameter1, kLikelihoodParameter2, table,
                                   kLikelihoodDivisor);
        *overlap = ws.differences.count;
    }
    ReleaseOverlapWorkspace(&ws);
    return s;
}

// Charges for the part of the smaller area that is not overlapped. Areas 200 and 150 with overlap
// 90 and params 1, 1 give 60 * 1 / 4 = 15, or 60 * 3 / 16 = 11 with the scale flag. An overlap
// above the smaller area makes the penalty negative.
int16_t AreaPenalty(int16_t a1, int16_t a0, int16_t overlap, Pair16 params, uint32_t scaleFlag) {
    const int32_t k0 = scaleFlag ? 3 : 1, k1 = scaleFlag ? 16 : 4;
    const int32_t num = S16(k0 * params.first), den = S16(params.second * k1);
    // Tested after narrowing, since a nonzero product can become 0 in 16 bits.
    if (den == 0) return 0;
    return S16((Min(a1, a0) - overlap) * num / den);
}

int16_t OverlapPenalty(int16_t minArea, int16_t ratio, int16_t overlap, Pair16 params) {
    (void)overlap;
    if (minArea <= 0 || params.second == 0) return 0;
    // The penalty grows with the square of the shortfall. For minArea = 100, ratio = 60 and params
    // 1, 2: t = 50, u = 40, then 50 * 40 / 100 = 20 and 20 * 40 / 100 = 8.
    const int32_t t = params.first * minArea / params.second;
    const int32_t u = Max(0, minArea - ratio);
    return S16((t * u / minArea) * u / minArea);
}

FqStatus ScoreShiftCandidate(const RegionRecord* second, RegionRecord* first, const CorrelationContext* ctx,
                             const LookupCurve* table, MatchHypothesis* h) {
    // The pose is in quarter cells and the overlap works on whole cells, rounded down: 7 gives 1
    // and -3 gives -1.
    const Point16 shift{S16(FloorDiv4(h->pose.dx)), S16(FloorDiv4(h->pose.dy))};
    h->firstArea = first->cellCount;
    h->secondArea = second->cellCount;
    int16_t s = 0, overlap = 0;
    FqStatus status = ScoreOverlap(first, second, shift, ctx, table, &s, &overlap);
    h->overlap = overlap;
    // The penalty compares the overlap with the window areas in the context, not with the cell
    // counts stored above. The hypothesis is filled in even when scoring fails, so the status must
    // be checked.
    const int16_t penalty = AreaPenalty(S16(ctx->secondWinArea), S16(ctx->firstWinW * ctx->firstWinH), h->overlap,
                                        Pair16{1, 1}, first->scaleFlag);
    h->baseScore = s;
    h->score = h->pairScore = S16(s - penalty);
    h->patchBonus = 0;
    h->unscored = 0;
    return status;
}

}  // namespace ridgemx
