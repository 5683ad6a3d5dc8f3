// Score thresholds, the matcher configuration and its template objects.
#include "matcher_config.h"

#include "fq_memory.h"
#include "images.h"
#include "rect.h"
#include "session.h"

namespace ridgemx {
namespace {

// Sets the matcher's pass marks and builds, copies, compares and frees the template objects they
// are applied to. A score threshold is interpolated from one of two row tables picked by sensor
// geometry, while InitMatcherConfig copies a block of pair-matching thresholds into the
// MatcherConfig that the later calls read. The flags and selectors in that configuration also
// decide the concrete type behind each void pointer, so an object has to be read, cloned and freed
// under the settings it was made with. VerifyTemplatePair resolves both objects to regions, runs
// the plain or the patch search and fills a MatchHypothesis, which the threshold tests then judge.
int32_t Min32(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max32(int32_t a, int32_t b) { return a > b ? a : b; }
// Keeps the low 16 bits without saturating, so 40000 would come out as -25536. Callers have to
// keep their products and areas within the int16_t range.
int16_t Cut16(int32_t v) { return static_cast<int16_t>(v); }

// Columns are score, falseAccepts and level. Both lookups walk the rows in order and rely on score
// and level never falling and falseAccepts never rising from one row to the next; equal neighbours
// are allowed.
const ThresholdRow kWideRows[20] = {
    {5, 8561, 690},   {50, 2706, 900}, {100, 180, 1150}, {110, 83, 1150}, {120, 36, 1250},
    {130, 15, 1250},  {135, 10, 1280}, {140, 7, 1400},   {145, 4, 1500},  {150, 3, 1560},
    {155, 2, 1620},   {160, 1, 1650},  {165, 1, 1710},   {170, 1, 1780},  {175, 0, 1930},
    {180, 0, 2150},   {185, 0, 2150},  {190, 0, 2180},   {195, 0, 2310},  {200, 0, 2370},
};
// The first two rows share level 1120, so the level lookup jumps there: 1120 gives 10, while 1121
// falls between the second and third rows and gives 50.
const ThresholdRow kNarrowRows[20] = {
    {10, 2728, 1120}, {50, 1015, 1120}, {75, 317, 1310}, {100, 58, 1500}, {110, 26, 1540},
    {120, 13, 1680},  {130, 6, 1870},   {140, 4, 1870},  {145, 3, 1870},  {150, 2, 1920},
    {160, 2, 2060},   {165, 1, 2200},   {170, 1, 2390},  {180, 1, 2480},  {190, 0, 2480},
    {200, 0, 2530},   {210, 0, 2620},   {220, 0, 2670},  {225, 0, 2670},  {230, 0, 2670},
};

uint16_t ClampScore(int32_t v) { return static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v)); }

// The score between rows lo and hi where the key column runs from a to b.
uint16_t Interpolate(const ThresholdRow& lo, const ThresholdRow& hi, int32_t a, int32_t b, int32_t x) {
    // The key span divides the result, with the multiplication done first so that integer division
    // loses only the final fraction.
    const int32_t d = b - a;
    // Equal keys would mean a division by zero, so the mean of the two scores is returned instead.
    if (d == 0) return ClampScore((lo.score + hi.score) / 2);
    return ClampScore((lo.score * d + (hi.score - lo.score) * (x - a)) / d);
}

// The block of {scaleFlag, size class}: rows 0 and 1, columns c0 to c6.
const int16_t kBlocks[6][2][7] = {
    {{45, 110, 170, 300, 90, 230, 380}, {60, 90, 120, 240, 60, 120, 300}},
    {{100, 120, 160, 280, 100, 190, 305}, {60, 90, 120, 240, 60, 120, 290}},
    {{80, 120, 140, 220, 110, 180, 340}, {40, 70, 100, 190, 50, 100, 250}},
    {{80, 120, 140, 220, 110, 180, 340}, {40, 70, 100, 190, 50, 100, 250}},
    {{50, 80, 150, 360, 100, 290, 530}, {50, 80, 110, 230, 50, 110, 290}},
    {{80, 110, 130, 190, 100, 170, 330}, {50, 80, 110, 230, 50, 110, 290}},
};

// Picks the threshold block for a configuration. Without scaleFlag only class 4 is told apart from
// the rest; with it, classes 0, 1 and 3 have their own blocks and every other class shares block
// 5. The indexes must follow the order of kBlocks.
int BlockIndex(uint32_t scaleFlag, int32_t sizeClass) {
    if (scaleFlag == 0) return sizeClass == 4 ? 0 : 1;
    if (sizeClass == 0) return 2;
    if (sizeClass == 1) return 3;
    if (sizeClass == 3) return 4;
    return 5;
}

// Reduces any nonzero patchScoring to row 1, so the flag's raw value never indexes the array.
const int16_t* Row(const MatcherConfig* c) { return c->thresholdBlock[c->patchScoring != 0 ? 1 : 0]; }

// The record behind a second side's patch set: its first word.
struct TemplateHolder {
    // Mirrors the start of PatchSetTemplate. GetTemplateObject reads the pointer through this
    // type, so record has to stay the first member of both.
    RegionRecord* record;
};

}  // namespace

