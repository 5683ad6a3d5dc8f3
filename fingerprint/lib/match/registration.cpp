// Block registration: a region resampled into a new record under a pose or
// a registration field, with the samples the pose search scores.
#include <cstring>

#include "fixed_math.h"
#include "fq_memory.h"
#include "match.h"

namespace ridgemx {

namespace {

int16_t S16(int32_t v) { return static_cast<int16_t>(v); }
int32_t Abs(int32_t v) { return v < 0 ? -v : v; }
int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
// Rounds towards minus infinity, where C++ division rounds towards zero. A shift of -5 quarter
// cells gives -2 whole cells and leaves a remainder of 3, so the remainder stays in 0..3 for
// either sign.
int32_t FloorDiv4(int32_t v) { return v >= 0 ? v / 4 : -((-v + 3) / 4); }
int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The neighbour tables of one axis: a source index and the step to its
// neighbour for positions first - q .. last + q; false outside them.
struct AxisTable {
    int32_t first, last, q, size;
    // Positions before first use the cell just outside it, positions from last onwards use last,
    // and both ends reach up to q cells out. A step of 0 makes the neighbour the same cell, so the
    // bilinear read stays inside the array.
    bool At(int32_t i, int32_t* index, int32_t* step) const {
        if (i < first - q || i > last + q) return false;
        if (i < first) {
            *index = Max(first - 1, 0);
            *step = 1;
        } else if (i < last) {
            *index = i;
            *step = 1;
        } else {
            *index = last;
            *step = last < size - 1 ? 1 : 0;
        }
        // Covers a source one cell wide, where index 0 with step 1 would read past the end.
        if (*index + *step >= size) *step = 0;
        return true;
    }
};

// Where a registration writes: the output square's side, the target
// rectangle in it, the source rect clipped to the source, and the field's
// shift remainder in quarter cells.
struct Layout {
    int32_t side;
    Rect16 target;
    Rect16 src;
    int32_t ex, ey;
    int32_t q;
};

// Samples of this angle made before: r takes them and the resampling is
// skipped.
bool TakeCachedSamples(const RegionRecord* source, int16_t angle, RegionRecord* r) {
    // A hit fills the sample list and the squared span but makes no mask.
    SampleList* cached = FindCachedSamples(source->sampleCache, angle);
    if (cached == nullptr) return false;
    ResetRegionRecord(r);
    ReleaseAllFeatures(r);
    r->samples = cached;
    // The list still belongs to the cache, so r must not release it.
    r->ownsSamples = 0;
    r->ownsMask = 1;
    r->spanSquared = source->spanSquared;
    return true;
}

// The output size and the target rectangle; false when nothing is left to
// resample.
bool PlanLayout(const RegistrationField* field, const Rect16* rect, const Rect16* rectA, const Rect16* rectB,
                const PosePrior* prior, const RegionRecord* source, int16_t rowLength, int16_t angle, bool maps,
                Layout* l) {
    const int32_t m = Max(RectWidth(*rect), RectHeight(*rect));
    l->side = m;
    if (angle != 0 || field->pose.dx != 0 || field->pose.dy != 0) {
        const int32_t a = Abs(angle);
        // Side of the square that holds the rotated region, with sine and cosine in 1/128. For m =
        // 40 and both at 91, (182 * 40 + 64) / 128 = 57, plus 4 for margin is 61, and the next
        // line makes it 62. An even side puts the centre at exactly side / 2.
        l->side = ((Abs(CosQ(S16(a))) + Abs(SinQ(S16(a)))) * m + 64) / 128 + 4;
        l->side += l->side & 1;
    }
    // Matches the five cells by which the target grows on each side below, since the maps can move
    // cells beyond the rigid outline.
    if (maps) l->side += 10;
    // The pose shift is in quarter cells. Its whole-cell part moves the clip window below, and
    // just the remainder ex, ey is resampled, so dx = -5 splits into a block shift of -2 and ex =
    // 3.
    const int32_t blockDx = FloorDiv4(field->pose.dx), blockDy = FloorDiv4(field->pose.dy);
    l->ex = field->pose.dx - 4 * blockDx;
    l->ey = field->pose.dy - 4 * blockDy;
    Point16 rc;
    RectCentre(rect, &rc);
    Rect16& target = l->target;
    // The target is built around the centre of rect, because rotation is about the origin. It
    // moves to the middle of the output square after it has been cut by the window, which is in
    // the same centred frame.
    target = *rectB;
    OffsetRectXY(S16(-rc.x), S16(-rc.y), &target);
    RotateRectBounds(angle, &target);
    // The right and bottom edges gain a cell when the remainder is 2 or 3 quarters, as the content
    // then reaches into the next cell.
    target.x1 = S16(target.x1 + (l->ex + 2) / 4);
    target.y1 = S16(target.y1 + (l->ey + 2) / 4);
    if (maps) GrowRect(5, 5, &target);
    l->q = Max(source->width, source->height) / 4;
    Rect16 clipA = *rectA;
    // The fixed window seen from the moved region.
    OffsetRectXY(S16(-blockDx), S16(-blockDy), &clipA);
    // With a row length the window is widened by the margin q and the prior's tolerance, which
    // keeps blocks that a shifted pose could bring into the window.
    if (rowLength != 0) GrowRect(S16(l->q + prior->tolerance.dx), S16(l->q + prior->tolerance.dy), &clipA);
    IntersectRect(PackXY(clipA.x0, clipA.y0), PackXY(clipA.x1, clipA.y1), &target);
    OffsetRectXY(S16(l->side / 2), S16(l->side / 2), &target);
    ClipRectToSize(S16(l->side), S16(l->side), &target);
    // Rectangles include both ends, so x1 == x0 is still one cell wide and x1 < x0 is empty.
    if (target.x1 < target.x0 || target.y1 < target.y0) return false;
    l->src = Rect16{S16(Max(rect->x0, 0)), S16(Max(rect->y0, 0)), S16(Min(rect->x1, source->width - 1)),
                    S16(Min(rect->y1, source->height - 1))};
    return l->src.x1 >= l->src.x0 && l->src.y1 >= l->src.y0;
}

// The scan's fixed quantities: the rigid rotation, its origin and the source
// rect in centred 1/128 cells.
struct Scan {
    int32_t s, c;
    int32_t originX, originY;
    int32_t clipX0, clipX1, clipY0, clipY1;
};

// The field's correction at target cell (x, y) applied to the rigid source
// position (px, py); false when the cell is skipped.
bool CorrectPosition(const RegistrationField* field, const Scan& k, const Layout& l, int32_t x, int32_t y,
                     int32_t* px, int32_t* py, int32_t* cellAngle) {
    // The field is read at the rigid source position rounded to the nearest cell, with its own
    // centre at width / 2, height / 2. It is therefore indexed by source cells, not target cells.
    const int32_t fx = field->width / 2 + ((*px + 64) >> 7), fy = field->height / 2 + ((*py + 64) >> 7);
    if (fx < 0 || fy < 0 || fx >= field->width || fy >= field->height) return false;
    const int32_t fi = fy * field->width + fx;
    const int32_t offset = Clamp(static_cast<int8_t>(field->angleMap.data[fi]), -32, 31);
    const int32_t t = (offset * 201 + 64) >> 7;
    // First-order rotation by the small extra angle: sin + t * cos and cos - t * sin, with t in
    // 1/128. An offset of 10 gives t = (2010 + 64) >> 7 = 16. The clamp above keeps the offset
    // small enough for this form.
    const int32_t s2 = k.s + t * k.c / 128, c2 = k.c - t * k.s / 128;
    const int32_t ox = l.ex + static_cast<int8_t>(field->dxMap.data[fi]);
    const int32_t oy = l.ey + static_cast<int8_t>(field->dyMap.data[fi]);
    // Same inverse rotation as the rigid one, but with the corrected angle and with the map's
    // shift added to the remainder. Shifts are in quarter cells, hence the division by 4.
    const int32_t qx = s2 * y + c2 * x - (oy * s2 + ox * c2) / 4;
    const int32_t qy = c2 * y - s2 * x + (ox * s2 - oy * c2) / 4;
    const int32_t rx = (qx + 64) & ~127, ry = (qy + 64) & ~127;
    // A cell rejected here leaves px, py and cellAngle untouched. One that passes moves by at most
    // 2048 / 128 = 16 cells along an axis.
    if (rx < k.clipX0 - 64 || rx > k.clipX1 + 64 || ry < k.clipY0 - 64 || ry > k.clipY1 + 64) return false;
    *px += Clamp(qx - *px, -2048, 2047);
    *py += Clamp(qy - *py, -2048, 2047);
    *cellAngle += offset;
    return true;
}

// The source's orientation at (px, py) (1/128 cells, source origin) turned
// by cellAngle: bilinear between four set cells, else the nearest set cell
// inside the source rect; false when there is none.
bool SampleSource(const RegionRecord* source, const AxisTable& cols, const AxisTable& rows, const Rect16& src,
                  int32_t px, int32_t py, int32_t cellAngle, uint8_t* out, int32_t* cellOut) {
    const int32_t sw = source->width;
    const uint8_t* mask = source->mask.data;
    // The shift rounds down for negative positions too, so fx and fy stay in 0..127: px = -1 gives
    // ix = -1 and fx = 127.
    const int32_t ix = px >> 7, iy = py >> 7, fx = px - ix * 128, fy = py - iy * 128;
    int32_t ci = 0, cs = 0, ri = 0, rs = 0;
    int32_t value = 0, cell = -1;
    if (cols.At(ix, &ci, &cs) && rows.At(iy, &ri, &rs)) {
        const uint8_t a = mask[ri * sw + ci], b = mask[ri * sw + ci + cs];
        const uint8_t cc = mask[(ri + rs) * sw + ci];
        const uint8_t d = mask[(ri + rs) * sw + ci + cs];
        // Zero marks an unset cell, so one unset corner rules out interpolation and leaves the
        // choice to the nearest cell.
        if (a && b && cc && d) {
            // Orientations wrap at 256, and the signed byte takes the short way round: a = 250 and
            // b = 4 give 10, not -246.
            const int32_t db = static_cast<int8_t>(static_cast<uint8_t>(b - a));
            const int32_t dc = static_cast<int8_t>(static_cast<uint8_t>(cc - a));
            const int32_t dd = static_cast<int8_t>(static_cast<uint8_t>(d - a));
            // Bilinear sum scaled by 2^14, where 64 * 128 is the rounding half. With a = 250, db =
            // 10, fx = 64 and fy = 0 it adds (704 * 128) >> 14 = 5, giving 255 before cellAngle.
            value = a + ((((dd - dc - db) * fx + dc * 128) * fy + (db * fx + 64) * 128) >> 14) + cellAngle;
            cell = ri * sw + ci;
        }
    }
    if (cell < 0) {
        const int32_t nx = (px + 64) >> 7, ny = (py + 64) >> 7;
        if (nx >= src.x0 && nx <= src.x1 && ny >= src.y0 && ny <= src.y1 && mask[ny * sw + nx]) {
            cell = ny * sw + nx;
            value = mask[cell] + cellAngle;
        }
    }
    if (cell < 0) return false;
    // The cast wraps the turned orientation into a byte. A result of 0 becomes 1 because 0 would
    // read as unset.
    uint8_t v = static_cast<uint8_t>(value);
    if (v == 0) v = 1;
    *out = v;
    *cellOut = cell;
    return true;
}

// Every block of the target rectangle into r's mask and sample list.
void ResampleBlocks(const RegistrationField* field, const RegionRecord* source, const Layout& l, int16_t angle,
                    bool maps, uint32_t blockSize, int16_t rowLength, const uint8_t* labels, RegionRecord* r) {
    Scan k;
    // The limits lie half a cell outside the centres of the edge cells, so positions covered by
    // those cells are kept.
    k.clipX0 = (l.src.x0 - source->centreX) * 128 - 64;
    k.clipX1 = (l.src.x1 - source->centreX) * 128 + 64;
    k.clipY0 = (l.src.y0 - source->centreY) * 128 - 64;
    k.clipY1 = (l.src.y1 - source->centreY) * 128 + 64;
    k.s = SinQ(angle);
    k.c = CosQ(angle);
    // The remainder shift turned back into the source frame. With ex = 2, ey = 0, c = 128 and s =
    // 0 it is -256 / 4 = -64, half a cell.
    k.originX = -(l.ey * k.s + l.ex * k.c) / 4;
    k.originY = (l.ex * k.s - l.ey * k.c) / 4;
    const AxisTable cols{l.src.x0, l.src.x1, l.q, source->width}, rows{l.src.y0, l.src.y1, l.q, source->height};
    // A block step of 0 is raised to 1, as the loops would otherwise not advance.
    const int32_t bx = Max(PackedX(blockSize), 1), by = Max(PackedY(blockSize), 1);
    const int32_t tw = RectWidth(l.target);
    SampleList* list = r->samples;
    for (int32_t ty = l.target.y0; ty <= l.target.y1; ty += by) {
        const int32_t y = ty - l.side / 2;
        for (int32_t tx = l.target.x0; tx <= l.target.x1; tx += bx) {
            const int32_t x = tx - l.side / 2;
            // The map runs from target to source, so a target cell is filled at most once and
            // rotation leaves no holes between cells.
            int32_t px = y * k.s + x * k.c + k.originX, py = y * k.c - x * k.s + k.originY;
            int32_t cellAngle = angle;
            if (maps && !CorrectPosition(field, k, l, x, y, &px, &py, &cellAngle)) continue;
            if (px < k.clipX0 || px > k.clipX1 || py < k.clipY0 || py > k.clipY1) continue;
            uint8_t v = 0;
            int32_t cell = -1;
            if (!SampleSource(source, cols, rows, l.src, px + source->centreX * 128, py + source->centreY * 128,
                              cellAngle, &v, &cell))
                continue;
            const int32_t rx = tx - l.target.x0, ry = ty - l.target.y0;
            r->mask.data[ry * tw + rx] = v;
            // A full list drops further samples, but the mask cell has already been written.
            if (list->count < list->capacity) {
                // The mask uses rows of tw cells, while sample indices use rows of rowLength, the
                // stride of the mask they are later scored against. For rx = 3, ry = 2 and
                // rowLength = 64 the index is 131.
                const int32_t index = ry * rowLength + rx;
                list->samples[list->count++] = SampleEntry{static_cast<uint16_t>(index), v, labels[cell]};
            }
        }
    }
}

// The sample list's runs, the cache and the interleave.
void FinishSamples(const RegionRecord* source, int16_t angle, bool maps, int16_t rowLength, int16_t useCache,
                   const uint8_t* labels, RegionRecord* r) {
    SampleList* list = r->samples;
    // A result made with maps keeps its mask alone: the samples are released, and it is neither
    // cached nor interleaved.
    if (maps) {
        ReleaseSampleList(list);
        list->count = 0;
    } else {
        // The whole list forms one run. An empty list gets an end of -1, which ScoreSampleRuns
        // reads as a run without samples.
        list->runEnds[0] = S16(list->count - 1);
        list->runCount = 1;
        list->rowLength = rowLength;
    }
    list->originX = r->centreX;
    list->originY = r->centreY;
    // When the labels came from the source mask they are orientations, not labels, so they are
    // replaced.
    if (labels == source->mask.data && list->count > 0) SetSampleLabels(list, 0);
    if (r->blockMask != nullptr) {
        FreeByteMap(r->blockMask);
        MemFree(r->blockMask);
        r->blockMask = nullptr;
    }
    // Kept for the angle; interleaved for the early exit.
    if (useCache && source->sampleCache != nullptr && !maps &&
        StoreCachedSamples(source->sampleCache, angle, list) == FQ_OK)
        r->ownsSamples = 0;
    // If the cache accepted the list above, r has already given up ownership; after a failed store
    // r still owns it.
    r->spanSquared = source->spanSquared;
    r->spanAux = source->spanAux;
    r->refWidth = source->refWidth;
    if (rowLength != 0 && !maps && list->count >= 2) InterleaveSamples(list);
}

}  // namespace

// Tries the cache first, then plans the layout, allocates, resamples and finishes. An empty layout
// or a source without a mask returns FQ_OK with a reset record, so callers must not take success
// to mean that there are samples.
FqStatus RegisterRegion(const RegistrationField* field, const Rect16* rect, const Rect16* rectA, const Rect16* rectB,
                        const PosePrior* prior, RegionRecord* source, uint32_t blockSize, int16_t rowLength,
                        int16_t useCache, RegionRecord* r) {
    const int16_t angle = NormaliseAngle(field->pose.angle);
    const bool maps = !field->rigid && field->angleMap.data != nullptr && field->dxMap.data != nullptr &&
                      field->dyMap.data != nullptr;
    // The lookup uses the angle alone; the rectangles and the shift play no part in a hit.
    if (useCache && source->sampleCache != nullptr && TakeCachedSamples(source, angle, r)) return FQ_OK;
    Layout l;
    if (source->mask.data == nullptr ||
        !PlanLayout(field, rect, rectA, rectB, prior, source, rowLength, angle, maps, &l)) {
        ResetRegionRecord(r);
        return FQ_OK;
    }
    const int32_t tw = RectWidth(l.target), th = RectHeight(l.target);
    // The mask covers just the target, so the centre of the square is passed relative to the
    // target's corner: side 62 and x0 = 10 put it at 21.
    FqStatus status = AllocRegionMaskAt(PackXY(tw, th), PackXY(l.side / 2 - l.target.x0, l.side / 2 - l.target.y0),
                                        source->scaleFlag, r);
    if (status != FQ_OK) return status;
    status = AllocSampleList(blockSize, &l.target, rowLength, r);
    if (status == FQ_OK) status = TransformCornerSet(source, field, r);
    // r already holds its mask at this point, so a later failure resets the record before
    // returning.
    if (status != FQ_OK) {
        ResetRegionRecord(r);
        return status;
    }
    // Labels are read with a source cell index, so the block mask is used just when its size
    // equals the source's; otherwise the orientation mask stands in.
    const uint8_t* labels = source->blockMask != nullptr && source->blockMask->data != nullptr &&
                                    source->blockMask->rows == source->height &&
                                    source->blockMask->cols == source->width
                                ? source->blockMask->data
                                : source->mask.data;
    ResampleBlocks(field, source, l, angle, maps, blockSize, rowLength, labels, r);
    FinishSamples(source, angle, maps, rowLength, useCache, labels, r);
    return FQ_OK;
}

}  // namespace ridgemx
