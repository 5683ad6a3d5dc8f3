// Oriented smoothing of grey images: block by block with 3 x 3 kernels
// turned to each block's ridge orientation from a block map, as a Gaussian
// along the ridges whose width follows the map's orientation spread.
#pragma once

#include <cstdint>

#include "fq_status.h"
#include "images.h"
#include "kernels.h"

namespace ridgemx {

// Smooths block rows firstBlockRow .. lastBlockRow of the source into the
// target from block row targetBlockRow on.
FqStatus SmoothBand(int16_t firstBlockRow, int16_t lastBlockRow, int16_t targetBlockRow, int16_t blockSize,
                    const GreyImage* source, const BlockMap* map, GreyImage* target);
FqStatus SmoothAlongOrientation(const GreyImage* source, const BlockMap* map, GreyImage* target);
void OrientedGaussian(const GreyImage* source, const SmoothingParams* params, const BlockMap* map, GreyImage* target);
// Spreads in hundredths of a pixel.
void GaussianBlockPass(const GreyImage* source, const GreyImage* reference, int16_t along, int16_t across,
                       int16_t iso, const BlockMap* map, int16_t* applied, GreyImage* target);
void FilterImageByMap(const GreyImage* source, const GreyImage* reference, const SmoothingParams* params,
                      const BlockMap* map, GreyImage* target);
// blockRect in blocks. Source and target may share their pixels.
void FilterByBlocks(const GreyImage* source, const GreyImage* reference, const SmoothingParams* params,
                    const BlockMap* map, const Rect16* blockRect, GreyImage* target);
void CopyFrameEdges(const GreyImage* source, GreyImage* target);

}  // namespace ridgemx