// The row count is written by hand and has to equal the array's length, because the lookups take
// the last row from it.
const ThresholdTable kWideThresholds = {20, kWideRows};
const ThresholdTable kNarrowThresholds = {20, kNarrowRows};

const ThresholdTable* ThresholdTableFor(int16_t columns, int16_t rows) {
    return columns == 128 && rows == 8 ? &kNarrowThresholds : &kWideThresholds;
}

// Turns a tolerated false-accept figure into a score. The column falls as the score rises, so the
// keys are negated to make them ascend for Interpolate. With the wide table, 100 lies between 180
// (score 100) and 83 (score 110): (100 * 97 + 10 * 80) / 97 gives 108.
uint16_t ThresholdFromFalseAccepts(uint16_t x, const ThresholdTable* table) {
    const uint32_t n = table->rowCount;
    const ThresholdRow* r = table->rows;
    if (n == 0) return 0;
    // Figures beyond either end of the table take the end row's score; nothing is extrapolated.
    if (x >= r[0].falseAccepts) return r[0].score;
    if (x <= r[n - 1].falseAccepts) return r[n - 1].score;
    // Stops at the first row not above x, so among rows with equal figures the lowest score wins:
    // in the wide table 1 gives 160, not 165 or 170.
    uint32_t hi = 1;
    while (hi < n - 1 && r[hi].falseAccepts > x) hi++;
    return Interpolate(r[hi - 1], r[hi], -r[hi - 1].falseAccepts, -r[hi].falseAccepts, -x);
}

// The same search on the level column, which ascends with the score. In the wide table, level 1000
// lies between 900 (score 50) and 1150 (score 100), giving (50 * 250 + 50 * 100) / 250 = 70.
uint16_t ThresholdFromLevel(uint16_t x, const ThresholdTable* table) {
    const uint32_t n = table->rowCount;
    const ThresholdRow* r = table->rows;
    if (n == 0) return 0;
    if (x <= r[0].level) return r[0].score;
    if (x >= r[n - 1].level) return r[n - 1].score;
    uint32_t hi = 1;
    while (hi < n - 1 && x > r[hi].level) hi++;
    return Interpolate(r[hi - 1], r[hi], r[hi - 1].level, r[hi].level, x);
}

// Mode 2 reads level as a false-accept figure; any other mode reads it as a key of the level
// column.
uint16_t MatchThresholdWith(uint16_t count, uint16_t level, uint16_t mode, uint32_t perTemplate,
                            const ThresholdTable* table) {
    if (mode == 2) {
        uint32_t target = level;
        // A count of 0 is taken as 1: there is always the one template.
        const uint32_t n = count == 0 ? 1u : count;
        // Shares the figure among the templates, rounded to nearest. Level 12 over 5 templates
        // gives (2 + 12) / 5 = 2, which is score 155 in the wide table.
        if (perTemplate != 0) target = (n / 2 + level) / n;
        // A small level over many templates rounds to 0, which would select the table's last and
        // highest score. Raising it to 1 keeps the result at 160 in the wide table.
        if (target == 0) target = 1;
        return ThresholdFromFalseAccepts(static_cast<uint16_t>(target), table);
    }
    // Level 0 in the other modes stands for one false accept rather than for the lowest row of the
    // level column.
    if (level == 0) return ThresholdFromFalseAccepts(1, table);
    return ThresholdFromLevel(level, table);
}

