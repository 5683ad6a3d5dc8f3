// The print-like synthetic finger: a class and its singular points per
// seed, a zero-pole orientation field with a smooth seeded perturbation,
// ridges grown by iterated oriented (Gabor) filtering of seeded noise on a
// master image made once per seed, and the minutiae found on the grown
// ridges' skeleton.
#include "platform/sensor_print.h"
#include "seeded_hash.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace platform::sensor {

namespace {

constexpr double kPi = 3.14159265358979323846;

using seeded::Hash;
using seeded::Smooth;

// A seeded uniform value in [lo, hi).
double Uniform(uint32_t seed, uint32_t key, double lo, double hi) {
    return lo + (hi - lo) * ((Hash(seed, key, 0x51u) & 0xFFFFFF) / double(0x1000000));
}

// Value noise on a lattice of the given cell, in [-1, 1].
double LatticeNoise(uint32_t seed, uint32_t salt, double x, double y, double cell) {
    double fx = std::floor(x / cell), fy = std::floor(y / cell);
    double tx = Smooth(x / cell - fx), ty = Smooth(y / cell - fy);
    int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
    auto v = [&](int32_t a, int32_t b) {
        return 2 * ((Hash(seed ^ salt, static_cast<uint32_t>(a), static_cast<uint32_t>(b)) & 0xFFFFFF) /
                    double(0x1000000)) -
               1;
    };
    double top = v(ix, iy) * (1 - tx) + v(ix + 1, iy) * tx;
    double bottom = v(ix, iy + 1) * (1 - tx) + v(ix + 1, iy + 1) * tx;
    return top * (1 - ty) + bottom * ty;
}

double Wrap(double a) {
    a = std::fmod(a, kPi);
    return a < 0 ? a + kPi : a;
}

// The oriented filters: orientation in kAngles steps over [0, pi), period
// in kPeriods steps of 0.5 from 7 pixels.
constexpr int kAngles = 32;
constexpr int kPeriods = 7;
constexpr int kRadius = 6;
constexpr int kTaps = 2 * kRadius + 1;
// Growth: one seeded spot per 1024 pixels, grown over 20 filter passes.
constexpr uint32_t kSpots = 1;
constexpr int kIterations = 20;
// Minutiae closer than this are breaks and bridges of the growth.
constexpr double kPairDistance = 10;

struct FilterBank {
    std::vector<float> taps;  // [angle][period][kTaps * kTaps]
    FilterBank() : taps(static_cast<size_t>(kAngles) * kPeriods * kTaps * kTaps) {
        for (int a = 0; a < kAngles; a++)
            for (int p = 0; p < kPeriods; p++) {
                double theta = kPi * a / kAngles, period = 7 + 0.5 * p;
                double sigma = 0.5 * period;
                float* k = &taps[(static_cast<size_t>(a) * kPeriods + p) * kTaps * kTaps];
                double sum = 0, gauss = 0, response = 0;
                std::vector<double> g(kTaps * kTaps), w(kTaps * kTaps);
                for (int j = -kRadius; j <= kRadius; j++)
                    for (int i = -kRadius; i <= kRadius; i++) {
                        // across: the distance along the ridge normal
                        double across = -i * std::sin(theta) + j * std::cos(theta);
                        double e = std::exp(-(i * i + j * j) / (2 * sigma * sigma));
                        int n = (j + kRadius) * kTaps + i + kRadius;
                        g[n] = e;
                        w[n] = e * std::cos(2 * kPi * across / period);
                        sum += w[n];
                        gauss += e;
                    }
                // No response to a flat level; unit response to a ridge
                // profile of amplitude 1.
                for (int n = 0; n < kTaps * kTaps; n++) w[n] -= g[n] * sum / gauss;
                for (int j = -kRadius; j <= kRadius; j++)
                    for (int i = -kRadius; i <= kRadius; i++) {
                        double across = -i * std::sin(theta) + j * std::cos(theta);
                        response += w[(j + kRadius) * kTaps + i + kRadius] * std::cos(2 * kPi * across / period);
                    }
                for (int n = 0; n < kTaps * kTaps; n++) k[n] = static_cast<float>(w[n] / response);
            }
    }
    const float* At(int angle, int period) const {
        return &taps[(static_cast<size_t>(angle) * kPeriods + period) * kTaps * kTaps];
    }
};

const FilterBank& Bank() {
    static const FilterBank bank;
    return bank;
}

// One growth pass: each active pixel becomes its oriented filter's response
// to the last pass, amplified and held to [-1, 1]. Indices stay inside the
// image by construction (clamped at its edges); this loop is the model's
// cost, so the sanitizers leave it alone.
__attribute__((no_sanitize("address", "undefined"))) void FilterPass(const float* v, float* next,
                                                                     const uint16_t* filter,
                                                                     const uint32_t* active, size_t count, int w,
                                                                     int h, const FilterBank& bank) {
    for (size_t a = 0; a < count; a++) {
        const uint32_t n = active[a];
        const int x = static_cast<int>(n % w), y = static_cast<int>(n / w);
        const float* k = bank.At(filter[n] / kPeriods, filter[n] % kPeriods);
        float sum = 0;
        if (x >= kRadius && y >= kRadius && x < w - kRadius && y < h - kRadius) {
            for (int j = 0; j < kTaps; j++) {
                const float* row = v + static_cast<size_t>(y + j - kRadius) * w + x - kRadius;
                const float* kr = k + j * kTaps;
                for (int i = 0; i < kTaps; i++) sum += kr[i] * row[i];
            }
        } else {
            for (int j = 0; j < kTaps; j++)
                for (int i = 0; i < kTaps; i++) {
                    int xx = std::clamp(x + i - kRadius, 0, w - 1), yy = std::clamp(y + j - kRadius, 0, h - 1);
                    sum += k[j * kTaps + i] * v[static_cast<size_t>(yy) * w + xx];
                }
        }
        next[n] = std::clamp(2.0f * sum, -1.0f, 1.0f);
    }
}

}  // namespace

