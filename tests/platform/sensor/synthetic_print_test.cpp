// The print-like synthetic finger: repeatable per seed, classes, singular
// points and minutiae that differ between seeds, a truth that agrees with
// the drawn ridges, and impressions whose truth follows their transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/sensor_finger.h"
#include "platform/sensor_print.h"

namespace sensor = platform::sensor;
using sensor::FingerPrint;
using sensor::Impression;
using sensor::ImpressionParams;

namespace {

constexpr double kPi = 3.14159265358979323846;

uint64_t Fnv(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// Difference of two ridge directions, in [0, pi/2].
double AxisError(double a, double b) {
    double d = std::fabs(std::fmod(a - b, kPi));
    return std::min(d, kPi - d);
}

// The ridge direction a floating-point structure tensor finds in a 17 x 17
// window of a grey image around (x, y); coherence in [0, 1].
double TensorDirection(const std::vector<uint8_t>& g, int w, int x, int y, double* coherence) {
    double xx = 0, yy = 0, xy = 0;
    for (int j = -8; j <= 8; j++)
        for (int i = -8; i <= 8; i++) {
            auto p = [&](int a, int b) { return double(g[static_cast<size_t>(y + j + b) * w + x + i + a]); };
            double gx = p(1, -1) + 2 * p(1, 0) + p(1, 1) - p(-1, -1) - 2 * p(-1, 0) - p(-1, 1);
            double gy = p(-1, 1) + 2 * p(0, 1) + p(1, 1) - p(-1, -1) - 2 * p(0, -1) - p(1, -1);
            xx += gx * gx;
            yy += gy * gy;
            xy += gx * gy;
        }
    *coherence = std::hypot(xx - yy, 2 * xy) / std::max(xx + yy, 1e-9);
    // The gradient's mean axis, turned a quarter: the ridge direction.
    double a = 0.5 * std::atan2(2 * xy, xx - yy) + kPi / 2;
    return std::fmod(a + kPi, kPi);
}

bool NearSingular(const std::vector<sensor::SingularPoint>& s, double x, double y, double r) {
    for (const auto& p : s)
        if (std::hypot(p.x - x, p.y - y) < r) return true;
    return false;
}

// The share of grid points well inside the finger where the tensor of the
// impression's drawn ridges agrees with its truth within 15 degrees.
double TensorAgreement(const Impression& im) {
    const int w = FingerPrint::kWidth, h = FingerPrint::kHeight;
    std::vector<uint8_t> g = im.RenderGrey(0, 0, w, h);
    std::vector<sensor::SingularPoint> singular = im.SingularPoints();
    int n = 0, agree = 0;
    for (int y = 24; y < h - 24; y += 12)
        for (int x = 24; x < w - 24; x += 12) {
            bool inside = true;
            for (int k = 0; k < 8 && inside; k++)
                inside = im.Foreground(x + 20 * std::cos(k * kPi / 4), y + 20 * std::sin(k * kPi / 4));
            if (!inside || NearSingular(singular, x, y, 24)) continue;
            double coherence;
            double a = TensorDirection(g, w, x, y, &coherence);
            n++;
            agree += AxisError(a, im.Orientation(x, y)) < 15 * kPi / 180;
        }
    EXPECT_GT(n, 300);
    return n ? double(agree) / n : 0;
}

// The winding of the truth's orientation around a circle, in turns.
double PoincareIndex(const FingerPrint& p, double x, double y, double r) {
    double total = 0, previous = p.Orientation(x + r, y);
    for (int k = 1; k <= 64; k++) {
        double a = p.Orientation(x + r * std::cos(2 * kPi * k / 64), y + r * std::sin(2 * kPi * k / 64));
        double d = std::remainder(a - previous, kPi);
        total += d;
        previous = a;
    }
    return total / (2 * kPi);
}

TEST(SyntheticPrint, OneSeedGivesTheSameBytesOnEveryRun) {
    auto shared = sensor::SharedPrint(1);
    std::vector<uint8_t> bytes = shared->MasterBytes();
    EXPECT_EQ(sensor::SharedPrint(1).get(), shared.get());
    // The print model's version 1 with seed 1.
    EXPECT_EQ(Fnv(bytes), 0x8bcf40d520eab4f8ull) << std::hex << Fnv(bytes);
    ImpressionParams params;
    params.angle = 0.2;
    params.dx = 4;
    params.noise = 10;
    params.seed = 9;
    Impression im(shared, params);
    std::vector<uint8_t> grey = im.RenderGrey(80, 200, 192, 96);
    EXPECT_EQ(Fnv(grey), 0xadb239d9b839c5f5ull) << std::hex << Fnv(grey);
}

TEST(SyntheticPrint, ClassesComeInTheSharesOfRealPrints) {
    std::map<sensor::PrintClass, int> count;
    const int n = 20000;
    for (uint32_t s = 0; s < n; s++) count[FingerPrint::ClassOf(s)]++;
    const std::pair<sensor::PrintClass, double> expected[] = {{sensor::PrintClass::Arch, 4},
                                                              {sensor::PrintClass::TentedArch, 3},
                                                              {sensor::PrintClass::LeftLoop, 34},
                                                              {sensor::PrintClass::RightLoop, 32},
                                                              {sensor::PrintClass::Whorl, 28}};
    for (const auto& [c, percent] : expected)
        EXPECT_NEAR(100.0 * count[c] / n, percent * 100 / 101, 1.0) << sensor::Name(c);
}

// Seeds with a print of each class: cores and deltas as the class has them,
// each with its own winding in the truth.
TEST(SyntheticPrint, SingularPointsMatchTheClassAndTheOrientationWindsAroundThem) {
    std::map<sensor::PrintClass, uint32_t> seedOf;
    for (uint32_t s = 1; seedOf.size() < 5; s++) seedOf.emplace(FingerPrint::ClassOf(s), s);
    const std::map<sensor::PrintClass, std::pair<int, int>> shape = {{sensor::PrintClass::Arch, {0, 0}},
                                                                     {sensor::PrintClass::TentedArch, {1, 1}},
                                                                     {sensor::PrintClass::LeftLoop, {1, 1}},
                                                                     {sensor::PrintClass::RightLoop, {1, 1}},
                                                                     {sensor::PrintClass::Whorl, {2, 2}}};
    for (const auto& [c, seed] : seedOf) {
        SCOPED_TRACE(sensor::Name(c));
        FingerPrint p(seed);
        int cores = 0, deltas = 0;
        for (const auto& s : p.SingularPoints()) {
            bool core = s.kind == sensor::SingularKind::Core;
            (core ? cores : deltas)++;
            EXPECT_TRUE(p.Foreground(s.x, s.y));
            EXPECT_NEAR(PoincareIndex(p, s.x, s.y, 6), core ? 0.5 : -0.5, 0.05);
        }
        EXPECT_EQ(cores, shape.at(c).first);
        EXPECT_EQ(deltas, shape.at(c).second);
        // Away from them, no winding.
        EXPECT_NEAR(PoincareIndex(p, p.CentreX() - 110, p.CentreY() + 200, 8), 0, 0.05);
        EXPECT_GT(TensorAgreement(Impression(sensor::SharedPrint(seed), ImpressionParams{0, 0, 0, 0, 1, 0, 1})),
                  0.85);
    }
}

TEST(SyntheticPrint, SeedsDifferInOrientationSingularPointsAndMinutiae) {
    auto a = sensor::SharedPrint(1), b = sensor::SharedPrint(2);
    int differ = 0, n = 0;
    for (int y = 60; y < FingerPrint::kHeight - 60; y += 20)
        for (int x = 60; x < FingerPrint::kWidth - 60; x += 20, n++)
            differ += AxisError(a->Orientation(x, y), b->Orientation(x, y)) > 10 * kPi / 180;
    EXPECT_GT(differ, n / 3);
    ASSERT_FALSE(a->SingularPoints().empty());
    ASSERT_FALSE(b->SingularPoints().empty());
    EXPECT_GT(std::hypot(a->SingularPoints()[0].x - b->SingularPoints()[0].x,
                         a->SingularPoints()[0].y - b->SingularPoints()[0].y),
              3.0);
    EXPECT_NE(a->Minutiae().size(), b->Minutiae().size());
}

// Minutiae lie on the ridges where the truth puts them: an ending on a
// ridge with the valley ahead of it, a bifurcation on a ridge with its stem
// behind it and the valley between its branches ahead.
TEST(SyntheticPrint, MinutiaeAreWhereAndAsTheTruthSays) {
    for (uint32_t seed : {1u, 3u}) {
        SCOPED_TRACE(seed);
        auto p = sensor::SharedPrint(seed);
        int endings = 0, forks = 0, onRidge = 0, endingAhead = 0, forkAhead = 0, behind = 0;
        for (const auto& m : p->Minutiae()) {
            EXPECT_TRUE(p->Foreground(m.x, m.y));
            bool ending = m.kind == sensor::MinutiaKind::Ending;
            (ending ? endings : forks)++;
            onRidge += p->Ridge(m.x, m.y) < 0;
            double c = std::cos(m.direction), s = std::sin(m.direction);
            // A fork's valley opens a little farther out than an ending's.
            if (ending)
                endingAhead += p->Ridge(m.x + 3 * c, m.y + 3 * s) > 0;
            else
                forkAhead += p->Ridge(m.x + 6 * c, m.y + 6 * s) > 0;
            behind += p->Ridge(m.x - 3 * c, m.y - 3 * s) < 0;
        }
        int n = endings + forks;
        std::printf("seed %u (%s): %d endings, %d bifurcations\n", seed, sensor::Name(p->Class()), endings, forks);
        EXPECT_GE(n, 25);
        EXPECT_LE(n, 100);
        EXPECT_GT(endings, n / 5);
        EXPECT_GT(forks, n / 5);
        EXPECT_GT(onRidge, n * 9 / 10);
        EXPECT_GT(endingAhead, endings * 9 / 10);
        EXPECT_GT(forkAhead, forks * 6 / 10);
        EXPECT_GT(behind, n * 7 / 10);
    }
}

TEST(SyntheticPrint, AnImpressionsTruthFollowsItsTransform) {
    auto p = sensor::SharedPrint(3);
    ImpressionParams params;
    params.angle = 0.35;
    params.dx = 12;
    params.dy = -20;
    params.distortion = 3;
    params.seed = 5;
    Impression im(p, params);
    double worstTrip = 0, worstDisplacement = 0;
    int n = 0, agree = 0;
    for (int y = 40; y < FingerPrint::kHeight - 40; y += 16)
        for (int x = 40; x < FingerPrint::kWidth - 40; x += 16) {
            double px, py, qx, qy;
            im.ToPrint(x, y, &px, &py);
            im.FromPrint(px, py, &qx, &qy);
            worstTrip = std::max(worstTrip, std::hypot(qx - x, qy - y));
            // Without the distortion, the rigid map alone.
            Impression rigid(p, ImpressionParams{params.angle, params.dx, params.dy, 0, 1, 0, 5});
            double rx, ry;
            rigid.ToPrint(x, y, &rx, &ry);
            worstDisplacement = std::max(worstDisplacement, std::hypot(px - rx, py - ry));
            if (!p->Foreground(px, py) || NearSingular(p->SingularPoints(), px, py, 20)) continue;
            n++;
            agree += AxisError(im.Orientation(x, y), p->Orientation(px, py) + params.angle) < 4 * kPi / 180;
        }
    EXPECT_LT(worstTrip, 0.01);
    EXPECT_LE(worstDisplacement, 3 * std::sqrt(2.0) + 1e-9);
    EXPECT_GT(worstDisplacement, 1.0);
    EXPECT_GT(agree, n * 95 / 100);
    // Singular points and minutiae map back onto the print's.
    for (const auto& m : im.Minutiae()) {
        double px, py;
        im.ToPrint(m.x, m.y, &px, &py);
        auto it = std::find_if(p->Minutiae().begin(), p->Minutiae().end(),
                               [&](const sensor::Minutia& o) { return std::hypot(o.x - px, o.y - py) < 0.05; });
        EXPECT_NE(it, p->Minutiae().end());
    }
    // And the drawn ridges of the impression agree with its own truth.
    EXPECT_GT(TensorAgreement(im), 0.85);
}

TEST(SyntheticPrint, PressureWidensRidgesAndNoiseSpreadsGreys) {
    auto p = sensor::SharedPrint(1);
    auto dark = [&](double pressure, double noise, double* spread) {
        Impression im(p, ImpressionParams{0, 0, 0, 0, pressure, noise, 2});
        std::vector<uint8_t> clean = Impression(p, ImpressionParams{0, 0, 0, 0, pressure, 0, 2}).RenderGrey(100, 200, 150, 150);
        std::vector<uint8_t> g = im.RenderGrey(100, 200, 150, 150);
        double d2 = 0;
        int below = 0;
        for (size_t i = 0; i < g.size(); i++) {
            below += g[i] < 128;
            d2 += (double(g[i]) - clean[i]) * (double(g[i]) - clean[i]);
        }
        *spread = std::sqrt(d2 / g.size());
        return double(below) / g.size();
    };
    double s0, s1, s2;
    double light = dark(0.6, 0, &s0), normal = dark(1.0, 8, &s1), heavy = dark(1.5, 20, &s2);
    EXPECT_LT(light + 0.05, normal);
    EXPECT_LT(normal + 0.05, heavy);
    EXPECT_EQ(s0, 0);
    EXPECT_NEAR(s1, 8, 2.5);  // clipped at 0 and 255 now and then
    EXPECT_GT(s2, s1 + 5);
    // Off the finger: the background.
    Impression im(p, ImpressionParams{});
    EXPECT_EQ(im.Grey(2, 2, 0), 255);
    EXPECT_EQ(im.Signal(2, 2), 1.0);
}

TEST(SyntheticPrint, TheSensorsTextureShowsAnImpressionInItsPrintKind) {
    auto im = std::make_shared<const Impression>(sensor::SharedPrint(2), ImpressionParams{});
    sensor::FingerTexture t(im);
    for (int i = 0; i < 50; i++) {
        double x = 100 + 3.3 * i, y = 250 + 1.7 * i;
        EXPECT_DOUBLE_EQ(t.At(x, y), 1.0 - im->Signal(x, y));
    }
}

}  // namespace