uint16_t GetMatchThreshold(uint16_t count) {
    const ThresholdTable* table = ThresholdTableFor(kSensorSettings.frameWidth, kSensorSettings.frameHeight);
    // These defaults hold when the matcher slot has no settings. They make the target 1 whatever
    // the count, so the threshold is 160 from the wide table or 165 from the narrow one.
    uint16_t level = 1, mode = 2;
    uint32_t perTemplate = 1;
    if (const MatcherSettings* m = SlotBlock<MatcherSettings>(kSlotMatcher)) {
        level = m->securityLevel;
        mode = m->thresholdMode;
        perTemplate = m->perTemplateThreshold;
    }
    return MatchThresholdWith(count, level, mode, perTemplate, table);
}

// A figure of 0 resolves to the last row, so a score has to be strictly above 200 with the wide
// table or 230 with the narrow one. The count of templates plays no part.
bool IsCertainMatchOn(int32_t score, const ThresholdTable* table) {
    return score > ThresholdFromFalseAccepts(0, table);
}

bool IsCertainMatch(int32_t score) {
    return IsCertainMatchOn(score, ThresholdTableFor(kSensorSettings.frameWidth, kSensorSettings.frameHeight));
}

// The divisor is the quality that counts as 100 percent for the geometry, and the quotient is
// truncated: 1537 gives 50 with 3074, and 2305 gives 50 with 4610.
uint16_t ScaleQualityScore(int16_t quality, int16_t columns, int16_t rows) {
    const int32_t divisor = columns == 192 && rows == 16 ? 4610 : 3074;
    return static_cast<uint16_t>(quality * 100 / divisor);
}

// Fills every field, so it has to run before any of the setters and before the object functions.
// Both sides start with the same height, scale flag and patch kind, and with effective widths
// equal to their full widths.
void InitMatcherConfig(uint16_t segmentCount, uint32_t kind, int16_t firstWidth, int16_t secondWidth, int16_t height,
                       uint32_t scaleFlag, const int16_t geometry[2], uint32_t descriptorFlag, MatcherConfig* c) {
    c->firstHasPatches = c->secondHasPatches = c->patchScoring = kind;
    c->firstWidth = firstWidth;
    c->firstHeight = height;
    c->scaleFlag = scaleFlag;
    c->secondWidth = secondWidth;
    c->secondHeight = height;
    c->secondScaleFlag = scaleFlag;
    c->stage = 0;
    c->segmentsFirst = c->segmentsSecond = segmentCount;
    // One less than the segment count but at least 4: a count of 8 gives 7, while 3 still gives 4.
    c->minSegments = Cut16(Max32(segmentCount - 1, 4));
    c->extraSegments = 1;
    c->geometry[0] = geometry[0];
    c->geometry[1] = geometry[1];
    c->areaPenaltyParams = Pair16{15, 10};
    c->overlapPenaltyParams = Pair16{0, 1};
    c->baseScoreFloor = -300;
    c->firstEffWidth = firstWidth;
    c->secondEffWidth = secondWidth;
    c->wideDescriptorRange = descriptorFlag;
    c->setupDone = 0;
    c->scaleFlagCopy = scaleFlag;
    // Selector 1 says the first object is read directly; selector 0 says the second is a patch-set
    // holder whenever secondHasPatches is set.
    c->firstSelector = 1;
    c->secondSelector = 0;
    c->reservedFlag = 0;
    // The size class is taken from the first side alone, measured in blocks of 4 pixels.
    const int32_t sizeClass = SizeClass(scaleFlag, Cut16(firstWidth / 4), Cut16(height / 4));
    c->sizeClass = static_cast<uint32_t>(sizeClass);
    const int16_t(*block)[7] = kBlocks[BlockIndex(scaleFlag, sizeClass)];
    // The thresholds are copied, so later changes to sizeClass do not alter them.
    for (int r = 0; r < 2; r++)
        for (int k = 0; k < 7; k++) c->thresholdBlock[r][k] = block[r][k];
}

void SetupMatcherConfig(uint16_t segmentCount, uint32_t kind, int16_t firstWidth, int16_t secondWidth, int16_t height,
                        const int16_t geometry[2], int16_t firstEffWidth, int16_t secondEffWidth,
                        uint32_t descriptorFlag, MatcherConfig* c) {
    // Has to come first, since it overwrites every field adjusted below. The scale flag is fixed
    // at 1 on this path.
    InitMatcherConfig(segmentCount, kind, firstWidth, secondWidth, height, 1, geometry, descriptorFlag, c);
    c->secondEffWidth = secondEffWidth;
    c->firstEffWidth = firstEffWidth;
    c->minSegments = 2;
    // Only sizeClass is retaken from the effective width; the threshold block stays the one picked
    // by the full first width.
    c->sizeClass = static_cast<uint32_t>(SizeClass(1, Cut16(firstEffWidth / 4), Cut16(c->firstHeight / 4)));
    c->setupDone = 1;
    c->scaleFlagCopy = 1;
    c->extraSegments = c->segmentsSecond;
}