const char* Name(PrintClass c) {
    switch (c) {
        case PrintClass::Arch: return "arch";
        case PrintClass::TentedArch: return "tented arch";
        case PrintClass::LeftLoop: return "left loop";
        case PrintClass::RightLoop: return "right loop";
        case PrintClass::Whorl: return "whorl";
    }
    return "?";
}

PrintClass FingerPrint::ClassOf(uint32_t seed) {
    // The shares of real prints: 4 / 3 / 34 / 32 / 28 per cent (of 101).
    double pick = Uniform(seed, 1, 0, 101);
    return pick < 4 ? PrintClass::Arch
           : pick < 7 ? PrintClass::TentedArch
           : pick < 41 ? PrintClass::LeftLoop
           : pick < 73 ? PrintClass::RightLoop
                       : PrintClass::Whorl;
}

FingerPrint::FingerPrint(uint32_t seed) : seed_(seed) {
    const double cx = CentreX(), cy = CentreY();
    auto u = [&](uint32_t key, double lo, double hi) { return Uniform(seed, key, lo, hi); };
    class_ = ClassOf(seed);
    semiX_ = u(2, 142, 158);
    semiY_ = u(3, 238, 258);
    tilt_ = u(4, -0.12, 0.12);
    archX_ = cx + u(5, -30, 30);
    archWidth_ = u(6, 70, 110);
    archHeight_ = u(7, 0.25, 0.45);
    for (int k = 0; k < 3; k++) {
        double wavelength = u(10 + k, 160, 320), dir = u(20 + k, 0, 2 * kPi);
        waveAmp_[k] = u(30 + k, 0.05, 0.11);
        waveKx_[k] = 2 * kPi / wavelength * std::cos(dir);
        waveKy_[k] = 2 * kPi / wavelength * std::sin(dir);
        wavePhase_[k] = u(40 + k, 0, 2 * kPi);
    }
    auto core = [&](double x, double y) { singular_.push_back({SingularKind::Core, x, y}); };
    auto delta = [&](double x, double y) { singular_.push_back({SingularKind::Delta, x, y}); };
    double x = cx + u(50, -25, 25), y = cy - 70 + u(51, -30, 30);
    switch (class_) {
        case PrintClass::Arch: break;
        case PrintClass::TentedArch:
            core(x, y);
            delta(x + u(52, -10, 10), y + u(53, 55, 75));
            break;
        case PrintClass::LeftLoop:
            core(x, y);
            delta(x + u(52, 70, 110), y + u(53, 110, 150));
            break;
        case PrintClass::RightLoop:
            core(x, y);
            delta(x - u(52, 70, 110), y + u(53, 110, 150));
            break;
        case PrintClass::Whorl:
            core(x, y);
            core(x + u(54, -15, 15), y + u(55, 20, 40));
            delta(x - u(56, 100, 130), y + u(57, 110, 150));
            delta(x + u(58, 100, 130), y + u(59, 110, 150));
            break;
    }
    Grow();
    FindMinutiae();
    Soften();
}

