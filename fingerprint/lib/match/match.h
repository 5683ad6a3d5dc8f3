// The match core: candidate poses, sample lists and score blocks; the
// correlation context of a template pair; region records with their feature
// objects and block registration; the pose search that aligns two regions.
#pragma once

#include <cstdint>

#include "arrays.h"
#include "curves.h"
#include "fixed_math.h"
#include "fq_status.h"
#include "hypothesis.h"
#include "images.h"
#include "kernels.h"
#include "maps.h"
#include "pose.h"
#include "pose_prior.h"
#include "rect.h"

namespace ridgemx {

// ---------------------------------------------------------------- samples

struct SampleEntry {
    uint16_t index;  // cell y x rowLength + x of the resampled region
    uint8_t value;   // orientation
    uint8_t label;   // block
};

constexpr int16_t kMaxSampleRuns = 5;

// Samples of a run are contiguous; run r covers runEnds[r - 1] + 1 ..
// runEnds[r]. The run ends live in the header (one per block and one for
// the background).
struct SampleList {
    SampleEntry* samples;
    int16_t count;
    int16_t capacity;
    int16_t runEnds[kMaxSampleRuns];
    int16_t runCount;
    int16_t runCapacity;
    int16_t rowLength;
    // The cell of the resampled region's centre in the index grid.
    int16_t originX;
    int16_t originY;
};

struct SampleCache {
    SampleList** items;  // owned
    int16_t count;
    int16_t capacity;
    I16Array keys;       // the angle of each item
};

struct PointerArray {
    void** data;
    int16_t count;
    int16_t capacity;
};

struct CornerSet {
    Point16* points;
    int16_t count;
    int16_t capacity;
    int16_t blockWidth;
    int16_t blockHeight;
    int16_t halfWidth;
    int16_t halfHeight;
    int16_t blockArea;
    int16_t originX;
    int16_t originY;
};

// A global pose and, unless rigid, per-cell corrections: angle in 1/512
// turn, dx and dy in 1/4 cell (signed bytes).
struct RegistrationField {
    Pose pose;
    uint8_t rigid;
    int16_t width;
    int16_t height;
    ByteMap angleMap;  // data null when rigid
    ByteMap dxMap;
    ByteMap dyMap;
};

struct RegionRecord;

struct RegionPair {
    RegionRecord* moving;  // the second template's: resampled, divided into blocks, erased
    RegionRecord* fixed;   // the first template's: scored against
};

struct OverlapWorkspace {
    uint8_t width;
    uint8_t height;
    ByteArray differences;   // signed bytes
    ByteArray relatives;     // signed bytes
    ByteArray allRelatives;  // every overlapping cell of the first region
};

// The taper of a block correction and the area-penalty factors.
extern const int8_t kTaperTable[33];

int16_t CandidateAngles(const PosePrior* prior, int16_t step, int16_t adaptive, I16Array* list);

FqStatus CreateSampleList(int16_t capacity, int16_t runs, SampleList* list);
void ReleaseSampleList(SampleList* list);
void InterleaveSamples(SampleList* list);
void CountSampleLabels(const SampleList* list, I16Array* histogram);
void SetSampleLabels(SampleList* list, uint8_t label);
FqStatus SortSamplesByLabel(int16_t labelCount, SampleList* list);

FqStatus InitSampleCache(int16_t capacity, SampleCache* cache);
void FreeSampleCache(SampleCache* cache);
SampleList* FindCachedSamples(const SampleCache* cache, int16_t angle);
// Hands list over to the cache; refused (the list stays the caller's) when
// the cache is full.
FqStatus StoreCachedSamples(SampleCache* cache, int16_t angle, SampleList* list);

FqStatus InitPointerArray(int16_t capacity, PointerArray* array);
void FillPointerArray(void* value, PointerArray* array);
void FreePointerArray(PointerArray* array);

FqStatus CreateCornerSet(int16_t capacity, CornerSet* set);
void ReleaseCornerSet(CornerSet* set);
void BuildCornerPoints(uint32_t size, int16_t flag, CornerSet* set);
void TranslateCornerSet(const CornerSet* source, const RegionRecord* target, CornerSet* set);
void PaintCornerBlocks(const CornerSet* set, ByteMap* map);

void CreateRegistrationField(uint32_t size, int16_t margin, RegistrationField* field);
void ReleaseFieldMaps(RegistrationField* field);
void ReleaseRegistrationField(RegistrationField* field);
FqStatus AllocFieldMaps(RegistrationField* field);
void SetRigidField(const Pose* pose, RegistrationField* field);
void ScaleRegistrationField(int16_t k, RegistrationField* field);
FqStatus BuildRegistrationField(const HypothesisList* list, const CornerSet* cornerSet, int16_t mode,
                                RegistrationField* field);

// ------------------------------------------------------- correlation context

struct CorrelationContext {
    int16_t secondW, secondH;
    int16_t firstW, firstH;
    int16_t secondRefW, secondRefH;
    int16_t firstRefW, firstRefH;
    int32_t sizeClass;
    int32_t firstSizeClass, secondSizeClass;
    uint32_t scaleFlag;
    uint32_t fineStage;
    uint32_t coarseStage;
    int16_t stage;
    int16_t mode;
    int16_t angleStep;
    PosePrior searchPrior;
    PosePrior stagePrior;
    Rect16 secondWindow;
    Rect16 firstWindow;
    Rect16 savedFirstRect, savedSecondRect;
    Rect16 firstBounds, secondBounds;
    Rect16 stageFirstWindow, stageSecondWindow;
    int16_t firstWinW, firstWinH, secondWinW, secondWinH;
    uint16_t firstCells, secondCells;
    uint16_t spanRoot;
    uint16_t scaledSpanRoot;
    int16_t firstSpan, secondSpan;
    int16_t firstSpanAux, secondSpanAux;
    Ratio16 backgroundRatio;
    uint32_t refineFlag;
    int8_t primaryTable[257];
    int8_t secondaryTable[257];
    I32Array likelihoods;
    int16_t curveStep;
    int16_t noisePercent;
    int16_t overlapSide;
    int16_t overlapW;
    uint16_t overlapH;
    uint32_t wideCopy;
    Pose overlapTolerance;
    uint32_t toleranceSet;
    int16_t rejectScore;
    int16_t earlyStopScore;
    int16_t scoreLimit;
    int16_t missingPenalty, missingScale;
    ByteArray profileX, profileY;
    int16_t cellStepX, cellStepY;
    int16_t stageStepX, stageStepY;
    uint32_t fullResolution;
    uint32_t wideSearch;
    uint32_t wideStart;
    int16_t strideX, strideY;
    int32_t secondWinArea;
    int32_t tableSwitchCount;
    int16_t tableScaleNum, tableScaleDen;
    uint32_t priorScore;
    PairArray pattern1, pattern2, pattern3, pattern4;
    PairArray* cellOffsets;  // owned
    // Divisors from the regions that could not be used (a span root or a
    // stride product of 0): such a pair is not scored.
    uint32_t unusable;
};

// A scratch hypothesis with inline patch lists.
struct ListedHypothesis {
    MatchHypothesis head;
    int32_t baseScore;
    int32_t bonus;
    int32_t totalScore;
    int16_t firstSpan;
    int16_t secondSpan;
    I16Array patchScores;  // tenths
    I16Array patchValues;
    PairArray patchPoints;
    TripleArray patchPoses;
};

uint32_t InitCorrelationContext(const RegionRecord* first, const RegionRecord* second, Ratio16 background,
                                uint32_t refine, PosePrior* prior, CorrelationContext* ctx);
void FreeCorrelationContext(CorrelationContext* ctx);
// A context whose likelihoods or profiles are missing, or whose divisors
// were unusable, must not correlate.
bool ContextReady(const CorrelationContext* ctx);
void StartCoarseStage(const Rect16* firstRect, const Rect16* secondRect, CorrelationContext* ctx);
void StartFineStage(const Rect16* firstRect, const Rect16* secondRect, const Pose* pose, CorrelationContext* ctx);
void StartFinalStage(const Rect16* firstRect, const Rect16* secondRect, int16_t rate1, int16_t rate2,
                     CorrelationContext* ctx);
int16_t WindowsOverlap(const CorrelationContext* ctx, const Pose* pose);
void CorrelationTolerance(uint32_t flag, uint32_t size, int16_t side, Pose* out);
int32_t SizeClass(uint32_t flag, int16_t w, int16_t h);
int16_t PriorScore(int16_t area, uint32_t factors, uint32_t flag);
int16_t InitialPriorScore(uint32_t firstSize, uint32_t secondSize, uint32_t flag);
int16_t OverlapSide(int16_t w, int16_t h);
int16_t OddCellCount(int16_t a, int16_t b);
int16_t DescriptorRange(uint32_t flag);
FqStatus InitListedHypothesis(ListedHypothesis* record);
void ResetListedHypothesis(ListedHypothesis* record);
void FreeListedHypothesis(ListedHypothesis* record);
FqStatus TakeListedHypothesis(ListedHypothesis* record, MatchHypothesis* target);
void SetSizeClasses(CorrelationContext* ctx);
void InitSearchPrior(const PosePrior* prior, CorrelationContext* ctx);
void SetSearchWindows(CorrelationContext* ctx);
void PrepareStage(CorrelationContext* ctx);
void OverlapProfile(int16_t a, int16_t b, int16_t c, int16_t n, ByteArray* profile);
void SetStageWindow(const Pose* pose, CorrelationContext* ctx);
void SetOverlapTolerance(CorrelationContext* ctx);
void PrepareScoreTables(const Rect16* rect, CorrelationContext* ctx);
void MeasureOverlap(const Rect16* rect, CorrelationContext* ctx);
void BuildScoreTable(int16_t side, CorrelationContext* ctx, int8_t* table);
void BuildLikelihoodTable(int16_t d, CorrelationContext* ctx, int8_t* table);
int16_t CorrelationScale(int16_t x, uint32_t flag, int16_t mode, int16_t finalStage);

// ------------------------------------------------------------------ regions

struct RegionRecord {
    int16_t centreX, centreY;
    uint16_t width, height;
    Rect16 bounds;  // (0, 0, -1, -1) when empty
    int16_t extent;
    int16_t cellCount;  // -1 when not measured
    int16_t refWidth;   // -1 when unset
    uint32_t ownsMask;
    uint32_t scaleFlag;
    int32_t spanSquared;
    int32_t spanAux;
    ByteMap mask;
    I16Map* relOrientation;
    ByteMap* blockMask;
    CornerSet* cornerSet;
    SampleList* samples;
    SampleCache* sampleCache;
    Histogram* histogram;
    uint32_t ownsSamples;
};

void InitRegionRecord(RegionRecord* r);
FqStatus AllocRegionMask(int16_t width, int16_t height, uint32_t scaleFlag, RegionRecord* r);
FqStatus AllocRegionMaskAt(uint32_t size, uint32_t centre, uint32_t scaleFlag, RegionRecord* r);
FqStatus FillRegionRecord(const BlockMap* image, RegionRecord* r);
FqStatus RegionFromImage(const GreyImage* image, RegionRecord* r);
FqStatus RegionFromPreparedImage(const BlockMap* image, int16_t refWidth, RegionRecord* r);
RegionRecord* CloneRegionRecord(const RegionRecord* source);
FqStatus CopyRegionRecord(const RegionRecord* source, int16_t clearMask, RegionRecord* r);
FqStatus CopyRegionCropped(const RegionRecord* source, RegionRecord* r);
void ResetRegionRecord(RegionRecord* r);
void ReleaseRegionFeatures(RegionRecord* r);
void ReleaseAllFeatures(RegionRecord* r);
// Releases everything and frees a record made by CloneRegionRecord.
void FreeRegionRecord(RegionRecord* r);
void ClearRegionMask(RegionRecord* r);
// The corner set and block mask, the samples and their cache.
void ReleaseBlockFeatures(RegionRecord* r);

void MeasureRegionExtent(RegionRecord* r);
void CountRegionCells(RegionRecord* r);
void RegionRectCentred(const RegionRecord* r, Rect16* rect);
void RegionValueHistogram(const RegionRecord* r, Histogram* histogram);
FqStatus BuildDescriptorHistogram(RegionRecord* r);
FqStatus BuildRelativeOrientation(RegionRecord* target, const RegionRecord* reference);
FqStatus BuildSelfRelativeOrientation(RegionRecord* r);
// out = the entropy {sum, total} of the local orientation changes: the
// pair's background level is exp(-sum / total).
FqStatus RelativeOrientationHistogram(RegionRecord* r, Pair16* out);
bool IsRegionUnusable(uint32_t flag, const RegionRecord* r);
int16_t RegionCoverage(const RegionRecord* r);
int16_t SampleCount(const RegionRecord* r);
bool OverlapSufficient(const RegionRecord* r, const MatchHypothesis* h);
int16_t RegionSpanValue(const Rect16* area, const RegionRecord* region);

FqStatus EnsureRelOrientation(RegionRecord* r);
FqStatus BuildCornerSet(int16_t kind, RegionRecord* r);
FqStatus BuildBlockMask(RegionRecord* r);
FqStatus TransformCornerSet(const RegionRecord* source, const RegistrationField* field, RegionRecord* r);
FqStatus EnsureHistogram(RegionRecord* r);
FqStatus CreateSampleCache(int16_t capacity, RegionRecord* r);
FqStatus AllocSampleList(uint32_t blockSize, const Rect16* rect, int16_t rows, RegionRecord* r);
FqStatus GroupSamplesByBlock(RegionRecord* r);
FqStatus CropRegionInto(const RegionRecord* source, Point16 topLeft, Point16 bottomRight, int16_t allocate,
                        RegionRecord* r);
void MoveListEntries(PtrArray* source, int16_t maxCount, int16_t first, int16_t second, PtrArray* target);
FqStatus RegisterRegion(const RegistrationField* field, const Rect16* rect, const Rect16* rectA, const Rect16* rectB,
                        const PosePrior* prior, RegionRecord* source, uint32_t blockSize, int16_t rowLength,
                        int16_t useCache, RegionRecord* r);
FqStatus CopyRegionFootprint(const RegionRecord* source, const Rect16* rect, const PosePrior* prior, int16_t step,
                             RegionRecord* r);

// ------------------------------------------------------------------- scores

// A mask seen from a base cell: a sample's cell is base + index, read only
// when it lies inside the map.
struct MaskView {
    const uint8_t* data;
    int32_t size;
    int32_t base;
};

void PairRegions(RegionRecord* first, RegionRecord* second, RegionPair* pair);
int16_t ScoreSampleRun(const SampleEntry* samples, int32_t count, const MaskView* mask, int32_t key,
                       const CorrelationContext* ctx);
void ScoreSampleRuns(const SampleList* list, const Pose* pose, const MaskView* mask, int32_t key,
                     const CorrelationContext* ctx, HypothesisList* hypotheses);
FqStatus CollectOverlapDifferences(RegionRecord* first, const RegionRecord* second, Point16 shift,
                                   OverlapWorkspace* workspace);
FqStatus ScoreOverlap(RegionRecord* first, const RegionRecord* second, Point16 shift, const CorrelationContext* ctx,
                      const LookupCurve* table, int16_t* score, int16_t* overlap);
int16_t AreaPenalty(int16_t a1, int16_t a0, int16_t overlap, Pair16 params, uint32_t scaleFlag);
int16_t OverlapPenalty(int16_t minArea, int16_t ratio, int16_t overlap, Pair16 params);
FqStatus ScoreShiftCandidate(const RegionRecord* second, RegionRecord* first, const CorrelationContext* ctx,
                             const LookupCurve* table, MatchHypothesis* h);

// -------------------------------------------------------------- pose search

struct WalkTable {
    int32_t x, y;
    int32_t xEnd, yEnd;
    int16_t stepX, stepY;
    int16_t centreX, centreY;
    PosePrior prior;
    int16_t angle;
    int16_t mode;
    I16Array halfWidths;  // one per row offset, centred
    int16_t rowBest;
    int32_t rowWeight;
    int16_t floor;
    int16_t stagger;
    int32_t rowCounter;
};

FqStatus MatchTemplatePair(RegionRecord* first, RegionRecord* second, uint32_t searchFree, PosePrior* prior,
                           int16_t search, int16_t refine, MatchHypothesis* h, RegistrationField* field);
FqStatus CompareDescriptors(RegionRecord* first, RegionRecord* second, int16_t range, uint32_t* best,
                            uint16_t* shift, uint32_t* cellDifference);
FqStatus OverlayRegions(const RegionPair* pair, const Pose* pose, int16_t erase, Rect16* extent, int16_t counts[2]);
void PairOverlap(const RegionPair* pair, const Pose* pose, Rect16* rect, int16_t areas[2]);
FqStatus CreateOverlapWorkspace(uint32_t size, OverlapWorkspace* workspace);
void ReleaseOverlapWorkspace(OverlapWorkspace* workspace);
int16_t OverlapLikelihood(const OverlapWorkspace* workspace, const I32Array* table, int32_t parameter1,
                          int32_t parameter2, const LookupCurve* curve, int16_t divisor);
FqStatus InitWalkTable(const PosePrior* prior, int16_t stepY, WalkTable* walk);
void ReleaseWalkTable(WalkTable* walk);

}  // namespace ridgemx