// The configuration holds plain values and owns no memory, so there is nothing to release.
void FreeMatcherConfig(MatcherConfig*) {}

// Describes matching two objects that both have the first side's form. The second side therefore
// takes over the first side's sizes and flags.
void DeriveSelfMatchConfig(const MatcherConfig* source, MatcherConfig* target) {
    *target = *source;
    target->secondWidth = source->firstWidth;
    target->secondHeight = source->firstHeight;
    target->secondScaleFlag = source->scaleFlag;
    target->secondHasPatches = source->firstHasPatches;
    // Patch scoring needs a patch-set holder on the second side, which a first-side object is not,
    // so it is switched off and the tests read row 0.
    target->patchScoring = 0;
    target->secondEffWidth = source->firstEffWidth;
    // Makes GetTemplateObject take the second object as a region directly instead of following its
    // first word as a pointer.
    target->secondSelector = 1;
}

// The word 0x00100060 means width 96 and height 16.
void SetPairImageSizes(uint32_t firstSize, uint32_t secondSize, MatcherConfig* c) {
    c->firstWidth = Cut16(firstSize & 0xFFFF);
    c->firstHeight = Cut16(firstSize >> 16);
    c->secondWidth = Cut16(secondSize & 0xFFFF);
    c->secondHeight = Cut16(secondSize >> 16);
    // Effective widths can only shrink here, since an image narrower than before must not keep a
    // wider working area. A later, larger image does not widen them again.
    c->firstEffWidth = Cut16(Min32(c->firstEffWidth, c->firstWidth));
    c->secondEffWidth = Cut16(Min32(c->secondEffWidth, c->secondWidth));
}

void SetPatchScoring(uint32_t on, uint32_t stage, MatcherConfig* c) {
    c->stage = stage;
    // A request of 1 is dropped to 0 unless both sides carry patches; other values are stored as
    // given.
    c->patchScoring = (on == 1 && (c->firstHasPatches == 0 || c->secondHasPatches == 0)) ? 0 : on;
}

// A nonzero side means the first one, the same convention as in SideBlockArea.
uint32_t SideHasPatches(uint32_t side, const MatcherConfig* c) {
    return side != 0 ? c->firstHasPatches : c->secondHasPatches;
}

// Finds the region inside any of the three object forms. Only the second side's patch form keeps
// it behind a pointer; a PatchedRegion can be cast directly because region is its first member,
// which has to stay so. Null passes through.
RegionRecord* GetTemplateObject(const MatcherConfig* c, uint32_t selector, void* object) {
    if (object == nullptr) return nullptr;
    if (selector == 0 && c->secondHasPatches != 0) return static_cast<TemplateHolder*>(object)->record;
    return static_cast<RegionRecord*>(object);
}

int16_t TemplateCellCount(const MatcherConfig* c, uint32_t selector, void* object) {
    const RegionRecord* r = GetTemplateObject(c, selector, object);
    return r != nullptr ? r->cellCount : 0;
}

int32_t ConfigImageArea(const MatcherConfig* c) { return c->firstEffWidth * c->firstHeight; }
// Divides the whole pixel area by 16, whereas SideBlockArea drops partial blocks on each axis
// first. For 50 by 10 pixels this gives 31 and SideBlockArea gives 12 * 2 = 24.
int16_t ConfigBlockArea(const MatcherConfig* c) { return Cut16(ConfigImageArea(c) / 16); }

int16_t SideBlockArea(uint32_t side, const MatcherConfig* c) {
    if (side != 0) return Cut16((c->firstHeight / 4) * (c->firstEffWidth / 4));
    return Cut16((c->secondHeight / 4) * (c->secondEffWidth / 4));
}

// The number of uncovered blocks at which AcceptsHypothesis refuses a match. An area of 576 blocks
// gives 0, 40 and 115 for stages 0, 1 and 2.
int16_t UncoveredLimit(const MatcherConfig* c) {
    static const int32_t kShares[3] = {0, 7, 20};
    // A stage outside 0..2 takes the last share.
    const int32_t share = kShares[c->stage < 3 ? c->stage : 2];
    return Cut16(ConfigBlockArea(c) * share / 100);
}

