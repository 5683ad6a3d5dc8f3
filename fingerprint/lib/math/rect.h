// Rectangles with inclusive corners; x0 > x1 or y0 > y1 is empty. Some
// operations take a point pair packed into one word, x in the low half.
// Results are kept in 16 bits.
#pragma once

#include <cstdint>

namespace ridgemx {

struct Rect16 {
    int16_t x0;
    int16_t y0;
    int16_t x1;
    int16_t y1;
};

struct Point16 {
    int16_t x;
    int16_t y;
};

inline uint32_t PackXY(int32_t x, int32_t y) {
    return static_cast<uint16_t>(x) | (static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16);
}
inline int16_t PackedX(uint32_t packed) { return static_cast<int16_t>(packed & 0xFFFFu); }
inline int16_t PackedY(uint32_t packed) { return static_cast<int16_t>(packed >> 16); }

void SetRect(int16_t x0, int16_t y0, int16_t x1, int16_t y1, Rect16* r);
void RectFromSize(int16_t w, int16_t h, Rect16* r);
void RectAroundPoint(Point16 point, int16_t s, Rect16* r);
void RectAroundCentre(uint32_t centre, uint32_t halfSize, Rect16* r);
// A rectangle passes by value: the two words (x0, y0) and (x1, y1).
int16_t RectWidth(Rect16 r);
int16_t RectHeight(Rect16 r);
int16_t RectArea(Rect16 r);
void OffsetRect(uint32_t offset, Rect16* r);
void OffsetRectXY(int16_t dx, int16_t dy, Rect16* r);
void CopyOffsetRect(uint32_t offset, const Rect16* source, Rect16* destination);
void ScaleRect(int16_t k, Rect16* r);
void ScaleRectCells(const Rect16* source, int16_t k, Rect16* destination);
void DivideRect(int16_t k, Rect16* r);
void GrowRect(int16_t gx, int16_t gy, Rect16* r);
void GrowRect(uint32_t growth, Rect16* r);
void IntersectRect(uint32_t first, uint32_t last, Rect16* r);
void ClipRectToSize(int16_t w, int16_t h, Rect16* r);
void UnionRect(const Rect16* a, Rect16* b);
void RectCentre(const Rect16* r, Point16* centre);
void CentreRectAtOrigin(Rect16* r);
void CopyCentredRect(const Rect16* source, Rect16* destination);
int16_t SameRectSize(const Rect16* a, const Rect16* b);
int16_t RectAlignedTo(const Rect16* r, int16_t k);
int16_t MinRectWidth3(const Rect16* a, const Rect16* b, const Rect16* c);
int16_t MinRectHeight3(const Rect16* a, const Rect16* b, const Rect16* c);
void ClipRectShifted(uint32_t margin, uint32_t shift, const Rect16* clip, Rect16* r);

}  // namespace ridgemx
