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
int32_t FloorDiv4(int32_t v) { return v >= 0 ? v / 4 : -((-v + 3) / 4); }
int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The neighbour tables of one axis: a source index and the step to its
// neighbour for positions first - q .. last + q; false outside them.
struct AxisTable {
    int32_t first, last, q, size;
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
        if (*index + *step >= size) *step = 0;
        return true;
    }
};

}  // namespace

FqStatus RegisterRegion(const RegistrationField* field, const Rect16* rect, const Rect16* rectA, const Rect16* rectB,
                        const PosePrior* prior, RegionRecord* source, uint32_t blockSize, int16_t rowLength,
                        int16_t useCache, RegionRecord* r) {
    const int16_t angle = NormaliseAngle(field->pose.angle);
    const bool maps = !field->rigid && field->angleMap.data != nullptr && field->dxMap.data != nullptr &&
                      field->dyMap.data != nullptr;
    // 1. Samples of this angle made before.
    if (useCache && source->sampleCache != nullptr) {
        SampleList* cached = FindCachedSamples(source->sampleCache, angle);
        if (cached != nullptr) {
            ResetRegionRecord(r);
            ReleaseAllFeatures(r);
            r->samples = cached;
            r->ownsSamples = 0;
            r->ownsMask = 1;
            r->spanSquared = source->spanSquared;
            return FQ_OK;
        }
    }
    if (source->mask.data == nullptr) {
        ResetRegionRecord(r);
        return FQ_OK;
    }
    // 2. Output size.
    const int32_t m = Max(RectWidth(*rect), RectHeight(*rect));
    int32_t side = m;
    if (angle != 0 || field->pose.dx != 0 || field->pose.dy != 0) {
        const int32_t a = Abs(angle);
        side = ((Abs(CosQ(S16(a))) + Abs(SinQ(S16(a)))) * m + 64) / 128 + 4;
        side += side & 1;
    }
    if (maps) side += 10;
    // 3. The target rectangle.
    const int32_t blockDx = FloorDiv4(field->pose.dx), blockDy = FloorDiv4(field->pose.dy);
    const int32_t ex = field->pose.dx - 4 * blockDx, ey = field->pose.dy - 4 * blockDy;
    Point16 rc;
    RectCentre(rect, &rc);
    Rect16 target = *rectB;
    OffsetRectXY(S16(-rc.x), S16(-rc.y), &target);
    RotateRectBounds(angle, &target);
    target.x1 = S16(target.x1 + (ex + 2) / 4);
    target.y1 = S16(target.y1 + (ey + 2) / 4);
    if (maps) GrowRect(5, 5, &target);
    const int32_t q = Max(source->width, source->height) / 4;
    Rect16 clipA = *rectA;
    // The fixed window seen from the moved region.
    OffsetRectXY(S16(-blockDx), S16(-blockDy), &clipA);
    if (rowLength != 0) GrowRect(S16(q + prior->tolerance.dx), S16(q + prior->tolerance.dy), &clipA);
    IntersectRect(PackXY(clipA.x0, clipA.y0), PackXY(clipA.x1, clipA.y1), &target);
    OffsetRectXY(S16(side / 2), S16(side / 2), &target);
    ClipRectToSize(S16(side), S16(side), &target);
    if (target.x1 < target.x0 || target.y1 < target.y0) {
        ResetRegionRecord(r);
        return FQ_OK;
    }
    // 4. Neighbour tables over the source rect.
    const Rect16 src{S16(Max(rect->x0, 0)), S16(Max(rect->y0, 0)), S16(Min(rect->x1, source->width - 1)),
                     S16(Min(rect->y1, source->height - 1))};
    if (src.x1 < src.x0 || src.y1 < src.y0) {
        ResetRegionRecord(r);
        return FQ_OK;
    }
    const AxisTable cols{src.x0, src.x1, q, source->width}, rows{src.y0, src.y1, q, source->height};
    // 5. The target record.
    const int32_t tw = RectWidth(target), th = RectHeight(target);
    FqStatus status = AllocRegionMaskAt(PackXY(tw, th), PackXY(side / 2 - target.x0, side / 2 - target.y0),
                                        source->scaleFlag, r);
    if (status != FQ_OK) return status;
    status = AllocSampleList(blockSize, &target, rowLength, r);
    if (status == FQ_OK) status = TransformCornerSet(source, field, r);
    if (status != FQ_OK) {
        ResetRegionRecord(r);
        return status;
    }
    // 6. Clip rectangle (source rect, centred, in 1/128 cells) and origin.
    const int32_t clipX0 = (src.x0 - source->centreX) * 128 - 64, clipX1 = (src.x1 - source->centreX) * 128 + 64;
    const int32_t clipY0 = (src.y0 - source->centreY) * 128 - 64, clipY1 = (src.y1 - source->centreY) * 128 + 64;
    const int32_t s = SinQ(angle), c = CosQ(angle);
    const int32_t originX = -(ey * s + ex * c) / 4, originY = (ex * s - ey * c) / 4;
    const int32_t bx = Max(PackedX(blockSize), 1), by = Max(PackedY(blockSize), 1);
    SampleList* list = r->samples;
    const uint8_t* labels = source->blockMask != nullptr && source->blockMask->data != nullptr &&
                                    source->blockMask->rows == source->height &&
                                    source->blockMask->cols == source->width
                                ? source->blockMask->data
                                : source->mask.data;
    const int32_t sw = source->width;
    // 8. Every block of the target rectangle.
    for (int32_t ty = target.y0; ty <= target.y1; ty += by) {
        const int32_t y = ty - side / 2;
        for (int32_t tx = target.x0; tx <= target.x1; tx += bx) {
            const int32_t x = tx - side / 2;
            int32_t px = y * s + x * c + originX, py = y * c - x * s + originY;
            int32_t cellAngle = angle;
            if (maps) {
                // The correction word of this cell.
                const int32_t fx = field->width / 2 + ((px + 64) >> 7), fy = field->height / 2 + ((py + 64) >> 7);
                if (fx < 0 || fy < 0 || fx >= field->width || fy >= field->height) continue;
                const int32_t fi = fy * field->width + fx;
                const int32_t offset = Clamp(static_cast<int8_t>(field->angleMap.data[fi]), -32, 31);
                const int32_t t = (offset * 201 + 64) >> 7;
                const int32_t s2 = s + t * c / 128, c2 = c - t * s / 128;
                const int32_t ox = ex + static_cast<int8_t>(field->dxMap.data[fi]);
                const int32_t oy = ey + static_cast<int8_t>(field->dyMap.data[fi]);
                const int32_t qx = s2 * y + c2 * x - (oy * s2 + ox * c2) / 4;
                const int32_t qy = c2 * y - s2 * x + (ox * s2 - oy * c2) / 4;
                const int32_t rx = (qx + 64) & ~127, ry = (qy + 64) & ~127;
                if (rx < clipX0 - 64 || rx > clipX1 + 64 || ry < clipY0 - 64 || ry > clipY1 + 64) continue;
                px += Clamp(qx - px, -2048, 2047);
                py += Clamp(qy - py, -2048, 2047);
                cellAngle = angle + offset;
            }
            if (px < clipX0 || px > clipX1 || py < clipY0 || py > clipY1) continue;
            px += source->centreX * 128;
            py += source->centreY * 128;
            // 9. Sampling.
            const int32_t ix = px >> 7, iy = py >> 7, fx = px - ix * 128, fy = py - iy * 128;
            int32_t ci = 0, cs = 0, ri = 0, rs = 0;
            int32_t value = 0, cell = -1;
            if (cols.At(ix, &ci, &cs) && rows.At(iy, &ri, &rs)) {
                const uint8_t a = source->mask.data[ri * sw + ci], b = source->mask.data[ri * sw + ci + cs];
                const uint8_t cc = source->mask.data[(ri + rs) * sw + ci];
                const uint8_t d = source->mask.data[(ri + rs) * sw + ci + cs];
                if (a && b && cc && d) {
                    const int32_t db = static_cast<int8_t>(static_cast<uint8_t>(b - a));
                    const int32_t dc = static_cast<int8_t>(static_cast<uint8_t>(cc - a));
                    const int32_t dd = static_cast<int8_t>(static_cast<uint8_t>(d - a));
                    value = a + ((((dd - dc - db) * fx + dc * 128) * fy + (db * fx + 64) * 128) >> 14) + cellAngle;
                    cell = ri * sw + ci;
                }
            }
            if (cell < 0) {
                const int32_t nx = (px + 64) >> 7, ny = (py + 64) >> 7;
                if (nx >= src.x0 && nx <= src.x1 && ny >= src.y0 && ny <= src.y1 && source->mask.data[ny * sw + nx]) {
                    cell = ny * sw + nx;
                    value = source->mask.data[cell] + cellAngle;
                }
            }
            if (cell < 0) continue;
            uint8_t v = static_cast<uint8_t>(value);
            if (v == 0) v = 1;
            const int32_t rx = tx - target.x0, ry = ty - target.y0;
            r->mask.data[ry * tw + rx] = v;
            if (list->count < list->capacity) {
                const int32_t index = ry * rowLength + rx;
                list->samples[list->count++] = SampleEntry{static_cast<uint16_t>(index), v, labels[cell]};
            }
        }
    }
    // 10. The sample list's runs.
    if (maps) {
        ReleaseSampleList(list);
        list->count = 0;
    } else {
        list->runEnds[0] = S16(list->count - 1);
        list->runCount = 1;
        list->rowLength = rowLength;
    }
    list->originX = r->centreX;
    list->originY = r->centreY;
    if (labels == source->mask.data && list->count > 0) SetSampleLabels(list, 0);
    if (r->blockMask != nullptr) {
        FreeByteMap(r->blockMask);
        MemFree(r->blockMask);
        r->blockMask = nullptr;
    }
    // 11. Kept for the angle; interleaved for the early exit.
    if (useCache && source->sampleCache != nullptr && !maps &&
        StoreCachedSamples(source->sampleCache, angle, list) == FQ_OK)
        r->ownsSamples = 0;
    r->spanSquared = source->spanSquared;
    r->spanAux = source->spanAux;
    r->refWidth = source->refWidth;
    if (rowLength != 0 && !maps && list->count >= 2) InterleaveSamples(list);
    return FQ_OK;
}

}  // namespace ridgemx