int16_t SmallAreaLimit(const MatcherConfig* c) { return Cut16(ConfigBlockArea(c) * 20 / 100); }
int16_t LargeAreaLimit(const MatcherConfig* c) { return Cut16(ConfigBlockArea(c) * 60 / 100); }

// Estimates the overlap from the shift alone; rotation is not considered. A shift costs width only
// once it exceeds the first side's surplus, and height only once it exceeds the second side's.
// With widths 96 and 64, heights both 96, dx 50 and dy 10, the overlap is 46 by 86 pixels, or 11 *
// 21 = 231 blocks.
int16_t OverlapBlockArea(const MatcherConfig* c, const Pose* pose) {
    const int32_t dx = pose->dx < 0 ? -pose->dx : pose->dx, dy = pose->dy < 0 ? -pose->dy : pose->dy;
    const int32_t excessX = Max32(dx - c->firstEffWidth + c->secondEffWidth, 0);
    const int32_t widthOverlap = Max32(c->secondEffWidth - excessX, 0);
    const int32_t excessY = Max32(dy - c->secondHeight + c->firstHeight, 0);
    const int32_t heightOverlap = Max32(c->firstHeight - excessY, 0);
    return Cut16((heightOverlap / 4) * (widthOverlap / 4));
}

int16_t PatchScoringOffset(const MatcherConfig* c) { return c->patchScoring != 0 ? -35 : 0; }
int16_t PairListCapacity(const MatcherConfig*) { return 5; }

int16_t StrictScoreThreshold(const MatcherConfig* c) { return Row(c)[0]; }
// Pair thresholds come from row 0 even while patch scoring is on. In block 0 this gives 45, where
// StrictScoreThreshold moves to 60 with patches.
int16_t StrictPairThreshold(const MatcherConfig* c) { return c->thresholdBlock[0][0]; }
int16_t ScoreThreshold(const MatcherConfig* c) { return Row(c)[1]; }
int16_t PairThreshold(const MatcherConfig* c) { return c->thresholdBlock[0][1]; }
int16_t StageThreshold(const MatcherConfig* c, uint32_t upper) { return Row(c)[upper != 0 ? 3 : 2]; }
int16_t LowerStageThreshold(const MatcherConfig* c) { return Row(c)[2]; }
int16_t UpperStageThreshold(const MatcherConfig* c) { return Row(c)[3]; }
// Halfway between the two stage thresholds unless only the upper one is wanted: 140 and 220 give
// 180.
int16_t MidStageThreshold(uint32_t upperOnly, const MatcherConfig* c) {
    return upperOnly != 0 ? Row(c)[3] : Cut16((Row(c)[2] + Row(c)[3]) / 2);
}
int16_t RejectFloor(const MatcherConfig* c) { return Row(c)[4]; }
int16_t AcceptThreshold(const MatcherConfig* c, uint32_t upper) { return Row(c)[upper != 0 ? 6 : 5]; }

// Needs both the score and the pair score to reach their marks, equality included. With strict
// set, upperOnly has no effect.
bool PassesSegmentThresholds(const MatcherConfig* c, const MatchHypothesis* h, uint32_t upperOnly, uint32_t strict) {
    if (h == nullptr) return false;
    const int32_t t1 = strict ? Row(c)[0] : MidStageThreshold(upperOnly, c);
    const int32_t t2 = strict ? c->thresholdBlock[0][0] : c->thresholdBlock[0][1];
    return h->score >= t1 && h->pairScore >= t2;
}

// Differs from the segment test only in the lenient score mark, which is column 1 instead of a
// stage threshold. In row 0 of block 5 that is 110 against 160. The unnamed argument is ignored.
bool PassesPairThresholds(const MatcherConfig* c, const MatchHypothesis* h, uint32_t, uint32_t strict) {
    if (h == nullptr) return false;
    const int32_t t1 = strict ? Row(c)[0] : Row(c)[1];
    const int32_t t2 = strict ? c->thresholdBlock[0][0] : c->thresholdBlock[0][1];
    return h->score >= t1 && h->pairScore >= t2;
}

bool MeetsAcceptThreshold(const MatchHypothesis* h, const MatcherConfig* c) {
    return h != nullptr && h->score >= Row(c)[5];
}

