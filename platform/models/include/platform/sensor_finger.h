// A synthetic finger for the swipe sensor's model: a seeded, non-periodic
// ridge pattern (curved ridges around a core, a varying ridge period and a
// smooth random warp) sampled at any position, and renderers that turn it
// into what the sensor delivers: 4-bit capture frames of either family with
// their histograms, and one-bit navigation sub-frames. Each render takes the
// finger's position, so the caller knows the true displacement of every
// frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace platform::sensor {

class Impression;  // a print-like finger (platform/sensor_print.h)

class FingerTexture {
public:
    explicit FingerTexture(uint32_t seed);
    // The print kind: an impression of a print-like finger, with its truth.
    explicit FingerTexture(std::shared_ptr<const Impression> print);
    // Ridge signal in [0, 1] at a point of the finger (pixel units).
    double At(double x, double y) const;

private:
    double Noise(double x, double y, uint32_t salt) const;
    uint32_t seed_;
    double coreX_, coreY_;
    std::shared_ptr<const Impression> print_;
};

// How the finger touches the sensor. Pressure widens the contrast; gain
// scales the signal before it is sampled to 8 bits. The digital stage then
// takes the offset off the sample and scales it by gain / 128 into the
// 4-bit pixel: offset 0 and gain 8 give the sample's top four bits.
struct Contact {
    bool present = true;
    double pressure = 1.0;  // 0.5 light, 1 normal, 1.6 heavy
    double gain = 1.0;      // the programmed gain's effect on the signal
    double offset = 0.0;    // added before sampling, in full-scale units
    double noise = 0.0;     // standard deviation of pixel noise, in 4-bit steps
    uint32_t noiseSeed = 1;
    int digitalOffset = 0;  // 8-bit sample units
    int digitalGain = 8;
};

// The 8-bit sample of the finger at (x, y), before the digital stage.
int Sample(const FingerTexture& finger, const Contact& c, double x, double y, uint32_t index);
// The sample's own 4-bit bin, as the chip's histogram counts it.
inline int SampleBin(int sample) { return sample >> 4; }
// The 4-bit pixel the digital stage makes of a sample.
int Stretch(const Contact& c, int sample);
// One 4-bit pixel of the finger at (x, y): the stretched sample.
int Pixel(const FingerTexture& finger, const Contact& c, double x, double y, uint32_t index);

// Family A frame, 1705 bytes: 0xE0, 192 lines of 8 bytes (16 columns, low
// nibble first), the histogram of the whole array (bins of the samples,
// pixel counts, low 7 bits then high bits, bin 0 at 1538), then 0xDF. The
// finger's line 0 column 0 lies at (x, y); lines run along x, columns along y.
std::vector<uint8_t> FamilyAFrame(const FingerTexture& finger, const Contact& c, double x, double y);
// Family B frame, 665 bytes: 0xE0, 128 lines of 4 bytes (8 columns), 0xDE,
// 16 bins of the samples normalised to 128, 0xDF.
std::vector<uint8_t> FamilyBFrame(const FingerTexture& finger, const Contact& c, double x, double y);
// Navigation sub-frame: 32 bytes of 8 one-bit pixels; byte i bit j is the
// finger thresholded at (x + i, y + j). No contact gives zeros.
void NavigationSubFrame(const FingerTexture& finger, const Contact& c, double x, double y, uint8_t (&out)[32]);

}  // namespace platform::sensor
