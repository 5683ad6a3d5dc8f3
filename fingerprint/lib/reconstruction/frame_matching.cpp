// The frames of a swipe in their matching forms, the offset search between
// two frames, the direction of the swipe, its start frame, and what a pair
// of frames tells of the finger's speed and of the sensor's edges.
#include <cstring>

#include "reconstruction.h"

namespace ridgemx {
namespace {

// Set bits of each byte value.
struct PopTable {
    uint8_t bits[256];
    constexpr PopTable() : bits() {
        for (int i = 0; i < 256; i++) bits[i] = static_cast<uint8_t>((i & 1) + ((i >> 1) & 1) + ((i >> 2) & 1) +
                                                                     ((i >> 3) & 1) + ((i >> 4) & 1) +
                                                                     ((i >> 5) & 1) + ((i >> 6) & 1) + (i >> 7));
    }
};
constexpr PopTable kPop;

uint32_t Pop(uint32_t w) { return kPop.bits[w & 255] + kPop.bits[(w >> 8) & 255] + kPop.bits[(w >> 16) & 255] + kPop.bits[w >> 24]; }

// The plane words of one row in the 6-word layout (8-row frames keep 4
// words and get zero words around them).
void RowWords(const uint32_t* planes, const SwipeGeometry& g, int row, uint32_t (&out)[kPlaneWordsPerRow]) {
    if (g.rows == 16) {
        std::memcpy(out, planes + row * kPlaneWordsPerRow, sizeof(out));
        return;
    }
    out[0] = out[5] = 0;
    std::memcpy(out + 1, planes + row * 4, 4 * sizeof(uint32_t));
}

// Words 1 to 4 of a row moved by s columns towards the right (s > 0) or
// the left, bits carried across the words.
void Shifted(const uint32_t (&row)[kPlaneWordsPerRow], int s, uint32_t (&out)[4]) {
    for (int w = 1; w <= 4; w++) {
        if (s > 0)
            out[w - 1] = row[w] >> s | row[w - 1] << (32 - s);
        else if (s < 0)
            out[w - 1] = row[w] << -s | row[w + 1] >> (32 + s);
        else
            out[w - 1] = row[w];
    }
}

int Min(int a, int b) { return a < b ? a : b; }
int Abs(int a) { return a < 0 ? -a : a; }

}  // namespace

bool SwipeGeometryOf(uint8_t type, SwipeGeometry* g) {
    g->type = type;
    if (type == kFrameNarrow || type == kFrameFull) {
        g->width = 192;
        g->rows = 16;
        g->offset = type == kFrameNarrow ? 32 : 0;
    } else if (type == kFrameSmall) {
        g->width = 128;
        g->rows = 8;
        g->offset = 0;
    } else {
        return false;
    }
    g->workWidth = g->width - 2 * g->offset;
    return true;
}

void InitWorkingFrame(WorkingFrame* f) {
    std::memset(f, 0, sizeof(*f));
    f->planesOf = -1;
    f->greyOf = -1;
}

FqStatus PrepareFrameForm(const uint8_t* buffer, uint32_t size, const SwipeGeometry& g, uint32_t k, int turn,
                          FrameForm form, WorkingFrame* f) {
    UnpackedFrame u;
    const FqStatus s = UnpackFrameRecord(buffer, size, k, g.workWidth, &u, turn);
    if (s != FQ_OK) return s;
    f->difference = u.difference;
    f->type = u.type;
    f->carried = u.carried;
    f->counterA = u.counterA;
    f->counterB = u.counterB;
    const int w = g.workWidth;
    if (form == FrameForm::Grey) {
        // Both middle rows hold the middle row.
        const int middle = g.rows / 2;
        std::memcpy(f->grey + (middle - 1) * w, u.pixels + middle * w, static_cast<size_t>(w));
        std::memcpy(f->grey + middle * w, u.pixels + middle * w, static_cast<size_t>(w));
        f->greyForm = 1;
        f->greyOf = static_cast<int32_t>(k);
        return FQ_OK;
    }
    // A pixel's top bit is set for 4-bit values of 8 and more: grey 119 and
    // darker. Narrow 16-row frames use words 1 to 4 of their 6-word rows.
    const int wordsPerRow = g.rows == 16 ? kPlaneWordsPerRow : 4;
    const int firstWord = g.offset / 32;
    std::memset(f->planes, 0, sizeof(f->planes));
    for (int r = 0; r < g.rows; r++) {
        uint32_t* row = f->planes + r * wordsPerRow + firstWord;
        const uint8_t* p = u.pixels + r * w;
        for (int c = 0; c < w; c++)
            if (p[c] <= 255 - 17 * 8) row[c / 32] |= 0x80000000u >> (c % 32);
    }
    f->planesOf = static_cast<int32_t>(k);
    return FQ_OK;
}

OffsetMatch OffsetSearch(const uint32_t* planesA, const uint32_t* planesB, int indexA, int indexB,
                         const SwipeGeometry& g) {
    const int R = g.rows;
    // The limit grows with the frames' distance, whichever comes first.
    const int S = Min(kMaxShift, 2 * Abs(indexB - indexA));
    uint32_t firstMask = 0xFFFFFFFFu, lastMask = 0xFFFFFFFFu;
    if (g.type != kFrameFull) {
        firstMask >>= S;
        lastMask <<= S;
    }
    OffsetMatch best{0xFFFFFFFFu, 0, 0};
    int bestShift = 0;
    for (int o = R - 2; o >= 0; o--) {
        int ra, rb;
        if (R == 8) {
            ra = R - 2;
            rb = o;
        } else if (o == 0) {
            ra = 14;
            rb = 0;
        } else if (o == 1) {
            ra = 13;
            rb = 0;
        } else {
            ra = 12;
            rb = o - 2;
        }
        uint32_t a0[kPlaneWordsPerRow], a1[kPlaneWordsPerRow], b0[kPlaneWordsPerRow], b1[kPlaneWordsPerRow];
        RowWords(planesA, g, ra, a0);
        RowWords(planesA, g, ra + 1, a1);
        RowWords(planesB, g, rb, b0);
        RowWords(planesB, g, rb + 1, b1);
        const int limit = Min(S, R - o - 1);
        for (int step = 0; step <= 2 * limit; step++) {
            const int s = step == 0 ? 0 : (step % 2 == 1 ? (step + 1) / 2 : -(step / 2));
            uint32_t m0[4], m1[4];
            Shifted(b0, s, m0);
            Shifted(b1, s, m1);
            uint32_t d = 0;
            bool over = false;
            for (int w = 0; w < 4 && !over; w++) {
                const uint32_t mask = w == 0 ? firstMask : w == 3 ? lastMask : 0xFFFFFFFFu;
                d += Pop((a0[w + 1] ^ m0[w]) & mask) + Pop((a1[w + 1] ^ m1[w]) & mask);
                over = d > best.distance;
            }
            if (!over && d < best.distance) {
                best.distance = d;
                bestShift = s;
                best.overlap = static_cast<int16_t>(o + 2);
            }
        }
    }
    best.shift = static_cast<int16_t>(-bestShift);
    return best;
}

FqStatus DecideSwipeDirection(const uint8_t* buffer, uint32_t size, int* turn) {
    *turn = 1;
    SwipeGeometry g;
    if (!RawFramesValid(buffer, size) || !SwipeGeometryOf(buffer[kRawTypeAt], &g)) return FQ_ERR_PARAM;
    const int n = RawU16(buffer, kRawSwipeAt);
    if (n < kMinDirectionFrames) return FQ_ERR_PARAM;
    const int qs[3] = {n / 4, n / 2, (n / 2 + n) / 2};
    int stored = 0, turned = 0;
    WorkingFrame a, b;
    InitWorkingFrame(&a);
    InitWorkingFrame(&b);
    for (int q : qs) {
        if (PrepareFrameForm(buffer, size, g, uint32_t(q), 1, FrameForm::Planes, &a) != FQ_OK ||
            PrepareFrameForm(buffer, size, g, uint32_t(q + 1), 1, FrameForm::Planes, &b) != FQ_OK)
            return FQ_ERR_PARAM;
        const uint32_t d1 = OffsetSearch(a.planes, b.planes, q, q + 1, g).distance;
        const uint32_t d2 = OffsetSearch(b.planes, a.planes, q + 1, q, g).distance;
        stored += d1 <= d2;
        turned += d1 >= d2;
    }
    *turn = stored < turned ? 0 : 1;
    return FQ_OK;
}

FqStatus FindStartFrame(const uint8_t* buffer, uint32_t size, int* turn, int* start) {
    *start = -1;
    // Too few frames for a decision: the frames are taken as stored.
    DecideSwipeDirection(buffer, size, turn);
    SwipeGeometry g;
    if (!RawFramesValid(buffer, size) || !SwipeGeometryOf(buffer[kRawTypeAt], &g)) return kNoStartFrame;
    const int n = RawU16(buffer, kRawSwipeAt);
    UnpackedFrame u;
    for (int k = 0; k + 1 < n; k++) {
        if (UnpackFrameRecord(buffer, size, uint32_t(k), g.workWidth, &u, *turn) != FQ_OK) return FQ_ERR_PARAM;
        int dark = 0;
        for (int i = 0; i < g.workWidth * g.rows; i++) dark += u.pixels[i] < kContactGrey;
        if (dark >= kContactPixels) {
            *start = k;
            return FQ_OK;
        }
    }
    return kNoStartFrame;
}

uint16_t EstimateSpeed(const WorkingFrame& earlier, const WorkingFrame& later, int newRows, const SwipeGeometry& g) {
    const uint32_t dA = earlier.difference(earlier.counterA, later.counterA);
    const uint32_t dB = earlier.difference(earlier.counterB, earlier.counterA);
    const uint32_t window = g.type == kFrameFull ? 192 : 128;
    // The range first: a period of 0 lies outside it.
    if (dA * 16 < 32 * window || dA * 16 > 64 * window) return 0;
    const uint32_t v = (dB * 16 * 256) / (dA * 16) * static_cast<uint32_t>(newRows < 0 ? 0 : newRows);
    return static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : v);
}