bool AcceptsHypothesis(const MatcherConfig* c, const MatchHypothesis* h) {
    if (h == nullptr) return false;
    // The part of the second area outside the overlap, held at 0 when the overlap is the larger.
    // The comparison below is strict, so stage 0, whose limit is 0, accepts nothing.
    const int32_t uncovered = Max32(0, h->secondArea - h->overlap);
    return h->score >= StageThreshold(c, c->stage != 0) && uncovered < UncoveredLimit(c);
}

RegionRecord* CreateRegionTemplate(const GreyImage* image) {
    RegionRecord* r = static_cast<RegionRecord*>(MemAlloc(sizeof(RegionRecord)));
    if (r == nullptr) return nullptr;
    // Initialised before it is filled, because a failed fill hands the record to FreeRegionRecord,
    // which needs defined contents.
    InitRegionRecord(r);
    if (RegionFromImage(image, r) != FQ_OK) {
        FreeRegionRecord(r);
        return nullptr;
    }
    return r;
}

void* CreateFirstTemplate(const MatcherConfig* c, const GreyImage* image) {
    if (c->firstHasPatches != 0) return CreatePatchedRegion(c, image);
    return CreateRegionTemplate(image);
}

void* CreateSecondTemplate(const MatcherConfig* c, const GreyImage* image) {
    // The kind follows secondHasPatches, which the reading and freeing of
    // the object go by: a region read as a patch set's holder would hand
    // out its first bytes as a pointer.
    if (c->secondHasPatches == 0) return CreateRegionTemplate(image);
    // Selector 0 calls for the holder form. A configuration from DeriveSelfMatchConfig has
    // selector 1 and gets the first side's form instead.
    if (c->secondSelector == 0) return CreatePatchSetTemplate(c, image);
    return CreatePatchedRegion(c, image);
}

// Converts a second-side object into the first side's form as an independent copy for the caller
// to free. On any failure the output stays null and the status is FQ_ERR_PARAM, whatever the inner
// call reported.
FqStatus CloneFirstTemplate(const MatcherConfig* c, void* holder, void** out) {
    *out = nullptr;
    const RegionRecord* source = GetTemplateObject(c, c->secondSelector, holder);
    if (source == nullptr) return FQ_ERR_PARAM;
    if (c->firstHasPatches == 0) {
        RegionRecord* r = CloneRegionRecord(source);
        if (r == nullptr) return FQ_ERR_PARAM;
        // The copy is handed out without the features that came with the source record; the
        // patched form below drops them too.
        ReleaseRegionFeatures(r);
        *out = r;
        return FQ_OK;
    }
    PatchedRegion* p = static_cast<PatchedRegion*>(MemAlloc(sizeof(PatchedRegion)));
    if (p == nullptr) return FQ_ERR_PARAM;
    // Gives the region and patches a defined state, so the failure path can release them however
    // far the copying got.
    InitPatchedRegion(p);
    FqStatus s = CopyRegionRecord(source, 0, &p->region);
    ReleaseRegionFeatures(&p->region);
    if (s == FQ_OK && c->secondHasPatches != 0) {
        // A holder keeps the source its patches are looked for in, so a patch set has to be built
        // from it; a PatchedRegion already has one that can be copied. If the second side has no
        // patches, the set stays as initialised.
        if (c->secondSelector == 0)
            s = BuildPatchSet(&static_cast<PatchSetTemplate*>(holder)->patches, &p->patches);
        else
            CopyPatchRecord(&static_cast<PatchedRegion*>(holder)->patches, &p->patches);
    }
    if (s != FQ_OK) {
        ReleasePatchedRegion(p);
        MemFree(p);
        return FQ_ERR_PARAM;
    }
    *out = p;
    return FQ_OK;
}

