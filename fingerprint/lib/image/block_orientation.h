// Block orientation estimation: banded Sobel gradient moments, reduced and
// smoothed twice into two estimates of orientation, quality class and
// strength per block.
#pragma once

#include <cstdint>

#include "fq_status.h"
#include "images.h"
#include "maps.h"

namespace ridgemx {

// Classes: 52 usable and strongly oriented, 53 .. 59 usable, 60 unusable.
// Orientation codes o = (-t) mod 256 for the ridge direction t in 1/512 turn.
struct BlockImage {
    ByteMap orientation;
    ByteMap quality;
    I16Map strength;
    int16_t width;
    int16_t height;
    uint32_t reduceBy8;
    int16_t spread;  // -1 until measured
    int16_t second;  // -1; travels into the block map's roughness
};

// One band of per-block sums of gx^2, gy^2 and gx gy; row k holds block
// row bandStart - margin + k.
struct MomentBand {
    I16Map xx;
    I16Map yy;
    I16Map xy;
    int16_t scale;
    int16_t blockSize;
    int16_t cols;
    int16_t bandRows;
    int16_t rows;
    int16_t margin;
};

FqStatus CreateBlockImage(int16_t width, int16_t height, int16_t margin, uint32_t reduceBy8, BlockImage* blockImage);
void ClearBlockImage(BlockImage* blockImage);
void FreeBlockImage(BlockImage* blockImage);
FqStatus CreateMomentBand(const GreyImage* image, int16_t blockSize, int16_t rows, int16_t margin, MomentBand* band);
void FreeMomentBand(MomentBand* band);

// FQ_ERR_PARAM, with nothing left allocated, when a band, the work band or
// the work image cannot be made or the image's area gives no band height.
FqStatus BandPipeline(const GreyImage* image, const BlockMap* map, int16_t d, int16_t pass, BlockImage* e1,
                      BlockImage* e2);
// 0 when the area's height is not a multiple of d.
int16_t BandHeight(int16_t d, int16_t pass, const GreyImage* image);
// Pass 2: smooths the image rows of the next band into the work image;
// reports its usable rows and the image block row of its row 0.
void PrepareSmoothedBand(const GreyImage* image, const BlockMap* map, int16_t halfStart, const MomentBand* f,
                         GreyImage* work, int16_t* top, int16_t* bottom, int16_t* offset);
void BlockMoments(const GreyImage* image, const BlockMap* map, int16_t halfStart, GreyImage* work, MomentBand* f);
void ReduceMomentBand(const MomentBand* source, int16_t smooth, int16_t first, int16_t last, I32Map* work,
                      MomentBand* target);
void OrientationFromMoments(const MomentBand* band, int16_t bandStart, BlockImage* e);
void NormaliseStrength(BlockImage* e);

}  // namespace ridgemx
