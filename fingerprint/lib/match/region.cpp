// Region records: the orientation mask of a template region, its
// measurements and the feature objects the match core builds on demand.
#include <cstring>

#include "fixed_math.h"
#include "fq_memory.h"
#include "match.h"
#include "prepare_image.h"

namespace ridgemx {

namespace {

// Fills, copies, crops and measures byte masks in which a non-zero cell counts as occupied, and
// attaches heap objects derived from them to the same record. A record has to pass through
// InitRegionRecord before any routine that allocates, because allocation starts with
// ResetRegionRecord, which reads ownsMask. Filling or cropping writes the cells first; extent,
// cell count and span are then measured from them or copied from the source record. Feature
// builders run later, allocate their object, attach it once it is complete and leave it to the
// release helpers. The value -1 in a measurement means that it has not been taken.
int16_t S16(int32_t v) { return static_cast<int16_t>(v); }
int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// Returns a zero-filled block without running a constructor, so T must be a type for which
// all-zero bytes are a valid start. The caller has to fill the contents and, if that fails, return
// the bare block with MemFree.
template <typename T>
T* NewZeroed() {
    T* p = static_cast<T*>(MemAlloc(sizeof(T)));
    if (p != nullptr) std::memset(p, 0, sizeof(T));
    return p;
}

void ReleaseRelOrientation(RegionRecord* r) {
    if (r->relOrientation == nullptr) return;
    FreeI16Map(r->relOrientation);
    MemFree(r->relOrientation);
    r->relOrientation = nullptr;
}

// A list borrowed from elsewhere is just dropped, while an owned one is freed with its contents.
// Ownership goes back to 1 either way, ready for the next list.
void ReleaseSamples(RegionRecord* r) {
    if (r->samples != nullptr && r->ownsSamples) {
        ReleaseSampleList(r->samples);
        MemFree(r->samples);
    }
    r->samples = nullptr;
    r->ownsSamples = 1;
}

// A feature object the record owns: its contents, then its block.
template <typename T>
void ReleaseOwned(T** object, void (*freeContents)(T*)) {
    // The pointer is cleared after freeing, so a repeated release finds null and does nothing.
    if (*object == nullptr) return;
    freeContents(*object);
    MemFree(*object);
    *object = nullptr;
}

void ReleaseCorners(RegionRecord* r) { ReleaseOwned(&r->cornerSet, ReleaseCornerSet); }
void ReleaseBlockMask(RegionRecord* r) { ReleaseOwned(&r->blockMask, FreeByteMap); }
void ReleaseHistogram(RegionRecord* r) { ReleaseOwned(&r->histogram, FreeHistogram); }
void ReleaseCache(RegionRecord* r) { ReleaseOwned(&r->sampleCache, FreeSampleCache); }

// Cells are stored row by row with no padding. There is no range check, so callers keep x and y
// inside the mask and make sure it exists.
uint8_t MaskAt(const RegionRecord* r, int32_t x, int32_t y) { return r->mask.data[y * r->width + x]; }

}  // namespace

// Overwrites every field without freeing anything, so the record must not hold live allocations.
// The zeroed ownsMask makes a following ResetRegionRecord a no-op.
void InitRegionRecord(RegionRecord* r) {
    std::memset(r, 0, sizeof(*r));
    // The right and bottom edges lie before the left and top ones, which marks the bounds as
    // empty.
    r->bounds = Rect16{0, 0, -1, -1};
    r->cellCount = -1;
    r->spanSquared = -1;
    r->spanAux = -1;
    r->refWidth = -1;
    r->ownsSamples = 1;
}

// Drops what an owning r held, then gives it a zeroed mask centred at half its size with bounds
// covering all of it. A width or height of zero or less yields FQ_ERR_PARAM.
FqStatus AllocRegionMask(int16_t width, int16_t height, uint32_t scaleFlag, RegionRecord* r) {
    ResetRegionRecord(r);
    r->ownsMask = 1;
    r->width = static_cast<uint16_t>(width < 0 ? 0 : width);
    r->height = static_cast<uint16_t>(height < 0 ? 0 : height);
    r->scaleFlag = scaleFlag;
    r->centreX = S16(width / 2);
    r->centreY = S16(height / 2);
    r->bounds = Rect16{0, 0, S16(width - 1), S16(height - 1)};
    FqStatus s = width > 0 && height > 0
                     ? CreateByteMap(static_cast<uint16_t>(height), static_cast<uint16_t>(width), &r->mask)
                     : FQ_ERR_PARAM;
    if (s != FQ_OK) {
        // A failed record ends up owning nothing and with zero size, so loops over width times
        // height do no work.
        r->mask = ByteMap{nullptr, 0, 0};
        r->ownsMask = 0;
        r->width = r->height = 0;
        return s;
    }
    FillByteMap(0, &r->mask);
    return FQ_OK;
}

FqStatus AllocRegionMaskAt(uint32_t size, uint32_t centre, uint32_t scaleFlag, RegionRecord* r) {
    FqStatus s = AllocRegionMask(PackedX(size), PackedY(size), scaleFlag, r);
    // The given centre replaces the half-size default that AllocRegionMask has just stored, so it
    // has to be written afterwards.
    r->centreX = PackedX(centre);
    r->centreY = PackedY(centre);
    return s == FQ_OK ? FQ_OK : s;
}

// The cells are copied, so the record does not depend on the image afterwards. As r is initialised
// here and not reset, any allocations it held must be released beforehand.
FqStatus FillRegionRecord(const BlockMap* image, RegionRecord* r) {
    InitRegionRecord(r);
    FqStatus s = AllocRegionMask(image->width, image->height, image->reduceBy8, r);
    if (s != FQ_OK) return s;
    r->refWidth = image->width;
    // Counting has to start from 0 because initialisation left the field at -1.
    r->cellCount = 0;
    const int32_t n = image->width * image->height;
    for (int32_t i = 0; i < n; i++) {
        r->mask.data[i] = image->pixels != nullptr ? image->pixels[i] : 0;
        if (r->mask.data[i] != 0) r->cellCount++;
    }
    MeasureRegionExtent(r);
    if (image->spread >= 1) {
        // The spread is kept squared, so 12 is stored as 144, and RegionSpanValue takes the root
        // again. A spread below 1 leaves both span fields at -1, which IsRegionUnusable rejects.
        r->spanSquared = image->spread * image->spread;
        r->spanAux = image->roughness;
    } else {
        r->spanSquared = r->spanAux = -1;
    }
    return FQ_OK;
}

FqStatus RegionFromImage(const GreyImage* image, RegionRecord* r) {
    BlockMap prepared;
    InitBlockMap(&prepared);
    FqStatus s = PrepareImage(image, &prepared);
    if (s == FQ_OK) s = FillRegionRecord(&prepared, r);
    else InitRegionRecord(r);
    // Releasing the prepared image is possible on both paths, since FillRegionRecord made its own
    // copy of the cells.
    ClearBlockMap(&prepared);
    return s;
}

FqStatus RegionFromPreparedImage(const BlockMap* image, int16_t refWidth, RegionRecord* r) {
    InitRegionRecord(r);
    r->scaleFlag = image->reduceBy8;
    FqStatus s = FillRegionRecord(image, r);
    // FillRegionRecord has set refWidth to the image's own width, so the caller's value must be
    // stored after it.
    r->refWidth = refWidth;
    return s;
}

RegionRecord* CloneRegionRecord(const RegionRecord* source) {
    RegionRecord* r = static_cast<RegionRecord*>(MemAlloc(sizeof(RegionRecord)));
    if (r == nullptr) return nullptr;
    InitRegionRecord(r);
    if (CopyRegionRecord(source, 0, r) != FQ_OK) {
        // A copy can fail after its mask was allocated, so the contents are released before the
        // block itself.
        ResetRegionRecord(r);
        MemFree(r);
        return nullptr;
    }
    return r;
}

// Copies the mask, measurements and relative orientation; samples, corners, block mask, histogram
// and cache are not carried over. With clearMask set the cells stay zero, yet the measurements
// still describe the source. r must be a different record, because allocation frees what it held.
FqStatus CopyRegionRecord(const RegionRecord* source, int16_t clearMask, RegionRecord* r) {
    FqStatus s = AllocRegionMask(S16(source->width), S16(source->height), source->scaleFlag, r);
    if (s != FQ_OK) return s;
    const uint32_t n = source->width * source->height;
    if (!clearMask && source->mask.data != nullptr) std::memcpy(r->mask.data, source->mask.data, n);
    r->centreX = source->centreX;
    r->centreY = source->centreY;
    r->spanSquared = source->spanSquared;
    r->cellCount = source->cellCount;
    r->bounds = source->bounds;
    r->extent = source->extent;
    r->spanAux = source->spanAux;
    r->refWidth = source->refWidth;
    if (source->relOrientation != nullptr && source->relOrientation->data != nullptr) {
        if (EnsureRelOrientation(r) != FQ_OK) return FQ_ERR_PARAM;
        std::memcpy(r->relOrientation->data, source->relOrientation->data, n * sizeof(int16_t));
    }
    return FQ_OK;
}

FqStatus CopyRegionCropped(const RegionRecord* source, RegionRecord* r) {
    // Cropping the full rectangle into a new mask is an exact copy: for width 10 the rect centre
    // is (0 + 9 + 1) / 2 = 5, equal to the new mask's centre, so x maps to x. A mask r already
    // owns is reused at its own size and centre.
    Point16 tl{0, 0}, br{S16(source->width - 1), S16(source->height - 1)};
    FqStatus s = CropRegionInto(source, tl, br, 1, r);
    if (s != FQ_OK) return s;
    r->scaleFlag = source->scaleFlag;
    r->bounds = source->bounds;
    r->extent = source->extent;
    r->spanSquared = source->spanSquared;
    r->cellCount = source->cellCount;
    r->spanAux = source->spanAux;
    r->refWidth = source->refWidth;
    return FQ_OK;
}

void ReleaseAllFeatures(RegionRecord* r) {
    ReleaseRelOrientation(r);
    ReleaseSamples(r);
    ReleaseCorners(r);
    ReleaseBlockMask(r);
    ReleaseHistogram(r);
    ReleaseCache(r);
}

// Leaves a record that does not own its mask untouched, features included.
void ReleaseRegionFeatures(RegionRecord* r) {
    if (r->ownsMask) ReleaseAllFeatures(r);
}

// Does nothing to a record that does not own its mask. Width, height, centre and bounds keep their
// old values, so mask.data is what tells whether cells exist.
void ResetRegionRecord(RegionRecord* r) {
    if (!r->ownsMask) return;
    r->ownsMask = 0;
    FreeByteMap(&r->mask);
    r->mask = ByteMap{nullptr, 0, 0};
    ReleaseAllFeatures(r);
    r->cellCount = -1;
    r->spanSquared = -1;
    r->spanAux = -1;
}

void FreeRegionRecord(RegionRecord* r) {
    if (r == nullptr) return;
    ResetRegionRecord(r);
    // The reset skips features when the mask is not owned, so they are released here too. After a
    // full reset their pointers are null and this call has no effect.
    ReleaseAllFeatures(r);
    MemFree(r);
}

void ReleaseBlockFeatures(RegionRecord* r) {
    ReleaseCorners(r);
    ReleaseBlockMask(r);
    ReleaseSamples(r);
    ReleaseCache(r);
}

void ClearRegionMask(RegionRecord* r) {
    if (r->ownsMask && r->mask.data != nullptr) FillByteMap(0, &r->mask);
}

// Finds the box around the occupied cells and its longer side. Cells in columns 3 to 12 and rows 2
// to 9 give max(10, 8) = 10, or 10 / 2 + 1 = 6 when scaleFlag is set.
void MeasureRegionExtent(RegionRecord* r) {
    const int32_t w = r->width, h = r->height;
    // The edges start inverted so that the first occupied cell pulls them in. An empty mask keeps
    // them inverted: 10 by 8 gives left 10 and right 0, and the negative extent is clamped to 0.
    int32_t top = h, bottom = 0, left = w, right = 0;
    if (r->mask.data != nullptr) {
        for (int32_t x = 0; x < w; x++) {
            // Each scan stops at the best edge found so far, because a cell beyond it could not
            // move the edge outwards.
            for (int32_t y = 0; y < top; y++)
                if (MaskAt(r, x, y)) {
                    top = y;
                    break;
                }
            for (int32_t y = h - 1; y > bottom; y--)
                if (MaskAt(r, x, y)) {
                    bottom = y;
                    break;
                }
        }
        for (int32_t y = 0; y < h; y++) {
            for (int32_t x = 0; x < left; x++)
                if (MaskAt(r, x, y)) {
                    left = x;
                    break;
                }
            for (int32_t x = w - 1; x > right; x--)
                if (MaskAt(r, x, y)) {
                    right = x;
                    break;
                }
        }
    }
    int32_t extent = Max(right - left + 1, bottom - top + 1);
    if (r->scaleFlag) extent = extent / 2 + 1;
    r->extent = S16(Max(extent, 0));
    r->bounds = Rect16{S16(left), S16(top), S16(right), S16(bottom)};
}

void CountRegionCells(RegionRecord* r) {
    int32_t n = 0;
    const int32_t size = r->width * r->height;
    if (r->mask.data != nullptr)
        for (int32_t i = 0; i < size; i++) n += r->mask.data[i] != 0;
    r->cellCount = S16(n);
}

// Expresses the mask's rectangle relative to its centre, with inclusive edges: width 10 and centre
// 5 give -5 to 4.
void RegionRectCentred(const RegionRecord* r, Rect16* rect) {
    *rect = Rect16{S16(-r->centreX), S16(-r->centreY), S16(r->width - r->centreX - 1),
                   S16(r->height - r->centreY - 1)};
}

// Adds to the bins without clearing them, so the caller supplies an empty histogram. Values
// outside the bins are skipped but still count in total, which is the number of cells.
void RegionValueHistogram(const RegionRecord* r, Histogram* histogram) {
    const int32_t n = r->width * r->height;
    for (int32_t i = 0; i < n && r->mask.data != nullptr; i++) {
        int32_t b = r->mask.data[i] - histogram->lowest;
        if (b >= 0 && b < histogram->bins.count) histogram->bins.data[b]++;
    }
    histogram->total = static_cast<uint16_t>(n);
}

FqStatus BuildDescriptorHistogram(RegionRecord* r) {
    Histogram all;
    if (CreateHistogram(256, 0, 255, &all) != FQ_OK) return FQ_ERR_PARAM;
    // A histogram kept from an earlier call is cleared here, so rebuilding does not add to old
    // counts.
    FqStatus s = EnsureHistogram(r);
    if (s == FQ_OK) {
        RegionValueHistogram(r, &all);
        // Folds 256 values into 32 bins of eight: 8 to 15 go to bin 1 and 255 to bin 31. Value 0
        // means an empty cell and is left out, so bin 0 gathers just 1 to 7 and the total is
        // reduced to match.
        for (int32_t v = 1; v < 256; v++) r->histogram->bins.data[v / 8] = S16(r->histogram->bins.data[v / 8] + all.bins.data[v]);
        r->histogram->total = static_cast<uint16_t>(all.total - all.bins.data[0]);
    }
    FreeHistogram(&all);
    return s;
}

// Stores, for each occupied target cell, how far the reference cell differs from a value predicted
// out of its left and upper reference neighbours. Empty target cells get 0.
FqStatus BuildRelativeOrientation(RegionRecord* target, const RegionRecord* reference) {
    FqStatus s = EnsureRelOrientation(target);
    if (s != FQ_OK) return s;
    const int32_t w = target->width, h = target->height;
    // Masks that are missing or differ in size cannot be compared cell by cell. The map is zeroed
    // and the result is still FQ_OK, so the status does not reveal this case.
    if (reference->width != w || reference->height != h || target->mask.data == nullptr ||
        reference->mask.data == nullptr) {
        FillI16Map(0, target->relOrientation);
        return FQ_OK;
    }
    // The previous reference row, padded by an empty cell on each side.
    uint8_t* previous = MemAllocArray<uint8_t>(static_cast<uint32_t>(w + 2));
    if (previous == nullptr) return FQ_ERR_PARAM;
    std::memset(previous, 0, static_cast<uint32_t>(w + 2));
    int16_t* out = target->relOrientation->data;
    for (int32_t y = 0; y < h; y++) {
        // Until a cell in this row has an occupied neighbour, 127 serves as the base. Later cells
        // without neighbours reuse the base of the last one that had some.
        int32_t base = 127;
        const uint8_t* row = reference->mask.data + y * w;
        for (int32_t x = 0; x < w; x++) {
            const uint8_t v = MaskAt(target, x, y);
            if (v == 0) {
                out[y * w + x] = 0;
                continue;
            }
            // The padding shifts indices by one: previous[x + 1] is the cell directly above, and
            // the outer columns read zeros instead of running past the buffer.
            const uint8_t L = x > 0 ? row[x - 1] : 0, UL = previous[x], U = previous[x + 1], UR = previous[x + 2];
            int32_t sum = 0, div = 0;
            auto add = [&](uint8_t n, int32_t weight) {
                if (n == 0) return;
                // Differences wrap around 256, so a neighbour of 250 against 5 counts as -11, not
                // 245.
                sum += weight * static_cast<int8_t>(static_cast<uint8_t>(n - v));
                div += weight;
            };
            add(L, 2);
            add(U, 2);
            add(UL, 1);
            add(UR, 1);
            int32_t m = 0;
            if (div > 0) {
                // With v = 50, L = U = 54, UL empty and UR = 44, sum is 8 + 8 - 6 = 10 and div is
                // 5, so m is 2. A reference cell of 50 then yields 50 - 50 - 2 = -2.
                m = RoundDiv(sum, div);
                base = v;
            }
            out[y * w + x] = static_cast<int8_t>(static_cast<uint8_t>(row[x] - base - m));
        }
        // Copied after the row is finished, since the cells just handled still needed the row
        // above.
        std::memcpy(previous + 1, row, static_cast<uint32_t>(w));
    }
    MemFree(previous);
    return FQ_OK;
}

FqStatus BuildSelfRelativeOrientation(RegionRecord* r) {
    BuildRelativeOrientation(r, r);
    return FQ_OK;
}

FqStatus RelativeOrientationHistogram(RegionRecord* r, Pair16* out) {
    *out = Pair16{0, 0};
    // An existing map is used as it stands, even if it was built against another record. The
    // record is compared with itself just when it has none.
    if (r->relOrientation == nullptr) {
        FqStatus s = BuildRelativeOrientation(r, r);
        if (s != FQ_OK) return s;
    }
    Histogram hist;
    if (CreateHistogram(257, -128, 128, &hist) != FQ_OK) return FQ_ERR_PARAM;
    const int32_t n = r->width * r->height;
    int32_t total = 0;
    for (int32_t i = 0; i < n; i++) {
        if (r->mask.data[i] == 0) continue;
        // Map values lie in -128 to 127, so adding 128 gives indices 0 to 255, within the 257
        // bins. Empty cells were skipped above because their 0 is a filler and not a measured
        // difference.
        hist.bins.data[r->relOrientation->data[i] + 128]++;
        total++;
    }
    hist.total = static_cast<uint16_t>(total);
    EntropyResult entropy;
    HistogramEntropy(&hist, &entropy);
    *out = Pair16{entropy.sum, entropy.total};
    FreeHistogram(&hist);
    return FQ_OK;
}

// A flag of 0 adds a coverage test: in a 40 by 40 mask, 240 cells are 15 percent and fail, while
// 256 are 16 percent and pass. The remaining tests apply for any flag and also catch spans left at
// -1.
bool IsRegionUnusable(uint32_t flag, const RegionRecord* r) {
    int32_t area = r->width * r->height;
    // Keeps the division below from dividing by zero on an empty record.
    if (area < 2) area = 1;
    if (flag == 0 && 100 * r->cellCount / area < 16) return true;
    return r->extent < 2 || r->spanAux < 0 || r->spanSquared < 0;
}

// Percentage of occupied cells measured against refWidth rather than the mask's own width: 500
// cells at height 40 and refWidth 50 give 25. An unset refWidth of -1 gives 0.
int16_t RegionCoverage(const RegionRecord* r) {
    const int32_t area = r->height * r->refWidth;
    return area > 0 ? S16(100 * r->cellCount / area) : 0;
}

// Counts the points in the corner set, not the entries in samples.
int16_t SampleCount(const RegionRecord* r) { return r->cornerSet != nullptr ? r->cornerSet->count : 0; }

bool OverlapSufficient(const RegionRecord* r, const MatchHypothesis* h) {
    (void)r;
    // The limit itself does not pass: 80 is rejected and 81 accepted.
    return h->overlap > 80;
}

// Measures roughness inside the given area through a temporary view of the mask. It falls back to
// the stored spanAux when there is no mask, the mask does not fit the view, or too little was
// measured.
int16_t RegionSpanValue(const Rect16* area, const RegionRecord* region) {
    if (region->mask.data == nullptr) return S16(region->spanAux);
    BlockMap view;
    InitBlockMap(&view);
    view.width = static_cast<uint8_t>(region->width);
    view.height = static_cast<uint8_t>(region->height);
    // The view borrows the record's cells, so it must not be passed to ClearBlockMap.
    view.pixels = region->mask.data;
    view.reduceBy8 = region->scaleFlag;
    view.spread = IntSqrt16(region->spanSquared < 0 ? 0 : region->spanSquared);
    view.roughness = -1;
    // The view may read only the mask: its sizes are the mask's.
    if (view.width != region->width || view.height != region->height) return S16(region->spanAux);
    int16_t enough = 0;
    MeasureRoughnessIn(&view, area, &enough);
    return enough ? view.roughness : S16(region->spanAux);
}

// An existing map is kept with its values. A new one is attached after both allocations have
// succeeded, so the record does not point to a half-built map.
FqStatus EnsureRelOrientation(RegionRecord* r) {
    if (r->relOrientation != nullptr) return FQ_OK;
    I16Map* m = NewZeroed<I16Map>();
    if (m == nullptr) return FQ_ERR_PARAM;
    if (CreateI16Map(r->height, r->width, m) != FQ_OK) {
        MemFree(m);
        return FQ_ERR_PARAM;
    }
    FillI16Map(0, m);
    r->relOrientation = m;
    return FQ_OK;
}

// Replaces any earlier block mask with one the size of the region. Without a corner set it is all
// zeros.
FqStatus BuildBlockMask(RegionRecord* r) {
    ReleaseBlockMask(r);
    ByteMap* m = NewZeroed<ByteMap>();
    if (m == nullptr) return FQ_ERR_PARAM;
    if (CreateByteMap(r->height, r->width, m) != FQ_OK) {
        MemFree(m);
        return FQ_ERR_PARAM;
    }
    FillByteMap(0, m);
    if (r->cornerSet != nullptr) PaintCornerBlocks(r->cornerSet, m);
    r->blockMask = m;
    return FQ_OK;
}

FqStatus BuildCornerSet(int16_t kind, RegionRecord* r) {
    // The block mask is painted from the corners, so it is dropped before they change. A kind
    // other than 1 stops after this and keeps the existing corners.
    ReleaseBlockMask(r);
    if (kind != 1) return FQ_OK;
    ReleaseCorners(r);
    CornerSet* set = NewZeroed<CornerSet>();
    if (set == nullptr) return FQ_ERR_PARAM;
    if (CreateCornerSet(10, set) != FQ_OK) {
        MemFree(set);
        return FQ_ERR_PARAM;
    }
    BuildCornerPoints(PackXY(r->width, r->height), 0, set);
    // The set must be attached before BuildBlockMask runs, which paints from r->cornerSet.
    r->cornerSet = set;
    return BuildBlockMask(r);
}

// A source without corners leaves r unchanged and counts as success. r must be a different record,
// because its own set is released before the source's is read.
FqStatus TransformCornerSet(const RegionRecord* source, const RegistrationField* field, RegionRecord* r) {
    (void)field;
    if (source->cornerSet == nullptr) return FQ_OK;
    ReleaseCorners(r);
    CornerSet* set = NewZeroed<CornerSet>();
    if (set == nullptr) return FQ_ERR_PARAM;
    if (CreateCornerSet(10, set) != FQ_OK) {
        MemFree(set);
        return FQ_ERR_PARAM;
    }
    TranslateCornerSet(source->cornerSet, r, set);
    r->cornerSet = set;
    return FQ_OK;
}

// Hands back an empty 32-bin histogram, clearing and reusing the present one where possible.
FqStatus EnsureHistogram(RegionRecord* r) {
    if (r->histogram != nullptr) {
        ClearHistogram(r->histogram);
        return FQ_OK;
    }
    Histogram* h = NewZeroed<Histogram>();
    if (h == nullptr) return FQ_ERR_PARAM;
    if (CreateHistogram(32, 0, 255, h) != FQ_OK) {
        MemFree(h);
        return FQ_ERR_PARAM;
    }
    r->histogram = h;
    return FQ_OK;
}

// The old cache goes first, so after a failure the record has none.
FqStatus CreateSampleCache(int16_t capacity, RegionRecord* r) {
    ReleaseCache(r);
    SampleCache* c = NewZeroed<SampleCache>();
    if (c == nullptr) return FQ_ERR_PARAM;
    if (InitSampleCache(capacity, c) != FQ_OK) {
        MemFree(c);
        return FQ_ERR_PARAM;
    }
    r->sampleCache = c;
    return FQ_OK;
}

// With rows at 0 the capacity is the region width; otherwise it follows from the number of blocks
// covering the rect.
FqStatus AllocSampleList(uint32_t blockSize, const Rect16* rect, int16_t rows, RegionRecord* r) {
    ReleaseSamples(r);
    SampleList* list = NewZeroed<SampleList>();
    if (list == nullptr) return FQ_ERR_PARAM;
    int32_t capacity = r->width;
    if (rows != 0) {
        // A block side of at least 1 keeps the divisions below valid.
        const int32_t bx = Max(PackedX(blockSize), 1), by = Max(PackedY(blockSize), 1);
        const int32_t cx = (RectWidth(*rect) + bx - 1) / bx, cy = (RectHeight(*rect) + by - 1) / by;
        // A rect 100 wide and 60 high with 16 by 16 blocks rounds up to cx = 7 and cy = 4, giving
        // 9 * 4 + 11 * 2 = 58 entries.
        capacity = (cx + 2) * cy + (cx + 4) * 2;
    }
    // Capped before narrowing, as a larger count would wrap to a negative one.
    if (CreateSampleList(S16(Min(capacity, 32767)), 5, list) != FQ_OK) {
        MemFree(list);
        return FQ_ERR_PARAM;
    }
    r->samples = list;
    r->ownsSamples = 1;
    return FQ_OK;
}

FqStatus GroupSamplesByBlock(RegionRecord* r) {
    FqStatus s = FQ_OK;
    if (r->cornerSet != nullptr && r->samples != nullptr)
        s = SortSamplesByLabel(S16(Min(r->cornerSet->count + 1, kMaxSampleRuns)), r->samples);
    // The block mask is dropped even if sorting failed or there was nothing to sort.
    ReleaseBlockMask(r);
    return s;
}

// Copies a rectangle of the source so that its centre lands on r's centre, leaving cells outside
// the source at zero. A mask r already owns is reused and allocate is ignored. The cell count and
// bounds are not measured here, so the caller has to set them.
FqStatus CropRegionInto(const RegionRecord* source, Point16 topLeft, Point16 bottomRight, int16_t allocate,
                        RegionRecord* r) {
    if (!r->ownsMask || r->mask.data == nullptr) {
        Rect16 rect{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
        // For values other than 1, allocate scales the size and rounds it down to even: width 7
        // with 3 gives 21 / 2 * 2 = 20. A value of 0 gives size 0, which the allocation refuses.
        const int32_t w = RectWidth(rect) * allocate / 2 * 2, h = RectHeight(rect) * allocate / 2 * 2;
        FqStatus s = AllocRegionMask(S16(allocate == 1 ? RectWidth(rect) : w),
                                     S16(allocate == 1 ? RectHeight(rect) : h), source->scaleFlag, r);
        if (s != FQ_OK) return s;
    }
    FillByteMap(0, &r->mask);
    if (topLeft.y > bottomRight.y || source->mask.data == nullptr) return FQ_OK;
    // For x from 10 to 19 the centre is 15; with r's centre at 5, column 10 lands on 0 and column
    // 19 on 9.
    const int32_t cx = (topLeft.x + bottomRight.x + 1) / 2, cy = (topLeft.y + bottomRight.y + 1) / 2;
    for (int32_t y = topLeft.y; y <= bottomRight.y; y++) {
        const int32_t ty = y - cy + r->centreY;
        if (y < 0 || y >= source->height || ty < 0 || ty >= r->height) continue;
        for (int32_t x = topLeft.x; x <= bottomRight.x; x++) {
            const int32_t tx = x - cx + r->centreX;
            if (x < 0 || x >= source->width || tx < 0 || tx >= r->width) continue;
            r->mask.data[ty * r->width + tx] = MaskAt(source, x, y);
        }
    }
    return FQ_OK;
}

// Hands entries from one list to the other, up to maxCount, and writes first and second into them
// unless they are -1. Entries must start with at least four int16_t fields.
void MoveListEntries(PtrArray* source, int16_t maxCount, int16_t first, int16_t second, PtrArray* target) {
    int32_t moved = 0;
    for (int32_t i = 0; i < source->count && moved < maxCount; i++) {
        if (source->data[i] == nullptr) continue;
        // Tested before the fields are written, so an entry that does not fit stays in the source
        // unaltered.
        if (target->count >= target->capacity) break;
        int16_t* fields = static_cast<int16_t*>(source->data[i]);
        if (first != -1) fields[2] = first;
        if (second != -1) fields[3] = second;
        target->data[target->count++] = source->data[i];
        // Clearing the slot leaves the entry with a single holder. The source's count stays the
        // same, so its readers must accept null slots.
        source->data[i] = nullptr;
        moved++;
    }
}

// Copies a rectangle of the source into a mask large enough for both that rectangle and its
// footprint under the prior, with the source's centre as the common origin.
FqStatus CopyRegionFootprint(const RegionRecord* source, const Rect16* rect, const PosePrior* prior, int16_t step,
                             RegionRecord* r) {
    Rect16 centred = *rect;
    OffsetRectXY(S16(-source->centreX), S16(-source->centreY), &centred);
    Rect16 reach = centred;
    PriorFootprint(prior, step, &reach);
    UnionRect(&centred, &reach);
    int32_t w = RectWidth(reach), h = RectHeight(reach);
    // Rounds an odd width up to even, for example 45 to 46.
    w += w & 1;
    FqStatus s = AllocRegionMaskAt(PackXY(w, h), PackXY(-reach.x0, -reach.y0), source->scaleFlag, r);
    if (s != FQ_OK) return s;
    // The crop lands the rect's centre on r's centre: place it so that the
    // source's centre lands on r's.
    Point16 c;
    RectCentre(&centred, &c);
    // With source centre 50, rect x from 40 to 79, c.x = 10 and r's centre at 20, the crop maps
    // source column 50 to 50 - 60 + 30 = 20.
    r->centreX = S16(r->centreX + c.x);
    r->centreY = S16(r->centreY + c.y);
    // The mask was allocated above, so passing 0 for allocate has no effect and the crop writes
    // into it.
    s = CropRegionInto(source, Point16{rect->x0, rect->y0}, Point16{rect->x1, rect->y1}, 0, r);
    // The shifted centre served the crop alone; the lasting one is the position of the source's
    // centre in the new mask.
    r->centreX = S16(-reach.x0);
    r->centreY = S16(-reach.y0);
    r->spanSquared = source->spanSquared;
    r->spanAux = source->spanAux;
    // Count and extent depend on the cells that were kept, so they are measured anew, whereas the
    // span values are taken over from the source.
    CountRegionCells(r);
    MeasureRegionExtent(r);
    return s;
}

}  // namespace ridgemx
