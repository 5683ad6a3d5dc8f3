// Swipes of 128 x 8 frames built from the platform's synthetic fingers with
// known positions, and the measures that judge a reconstructed strip
// against the finger it shows.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "images.h"
#include "platform/sensor_finger.h"

namespace swipe {

namespace sensor = platform::sensor;

constexpr uint32_t kFrameBytes = 665;
constexpr int kColumns = 128, kRows = 8;

// Where frame k of the swipe (0 the newest) shows the finger: column c, row
// r is finger point (x + c, y + r + skew x c / 127). Counters as the chip
// writes them (0 leaves them out of the speed window).
struct FramePlace {
    double x, y;
    double skew = 0;
    uint16_t counterA = 0, counterB = 0;
};

inline std::vector<uint8_t> Frame(const sensor::FingerTexture& finger, const sensor::Contact& c, const FramePlace& p) {
    std::vector<uint8_t> f;
    if (p.skew == 0) {
        f = sensor::FamilyBFrame(finger, c, p.x, p.y);
    } else {
        f.assign(kFrameBytes, 0);
        f[0] = 0xE0;
        for (int col = 0; col < kColumns; col++) {
            const double y = p.y + p.skew * col / 127.0;
            for (int b = 0; b < 4; b++) {
                const int lo = sensor::Pixel(finger, c, p.x + col, y + 2 * b, uint32_t(col * 8 + 2 * b));
                const int hi = sensor::Pixel(finger, c, p.x + col, y + 2 * b + 1, uint32_t(col * 8 + 2 * b + 1));
                f[1 + size_t(col) * 4 + size_t(b)] = uint8_t(lo | hi << 4);
            }
        }
    }
    f[588] = uint8_t(p.counterA >> 8);
    f[590] = uint8_t(p.counterA);
    f[592] = uint8_t(p.counterB >> 8);
    f[594] = uint8_t(p.counterB);
    return f;
}

// A frame turned by 180 degrees, as a sensor mounted the other way round
// delivers it.
inline std::vector<uint8_t> Turned(const std::vector<uint8_t>& f) {
    std::vector<uint8_t> t = f;
    for (int col = 0; col < kColumns; col++)
        for (int b = 0; b < 4; b++) {
            const uint8_t v = f[1 + size_t(col) * 4 + size_t(b)];
            t[1 + size_t(kColumns - 1 - col) * 4 + size_t(3 - b)] = uint8_t(v >> 4 | (v & 15) << 4);
        }
    return t;
}

// The raw frame buffer: frame k of the swipe is stored frame n - 1 - k.
inline std::vector<uint8_t> Buffer(const std::vector<std::vector<uint8_t>>& frames, uint32_t extra = 0) {
    const size_t n = frames.size();
    std::vector<uint8_t> b(24 + n * kFrameBytes + extra, 0);
    b[10] = 8;
    b[12] = b[14] = uint8_t(n);
    b[13] = b[15] = uint8_t(n >> 8);
    for (size_t k = 0; k < n; k++) std::memcpy(b.data() + 24 + (n - 1 - k) * kFrameBytes, frames[k].data(), kFrameBytes);
    return b;
}

inline std::vector<uint8_t> Swipe(const sensor::FingerTexture& finger, const std::vector<FramePlace>& places,
                                  bool turned = false) {
    sensor::Contact c;
    std::vector<std::vector<uint8_t>> frames;
    for (const FramePlace& p : places) frames.push_back(turned ? Turned(Frame(finger, c, p)) : Frame(finger, c, p));
    return Buffer(frames);
}

// The finger's quantised grey values over a window, for the comparisons.
struct TruthGrid {
    int x0, y0, w, h;
    std::vector<int> grey;
    TruthGrid(const sensor::FingerTexture& finger, int x0_, int y0_, int w_, int h_)
        : x0(x0_), y0(y0_), w(w_), h(h_), grey(size_t(w_) * size_t(h_)) {
        sensor::Contact c;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) grey[size_t(y) * size_t(w) + size_t(x)] = 255 - 17 * sensor::Pixel(finger, c, x0 + x, y0 + y, 0);
    }
    bool Has(int x, int y) const { return x >= x0 && y >= y0 && x < x0 + w && y < y0 + h; }
    int At(int x, int y) const { return grey[size_t(y - y0) * size_t(w) + size_t(x - x0)]; }
};

// Normalised cross-correlation of the strip's written pixels (not the
// background) with the truth, strip pixel (c, r) against finger point
// (c + dx, r + dy); -2 when too few pixels compare.
inline double Correlation(const ridgemx::GreyImage& strip, uint8_t background, const TruthGrid& t, int dx, int dy) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    int n = 0;
    for (int r = 0; r < strip.height; r++)
        for (int c = 0; c < strip.width; c++) {
            const int v = strip.pixels[r * strip.width + c];
            if (v == background || !t.Has(c + dx, r + dy)) continue;
            const double a = v, b = t.At(c + dx, r + dy);
            sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
            n++;
        }
    if (n < 500) return -2;
    const double cov = sab / n - sa / n * sb / n;
    const double va = saa / n - sa / n * sa / n, vb = sbb / n - sb / n * sb / n;
    return va <= 0 || vb <= 0 ? -2 : cov / std::sqrt(va * vb);
}

// The best correlation over offsets within `reach` of (dx, dy).
inline double BestCorrelation(const ridgemx::GreyImage& strip, uint8_t background, const TruthGrid& t, int dx, int dy,
                              int reachX, int reachY, int* bestDx = nullptr, int* bestDy = nullptr) {
    double best = -2;
    for (int oy = dy - reachY; oy <= dy + reachY; oy++)
        for (int ox = dx - reachX; ox <= dx + reachX; ox++) {
            const double v = Correlation(strip, background, t, ox, oy);
            if (v > best) {
                best = v;
                if (bestDx) *bestDx = ox;
                if (bestDy) *bestDy = oy;
            }
        }
    return best;
}

}  // namespace swipe
