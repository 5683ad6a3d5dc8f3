/*
 * Computes sizes, moves, scalings, clips and centres of rectangles whose last row and column
 * belong to them, which is why 1 is added for a size and taken off for a far corner. Nothing is
 * checked for emptiness on the way: a clip that leaves nothing yields crossed corners, and the
 * width and height functions turn those into 0. Packed arguments are unpacked as signed halves and
 * handed to the plain versions.
 */
#include "rect.h"

namespace ridgemx {
namespace {

// Keeps the low 16 bits rather than saturating: 40000 becomes -25536.
int16_t S16(int32_t v) { return static_cast<int16_t>(v); }

int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

// Toward minus infinity.
int16_t FloorDivide(int32_t v, int32_t k) { return S16(v < 0 ? (v - k + 1) / k : v / k); }

}  // namespace

void SetRect(int16_t x0, int16_t y0, int16_t x1, int16_t y1, Rect16* r) { *r = Rect16{x0, y0, x1, y1}; }

// A size of 0 gives a last corner of -1, which is an empty rectangle.
void RectFromSize(int16_t w, int16_t h, Rect16* r) { *r = Rect16{0, 0, S16(w - 1), S16(h - 1)}; }

// For an even s the point lies just right of the middle: 100 with s = 8 gives 96..103.
void RectAroundPoint(Point16 point, int16_t s, Rect16* r) {
    int16_t x0 = S16(point.x - s / 2), y0 = S16(point.y - s / 2);
    *r = Rect16{x0, y0, S16(x0 + s - 1), S16(y0 + s - 1)};
}

// The size is twice halfSize, so centre 100 and half size 4 give 96..103, for which RectCentre
// returns 100 again.
void RectAroundCentre(uint32_t centre, uint32_t halfSize, Rect16* r) {
    int32_t cx = PackedX(centre), cy = PackedY(centre), hx = PackedX(halfSize), hy = PackedY(halfSize);
    *r = Rect16{S16(cx - hx), S16(cy - hy), S16(cx + hx - 1), S16(cy + hy - 1)};
}

int16_t RectWidth(Rect16 r) { return r.x0 > r.x1 ? 0 : S16(r.x1 - r.x0 + 1); }

int16_t RectHeight(Rect16 r) { return r.y0 > r.y1 ? 0 : S16(r.y1 - r.y0 + 1); }

// The product must stay within 32767 to be read as an area, since it is cut to 16 bits.
int16_t RectArea(Rect16 r) { return S16(RectWidth(r) * RectHeight(r)); }

void OffsetRectXY(int16_t dx, int16_t dy, Rect16* r) {
    *r = Rect16{S16(r->x0 + dx), S16(r->y0 + dy), S16(r->x1 + dx), S16(r->y1 + dy)};
}

void OffsetRect(uint32_t offset, Rect16* r) { OffsetRectXY(PackedX(offset), PackedY(offset), r); }

void CopyOffsetRect(uint32_t offset, const Rect16* source, Rect16* destination) {
    *destination = *source;
    OffsetRect(offset, destination);
}

void ScaleRect(int16_t k, Rect16* r) { *r = Rect16{S16(r->x0 * k), S16(r->y0 * k), S16(r->x1 * k), S16(r->y1 * k)}; }

// Treats the source as cells of k by k pixels, so the far corner becomes the last pixel of its
// cell: cells 0..3 with k = 8 give 0..31, where ScaleRect alone gives 0..24.
void ScaleRectCells(const Rect16* source, int16_t k, Rect16* destination) {
    Rect16 s = *source;
    ScaleRect(k, &s);
    s.x1 = S16(s.x1 + k - 1);
    s.y1 = S16(s.y1 + k - 1);
    *destination = s;
}

// Gives the range of k-sized cells the rectangle touches. Flooring keeps negative positions in
// their own cell: with k = 8, -1 falls in cell -1, not 0.
void DivideRect(int16_t k, Rect16* r) {
    if (k <= 0) return;
    *r = Rect16{FloorDivide(r->x0, k), FloorDivide(r->y0, k), FloorDivide(r->x1, k), FloorDivide(r->y1, k)};
}

void GrowRect(int16_t gx, int16_t gy, Rect16* r) {
    *r = Rect16{S16(r->x0 - gx), S16(r->y0 - gy), S16(r->x1 + gx), S16(r->y1 + gy)};
}

void GrowRect(uint32_t growth, Rect16* r) { GrowRect(PackedX(growth), PackedY(growth), r); }

void IntersectRect(uint32_t first, uint32_t last, Rect16* r) {
    *r = Rect16{S16(Max(r->x0, PackedX(first))), S16(Max(r->y0, PackedY(first))), S16(Min(r->x1, PackedX(last))),
                S16(Min(r->y1, PackedY(last)))};
}

void ClipRectToSize(int16_t w, int16_t h, Rect16* r) { IntersectRect(PackXY(0, 0), PackXY(w - 1, h - 1), r); }

// Corners are merged as they stand, so an empty rectangle still stretches the result.
void UnionRect(const Rect16* a, Rect16* b) {
    *b = Rect16{S16(Min(a->x0, b->x0)), S16(Min(a->y0, b->y0)), S16(Max(a->x1, b->x1)), S16(Max(a->y1, b->y1))};
}

void RectCentre(const Rect16* r, Point16* centre) {
    *centre = Point16{S16((r->x0 + r->x1 + 1) / 2), S16((r->y0 + r->y1 + 1) / 2)};
}

void CentreRectAtOrigin(Rect16* r) {
    Point16 c;
    RectCentre(r, &c);
    OffsetRectXY(S16(-c.x), S16(-c.y), r);
}

void CopyCentredRect(const Rect16* source, Rect16* destination) {
    *destination = *source;
    CentreRectAtOrigin(destination);
}

int16_t SameRectSize(const Rect16* a, const Rect16* b) {
    return RectWidth(*a) == RectWidth(*b) && RectHeight(*a) == RectHeight(*b) ? 1 : 0;
}

int16_t RectAlignedTo(const Rect16* r, int16_t k) {
    if (k <= 0) return 0;
    // The far corner is inclusive, so the position after it must be the multiple: 16..23 is
    // aligned to 8.
    return r->x0 % k == 0 && r->y0 % k == 0 && (r->x1 + 1) % k == 0 && (r->y1 + 1) % k == 0 ? 1 : 0;
}

int16_t MinRectWidth3(const Rect16* a, const Rect16* b, const Rect16* c) {
    return S16(Min(Min(RectWidth(*a), RectWidth(*b)), RectWidth(*c)));
}

int16_t MinRectHeight3(const Rect16* a, const Rect16* b, const Rect16* c) {
    return S16(Min(Min(RectHeight(*a), RectHeight(*b)), RectHeight(*c)));
}

// Limits r so that, once shifted and shrunk by the margin, it lies inside clip; sides already
// inside keep their place. In x, 0..99 with shift 10, margin 5 and clip 0..79 becomes 0..74, as 74
// + 10 - 5 = 79.
void ClipRectShifted(uint32_t margin, uint32_t shift, const Rect16* clip, Rect16* r) {
    int32_t mx = PackedX(margin), my = PackedY(margin), sx = PackedX(shift), sy = PackedY(shift);
    *r = Rect16{S16(Max(r->x0 + sx + mx, clip->x0) - mx - sx), S16(Max(r->y0 + sy + my, clip->y0) - my - sy),
                S16(Min(r->x1 + sx - mx, clip->x1) + mx - sx), S16(Min(r->y1 + sy - my, clip->y1) + my - sy)};
}

}  // namespace ridgemx