double FingerPrint::Perturbation(double x, double y) const {
    double p = 0;
    for (int k = 0; k < 3; k++) p += waveAmp_[k] * std::sin(waveKx_[k] * x + waveKy_[k] * y + wavePhase_[k]);
    return p;
}

double FingerPrint::Orientation(double x, double y) const {
    double theta = 0;
    if (class_ == PrintClass::Arch) {
        // Ridges y = y0 - h(y0) exp(-((x - xa) / s)^2): flat below, arched above.
        double s = archWidth_, t = (x - archX_) / s;
        double h = archHeight_ * s * std::clamp((kHeight * 0.75 - y) / (kHeight * 0.5), 0.0, 1.0);
        theta = std::atan(h * 2 * t / s * std::exp(-t * t));
    } else {
        for (const SingularPoint& p : singular_) {
            double a = std::atan2(y - p.y, x - p.x);
            theta += p.kind == SingularKind::Core ? 0.5 * a : -0.5 * a;
        }
    }
    return Wrap(theta + Perturbation(x, y));
}

double FingerPrint::Period(double x, double y) const {
    return std::clamp(8.5 + 1.6 * LatticeNoise(seed_, 0xBEEF, x, y, 96), 7.0, 10.0);
}

bool FingerPrint::Foreground(double x, double y) const {
    double dx = x - CentreX(), dy = y - CentreY();
    double c = std::cos(tilt_), s = std::sin(tilt_);
    double u = (c * dx + s * dy) / semiX_, v = (-s * dx + c * dy) / semiY_;
    // A slightly irregular rim.
    double rim = 1 + 0.03 * LatticeNoise(seed_, 0xF00D, x, y, 48);
    return u * u + v * v <= rim * rim;
}

void FingerPrint::Grow() {
    const int w = kWidth, h = kHeight;
    std::vector<float> v(static_cast<size_t>(w) * h), next(v.size());
    std::vector<uint16_t> filter(v.size());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int a = static_cast<int>(std::lround(Orientation(x, y) / kPi * kAngles)) % kAngles;
            int p = std::clamp(static_cast<int>(std::lround((Period(x, y) - 7) * 2)), 0, kPeriods - 1);
            filter[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(a * kPeriods + p);
        }
    // Sparse seeded spots: ridges grow from them and meet in endings and
    // bifurcations where their phases disagree.
    for (size_t i = 0; i < v.size(); i++) {
        uint32_t r = Hash(seed_, static_cast<uint32_t>(i), 0x5EED);
        v[i] = (r & 0x3FF) < kSpots ? ((r >> 8) & 1 ? 1.0f : -1.0f) : 0.0f;
    }
    const FilterBank& bank = Bank();
    // Ridges are grown only where the outline (with a margin) can show them.
    std::vector<uint32_t> active;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double dx = x - CentreX(), dy = y - CentreY();
            double c = std::cos(tilt_), s = std::sin(tilt_);
            double u = (c * dx + s * dy) / (semiX_ + 16), v2 = (-s * dx + c * dy) / (semiY_ + 16);
            if (u * u + v2 * v2 <= 1.1) active.push_back(static_cast<uint32_t>(y * w + x));
        }
    for (size_t i = 0; i < v.size(); i++)
        if (!std::binary_search(active.begin(), active.end(), static_cast<uint32_t>(i))) v[i] = 0;
    for (int iteration = 0; iteration < kIterations; iteration++) {
        FilterPass(v.data(), next.data(), filter.data(), active.data(), active.size(), w, h, bank);
        v.swap(next);
    }
    master_ = std::move(v);
}

