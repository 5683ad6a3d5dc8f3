// The matcher's knobs and verdicts: the score-threshold tables, the per-side
// configuration of pair matching, the template objects of each side and the
// threshold tests that callers apply to a hypothesis.
#pragma once

#include <cstdint>

#include "hypothesis.h"
#include "match.h"
#include "patches.h"
#include "pose_prior.h"

namespace ridgemx {

// ---------------------------------------------------------------- thresholds

struct ThresholdRow {
    uint16_t score;
    uint16_t falseAccepts;
    uint16_t level;
};

struct ThresholdTable {
    uint32_t rowCount;  // 20
    const ThresholdRow* rows;
};

extern const ThresholdTable kWideThresholds;
extern const ThresholdTable kNarrowThresholds;

// The narrow table for the 128 x 8 sensor geometry, the wide one otherwise.
const ThresholdTable* ThresholdTableFor(int16_t columns, int16_t rows);

uint16_t ThresholdFromLevel(uint16_t level, const ThresholdTable* table);
uint16_t ThresholdFromFalseAccepts(uint16_t falseAccepts, const ThresholdTable* table);
// The threshold for a verification against count stored templates, from the
// library's matcher settings and the sensor geometry.
uint16_t GetMatchThreshold(uint16_t count);
// The same from given settings and table.
uint16_t MatchThresholdWith(uint16_t count, uint16_t level, uint16_t mode, uint32_t perTemplate,
                            const ThresholdTable* table);
bool IsCertainMatch(int32_t score);
bool IsCertainMatchOn(int32_t score, const ThresholdTable* table);
// The quality percentage of a quality score for the geometry.
uint16_t ScaleQualityScore(int16_t quality, int16_t columns, int16_t rows);

// ------------------------------------------------------------ configuration

struct MatcherConfig {
    uint32_t firstHasPatches;
    uint32_t secondHasPatches;
    uint32_t patchScoring;  // also the row of the threshold block
    int16_t firstWidth, firstHeight;
    uint32_t scaleFlag;
    int16_t secondWidth, secondHeight;
    uint32_t secondScaleFlag;
    uint32_t stage;  // 0, 1 or 2
    uint32_t sizeClass;
    uint16_t segmentsFirst;
    uint16_t segmentsSecond;
    int16_t minSegments;
    uint16_t extraSegments;
    int16_t geometry[2];  // sensor columns, rows
    Pair16 areaPenaltyParams;
    Pair16 overlapPenaltyParams;
    int16_t baseScoreFloor;
    int16_t firstEffWidth;
    int16_t secondEffWidth;
    uint32_t wideDescriptorRange;
    uint32_t setupDone;
    uint32_t scaleFlagCopy;
    uint32_t firstSelector;
    uint32_t secondSelector;
    uint32_t reservedFlag;
    int16_t thresholdBlock[2][7];
};

void InitMatcherConfig(uint16_t segmentCount, uint32_t kind, int16_t firstWidth, int16_t secondWidth, int16_t height,
                       uint32_t scaleFlag, const int16_t geometry[2], uint32_t descriptorFlag, MatcherConfig* config);
void SetupMatcherConfig(uint16_t segmentCount, uint32_t kind, int16_t firstWidth, int16_t secondWidth, int16_t height,
                        const int16_t geometry[2], int16_t firstEffWidth, int16_t secondEffWidth,
                        uint32_t descriptorFlag, MatcherConfig* config);
void FreeMatcherConfig(MatcherConfig* config);
void DeriveSelfMatchConfig(const MatcherConfig* source, MatcherConfig* target);
// Sizes as words: width in the low half, height in the high half.
void SetPairImageSizes(uint32_t firstSize, uint32_t secondSize, MatcherConfig* config);
void SetPatchScoring(uint32_t on, uint32_t stage, MatcherConfig* config);
uint32_t SideHasPatches(uint32_t side, const MatcherConfig* config);

// The region of a template object: behind the holder's first word for the
// second side's patch sets, else the object itself.
RegionRecord* GetTemplateObject(const MatcherConfig* config, uint32_t selector, void* object);
int16_t TemplateCellCount(const MatcherConfig* config, uint32_t selector, void* object);

int32_t ConfigImageArea(const MatcherConfig* config);
int16_t ConfigBlockArea(const MatcherConfig* config);
int16_t SideBlockArea(uint32_t side, const MatcherConfig* config);
int16_t UncoveredLimit(const MatcherConfig* config);
int16_t SmallAreaLimit(const MatcherConfig* config);
int16_t LargeAreaLimit(const MatcherConfig* config);
int16_t OverlapBlockArea(const MatcherConfig* config, const Pose* pose);

constexpr int16_t NoMatchScore() { return -999; }
constexpr int16_t ScoreCeiling() { return 10000; }
int16_t PatchScoringOffset(const MatcherConfig* config);
int16_t PairListCapacity(const MatcherConfig* config);

int16_t StrictScoreThreshold(const MatcherConfig* config);
int16_t StrictPairThreshold(const MatcherConfig* config);
int16_t ScoreThreshold(const MatcherConfig* config);
int16_t PairThreshold(const MatcherConfig* config);
int16_t StageThreshold(const MatcherConfig* config, uint32_t upper);
int16_t LowerStageThreshold(const MatcherConfig* config);
int16_t UpperStageThreshold(const MatcherConfig* config);
int16_t MidStageThreshold(uint32_t upperOnly, const MatcherConfig* config);
int16_t RejectFloor(const MatcherConfig* config);
int16_t AcceptThreshold(const MatcherConfig* config, uint32_t upper);

bool PassesSegmentThresholds(const MatcherConfig* config, const MatchHypothesis* h, uint32_t upperOnly,
                             uint32_t strict);
bool PassesPairThresholds(const MatcherConfig* config, const MatchHypothesis* h, uint32_t upperOnly,
                          uint32_t strict);
bool MeetsAcceptThreshold(const MatchHypothesis* h, const MatcherConfig* config);
bool AcceptsHypothesis(const MatcherConfig* config, const MatchHypothesis* h);

// ----------------------------------------------------------- template objects

// A region with the patch set cut from its image.
struct PatchedRegion {
    RegionRecord region;
    PatchRecord patches;
};

// The second side's object on the patch path: its region behind the first
// word, and the image, block map and grid its patches are looked for in.
struct PatchSetTemplate {
    RegionRecord* record;
    PatchSource patches;
    uint32_t ownsRecord;
};

void InitPatchedRegion(PatchedRegion* p);
void ResetPatchedRegion(PatchedRegion* p);
// Releases what the region holds; the block stays the caller's.
void ReleasePatchedRegion(PatchedRegion* p);
PatchedRegion* CreatePatchedRegion(const MatcherConfig* config, const GreyImage* image);
PatchSetTemplate* CreatePatchSetTemplate(const MatcherConfig* config, const GreyImage* image);
// Releases and frees the object; null is accepted.
void FreePatchSetTemplate(PatchSetTemplate* t);

// Objects made from a grey image; null when a block cannot be allocated.
RegionRecord* CreateRegionTemplate(const GreyImage* image);
void* CreateFirstTemplate(const MatcherConfig* config, const GreyImage* image);
void* CreateSecondTemplate(const MatcherConfig* config, const GreyImage* image);
// The first-side form of a holder's object, null when it cannot be made.
FqStatus CloneFirstTemplate(const MatcherConfig* config, void* holder, void** out);
void* CloneSecondTemplate(const MatcherConfig* config, void* source);
// Releases the object and its block; null is accepted.
void FreeTemplateObject(const MatcherConfig* config, uint32_t selector, void* object);
void FreeSecondTemplate(const MatcherConfig* config, void* object);

FqStatus CompareTemplateDescriptors(const MatcherConfig* config, void* first, void* second, uint16_t* shift,
                                    uint32_t* best);
// Matches two objects into h: by the pose search alone, or with patch
// scoring on both sides by the pose search and the patches' bonus. A
// missing side is no error: h scores NoMatchScore with both areas 0.
// Status 0 or -127.
FqStatus VerifyTemplatePair(const MatcherConfig* config, void* first, void* second, PosePrior* prior,
                            MatchHypothesis* h);
void SetMatchTolerance(const MatcherConfig* config, uint32_t searchFree, MatchHypothesis* h);
int16_t PenalisedPairScore(const MatcherConfig* config, int16_t base, int16_t scale, int16_t ratioNumerator,
                           int16_t ratioCap, int16_t overlap, Pair16 areaParams, Pair16 overlapParams);
// The patch path's score of a pair into record (reset by the caller).
FqStatus ScorePatchedPair(const MatcherConfig* config, PatchSetTemplate* secondHolder, PatchedRegion* first,
                          PosePrior* prior, uint32_t searchFree, ListedHypothesis* record);
int32_t ScoreHypothesisPair(const MatcherConfig* config, int16_t scale, int16_t ratioNumerator, int16_t ratioCap,
                            Pair16 areaParams, Pair16 overlapParams, MatchHypothesis* h);
// ScoreHypothesisPair when h was found and is not yet scored; else h.score.
int32_t ScorePendingHypothesis(const MatcherConfig* config, int16_t scale, int16_t ratioNumerator,
                               int16_t ratioCap, Pair16 areaParams, Pair16 overlapParams, MatchHypothesis* h);
// The bonus of the matched patches: from their triples, else their values.
int16_t PatchListBonus(const TripleArray* indexList, const I16Array* matchedList);
FqStatus SubtractMatchedArea(const MatcherConfig* config, void* first, void* second, const MatchHypothesis* h,
                             int16_t counts[2]);
void ClearHypothesisAreas(const MatcherConfig* config, MatchHypothesis* h);

// Clears in `target` the cells that `cover` covers when placed by pose;
// counts gets the overlay's two counters.
FqStatus EraseRegionCover(RegionRecord* cover, const Pose* pose, RegionRecord* target, int16_t counts[2]);

}  // namespace ridgemx
