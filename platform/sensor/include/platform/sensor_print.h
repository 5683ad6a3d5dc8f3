// A print-like synthetic finger for the swipe sensor's model and for the
// fingerprint library's tests: a seeded print of one of five classes with
// its cores and deltas, ridges grown along an orientation field with ridge
// endings and bifurcations, an elliptic outline, and its ground truth at
// any point. Impressions show a print under a rotation, a shift, a smooth
// elastic distortion, a pressure and noise, and map the truth with them.
//
// Coordinates are pixels at 500 dpi, x to the right and y downwards; angles
// are radians measured from +x towards +y. Everything is deterministic per
// seed and kPrintModelVersion.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace platform::sensor {

constexpr int kPrintModelVersion = 1;

enum class PrintClass { Arch, TentedArch, LeftLoop, RightLoop, Whorl };
const char* Name(PrintClass c);

enum class SingularKind { Core, Delta };
struct SingularPoint {
    SingularKind kind;
    double x, y;
};

enum class MinutiaKind { Ending, Bifurcation };
// An ending points from its ridge out into the valley where the ridge
// stops; a bifurcation from its stem into the fork.
struct Minutia {
    MinutiaKind kind;
    double x, y;
    double direction;
};

class FingerPrint {
public:
    static constexpr int kWidth = 352;   // the master image: the print's own frame
    static constexpr int kHeight = 560;

    explicit FingerPrint(uint32_t seed);
    // The class a seed's print has, without making the print.
    static PrintClass ClassOf(uint32_t seed);

    uint32_t Seed() const { return seed_; }
    PrintClass Class() const { return class_; }
    const std::vector<SingularPoint>& SingularPoints() const { return singular_; }
    const std::vector<Minutia>& Minutiae() const { return minutiae_; }
    double CentreX() const { return kWidth / 2.0; }
    double CentreY() const { return kHeight / 2.0; }

    // Ridge level, bilinear on the master: -1 on a ridge, +1 in a valley
    // (also outside the master).
    double Ridge(double x, double y) const;
    // Inside the contact outline (an ellipse of about 300 x 500).
    bool Foreground(double x, double y) const;
    // The ridge direction of the model, in [0, pi).
    double Orientation(double x, double y) const;
    // The local ridge period, 7 to 10 pixels.
    double Period(double x, double y) const;
    // The master quantised to bytes, row by row (0 ridge, 255 valley).
    std::vector<uint8_t> MasterBytes() const;

private:
    double Perturbation(double x, double y) const;
    void Grow();
    void FindMinutiae();
    void Soften();

    uint32_t seed_;
    PrintClass class_;
    std::vector<SingularPoint> singular_;
    std::vector<Minutia> minutiae_;
    double semiX_, semiY_, tilt_;
    double archX_, archWidth_, archHeight_;
    double waveAmp_[3], waveKx_[3], waveKy_[3], wavePhase_[3];
    std::vector<float> master_;
};

// The print of a seed, made once per process and shared.
std::shared_ptr<const FingerPrint> SharedPrint(uint32_t seed);

struct ImpressionParams {
    double angle = 0;        // rotation of the print about its centre
    double dx = 0, dy = 0;   // shift of the print
    double distortion = 2;   // largest elastic displacement, pixels
    double pressure = 1;     // 0.5 light (thin, faint ridges) .. 1.6 heavy (wide ridges)
    double noise = 0;        // standard deviation of grey noise, in grey levels
    uint32_t seed = 1;       // distortion and noise
};

// The print as it lies on a sensor: impression point q shows print point
// ToPrint(q).
class Impression {
public:
    Impression(std::shared_ptr<const FingerPrint> print, const ImpressionParams& params);

    const FingerPrint& Print() const { return *print_; }
    const ImpressionParams& Params() const { return params_; }

    void ToPrint(double x, double y, double* px, double* py) const;
    void FromPrint(double px, double py, double* x, double* y) const;

    // Ridge signal in [0, 1]: 0 on a ridge, 1 in a valley and off the finger.
    double Signal(double x, double y) const;
    bool Foreground(double x, double y) const;
    double Orientation(double x, double y) const;
    std::vector<SingularPoint> SingularPoints() const;
    std::vector<Minutia> Minutiae() const;

    // An 8-bit grey pixel (255 off the finger) with the impression's noise;
    // index picks the noise sample.
    uint8_t Grey(double x, double y, uint32_t index) const;
    // A w x h grey image whose pixel (i, j) is Grey(x0 + i, y0 + j).
    std::vector<uint8_t> RenderGrey(double x0, double y0, int w, int h) const;

private:
    void Displacement(double x, double y, double* ux, double* uy) const;
    double MapDirection(double x, double y, double printAngle) const;

    std::shared_ptr<const FingerPrint> print_;
    ImpressionParams params_;
};

}  // namespace platform::sensor