namespace {

// Zhang-Suen thinning of a binary image (1 = ridge) in place.
void Thin(std::vector<uint8_t>& b, int w, int h) {
    std::vector<size_t> remove;
    for (bool changed = true; changed;) {
        changed = false;
        for (int pass = 0; pass < 2; pass++) {
            remove.clear();
            for (int y = 1; y < h - 1; y++)
                for (int x = 1; x < w - 1; x++) {
                    size_t n = static_cast<size_t>(y) * w + x;
                    if (!b[n]) continue;
                    int p[8] = {b[n - w], b[n - w + 1], b[n + 1], b[n + w + 1], b[n + w], b[n + w - 1], b[n - 1],
                                b[n - w - 1]};
                    int count = 0, transitions = 0;
                    for (int i = 0; i < 8; i++) {
                        count += p[i];
                        transitions += !p[i] && p[(i + 1) % 8];
                    }
                    if (count < 2 || count > 6 || transitions != 1) continue;
                    if (pass == 0 && ((p[0] && p[2] && p[4]) || (p[2] && p[4] && p[6]))) continue;
                    if (pass == 1 && ((p[0] && p[2] && p[6]) || (p[0] && p[4] && p[6]))) continue;
                    remove.push_back(n);
                }
            for (size_t n : remove) b[n] = 0;
            changed = changed || !remove.empty();
        }
    }
}

const int kDx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
const int kDy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

// Walks a skeleton from (x, y) into the branch that starts at (fx, fy) for
// up to steps pixels, never back into the pixels around (x, y), and
// returns where it ended.
void Walk(const std::vector<uint8_t>& s, int w, int h, int x, int y, int fx, int fy, int steps, double* ex,
          double* ey) {
    std::vector<std::pair<int, int>> seen;
    for (int d = 0; d < 8; d++) seen.push_back({x + kDx[d], y + kDy[d]});
    seen.push_back({x, y});
    int cx = fx, cy = fy;
    for (int k = 1; k < steps; k++) {
        int nx = -1, ny = -1;
        // Straight steps first, so that a corner is not cut to a side branch.
        for (int pass = 0; pass < 2 && nx < 0; pass++)
            for (int d = pass; d < 8 && nx < 0; d += 2) {
                int qx = cx + kDx[d], qy = cy + kDy[d];
                if (qx < 0 || qy < 0 || qx >= w || qy >= h || !s[static_cast<size_t>(qy) * w + qx]) continue;
                if (std::find(seen.begin(), seen.end(), std::make_pair(qx, qy)) != seen.end()) continue;
                nx = qx, ny = qy;
            }
        if (nx < 0) break;
        seen.push_back({cx, cy});
        cx = nx, cy = ny;
    }
    *ex = cx;
    *ey = cy;
}

}  // namespace

