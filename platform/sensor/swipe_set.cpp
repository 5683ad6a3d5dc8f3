#include "platform/swipe_set.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace platform::sensor::swipe_set {

namespace {

constexpr double kPi = 3.14159265358979323846;

uint64_t Mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A draw of (print, impression) for one parameter: the same on every
// machine (integers only up to the last division).
struct Draws {
    uint64_t key;
    uint64_t Bits(uint32_t salt) const { return Mix(key ^ Mix(salt)); }
    double Unit(uint32_t salt) const { return double(Bits(salt) >> 11) / 9007199254740992.0; }
    double Range(uint32_t salt, double lo, double hi) const { return lo + (hi - lo) * Unit(salt); }
    double Signed(uint32_t salt, double limit) const { return Range(salt, -limit, limit); }
};

// The speeds of the whole nominal path, before a partial swipe cuts it.
std::vector<double> FullProfile(const ImpressionPlan& p) {
    const int n = std::max(2, int(std::ceil(2 * kPathRows / (p.speedStart + p.speedEnd))));
    std::vector<double> v(static_cast<size_t>(n));
    for (int k = 0; k < n; k++) v[size_t(k)] = p.speedStart + (p.speedEnd - p.speedStart) * k / (n - 1);
    return v;
}

}  // namespace

ImpressionPlan PlanImpression(uint32_t print, int impression) {
    const Draws d{uint64_t(print) << 32 | uint32_t(impression)};
    ImpressionPlan p;
    p.print = print;
    p.impression = impression;
    p.speedStart = d.Range(1, kSpeedMin, kSpeedMax);
    p.speedEnd = std::clamp(p.speedStart * (1 + d.Signed(2, kSpeedChange)), kSpeedMin, kSpeedMax);
    p.startAlong = d.Signed(3, kStartAlong);
    p.startAcross = d.Signed(4, kStartAcross);
    p.drift = d.Signed(5, kDrift);
    p.rotationDegrees = d.Signed(6, kRotationDegrees);
    p.distortion = d.Range(7, 0, kDistortionMax);
    p.pressure = d.Range(8, kPressureMin, kPressureMax);
    p.noise = d.Range(9, 0, kNoiseMax);
    if (d.Bits(10) % kPartialEvery == 0) {
        p.partial = d.Bits(11) % 2 == 0 ? Partial::LandsLate : Partial::LiftsEarly;
        p.share = d.Range(12, kPartialShareMin, kPartialShareMax);
    }
    p.seed = uint32_t(d.Bits(13)) | 1u;
    return p;
}

std::vector<double> SpeedProfile(const ImpressionPlan& plan) {
    const std::vector<double> full = FullProfile(plan);
    if (plan.partial == Partial::None) return full;
    // The images that make up the missed part of the path: at the start
    // when the finger lands late, at the end when it lifts early.
    const double missed = (1 - plan.share) * kPathRows;
    double sum = 0;
    size_t k = 0;
    if (plan.partial == Partial::LandsLate) {
        while (k < full.size() && sum + full[k] <= missed) sum += full[k++];
        return std::vector<double>(full.begin() + long(k), full.end());
    }
    const double kept = plan.share * kPathRows;
    while (k < full.size() && sum < kept) sum += full[k++];
    return std::vector<double>(full.begin(), full.begin() + long(std::max<size_t>(k, 1)));
}

FingerScenario ScenarioOf(const ImpressionPlan& plan) {
    ImpressionParams ip;
    ip.angle = plan.rotationDegrees * kPi / 180;
    ip.distortion = plan.distortion;
    ip.pressure = plan.pressure;
    ip.seed = plan.seed;
    FingerScenario f;
    f.print = std::make_shared<const Impression>(SharedPrint(plan.print), ip);
    f.seed = plan.seed;
    f.noise = plan.noise;
    f.signal = kChipSignal;
    f.pressure = kChipPressure;
    f.dyProfile = SpeedProfile(plan);
    // Rows the path is entered late by.
    double late = 0;
    if (plan.partial == Partial::LandsLate) {
        const std::vector<double> full = FullProfile(plan);
        for (size_t k = 0; k < full.size() - f.dyProfile.size(); k++) late += full[k];
    }
    // Chip line l shows print column l - x, frame column c print row c - y.
    f.x = -(kPathColumn + plan.startAcross);
    f.y = -(kPathStartRow + plan.startAlong - late);
    f.dx = plan.drift;
    f.contactAt = kLandingImage;
    f.liftAt = kLandingImage + int(f.dyProfile.size());
    return f;
}

}  // namespace platform::sensor::swipe_set
