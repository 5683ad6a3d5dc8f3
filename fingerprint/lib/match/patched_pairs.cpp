// Pair scoring on the patch path: the pose search's score mapped and the
// matched patches' bonus added; the follow-up scoring of a hypothesis and
// the removal of what a matched pair already covers.
#include "fixed_math.h"
#include "fq_memory.h"
#include "matcher_config.h"

namespace ridgemx {
namespace {

// Scores template pairs when patches take part. ScorePatchedPair runs the pose search, maps its
// score and, if a pose was found, searches the patches along the resulting field and adds their
// bonus. ScoreHypothesisPair does the follow-up on a listed hypothesis from its stored base score
// and patch lists, without a new search. SubtractMatchedArea then erases from the templates what a
// hypothesis covers, so it changes them.
int32_t Max32(int32_t a, int32_t b) { return a > b ? a : b; }
// Saturates instead of wrapping: 40000 becomes 32767, not a negative score.
int16_t Score16(int32_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

// The bonus of values without reordering them.
int16_t BonusOf(const I16Array* values) {
    // The copy is cut at kMaxPatches entries; a null data pointer leaves it empty, which gives a
    // bonus of 0.
    int16_t copy[kMaxPatches];
    I16Array sorted{copy, 0, kMaxPatches};
    for (int32_t i = 0; i < values->count && i < kMaxPatches && values->data != nullptr; i++)
        copy[sorted.count++] = values->data[i];
    return PatchBonus(&sorted);
}

}  // namespace

FqStatus ScorePatchedPair(const MatcherConfig*, PatchSetTemplate* holder, PatchedRegion* first, PosePrior* prior,
                          uint32_t searchFree, ListedHypothesis* record) {
    RegionRecord* a = &first->region;
    RegionRecord* b = holder->record;
    RegistrationField field;
    CreateRegistrationField(PackXY(b->width, b->height), 2, &field);
    // The search releases the field passed in and makes its own, so the field has to be in a valid
    // state beforehand.
    FqStatus s = MatchTemplatePair(a, b, searchFree, prior, 1, 1, &record->head, &field);
    if (s == FQ_OK) {
        record->head.pose = field.pose;
        const int32_t sizeClass = SizeClass(a->scaleFlag, a->refWidth, static_cast<int16_t>(a->height));
        // Negative scores are raised to 0 before mapping, and the plain curve is used even though
        // patches follow.
        record->baseScore = MapPatchScore(a->scaleFlag, 0, sizeClass, Score16(Max32(0, record->head.score)));
        record->firstSpan = IntSqrt16(Max32(a->spanSquared, 0));
        record->secondSpan = IntSqrt16(Max32(b->spanSquared, 0));
        int16_t combined = RootOfSum(Max32(a->spanSquared, 0), Max32(b->spanSquared, 0));
        int32_t bonus = 0;
        // Without a found pose there is no field to carry patches along: the bonus stays 0 and the
        // spans stay those of the regions.
        if (record->head.found) {
            if (a->scaleFlag != 0) ScaleRegistrationField(2, &field);
            record->firstSpan = first->patches.spread;
            record->secondSpan = holder->patches.block != nullptr ? holder->patches.block->spread : 0;
            combined = RootOfSum(record->firstSpan * record->firstSpan, record->secondSpan * record->secondSpan);
            s = MatchPatches(&holder->patches, &first->patches, a->scaleFlag, combined, &field, record);
            bonus = BonusOf(&record->patchValues);
        }
        record->bonus = bonus;
        record->totalScore = record->baseScore + bonus;
    }
    ReleaseRegistrationField(&field);
    return s == FQ_OK ? FQ_OK : FQ_ERR_PARAM;
}

int16_t PatchListBonus(const TripleArray* indexList, const I16Array* matchedList) {
    const int16_t n = indexList != nullptr ? indexList->count : 0;
    const int16_t m = matchedList != nullptr ? matchedList->count : 0;
    // Sized for the longer list, so whichever one is used below fits.
    const int16_t capacity = n > m ? n : m;
    if (capacity <= 0) return 0;
    I16Array list;
    // A refused allocation gives a bonus of 0, the same result as having no patches.
    if (CreateI16Array(capacity, &list) != FQ_OK) return 0;
    // Triples take precedence and are valued afresh; otherwise the stored values are copied, so
    // that sorting does not reorder the caller's list.
    if (n > 0) {
        PatchValues(indexList, &list);
    } else {
        for (int32_t i = 0; i < m && matchedList->data != nullptr; i++) list.data[list.count++] = matchedList->data[i];
    }
    const int16_t bonus = PatchBonus(&list);
    FreeI16Array(&list);
    return bonus;
}

int32_t ScoreHypothesisPair(const MatcherConfig* c, int16_t scale, int16_t ratioNumerator, int16_t ratioCap,
                            Pair16 areaParams, Pair16 overlapParams, MatchHypothesis* h) {
    const int16_t s =
        PenalisedPairScore(c, h->baseScore, scale, ratioNumerator, ratioCap, h->overlap, areaParams, overlapParams);
    int32_t total = s, bonus = 0;
    if (c->patchScoring == 1) {
        // The curve for patched pairs applies here, while pairScore below keeps the score before
        // mapping. With patch scoring off, the total is that unmapped score.
        const int16_t mapped = MapPatchScore(c->scaleFlag, 1, static_cast<int32_t>(c->sizeClass), s);
        bonus = PatchListBonus(h->patchPoses, h->patchValues);
        total = mapped + bonus;
    }
    h->pairScore = s;
    h->patchBonus = static_cast<int16_t>(bonus);
    h->score = total;
    return total;
}

int32_t ScorePendingHypothesis(const MatcherConfig* c, int16_t scale, int16_t ratioNumerator, int16_t ratioCap,
                               Pair16 areaParams, Pair16 overlapParams, MatchHypothesis* h) {
    // A hypothesis not found or marked unscored keeps the score it already has.
    if (!h->found || h->unscored) return h->score;
    return ScoreHypothesisPair(c, scale, ratioNumerator, ratioCap, areaParams, overlapParams, h);
}

FqStatus SubtractMatchedArea(const MatcherConfig* c, void* first, void* second, const MatchHypothesis* h,
                             int16_t counts[2]) {
    counts[0] = counts[1] = 0;
    if (first == nullptr || second == nullptr) return FQ_OK;
    RegionRecord* a = GetTemplateObject(c, c->firstSelector, first);
    RegionRecord* b = GetTemplateObject(c, c->secondSelector, second);
    FqStatus s = EraseRegionCover(a, &h->pose, b, counts);
    // Patch points live in the second image of a holder's patch set.
    if (s != FQ_OK || c->patchScoring != 1 || c->secondHasPatches == 0 || c->secondSelector != 0) return s;
    // The cast relies on the test above: second is treated as a patch-set template only with
    // selector 0 and secondHasPatches set.
    BlockMap* block = static_cast<PatchSetTemplate*>(second)->patches.block;
    const PairArray* points = h->patchPoints;
    if (block == nullptr || points == nullptr || points->data == nullptr) return s;
    for (int32_t i = 0; i < points->count; i++) {
        const Pair16 p = points->data[i];
        // A first coordinate of -100 marks an entry to skip.
        if (p.first != -100) ClearDisc(Point16{p.first, p.second}, kPatchSide, 4, block);
    }
    return s;
}

}  // namespace ridgemx
