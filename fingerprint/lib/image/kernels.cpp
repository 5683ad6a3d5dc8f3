// 3 x 3 kernels: clearing, setting, normalising, orienting, and the two
// built-in parameter sets.
#include "kernels.h"

namespace ridgemx {
namespace {

// Turns small integer weights into 3 x 3 kernels whose nine weights add up to 16384, which stands
// for 1. A kernel stores the centre and one weight for each of four directions, each used for two
// opposite pixels. The setters and loaders fill a parameter set with raw weights;
// NormaliseIsoKernel and OrientKernel then scale them, the latter after turning them to an angle.
int16_t S16(int32_t v) { return static_cast<int16_t>(v); }

// All weight on the centre: the filter returns the pixel unchanged.
void Identity(Kernel3x3* kernel) { *kernel = Kernel3x3{16384, 0, 0, 0, 0}; }

}  // namespace

void ClearIsoKernelSpec(IsoKernelSpec* spec) {
    if (spec != nullptr) *spec = IsoKernelSpec{0, 0, 0};
}

void ClearKernel3x3(Kernel3x3* kernel) {
    if (kernel != nullptr) *kernel = Kernel3x3{0, 0, 0, 0, 0};
}

// The tuning values survive unless full is nonzero.
void ClearSmoothingParams(SmoothingParams* params, int16_t full) {
    ClearIsoKernelSpec(&params->iso);
    ClearKernel3x3(&params->dir);
    if (full != 0)
        for (int16_t& t : params->tuning) t = 0;
}

void SetIsoKernelSpec(int16_t centre, int16_t edge, int16_t corner, IsoKernelSpec* spec) {
    *spec = IsoKernelSpec{centre, edge, corner};
}

// The argument order differs from the field order: vertical comes last in the record, after the
// two diagonals.
void SetDirKernelSpec(int16_t centre, int16_t horizontal, int16_t vertical, int16_t diagonal, DirKernelSpec* spec) {
    *spec = DirKernelSpec{centre, horizontal, diagonal, diagonal, vertical};
}

// Multiplies two symmetric three-point profiles, one for each axis. Along 2, 1 and across 3, 1
// give centre 6, horizontal 3, vertical 2 and diagonals 1. The products must fit in 16 bits.
void DirSpecFromProfiles(int16_t alongCentre, int16_t alongSide, int16_t acrossCentre, int16_t acrossSide,
                         DirKernelSpec* spec) {
    *spec = DirKernelSpec{S16(alongCentre * acrossCentre), S16(alongSide * acrossCentre), S16(alongSide * acrossSide),
                          S16(alongSide * acrossSide), S16(alongCentre * acrossSide)};
}

// Leaves tuning untouched; the loaders below fill it after this call.
void SetSmoothingParams(int16_t isoCentre, int16_t isoEdge, int16_t isoCorner, int16_t alongCentre, int16_t alongSide,
                        int16_t acrossCentre, int16_t acrossSide, SmoothingParams* params) {
    SetIsoKernelSpec(isoCentre, isoEdge, isoCorner, &params->iso);
    DirSpecFromProfiles(alongCentre, alongSide, acrossCentre, acrossSide, &params->dir);
}

void SetSmoothingParamsDirect(int16_t isoCentre, int16_t isoEdge, int16_t isoCorner, int16_t centre,
                              int16_t horizontal, int16_t vertical, int16_t diagonal, SmoothingParams* params) {
    SetIsoKernelSpec(isoCentre, isoEdge, isoCorner, &params->iso);
    SetDirKernelSpec(centre, horizontal, vertical, diagonal, &params->dir);
}

void NormaliseIsoKernel(const IsoKernelSpec* spec, Kernel3x3* kernel) {
    int64_t d = spec->centre + 4 * (static_cast<int64_t>(spec->edge) + spec->corner);
    // A cleared spec has no weight: it leaves the pixels as they are.
    if (d <= 0) {
        Identity(kernel);
        return;
    }
    // Edge and corner are rounded and the centre takes the remainder, so the sum stays exact.
    // Weights 9, 1, 1 have d = 17: edge and corner become 964, the centre 8672, and 8672 + 8 * 964
    // = 16384.
    int32_t edge = static_cast<int32_t>((spec->edge * 16384ll + (d - 1) / 2) / d);
    int32_t corner = static_cast<int32_t>((spec->corner * 16384ll + (d - 1) / 2) / d);
    *kernel = Kernel3x3{S16(4 * (4096 - edge - corner)), S16(edge), S16(corner), S16(corner), S16(edge)};
}

void OrientKernel(const DirKernelSpec* spec, int16_t angle, Kernel3x3* kernel) {
    int32_t a = (angle + 512) % 256;
    if (a < 0) a += 256;  // angles below -512 as well
    // A step of 64 moves each weight to the next of the four directions, so 256 is half a turn,
    // after which the kernel repeats.
    int32_t q = a / 64, r = a % 64;
    const int64_t p[4] = {spec->rising, spec->horizontal, spec->falling, spec->vertical};
    int32_t m = (4 - q) % 4;
    auto P = [&](int32_t i) { return p[i % 4]; };
    // Each direction blends two neighbouring weights. At angle 16 the horizontal one is a quarter
    // rising and three quarters horizontal; at 64 it is all rising.
    int64_t h = r * P(m) + (64 - r) * P(m + 1);
    int64_t f = r * P(m + 1) + (64 - r) * P(m + 2);
    int64_t v = r * P(m + 2) + (64 - r) * P(m + 3);
    int64_t s = (64 - r) * P(m) + r * P(m + 3);
    // The blended weights carry a factor of 64, so the centre needs it too before they are added.
    int64_t d = 2 * (h + f + s + v) + 64ll * spec->centre;
    if (d <= 0) {
        Identity(kernel);
        return;
    }
    int64_t half = (d - 1) >> 1;
    auto norm = [&](int64_t w) { return static_cast<int32_t>((half + w * 16384) / d); };
    int32_t hn = norm(h), fn = norm(f), sn = norm(s), vn = norm(v);
    *kernel = Kernel3x3{S16(2 * (8192 - hn - fn - sn - vn)), S16(hn), S16(fn), S16(sn), S16(vn)};
}

void LoadPatchSmoothing(uint32_t flag, SmoothingParams* params) {
    static const int16_t set[8] = {58, 80, 6, 12, 5, 5, 5, 6};
    static const int16_t clear[8] = {40, 60, 3, 6, 2, 2, 2, 3};
    // At angle 0 these directional weights give d = 2432, horizontal 1725, the others 431 and the
    // centre 10348.
    SetSmoothingParamsDirect(9, 1, 1, 24, 4, 1, 1, params);
    for (int i = 0; i < 8; i++) params->tuning[i] = flag ? set[i] : clear[i];
}

void LoadOrientedSmoothing(uint32_t flag, SmoothingParams* params) {
    static const int16_t set[8] = {166, 583, 75, 100, 0, 0, 0, 0};
    static const int16_t clear[8] = {250, 650, 75, 115, 0, 0, 0, 0};
    // Only the centres are nonzero, so both kernels normalise to the identity.
    SetSmoothingParams(1, 0, 0, 1, 0, 1, 0, params);
    for (int i = 0; i < 8; i++) params->tuning[i] = flag ? set[i] : clear[i];
}

}  // namespace ridgemx
