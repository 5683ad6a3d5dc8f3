// Impressions of a synthetic print: the print rotated about its centre and
// shifted, with a smooth seeded elastic displacement, ridge width and
// contrast from the pressure, and grey noise. The truth of the print is
// carried through the same map.
#include <algorithm>
#include <cmath>

#include "platform/sensor_print.h"
#include "seeded_hash.h"

namespace platform::sensor {

namespace {

using seeded::Hash;
using seeded::Unit;
using seeded::Smooth;

// Value noise in [-1, 1] on a lattice of the given cell.
double Lattice(uint32_t seed, uint32_t salt, double x, double y, double cell) {
    double fx = std::floor(x / cell), fy = std::floor(y / cell);
    double tx = Smooth(x / cell - fx), ty = Smooth(y / cell - fy);
    int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
    auto v = [&](int32_t a, int32_t b) {
        return 2 * Unit(Hash(seed ^ salt, static_cast<uint32_t>(a), static_cast<uint32_t>(b))) - 1;
    };
    return (v(ix, iy) * (1 - tx) + v(ix + 1, iy) * tx) * (1 - ty) + (v(ix, iy + 1) * (1 - tx) + v(ix + 1, iy + 1) * tx) * ty;
}

constexpr double kPi = 3.14159265358979323846;

}  // namespace

Impression::Impression(std::shared_ptr<const FingerPrint> print, const ImpressionParams& params)
    : print_(std::move(print)), params_(params) {}

// Lattice noise is at most 1 in magnitude: the displacement stays within
// the distortion on each axis.
void Impression::Displacement(double x, double y, double* ux, double* uy) const {
    double a = params_.distortion;
    *ux = a * Lattice(params_.seed, 0xD157, x, y, 120);
    *uy = a * Lattice(params_.seed, 0x7D15, x, y, 120);
}

void Impression::ToPrint(double x, double y, double* px, double* py) const {
    const double cx = print_->CentreX(), cy = print_->CentreY();
    double c = std::cos(params_.angle), s = std::sin(params_.angle);
    double ux, uy;
    Displacement(x, y, &ux, &uy);
    double qx = x + ux - cx - params_.dx, qy = y + uy - cy - params_.dy;
    // The print turned by angle and shifted: impression point q sees the
    // print point that the inverse turn brings it back to.
    *px = c * qx + s * qy + cx;
    *py = -s * qx + c * qy + cy;
}

void Impression::FromPrint(double px, double py, double* x, double* y) const {
    const double cx = print_->CentreX(), cy = print_->CentreY();
    double c = std::cos(params_.angle), s = std::sin(params_.angle);
    double rx = c * (px - cx) - s * (py - cy) + cx + params_.dx;
    double ry = s * (px - cx) + c * (py - cy) + cy + params_.dy;
    double qx = rx, qy = ry;
    // The displacement is small and smooth: a few fixed-point steps invert it.
    for (int i = 0; i < 8; i++) {
        double ux, uy;
        Displacement(qx, qy, &ux, &uy);
        qx = rx - ux;
        qy = ry - uy;
    }
    *x = qx;
    *y = qy;
}

double Impression::Signal(double x, double y) const {
    double px, py;
    ToPrint(x, y, &px, &py);
    if (!print_->Foreground(px, py)) return 1.0;
    double p = std::clamp(params_.pressure, 0.3, 2.0);
    // Heavier pressure widens the ridges and raises their contrast.
    double level = print_->Ridge(px, py) - 0.5 * (p - 1);
    double contrast = 0.55 + 0.35 * std::min(p, 1.4);
    return std::clamp(0.5 + 0.5 * contrast * level, 0.0, 1.0);
}

bool Impression::Foreground(double x, double y) const {
    double px, py;
    ToPrint(x, y, &px, &py);
    return print_->Foreground(px, py);
}

// A print direction at print point (px, py) as seen in the impression: the
// map's local inverse applied to the direction vector.
double Impression::MapDirection(double px, double py, double printAngle) const {
    double x, y;
    FromPrint(px, py, &x, &y);
    double ax, ay, bx, by;
    FromPrint(px + std::cos(printAngle), py + std::sin(printAngle), &ax, &ay);
    FromPrint(px - std::cos(printAngle), py - std::sin(printAngle), &bx, &by);
    return std::atan2(ay - by, ax - bx);
}

double Impression::Orientation(double x, double y) const {
    double px, py;
    ToPrint(x, y, &px, &py);
    double a = MapDirection(px, py, print_->Orientation(px, py));
    a = std::fmod(a, kPi);
    return a < 0 ? a + kPi : a;
}

std::vector<SingularPoint> Impression::SingularPoints() const {
    std::vector<SingularPoint> out;
    for (const SingularPoint& p : print_->SingularPoints()) {
        SingularPoint q = p;
        FromPrint(p.x, p.y, &q.x, &q.y);
        out.push_back(q);
    }
    return out;
}

std::vector<Minutia> Impression::Minutiae() const {
    std::vector<Minutia> out;
    for (const Minutia& m : print_->Minutiae()) {
        Minutia q = m;
        FromPrint(m.x, m.y, &q.x, &q.y);
        q.direction = MapDirection(m.x, m.y, m.direction);
        out.push_back(q);
    }
    return out;
}

uint8_t Impression::Grey(double x, double y, uint32_t index) const {
    double px, py;
    ToPrint(x, y, &px, &py);
    if (!print_->Foreground(px, py)) return 255;
    double v = 255 * Signal(x, y);
    if (params_.noise > 0) {
        // About Gaussian: the sum of four uniforms, scaled to unit variance.
        double n = 0;
        for (uint32_t k = 0; k < 4; k++) n += Unit(Hash(params_.seed, index, 0x401 + k));
        v += params_.noise * (n - 2.0) * 1.7320508;
    }
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

std::vector<uint8_t> Impression::RenderGrey(double x0, double y0, int w, int h) const {
    std::vector<uint8_t> out(static_cast<size_t>(w > 0 ? w : 0) * (h > 0 ? h : 0));
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            uint32_t index = static_cast<uint32_t>(j * w + i);
            out[index] = Grey(x0 + i, y0 + j, index);
        }
    return out;
}

}  // namespace platform::sensor
