// 3 x 3 filter kernels (weight descriptors, their normalisation and their
// turning to a block orientation, the built-in smoothing sets), histograms
// over a value range with the contrast stretch of grey images, and masks on
// block maps.
#pragma once

#include <cstdint>

#include "arrays.h"
#include "fq_status.h"
#include "images.h"
#include "rect.h"

namespace ridgemx {

struct IsoKernelSpec {
    int16_t centre;
    int16_t edge;
    int16_t corner;
};

// {centre, horizontal pair, falling-diagonal pair, rising-diagonal pair,
// vertical pair}; y grows downwards, the falling pair is (x-1, y-1) and
// (x+1, y+1). A Kernel3x3 is in 1/16384 with centre + 2 x pairs = 16384.
struct DirKernelSpec {
    int16_t centre;
    int16_t horizontal;
    int16_t falling;
    int16_t rising;
    int16_t vertical;
};
typedef DirKernelSpec Kernel3x3;

struct SmoothingParams {
    IsoKernelSpec iso;
    DirKernelSpec dir;
    int16_t tuning[8];
};

struct Histogram {
    I16Array bins;  // bin of value v: v - lowest
    int16_t lowest;
    int16_t highest;
    uint16_t total;  // 16-bit: wraps
};

// Kernels.
void ClearIsoKernelSpec(IsoKernelSpec* spec);
void ClearKernel3x3(Kernel3x3* kernel);
// full: the tuning values too.
void ClearSmoothingParams(SmoothingParams* params, int16_t full = 1);
void SetIsoKernelSpec(int16_t centre, int16_t edge, int16_t corner, IsoKernelSpec* spec);
void SetDirKernelSpec(int16_t centre, int16_t horizontal, int16_t vertical, int16_t diagonal, DirKernelSpec* spec);
void DirSpecFromProfiles(int16_t alongCentre, int16_t alongSide, int16_t acrossCentre, int16_t acrossSide,
                         DirKernelSpec* spec);
// The profile form.
void SetSmoothingParams(int16_t isoCentre, int16_t isoEdge, int16_t isoCorner, int16_t alongCentre, int16_t alongSide,
                        int16_t acrossCentre, int16_t acrossSide, SmoothingParams* params);
// The direct form: a SetDirKernelSpec.
void SetSmoothingParamsDirect(int16_t isoCentre, int16_t isoEdge, int16_t isoCorner, int16_t centre,
                              int16_t horizontal, int16_t vertical, int16_t diagonal, SmoothingParams* params);
// A spec whose weights sum to 0 gives the identity kernel.
void NormaliseIsoKernel(const IsoKernelSpec* spec, Kernel3x3* kernel);
void OrientKernel(const DirKernelSpec* spec, int16_t angle, Kernel3x3* kernel);
void LoadPatchSmoothing(uint32_t flag, SmoothingParams* params);
void LoadOrientedSmoothing(uint32_t flag, SmoothingParams* params);

// Histograms.
FqStatus CreateHistogram(int16_t binCount, int16_t lowest, int16_t highest, Histogram* histogram);
void ClearHistogram(Histogram* histogram);
void FreeHistogram(Histogram* histogram);
// Pixels outside the image are not counted.
void HistogramOfImageRect(const GreyImage* image, const Rect16* rect, int16_t keep, Histogram* histogram);
void HistogramOfBytes(const ByteArray* bytes, Histogram* histogram);
uint16_t SmoothHistogram(Histogram* histogram);
// percents {low, high}, searchRange {first, last}; limits {lo, hi}.
void HistogramPercentiles(const Histogram* histogram, Pair16 percents, Pair16 searchRange, Pair16* limits);
struct EntropyResult {
    int16_t sum;
    int16_t total;
};
void HistogramEntropy(const Histogram* histogram, EntropyResult* result);
int16_t HistogramOverlap(const Histogram* a, const Histogram* b, int16_t shift);
void BestShiftSimilarity(uint8_t out[4], const Histogram* a, const Histogram* b, int16_t wide);
void HistogramSpread(const Histogram* histogram, int16_t percent, int16_t maxOffset, int32_t* mean,
                     int32_t* variance, int32_t* count);

// Contrast stretch.
FqStatus CentreStretchLimits(const GreyImage* image, int16_t size, Pair16 searchRange, Pair16* limits);
void StretchImage(Pair16 limits, GreyImage* image);
FqStatus StretchImageList(ImageList* list);

// Masks on block maps (block coordinates, corners inclusive).
uint16_t CountSetBlocks(const BlockMap* map, Point16 topLeft, Point16 bottomRight);
uint16_t CountSetBlocksInSquare(const BlockMap* map, Point16 centre, int16_t size);
int16_t BlocksCovered(const BlockMap* inside, const BlockMap* outside, Point16 topLeft, Point16 size,
                      int16_t outsideLimit, int16_t emptyLimit);
int16_t PixelRectCovered(const BlockMap* inside, const BlockMap* outside, Point16 topLeftPx, Point16 sizePx,
                         int16_t outsidePercent, int16_t emptyPercent);
void ClearDisc(Point16 centrePx, int16_t diameterPx, int16_t blockSize, BlockMap* map);
// The mask takes the map's size; FQ_ERR_PARAM when it cannot.
FqStatus MarkOutside(const BlockMap* map, BlockMap* mask);
// The same on a plain byte map (rows x cols); a mask of another size is
// replaced by one of the map's.
struct ByteMap;
FqStatus MarkOutside(const ByteMap* map, ByteMap* mask);

}  // namespace ridgemx
