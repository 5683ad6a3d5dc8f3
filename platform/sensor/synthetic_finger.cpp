// The synthetic finger: ridges around a core with a period that drifts
// between about 7 and 10 pixels and a smooth warp, so that no shift of the
// pattern resembles another.
#include "platform/sensor_finger.h"

#include "platform/sensor_print.h"
#include "seeded_hash.h"

#include <cmath>

namespace platform::sensor {

namespace {

constexpr double kPi = 3.14159265358979323846;

using seeded::Hash;
using seeded::Unit;
using seeded::Smooth;

// Gaussian-ish noise from a hash: the sum of four uniforms.
double PixelNoise(uint32_t seed, uint32_t index) {
    double s = 0;
    for (uint32_t k = 0; k < 4; k++) s += Unit(Hash(seed, index, k + 100));
    return (s - 2.0) * 1.732;
}

}  // namespace

FingerTexture::FingerTexture(uint32_t seed) : seed_(seed) {
    coreX_ = 60 + 80 * Unit(Hash(seed, 1, 2));
    coreY_ = -40 - 60 * Unit(Hash(seed, 3, 4));
}

// Value noise on a 16-pixel lattice, in [-1, 1].
double FingerTexture::Noise(double x, double y, uint32_t salt) const {
    double fx = std::floor(x / 16), fy = std::floor(y / 16);
    double tx = Smooth(x / 16 - fx), ty = Smooth(y / 16 - fy);
    int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
    auto v = [&](int32_t a, int32_t b) {
        return 2 * Unit(Hash(seed_ ^ salt, static_cast<uint32_t>(a), static_cast<uint32_t>(b))) - 1;
    };
    double top = v(ix, iy) * (1 - tx) + v(ix + 1, iy) * tx;
    double bottom = v(ix, iy + 1) * (1 - tx) + v(ix + 1, iy + 1) * tx;
    return top * (1 - ty) + bottom * ty;
}

FingerTexture::FingerTexture(std::shared_ptr<const Impression> print)
    : seed_(print->Params().seed), coreX_(0), coreY_(0), print_(std::move(print)) {}

double FingerTexture::At(double x, double y) const {
    // The print's signal is 0 on a ridge; the texture's is 1 there.
    if (print_) return 1.0 - print_->Signal(x, y);
    double dx = x - coreX_, dy = y - coreY_;
    double r = std::sqrt(dx * dx + dy * dy) + 0.35 * dx;  // loops, not circles
    double period = 8.5 + 1.5 * Noise(x, y, 0xA5A5);
    double warp = 2.5 * Noise(x * 0.7, y * 0.7, 0x5A5A) + 1.2 * Noise(x * 2.1, y * 2.1, 0x3C3C);
    double ridge = 0.5 + 0.5 * std::cos(2 * kPi * r / period + warp);
    // Pores and breaks: a fine noise that now and then cuts a ridge.
    double fine = Noise(x * 4.3, y * 4.3, 0x7777);
    if (fine > 0.75) ridge *= 0.3;
    return ridge;
}

int Sample(const FingerTexture& finger, const Contact& c, double x, double y, uint32_t index) {
    if (!c.present) return 0;
    double signal = finger.At(x, y);
    double contrast = 0.7 + 0.45 * c.pressure;
    double v = (0.5 + contrast * (signal - 0.5)) * c.gain + c.offset;
    double level = v * 16 + c.noise * PixelNoise(c.noiseSeed, index);
    int q = static_cast<int>(std::floor(level * 16));
    return q < 0 ? 0 : (q > 255 ? 255 : q);
}

int Stretch(const Contact& c, int sample) {
    int q = (sample - c.digitalOffset) * c.digitalGain / 128;
    return q < 0 ? 0 : (q > 15 ? 15 : q);
}

int Pixel(const FingerTexture& finger, const Contact& c, double x, double y, uint32_t index) {
    return Stretch(c, Sample(finger, c, x, y, index));
}

namespace {

// Lines along x, columns along y; two pixels per byte, low nibble first.
void Render(const FingerTexture& finger, const Contact& c, double x, double y, int lines, int columns,
            uint8_t* out, int (&bins)[16]) {
    for (int i = 0; i < 16; i++) bins[i] = 0;
    for (int line = 0; line < lines; line++) {
        for (int col = 0; col < columns; col += 2) {
            uint32_t index = static_cast<uint32_t>(line * columns + col);
            int a = Sample(finger, c, x + line, y + col, index);
            int b = Sample(finger, c, x + line, y + col + 1, index + 1);
            bins[SampleBin(a)]++;
            bins[SampleBin(b)]++;
            out[line * (columns / 2) + col / 2] = static_cast<uint8_t>(Stretch(c, a) | (Stretch(c, b) << 4));
        }
    }
}

}  // namespace

std::vector<uint8_t> FamilyAFrame(const FingerTexture& finger, const Contact& c, double x, double y) {
    std::vector<uint8_t> f(1705, 0);
    f[0] = 0xE0;
    int bins[16];
    Render(finger, c, x, y, 192, 16, f.data() + 1, bins);
    for (int b = 0; b < 16; b++) {
        int count = bins[b];
        f[1538 + 2 * b] = static_cast<uint8_t>(count & 0x7F);
        f[1539 + 2 * b] = static_cast<uint8_t>(count >> 7);
    }
    f[1570] = 0xDF;
    return f;
}

std::vector<uint8_t> FamilyBFrame(const FingerTexture& finger, const Contact& c, double x, double y) {
    std::vector<uint8_t> f(665, 0);
    f[0] = 0xE0;
    int bins[16];
    Render(finger, c, x, y, 128, 8, f.data() + 1, bins);
    f[513] = 0xDE;
    // 1024 pixels -> 128: the largest remainders take the rounding, so the
    // bins always sum to 128.
    int sum = 0;
    for (int b = 0; b < 16; b++) {
        f[514 + b] = static_cast<uint8_t>(bins[b] / 8);
        sum += bins[b] / 8;
    }
    for (int rem = 7; rem > 0 && sum < 128; rem--)
        for (int b = 0; b < 16 && sum < 128; b++)
            if (bins[b] % 8 == rem) {
                f[514 + b]++;
                sum++;
            }
    f[530] = 0xDF;
    return f;
}

void NavigationSubFrame(const FingerTexture& finger, const Contact& c, double x, double y, uint8_t (&out)[32]) {
    for (int i = 0; i < 32; i++) {
        uint8_t b = 0;
        for (int j = 0; j < 8; j++) {
            uint32_t index = static_cast<uint32_t>(i * 8 + j);
            if (Pixel(finger, c, x + i, y + j, index) >= 8) b = static_cast<uint8_t>(b | (1 << j));
        }
        out[i] = b;
    }
}

}  // namespace platform::sensor
