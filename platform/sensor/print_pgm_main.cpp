// Writes a synthetic print (or one impression of it) with its truth drawn
// over it as a PGM file, so that a person can see the data:
//   print_pgm SEED OUT.pgm [ANGLE_DEGREES DX DY PRESSURE NOISE]
// Orientation ticks every 16 pixels (grey), cores as rings, deltas as
// squares, endings as small squares and bifurcations as small rings, each
// minutia with a stroke along its direction; the class on the first line
// of the output.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sensor_print.h"

using namespace platform::sensor;

namespace {

// Draws a print's truth over its rendered image and saves the result as a binary PGM. The canvas
// starts as the grey rendering of one Impression, and main then adds orientation ticks, singular
// points and minutiae, later marks covering earlier ones. Image and marks come from the same
// Impression, so they stay aligned under rotation, shift and distortion. Line, Ring and Square all
// end in Set, which clips.
struct Canvas {
    int w, h;
    std::vector<uint8_t> p;
    // Rounds to the nearest pixel and drops points outside the image, so marks near an edge need
    // no checks of their own.
    void Set(double x, double y, uint8_t v) {
        int ix = static_cast<int>(std::lround(x)), iy = static_cast<int>(std::lround(y));
        if (ix >= 0 && iy >= 0 && ix < w && iy < h) p[static_cast<size_t>(iy) * w + ix] = v;
    }
    void Line(double x0, double y0, double x1, double y1, uint8_t v) {
        // At least one more step than the length in pixels, so the line has no gaps; a zero length
        // gives n = 1, which keeps the division below valid.
        int n = static_cast<int>(std::ceil(std::hypot(x1 - x0, y1 - y0))) + 1;
        for (int i = 0; i <= n; i++) Set(x0 + (x1 - x0) * i / n, y0 + (y1 - y0) * i / n, v);
    }
    void Ring(double x, double y, double r, uint8_t v) {
        // 64 steps of 0.0982 make 6.285 radians, just over a full turn; at radius 8 the points lie
        // about 0.8 pixels apart, so the ring closes.
        for (int i = 0; i < 64; i++) Set(x + r * std::cos(i * 0.0982), y + r * std::sin(i * 0.0982), v);
    }
    void Square(double x, double y, double r, uint8_t v) {
        Line(x - r, y - r, x + r, y - r, v);
        Line(x + r, y - r, x + r, y + r, v);
        Line(x + r, y + r, x - r, y + r, v);
        Line(x - r, y + r, x - r, y - r, v);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The five impression values come all together or not at all.
    if (argc != 3 && argc != 8) {
        std::fprintf(stderr, "usage: print_pgm SEED OUT.pgm [ANGLE_DEGREES DX DY PRESSURE NOISE]\n");
        return 2;
    }
    char* end = nullptr;
    // Base 0 also takes 0x for hexadecimal and a leading 0 for octal.
    unsigned long seed = std::strtoul(argv[1], &end, 0);
    if (end == argv[1] || *end != 0) {
        std::fprintf(stderr, "print_pgm: the seed must be a number\n");
        return 2;
    }
    ImpressionParams params;
    // With only a seed the impression is the print itself, undistorted, in its own frame.
    params.distortion = 0;
    if (argc == 8) {
        double v[5];
        for (int i = 0; i < 5; i++) {
            v[i] = std::strtod(argv[3 + i], &end);
            if (end == argv[3 + i] || *end != 0) {
                std::fprintf(stderr, "print_pgm: '%s' is not a number\n", argv[3 + i]);
                return 2;
            }
        }
        params.angle = v[0] * 3.14159265358979323846 / 180;
        params.dx = v[1];
        params.dy = v[2];
        params.pressure = v[3];
        params.noise = v[4];
        params.distortion = 2;
    }
    Impression im(SharedPrint(static_cast<uint32_t>(seed)), params);
    Canvas c{FingerPrint::kWidth, FingerPrint::kHeight, im.RenderGrey(0, 0, FingerPrint::kWidth, FingerPrint::kHeight)};
    // Starting at 8 centres each tick in its 16-pixel cell.
    for (int y = 8; y < c.h; y += 16)
        for (int x = 8; x < c.w; x += 16) {
            if (!im.Foreground(x, y)) continue;
            double a = im.Orientation(x, y);
            c.Line(x - 5 * std::cos(a), y - 5 * std::sin(a), x + 5 * std::cos(a), y + 5 * std::sin(a), 160);
        }
    for (const SingularPoint& p : im.SingularPoints()) {
        if (p.kind == SingularKind::Core) {
            // A black outline inside a white one shows on ridges and valleys alike.
            c.Ring(p.x, p.y, 7, 0);
            c.Ring(p.x, p.y, 8, 255);
        } else {
            c.Square(p.x, p.y, 6, 0);
            c.Square(p.x, p.y, 7, 255);
        }
    }
    for (const Minutia& m : im.Minutiae()) {
        uint8_t v = m.kind == MinutiaKind::Ending ? 255 : 0;
        if (m.kind == MinutiaKind::Ending)
            c.Square(m.x, m.y, 3, v);
        else
            c.Ring(m.x, m.y, 3, v);
        c.Line(m.x, m.y, m.x + 10 * std::cos(m.direction), m.y + 10 * std::sin(m.direction), v);
    }
    FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "print_pgm: cannot write %s\n", argv[2]);
        return 1;
    }
    std::fprintf(f, "P5\n# seed %lu, %s, %zu minutiae\n%d %d\n255\n", seed, Name(im.Print().Class()),
                 im.Print().Minutiae().size(), c.w, c.h);
    // fclose flushes what is still buffered, so its result counts too. It stands first in the
    // condition so that the file is closed even after a short write.
    bool ok = std::fwrite(c.p.data(), 1, c.p.size(), f) == c.p.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "print_pgm: writing %s failed\n", argv[2]);
        return 1;
    }
    std::printf("%s: seed %lu, %s, %zu singular points, %zu minutiae\n", argv[2], seed, Name(im.Print().Class()),
                im.SingularPoints().size(), im.Print().Minutiae().size());
    return 0;
}