// Copies an object in its own form, so the result can be freed with FreeSecondTemplate under the
// same configuration. Null comes back for a missing source or any failed step.
void* CloneSecondTemplate(const MatcherConfig* c, void* source) {
    const RegionRecord* r = GetTemplateObject(c, c->secondSelector, source);
    if (r == nullptr) return nullptr;
    if (c->secondHasPatches == 0) return CloneRegionRecord(r);
    if (c->secondSelector == 0) {
        const PatchSetTemplate* from = static_cast<const PatchSetTemplate*>(source);
        PatchSetTemplate* t = static_cast<PatchSetTemplate*>(MemAlloc(sizeof(PatchSetTemplate)));
        if (t == nullptr) return nullptr;
        // Ownership and the patch source are set before the steps that can fail, because
        // FreePatchSetTemplate is called on a half-built clone. The clone has its own record,
        // hence the flag.
        t->ownsRecord = 1;
        InitPatchSource(&t->patches);
        t->record = CloneRegionRecord(r);
        // The patches are cloned only once the record exists; a failure of either frees the whole
        // clone.
        if (t->record == nullptr || ClonePatchSource(&from->patches, &t->patches) != FQ_OK) {
            FreePatchSetTemplate(t);
            return nullptr;
        }
        return t;
    }
    PatchedRegion* p = static_cast<PatchedRegion*>(MemAlloc(sizeof(PatchedRegion)));
    if (p == nullptr) return nullptr;
    InitPatchedRegion(p);
    if (CopyRegionRecord(r, 0, &p->region) != FQ_OK) {
        ReleasePatchedRegion(p);
        MemFree(p);
        return nullptr;
    }
    CopyPatchRecord(&static_cast<const PatchedRegion*>(source)->patches, &p->patches);
    return p;
}

// Here selector 0 means the first side's form and nonzero the holder form, the opposite of
// secondSelector. Passing secondSelector straight in would release the object as the wrong type.
void FreeTemplateObject(const MatcherConfig* c, uint32_t selector, void* object) {
    if (object == nullptr) return;
    const uint32_t has = selector == 0 ? c->firstHasPatches : c->secondHasPatches;
    // The block goes with its contents: the object's owner has nothing else
    // to free it with.
    if (has == 0) {
        FreeRegionRecord(static_cast<RegionRecord*>(object));
    } else if (selector != 0) {
        FreePatchSetTemplate(static_cast<PatchSetTemplate*>(object));
    } else {
        ReleasePatchedRegion(static_cast<PatchedRegion*>(object));
        MemFree(object);
    }
}

void FreeSecondTemplate(const MatcherConfig* c, void* object) {
    // Flips secondSelector into the convention of FreeTemplateObject: a holder gives 1, and the
    // first-side form used in self matching gives 0.
    FreeTemplateObject(c, c->secondSelector == 0 ? 1 : 0, object);
}

FqStatus CompareTemplateDescriptors(const MatcherConfig* c, void* first, void* second, uint16_t* shift,
                                    uint32_t* best) {
    *shift = 0;
    *best = 0;
    RegionRecord* a = GetTemplateObject(c, c->firstSelector, first);
    RegionRecord* b = GetTemplateObject(c, c->secondSelector, second);
    if (a == nullptr || b == nullptr) return FQ_ERR_PARAM;
    uint32_t difference = 0;
    // The wide range setting raises the limit passed on from 30 to 90. The difference is required
    // by the call but not handed to the caller.
    return CompareDescriptors(a, b, c->wideDescriptorRange != 0 ? 90 : 30, best, shift, &difference);
}