FrameEdgeInfo FrameEdges(const WorkingFrame& f, const SwipeGeometry& g) {
    FrameEdgeInfo e{};
    // Plane rows R - 2 and R - 1, 128 columns each (words 1 to 4 of the
    // 6-word rows).
    const int wordsPerRow = g.rows == 16 ? kPlaneWordsPerRow : 4;
    const int first = g.rows == 16 ? 1 : 0;
    int P = 0, Q = 0;
    for (int w = 0; w < 4; w++) {
        P += int(Pop(f.planes[(g.rows - 2) * wordsPerRow + first + w]));
        Q += int(Pop(f.planes[(g.rows - 1) * wordsPerRow + first + w]));
    }
    e.dirtA = 128 - P > 2 * (128 - Q);
    e.dirtB = P > 2 * Q;
    // Each side to its first black pixel from index 1.
    const int w = g.workWidth, half = w / 2;
    const uint8_t* row = f.grey + (g.rows / 2) * w;
    int left = half, right = half;
    for (int i = 1; i < half; i++)
        if (row[i] == 0) {
            left = i;
            break;
        }
    for (int i = 1; i < half; i++)
        if (row[w - 1 - i] == 0) {
            right = i;
            break;
        }
    e.leftMargin = static_cast<uint16_t>(left);
    e.rightMargin = static_cast<uint16_t>(right);
    return e;
}

}  // namespace ridgemx
