// Image preparation: a grey image to a block map of ridge orientations in
// two passes (1/8 or 1/4, then 1/4 after smoothing along the first pass's
// orientations), with the orientation spread and roughness of the result.
#pragma once

#include <cstdint>

#include "block_orientation.h"
#include "fq_status.h"
#include "images.h"

namespace ridgemx {

FqStatus PrepareImage(const GreyImage* image, BlockMap* map);
// FQ_ERR_PARAM, the map as it was, for an area that is empty, not aligned
// to the pass's block size or not inside the image, or when an allocation
// fails.
FqStatus PreparePass(const GreyImage* image, uint32_t useEight, int16_t pass, BlockMap* map);
FqStatus OrientationSpread(int16_t pass, const BlockImage* e2, BlockImage* e1);
void MergeEstimates(const BlockImage* e2, BlockImage* e1);
void ClassifyBlocks(BlockImage* e);
FqStatus RemoveIsolatedBlocks(BlockImage* e);
void FinaliseBlocks(BlockImage* e);
int16_t BlockMapFromImage(const BlockImage* e, BlockMap* map);
void MeasureRoughness(BlockMap* map);
void MeasureRoughnessIn(BlockMap* map, const Rect16* rect, int16_t* enoughPoints);

}  // namespace ridgemx