FqStatus VerifyTemplatePair(const MatcherConfig* c, void* first, void* second, PosePrior* prior,
                            MatchHypothesis* h) {
    RegionRecord* a = GetTemplateObject(c, c->firstSelector, first);
    RegionRecord* b = GetTemplateObject(c, c->secondSelector, second);
    ResetHypothesis(h);
    if (a == nullptr || b == nullptr) {
        h->score = NoMatchScore();
        h->firstArea = h->secondArea = 0;
        return FQ_OK;
    }
    // Both records are written to here, so the objects passed in are changed by matching. Widths
    // are stored in blocks of 4 pixels.
    a->refWidth = Cut16(c->firstEffWidth / 4);
    b->refWidth = Cut16(c->secondEffWidth / 4);
    // The search is held to the prior only when one is given, is active and has mode 0; otherwise
    // it runs free.
    const uint32_t searchFree = (prior != nullptr && prior->active != 0 && prior->mode == 0) ? 0u : 1u;
    // Patches on the second side are looked for through its patch set,
    // which only the holder form has.
    const bool patchPath = c->patchScoring != 0 && c->firstHasPatches != 0 && c->secondHasPatches != 0 &&
                           c->secondSelector == 0;
    FqStatus s = FQ_OK;
    if (patchPath) {
        ListedHypothesis record;
        s = InitListedHypothesis(&record);
        if (s == FQ_OK) {
            ResetListedHypothesis(&record);
            // The cast back is valid because firstHasPatches makes the first object a
            // PatchedRegion with its region at the start. The second object is passed as the
            // holder, not as b, since its patch source lies outside the region.
            s = ScorePatchedPair(c, static_cast<PatchSetTemplate*>(second), reinterpret_cast<PatchedRegion*>(a),
                                 prior, searchFree, &record);
        }
        if (s == FQ_OK) s = TakeListedHypothesis(&record, h);
        // Runs on every outcome, after the result has been taken into h.
        FreeListedHypothesis(&record);
    } else {
        RegistrationField field;
        CreateRegistrationField(PackXY(b->width, b->height), 2, &field);
        s = MatchTemplatePair(a, b, searchFree, prior, 1, 1, h, &field);
        if (s == FQ_OK) {
            h->pose = field.pose;
            // The plain path has no patches to add, so a negative score is raised to 0 and score
            // and pairScore end up equal with a bonus of 0.
            const int32_t score = h->score > 0 ? h->score : 0;
            h->score = score;
            h->pairScore = Cut16(score);
            h->patchBonus = 0;
        }
        ReleaseRegistrationField(&field);
    }
    // A search held to a prior cannot report a base score below the floor: with -300, a result of
    // -450 becomes -300. A free search keeps its value.
    if (searchFree == 0 && h->baseScore < c->baseScoreFloor) h->baseScore = c->baseScoreFloor;
    // Without scaleFlag the first region gives up its features once matched, so the caller's first
    // object comes back without them.
    if (s == FQ_OK && c->scaleFlag == 0) ReleaseRegionFeatures(a);
    if (s == FQ_OK) SetMatchTolerance(c, searchFree, h);
    return s;
}

// Sizes the tolerance from the smaller width and the smaller height, which may come from different
// sides: effective widths 96 and 64 give 16 blocks. The search kind is ignored, so free and held
// searches get the same tolerance.
void SetMatchTolerance(const MatcherConfig* c, uint32_t, MatchHypothesis* h) {
    const int16_t w = Cut16(Min32(c->firstEffWidth, c->secondEffWidth) >> 2);
    const int16_t ht = Cut16(Min32(c->firstHeight, c->secondHeight) >> 2);
    CorrelationTolerance(c->scaleFlag, PackXY(w, ht), OverlapSide(w, ht), &h->tolerance);
    ScalePose(1, 3, &h->tolerance);
}

int16_t PenalisedPairScore(const MatcherConfig* c, int16_t base, int16_t scale, int16_t ratioNumerator,
                           int16_t ratioCap, int16_t overlap, Pair16 areaParams, Pair16 overlapParams) {
    // The scaled areas are cut to 16 bits, so scale has to keep each block area times scale within
    // 32767.
    const int16_t a1 = Cut16(SideBlockArea(1, c) * scale), a0 = Cut16(SideBlockArea(0, c) * scale);
    // No area on the first side leaves no ratio to take.
    const int32_t q = a1 != 0 ? ratioNumerator * a0 / a1 : ratioCap;
    const int16_t minArea = Cut16(Min32(a1, a0));
    const int32_t areaPenalty = AreaPenalty(a1, a0, overlap, areaParams, c->scaleFlag);
    const int32_t overlapPenalty = OverlapPenalty(minArea, Cut16(Min32(q, ratioCap)), overlap, overlapParams);
    const int32_t gain = PriorScore(minArea, PackXY(areaParams.first, areaParams.second), c->scaleFlag);
    // The gain for the smaller area is added and both penalties are taken off the base; a negative
    // total becomes 0.
    return Cut16(Max32(base + gain - areaPenalty - overlapPenalty, 0));
}

void ClearHypothesisAreas(const MatcherConfig*, MatchHypothesis* h) { h->firstArea = h->secondArea = 0; }

FqStatus EraseRegionCover(RegionRecord* cover, const Pose* pose, RegionRecord* target, int16_t counts[2]) {
    RegionPair pair;
    PairRegions(cover, target, &pair);
    Rect16 extent;
    FqStatus s = OverlayRegions(&pair, pose, 1, &extent, counts);
    if (s == FQ_OK) {
        // The overlay has changed the target's cells, so its count and extent are taken again.
        // After a failed overlay they are left as they were.
        CountRegionCells(target);
        MeasureRegionExtent(target);
    }
    return s;
}

}  // namespace ridgemx
