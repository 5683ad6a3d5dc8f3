// Image patches: small discs of the finger image, reduced to three grey
// levels and packed five pixels to a byte, and the value and bonus that
// matched patches add to a pair's score.
#pragma once

#include <cstdint>

#include "arrays.h"
#include "images.h"
#include "match.h"

namespace ridgemx {

constexpr int kPatchSide = 20;
constexpr int kDiscPixels = 308;
constexpr int kDiscBytes = 62;
constexpr int kMaxPatches = 5;

// Row r of the disc covers columns kDiscInset[r] .. 19 - kDiscInset[r].
extern const uint8_t kDiscInset[kPatchSide];

struct PatchEntry {
    int8_t x;  // centre relative to the image centre, low byte
    int8_t y;
    uint8_t blocks;
    uint8_t strength;  // 0..100
    uint8_t disc[kDiscBytes];
};
static_assert(sizeof(PatchEntry) == 66, "a patch entry is 66 bytes");

// The 344-byte area: a header and five entries.
struct PatchRecord {
    uint32_t storedSize;  // (capacity - 1) x 66 + 344, 0 when empty: stored, never used as a length
    int16_t patchSide;
    int16_t spread;  // -1 when empty
    int16_t count;
    int16_t capacity;
    PatchEntry entries[kMaxPatches];
    uint8_t reserved[2];
};
static_assert(sizeof(PatchRecord) == 344, "the patch area is 344 bytes");

struct PatchPosition {
    int16_t x, y;
    uint8_t blocks;
    uint8_t strength;
    uint32_t valid;
};

void InitPatchRecord(PatchRecord* record);
void CopyPatchRecord(const PatchRecord* source, PatchRecord* destination);
// The disc of a 20 x 20 image (at least 20 x 20) packed into 62 bytes.
FqStatus PackDisc(const GreyImage* image, uint8_t bytes[kDiscBytes]);
// Fills a 20 x 20 image (at least): 0 outside the disc.
FqStatus UnpackDisc(const uint8_t bytes[kDiscBytes], GreyImage* image);
// Refused (FQ_ERR_PARAM) when the record holds five entries already.
FqStatus AddPatch(const GreyImage* patch, const PatchPosition* position, int16_t capacity, PatchRecord* record);

int16_t TableCurveValue(const int16_t table[][7], const int16_t* xs, int16_t n, int16_t x, int16_t y, int16_t y0,
                        int16_t dy);
int16_t PatchValue(int16_t score, int16_t strength, int16_t pairValue);
// values[i] = PatchValue of triple i {score, strength, pair value} - 7.
void PatchValues(const TripleArray* triples, I16Array* values);
// Sorts values in place.
int16_t PatchBonus(I16Array* values);
int16_t MapPatchScore(uint32_t scaleFlag, uint32_t patchFlag, int32_t sizeClass, int16_t x);
int16_t MapPlainScore(uint32_t scaleFlag, int32_t sizeClass, int16_t x);

// What patch work runs on: an image, its block map, and a grid of the same
// cells marking the background reached from the edges (non-zero = masked).
struct PatchSource {
    BlockMap* block;
    GreyImage* image;
    uint32_t ownsBlock;
    uint32_t ownsImage;
    BlockMap grid;
    int16_t cellCount;    // cells of a crop after clipping
    int16_t squareCells;  // cells of an unclipped crop
    int16_t patchScale;
};

// A disc pixel of a patch at (x, y) and its offset in the canvas it is
// scored on.
struct DiscPixel {
    uint16_t x, y;
    uint16_t index;
};
struct DiscPixelList {
    DiscPixel pixels[400];
    uint16_t count;
};

struct ShiftRange {
    Point16 start;
    Point16 extent;
    uint32_t elliptic;
};

// The best placement of one patch: pose and the part of it the search moved.
struct PatchHit {
    Pose pose;
    Pose tolerance;
    int32_t score;
};

void InitPatchSource(PatchSource* source);
// A source over the image and block map, owning neither; FQ_ERR_PARAM when
// the grid cannot be made.
FqStatus InitPatchSourceFrom(GreyImage* image, BlockMap* block, PatchSource* source);
// As InitPatchSourceFrom, the source owning a copy of the block map.
FqStatus WrapPatchSource(GreyImage* image, const BlockMap* block, PatchSource* source);
FqStatus PreparePatchSource(GreyImage* image, int16_t scale, const BlockMap* prepared, PatchSource* source);
// The destination (initialised) gets its own copies of everything.
FqStatus ClonePatchSource(const PatchSource* source, PatchSource* destination);
void ReleasePatchSource(PatchSource* source);
FqStatus StretchPatchWindow(int16_t size, uint32_t searchRange, GreyImage* image, int16_t cellCount,
                            const BlockMap* block);
FqStatus CutTargetWindow(const GreyImage* image, GreyImage* work, Point16 point, uint8_t fill, int16_t* copied);
void PaintMaskedCells(PatchSource* source, uint8_t grey);

// Patch selection.
int16_t PatchCapacity(const PatchSource* source);
FqStatus BuildPatchSet(const PatchSource* source, PatchRecord* record);
FqStatus CollectPatches(const PatchSource* source, int16_t capacity, PatchRecord* record);
FqStatus FindPatchCentres(const PatchSource* source, PtrArray* positions);
FqStatus CutPatchImages(const PatchSource* source, const PtrArray* positions, ImageList* images);
FqStatus WeightPatchMap(const PatchSource* source, I16Map* map);
void PatchSearchRect(int16_t w, int16_t h, Rect16* rect);
void NextPatchCentre(const PatchSource* source, I16Map* weights, const Rect16* rect, PatchPosition* position,
                     int16_t* stop);
void SuppressAround(const PatchSource* source, Point16 cell, int16_t strength, I16Map* weights);

// Patch search in a second image.
FqStatus MatchPatches(const PatchSource* second, const PatchRecord* record, uint32_t scaleFlag, int16_t pairValue,
                      const RegistrationField* field, ListedHypothesis* listed);
FqStatus MatchOnePatch(const PatchSource* second, const PatchEntry* entry, const RegistrationField* field,
                       const PoseWindow* window, Point16* point, PatchHit* hit, int16_t* found);
void PredictPatchPose(const RegistrationField* field, const PatchEntry* entry, Point16* point, Pose* patchPose);
FqStatus MatchPatchAt(const PatchSource* second, const PatchEntry* entry, const PoseWindow* window, Point16 centre,
                      PatchHit* hit);
FqStatus CropPatchSource(const PatchSource* source, int16_t side, Point16* centre, PatchSource* crop);
FqStatus PrepareTargetWindow(const PatchSource* source, int16_t side, Point16* centre, PatchSource* target);
FqStatus SearchPatch(const PatchSource* target, const GreyImage* patch, const PoseWindow* window, Point16 centre,
                     PatchHit* hit);
void InitShiftRange(const Pose* tolerance, ShiftRange* range);
void NarrowShiftRange(const Pose* tolerance, int16_t d, ShiftRange* range);
FqStatus ScorePatchAngle(int16_t angle, const GreyImage* window, const GreyImage* patch, int16_t cellCount,
                         const ShiftRange* range, int16_t* score, Point16* position);
void DiscPixelLists(const GreyImage* patch, int16_t stride, DiscPixelList* white, DiscPixelList* black);
void SearchPatchShift(const GreyImage* canvas, const ShiftRange* range, const DiscPixelList* white,
                      const DiscPixelList* black, int32_t* score, Point16* position);
int32_t PatchScore(const GreyImage* canvas, Point16 at, const DiscPixelList* white, const DiscPixelList* black);

}  // namespace ridgemx
