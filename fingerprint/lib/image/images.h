// The image records of the library and their plain operations: 8-bit grey
// images with a content area and a working window, the reconstruction's
// slot images, owned image lists, block-level byte maps and the
// reconstruction's segment records.
#pragma once

#include <cstdint>

#include "arrays.h"
#include "fq_status.h"
#include "ptr_array.h"
#include "rect.h"

namespace ridgemx {

// Pixel (x, y) at y * width + x; 0 black, 255 white (the sensor's
// background). An empty image has no pixels and area = window = (0, 0, -1, -1).
struct GreyImage {
    int16_t width;
    int16_t height;
    uint32_t reduceBy8;  // the preparation's first pass reduces by 8 (else 4)
    Rect16 area;         // the part of the array that holds content
    Rect16 window;       // the smoothing writes only inside it, less one pixel
    uint32_t ownsPixels;
    ByteArray* extra;    // owned, released with the image
    uint8_t* pixels;
};

// A reconstruction slot: the image and what the reconstruction keeps of its
// strip.
struct SlotImage {
    GreyImage image;
    void* segmentObject;  // a template object made for the slot, or null; a slide template built
                          // from the set takes it over
    int16_t quality;      // the strip's quality, 0 unknown (above 10 counts as 10)
    int16_t stripColumn;     // column of the slot's pixels where its strip starts
    uint32_t continuesStrip; // the next slot continues this strip
};

struct ReconstructionSet {
    int16_t parameters[4];
    int16_t geometry[3];  // frame width, frame rows, resolution
    uint8_t flag;
    PtrArray slots;       // SlotImage records, capacity 5
};

// Owned GreyImage records.
typedef PtrArray ImageList;

// One byte per block: 0 background, else 256 - o for orientation code o
// (1 for o = 0).
struct BlockMap {
    uint8_t width;
    uint8_t height;
    int16_t spread;     // -1 unset
    int16_t roughness;  // per mille, -1 unset
    uint8_t* pixels;
    uint32_t reduceBy8;
};

struct SegmentRecord {
    uint16_t laterFrame;
    uint16_t earlierFrame;
    uint32_t value1;
    uint32_t value2;
    uint32_t zeroed;   // 0 on creation
    uint32_t one;      // 1 on creation
    int16_t unset;     // -1 on creation
    uint16_t shift;
    int16_t step;
    int16_t position;
    uint16_t difference;
    uint16_t value3;
    uint16_t value4;
};

typedef PtrArray SegmentList;

// Grey images.
void InitGreyImage(GreyImage* image);
void ClearGreyImage(GreyImage* image);
FqStatus AllocGreyImage(int16_t width, int16_t height, uint32_t reduceBy8, GreyImage* image);
FqStatus CreateGreyImage(int16_t width, int16_t height, uint32_t reduceBy8, GreyImage* image);
void FillGreyImage(uint8_t value, GreyImage* image);
// Only pixels inside both images are read or written.
FqStatus CopyImageRegion(const GreyImage* source, const Rect16* sourceRect, int16_t fill, uint8_t fillValue,
                         const Rect16* targetRect, GreyImage* target, int16_t* copied);
FqStatus CropGreyImage(const GreyImage* source, const Rect16* rect, GreyImage* target);
FqStatus CloneGreyImage(const GreyImage* source, GreyImage* target);
void HalveGreyImage(const GreyImage* source, GreyImage* target);
int16_t RotateGreyImage(int16_t angle, const GreyImage* source, GreyImage* target, uint8_t fillValue);
void CopyBlockRows(int16_t sourceBlockRow, int16_t targetBlockRow, int16_t blockRowCount, int16_t blockSize,
                   const GreyImage* source, GreyImage* target);
void WindowAround(Point16 size, Point16 windowSize, Point16 centre, Rect16* rect);
void ImageCentre(const GreyImage* image, Point16* point);

// Slot images and the reconstruction set.
void InitSlotImage(SlotImage* image);
void ClearSlotImage(SlotImage* image);
FqStatus InitReconstructionSet(ReconstructionSet* set);
void FreeReconstructionSet(ReconstructionSet* set);

// Image lists.
FqStatus CreateImageList(int16_t capacity, ImageList* list);
void ClearImageList(ImageList* list);
void FreeImageList(ImageList* list);

// Block maps.
void InitBlockMap(BlockMap* map);
int16_t ClearBlockMap(BlockMap* map);
int16_t CreateBlockMap(uint8_t width, uint8_t height, int16_t spread, int16_t roughness, uint32_t reduceBy8,
                       BlockMap* map);
// Only source blocks inside the source are read.
void PlaceBlockMap(const BlockMap* source, const Rect16* sourceRect, Point16 size, Point16 offset, BlockMap* target);
void CropBlockMap(const BlockMap* source, const Rect16* rect, BlockMap* target);
void CloneBlockMap(const BlockMap* source, BlockMap* target);
BlockMap* DuplicateBlockMap(const BlockMap* source);

// Segment lists.
FqStatus CreateSegmentList(int16_t capacity, SegmentList* list);
SegmentRecord* NewSegmentRecord();
FqStatus AppendSegmentRecord(SegmentList* list, uint16_t earlierFrame, uint16_t laterFrame, uint16_t difference,
                             int16_t step, int16_t position, uint16_t shift, uint32_t value1, uint32_t value2,
                             uint16_t value3, uint16_t value4);
void ClearSegmentList(SegmentList* list);
void FreeSegmentList(SegmentList* list);

}  // namespace ridgemx