void FingerPrint::FindMinutiae() {
    const int w = kWidth, h = kHeight;
    std::vector<uint8_t> s(master_.size());
    for (size_t i = 0; i < s.size(); i++) s[i] = master_[i] < 0 ? 1 : 0;
    Thin(s, w, h);
    // Only well inside the outline: near the rim ridges are cut by it.
    auto inner = [&](double x, double y) {
        for (int k = 0; k < 8; k++)
            if (!Foreground(x + 14 * std::cos(k * kPi / 4), y + 14 * std::sin(k * kPi / 4))) return false;
        return true;
    };
    std::vector<Minutia> found;
    for (int y = 8; y < h - 8; y++)
        for (int x = 8; x < w - 8; x++) {
            if (!s[static_cast<size_t>(y) * w + x]) continue;
            int p[8];
            for (int d = 0; d < 8; d++) p[d] = s[static_cast<size_t>(y + kDy[d]) * w + x + kDx[d]];
            int transitions = 0;
            for (int d = 0; d < 8; d++) transitions += !p[d] && p[(d + 1) % 8];
            if ((transitions != 1 && transitions != 3) || !inner(x, y)) continue;
            // The first pixel of each run of neighbours starts a branch.
            std::vector<int> starts;
            for (int d = 0; d < 8; d++)
                if (p[d] && !p[(d + 7) % 8]) starts.push_back(d);
            if (transitions == 1) {
                double ex, ey;
                Walk(s, w, h, x, y, x + kDx[starts[0]], y + kDy[starts[0]], 8, &ex, &ey);
                found.push_back({MinutiaKind::Ending, double(x), double(y), std::atan2(y - ey, x - ex)});
            } else {
                double a[3];
                for (int i = 0; i < 3; i++) {
                    double ex, ey;
                    Walk(s, w, h, x, y, x + kDx[starts[i]], y + kDy[starts[i]], 8, &ex, &ey);
                    a[i] = std::atan2(ey - y, ex - x);
                }
                // The stem is the branch farthest in angle from the other two.
                auto gap = [](double p, double q) {
                    double d = std::fabs(std::remainder(p - q, 2 * kPi));
                    return d;
                };
                int stem = 0;
                double best = -1;
                for (int i = 0; i < 3; i++) {
                    double g = gap(a[i], a[(i + 1) % 3]) + gap(a[i], a[(i + 2) % 3]);
                    if (g > best) best = g, stem = i;
                }
                found.push_back({MinutiaKind::Bifurcation, double(x), double(y), std::remainder(a[stem] + kPi, 2 * kPi)});
            }
        }
    // Pairs closer than a ridge period are breaks and bridges of the growth,
    // not minutiae a reader would mark: both go.
    std::vector<bool> drop(found.size(), false);
    for (size_t i = 0; i < found.size(); i++)
        for (size_t j = i + 1; j < found.size(); j++)
            if (std::hypot(found[i].x - found[j].x, found[i].y - found[j].y) < kPairDistance) drop[i] = drop[j] = true;
    for (size_t i = 0; i < found.size(); i++)
        if (!drop[i]) minutiae_.push_back(found[i]);
}

// The grown ridges are nearly binary; a slight blur gives them the rounded
// profile through which the pressure's threshold moves their edges.
void FingerPrint::Soften() {
    const int w = kWidth, h = kHeight;
    const float k[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
    std::vector<float> t(master_.size());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float sum = 0;
            for (int i = -2; i <= 2; i++) sum += k[i + 2] * master_[static_cast<size_t>(y) * w + std::clamp(x + i, 0, w - 1)];
            t[static_cast<size_t>(y) * w + x] = sum;
        }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float sum = 0;
            for (int j = -2; j <= 2; j++) sum += k[j + 2] * t[static_cast<size_t>(std::clamp(y + j, 0, h - 1)) * w + x];
            master_[static_cast<size_t>(y) * w + x] = sum;
        }
}

double FingerPrint::Ridge(double x, double y) const {
    if (!(x >= 0 && y >= 0 && x <= kWidth - 1 && y <= kHeight - 1)) return 1.0;
    int x0 = std::min(static_cast<int>(x), kWidth - 2), y0 = std::min(static_cast<int>(y), kHeight - 2);
    double fx = x - x0, fy = y - y0;
    const float* p = &master_[static_cast<size_t>(y0) * kWidth + x0];
    return (p[0] * (1 - fx) + p[1] * fx) * (1 - fy) + (p[kWidth] * (1 - fx) + p[kWidth + 1] * fx) * fy;
}

std::vector<uint8_t> FingerPrint::MasterBytes() const {
    std::vector<uint8_t> out(master_.size());
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(std::lround(127.5 + 127.5 * master_[i]));
    return out;
}

std::shared_ptr<const FingerPrint> SharedPrint(uint32_t seed) {
    static std::mutex lock;
    static std::map<uint32_t, std::shared_ptr<const FingerPrint>> prints;
    std::lock_guard<std::mutex> hold(lock);
    auto it = prints.find(seed);
    if (it != prints.end()) return it->second;
    auto print = std::make_shared<const FingerPrint>(seed);
    prints.emplace(seed, print);
    return print;
}

}  // namespace platform::sensor
