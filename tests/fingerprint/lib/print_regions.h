// Regions of the synthetic finger for the match core's tests and
// benchmarks: 192 x 96 images of one place of a print, each impression
// under its own shift, rotation and distortion, made into regions through
// the image preparation; and the true pose that carries one impression's
// region onto another's.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "match.h"
#include "matcher_config.h"
#include "platform/sensor_print.h"

namespace print_regions {

namespace sensor = platform::sensor;

constexpr int kWidth = 192, kHeight = 96;
constexpr double kX0 = 80, kY0 = 232;  // the place of the print every image shows
constexpr double kPi = 3.14159265358979323846;

// An impression's 192 x 96 grey image; false when it cannot be allocated.
inline bool MakeGreyImage(const sensor::Impression& im, ridgemx::GreyImage* g) {
    using namespace ridgemx;
    if (CreateGreyImage(kWidth, kHeight, 0, g) != FQ_OK) return false;
    std::vector<uint8_t> px = im.RenderGrey(kX0, kY0, kWidth, kHeight);
    std::memcpy(g->pixels, px.data(), px.size());
    return true;
}

// An impression's image made into a region; false when the preparation
// fails (the region is then empty).
inline bool MakeRegion(const sensor::Impression& im, ridgemx::RegionRecord* r) {
    using namespace ridgemx;
    GreyImage g;
    InitRegionRecord(r);
    if (!MakeGreyImage(im, &g)) return false;
    const bool ok = RegionFromImage(&g, r) == FQ_OK && r->mask.data != nullptr;
    ClearGreyImage(&g);
    return ok;
}

// Impression k of print seed: its own rotation (up to 0.1 rad), shift (up
// to 10 pixels) and distortion.
inline sensor::ImpressionParams Params(uint32_t seed, int k, double noise = 8) {
    sensor::ImpressionParams p;
    const uint32_t h = seed * 7919u + static_cast<uint32_t>(k) * 104729u;
    auto unit = [&](uint32_t salt) { return ((h ^ (salt * 2654435761u)) % 2001u) / 1000.0 - 1; };
    p.angle = 0.1 * unit(1);
    p.dx = 10 * unit(2);
    p.dy = 10 * unit(3);
    p.distortion = 2;
    p.noise = noise;
    p.seed = h | 1u;
    return p;
}

// A 192 x 96 grey image of impression k of print seed from print row y0 on;
// false when it cannot be allocated.
inline bool RenderGrey(uint32_t seed, int k, double y0, ridgemx::GreyImage* g) {
    using namespace ridgemx;
    sensor::Impression im(sensor::SharedPrint(seed), Params(seed, k, 8));
    if (CreateGreyImage(kWidth, kHeight, 0, g) != FQ_OK) return false;
    const std::vector<uint8_t> px = im.RenderGrey(kX0, y0, kWidth, kHeight);
    std::memcpy(g->pixels, px.data(), px.size());
    return true;
}

// The same made into a region (null when a step fails).
inline ridgemx::RegionRecord* RenderRegion(uint32_t seed, int k, double y0) {
    ridgemx::GreyImage g;
    if (!RenderGrey(seed, k, y0, &g)) return nullptr;
    ridgemx::RegionRecord* r = ridgemx::CreateRegionTemplate(&g);
    ridgemx::ClearGreyImage(&g);
    return r;
}

// The same as an object of a side of the config.
inline void* RenderObject(const ridgemx::MatcherConfig* c, bool first, uint32_t seed, int k, double y0) {
    ridgemx::GreyImage g;
    if (!RenderGrey(seed, k, y0, &g)) return nullptr;
    void* object = first ? ridgemx::CreateFirstTemplate(c, &g) : ridgemx::CreateSecondTemplate(c, &g);
    ridgemx::ClearGreyImage(&g);
    return object;
}

// The pose (1/512 turn, pixels) that carries b's region onto a's, about the
// regions' centres.
inline ridgemx::Pose TruePose(const sensor::Impression& a, const sensor::Impression& b) {
    const double cx = kX0 + 4 * (kWidth / 8), cy = kY0 + 4 * (kHeight / 8);
    auto toA = [&](double x, double y, double* ax, double* ay) {
        double px, py;
        b.ToPrint(x, y, &px, &py);
        a.FromPrint(px, py, ax, ay);
    };
    double x0, y0, x1, y1;
    toA(cx, cy, &x0, &y0);
    toA(cx + 40, cy, &x1, &y1);
    const double angle = std::atan2(y1 - y0, x1 - x0);
    ridgemx::Pose p;
    p.angle = static_cast<int16_t>(std::lround(angle * 256 / kPi));
    p.dx = static_cast<int16_t>(std::lround(x0 - cx));
    p.dy = static_cast<int16_t>(std::lround(y0 - cy));
    return p;
}

}  // namespace print_regions
