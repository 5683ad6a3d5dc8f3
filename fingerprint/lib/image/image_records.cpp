// The records that hold images: slot images and the reconstruction set,
// image lists, block maps and segment lists.
#include <cstring>

#include "fq_memory.h"
#include "images.h"

namespace ridgemx {
namespace {

// Sets up, copies and releases the records around the pixel data: slots, lists, byte maps and
// segment records. Lists are pointer arrays given a destroy function at creation, which releases
// what an image record holds; segment records own nothing and need none. Block maps own their
// bytes directly, so each map must be initialised before another function fills or clears it.
// Cropping and cloning of maps both end in PlaceBlockMap, which does the clipping.
int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// Adapters with the untyped signature the pointer array takes. They release what the record holds,
// not the memory of the record itself.
void DestroyGreyImage(void* record) { ClearGreyImage(static_cast<GreyImage*>(record)); }
void DestroySlotImage(void* record) { ClearSlotImage(static_cast<SlotImage*>(record)); }

}  // namespace

// For new records only, since the pointers are overwritten without releasing what they held.
void InitSlotImage(SlotImage* image) {
    InitGreyImage(&image->image);
    image->segmentObject = nullptr;
    image->quality = 0;
    image->stripColumn = 0;
    image->continuesStrip = 0;
}

// Releases the pixels and resets the quality; segmentObject, stripColumn and continuesStrip keep
// their values.
void ClearSlotImage(SlotImage* image) {
    ClearGreyImage(&image->image);
    image->quality = 0;
}

FqStatus InitReconstructionSet(ReconstructionSet* set) {
    for (int16_t& p : set->parameters) p = 0;
    // The sensor's own frame geometry (128 x 8 at 500 dpi): the geometry
    // travels into the matcher's configuration and picks its tables there.
    set->geometry[0] = 128;
    set->geometry[1] = 8;
    set->geometry[2] = 500;
    set->flag = 0;
    // The array gets the slot destroy function, so its entries must be SlotImage records. The
    // plain fields are already set by now, so the returned status speaks for the array alone.
    return CreatePtrArray(5, DestroySlotImage, &set->slots);
}

void FreeReconstructionSet(ReconstructionSet* set) { FreePtrArray(&set->slots); }

FqStatus CreateImageList(int16_t capacity, ImageList* list) {
    return CreatePtrArray(capacity, DestroyGreyImage, list);
}

void ClearImageList(ImageList* list) { ClearPtrArray(list); }

void FreeImageList(ImageList* list) { FreePtrArray(list); }

// The pointer is nulled first because ClearBlockMap hands it to MemFree, and raw memory would hold
// a stray address.
void InitBlockMap(BlockMap* map) {
    map->pixels = nullptr;
    ClearBlockMap(map);
}

// The return value is the constant -1 and says nothing about success.
int16_t ClearBlockMap(BlockMap* map) {
    MemFree(map->pixels);
    map->pixels = nullptr;
    map->width = 0;
    map->height = 0;
    map->spread = -1;
    map->roughness = -1;
    map->reduceBy8 = 0;
    return -1;
}

// Returns 0 on success and -1 without memory, not an FqStatus. The fields are set only after the
// allocation, so a failure leaves a cleared map of size 0. New bytes are not initialised; the
// caller must fill them.
int16_t CreateBlockMap(uint8_t width, uint8_t height, int16_t spread, int16_t roughness, uint32_t reduceBy8,
                       BlockMap* map) {
    ClearBlockMap(map);
    uint32_t n = static_cast<uint32_t>(width) * height;
    uint8_t* pixels = nullptr;
    if (n > 0) {
        pixels = static_cast<uint8_t*>(MemAlloc(n));
        if (pixels == nullptr) return -1;
    }
    map->pixels = pixels;
    map->width = width;
    map->height = height;
    map->spread = spread;
    map->roughness = roughness;
    map->reduceBy8 = reduceBy8;
    return 0;
}

// Builds a target of the given size and lays the source rectangle at offset in it. The old target
// bytes are freed first, so source and target must be different maps. Width and height are stored
// in 8 bits, so size must lie within 0 to 255.
void PlaceBlockMap(const BlockMap* source, const Rect16* sourceRect, Point16 size, Point16 offset, BlockMap* target) {
    MemFree(target->pixels);
    target->pixels = nullptr;
    target->spread = source->spread;
    target->roughness = source->roughness;
    target->reduceBy8 = source->reduceBy8;
    target->width = static_cast<uint8_t>(size.x);
    target->height = static_cast<uint8_t>(size.y);
    const int32_t tw = target->width, th = target->height;
    if (tw * th == 0) return;
    target->pixels = static_cast<uint8_t*>(MemAlloc(static_cast<uint32_t>(tw * th)));
    // Nothing is returned, so a refused allocation shows only as null pixels beside a nonzero
    // size; callers have to test the pointer.
    if (target->pixels == nullptr) return;
    const int32_t rw = RectWidth(*sourceRect), rh = RectHeight(*sourceRect);
    // Blocks the copy below leaves out (off the target or off the source)
    // read as background.
    std::memset(target->pixels, 0, static_cast<size_t>(tw * th));
    if (source->pixels == nullptr) return;
    const int32_t sw = source->width, sh = source->height;
    for (int32_t r = Max(offset.y, 0); r < Min(offset.y + rh, th); r++) {
        int32_t sy = sourceRect->y0 + (r - offset.y);
        if (sy < 0 || sy >= sh) continue;
        // Columns kept inside both maps.
        int32_t c0 = Max(Max(offset.x, 0), offset.x - sourceRect->x0);
        // The end column is exclusive. With offset.x = -2 and sourceRect x0 = 3 the copy starts at
        // target column 0 and reads from source column 5.
        int32_t c1 = Min(Min(tw, offset.x + rw), offset.x - sourceRect->x0 + sw);
        if (c0 >= c1) continue;
        std::memcpy(target->pixels + r * tw + c0, source->pixels + sy * sw + sourceRect->x0 + (c0 - offset.x),
                    static_cast<size_t>(c1 - c0));
    }
}

void CropBlockMap(const BlockMap* source, const Rect16* rect, BlockMap* target) {
    PlaceBlockMap(source, rect, Point16{RectWidth(*rect), RectHeight(*rect)}, Point16{0, 0}, target);
}

// The target must be an initialised map. DuplicateBlockMap is the variant that allocates the map
// record as well.
void CloneBlockMap(const BlockMap* source, BlockMap* target) {
    Rect16 whole;
    RectFromSize(source->width, source->height, &whole);
    CropBlockMap(source, &whole, target);
}

BlockMap* DuplicateBlockMap(const BlockMap* source) {
    BlockMap* map = static_cast<BlockMap*>(MemAlloc(sizeof(BlockMap)));
    if (map == nullptr) return nullptr;
    *map = *source;
    // The struct copy brought along the source's pointer; it is dropped at once so that the two
    // maps never free the same bytes.
    map->pixels = nullptr;
    uint32_t n = static_cast<uint32_t>(source->width) * source->height;
    if (n > 0 && source->pixels != nullptr) {
        map->pixels = static_cast<uint8_t*>(MemAlloc(n));
        if (map->pixels == nullptr) {
            // With no bytes to give, the new record is released too, so the caller gets either a
            // complete copy or null.
            MemFree(map);
            return nullptr;
        }
        std::memcpy(map->pixels, source->pixels, n);
    }
    return map;
}

// No destroy function is passed, as a segment record holds no pointers. Whatever the array
// reports, a failure comes out as FQ_ERR_NO_MEMORY.
FqStatus CreateSegmentList(int16_t capacity, SegmentList* list) {
    return CreatePtrArray(capacity, nullptr, list) == FQ_OK ? FQ_OK : FQ_ERR_NO_MEMORY;
}

SegmentRecord* NewSegmentRecord() {
    SegmentRecord* r = static_cast<SegmentRecord*>(MemAlloc(sizeof(SegmentRecord)));
    if (r == nullptr) return nullptr;
    std::memset(r, 0, sizeof(SegmentRecord));
    return r;
}

FqStatus AppendSegmentRecord(SegmentList* list, uint16_t earlierFrame, uint16_t laterFrame, uint16_t difference,
                             int16_t step, int16_t position, uint16_t shift, uint32_t value1, uint32_t value2,
                             uint16_t value3, uint16_t value4) {
    // A full or unallocated list drops the record and still returns FQ_OK; only a refused
    // allocation is an error. A caller that needs to know compares count before and after.
    if (list->data == nullptr || list->count >= list->capacity) return FQ_OK;
    SegmentRecord* r = NewSegmentRecord();
    if (r == nullptr) return FQ_ERR_NO_MEMORY;
    r->laterFrame = laterFrame;
    r->earlierFrame = earlierFrame;
    r->value1 = value1;
    r->value2 = value2;
    r->zeroed = 0;
    r->one = 1;
    r->unset = -1;
    r->shift = shift;
    r->step = step;
    r->position = position;
    r->difference = difference;
    r->value3 = value3;
    r->value4 = value4;
    // The record is linked in after its fields are set, and from here on the list holds the
    // pointer.
    list->data[list->count++] = r;
    return FQ_OK;
}

void ClearSegmentList(SegmentList* list) { ClearPtrArray(list); }

void FreeSegmentList(SegmentList* list) { FreePtrArray(list); }

}  // namespace ridgemx
