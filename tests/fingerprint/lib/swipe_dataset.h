// The synthetic swipe set of the library's accuracy figures: prints of the
// platform's synthetic finger, each swiped again and again over the chip
// model with seeded variation, and each swipe captured through "FGS1:" and
// the library's own capture and reconstruction on the sensor board. Every
// parameter of the set and its default is here; kSetVersion names the set
// and changes with any of them or with the finger model.
#pragma once

#include <cstdint>
#include <vector>

#include "fq_status.h"
#include "images.h"
#include "platform/sensor_chip_model.h"
#include "platform/sensor_print.h"

namespace swipe_dataset {

namespace sensor = platform::sensor;

constexpr int kSetVersion = 1;
// The finger model the set was made with: a new model makes a new set.
static_assert(sensor::kPrintModelVersion == 1, "the finger model changed: raise kSetVersion and this check");

// Prints are seeds kFirstPrint .. kFirstPrint + kPrints - 1; impostor pairs
// are different seeds. Impressions are numbered 1 .. kImpressions.
constexpr uint32_t kFirstPrint = 1;
constexpr uint32_t kPrints = 100;
constexpr int kImpressions = 16;

// Speed along the finger in rows per frame; over the swipe it changes
// linearly by up to kSpeedChange of its starting value (and stays within
// the range).
constexpr double kSpeedMin = 1.5, kSpeedMax = 4.5;
constexpr double kSpeedChange = 0.25;
// Where the swipe starts: along the finger (rows) and across it (columns),
// around the nominal path.
constexpr double kStartAlong = 40, kStartAcross = 15;
// Sideways drift, columns per frame.
constexpr double kDrift = 0.3;
// The print's rotation in degrees, its largest elastic displacement in
// pixels, its pressure, and the chip's pixel noise in 4-bit steps.
constexpr double kRotationDegrees = 8;
constexpr double kDistortionMax = 4;
constexpr double kPressureMin = 0.7, kPressureMax = 1.4;
constexpr double kNoiseMax = 1;
// One impression in kPartialEvery is partial: the finger lands late (part
// way along) or lifts early, covering kPartialShareMin .. kPartialShareMax
// of the path.
constexpr int kPartialEvery = 10;
constexpr double kPartialShareMin = 0.35, kPartialShareMax = 0.7;
// The nominal path: chip line 0 shows print column kPathColumn; the first
// frame shows print row kPathStartRow, and the finger moves kPathRows rows
// towards the print's top before it lifts.
constexpr double kPathColumn = 112;
constexpr double kPathStartRow = 520;
constexpr double kPathRows = 490;
// Images the chip takes before the finger lands.
constexpr int kLandingImage = 3;

enum class Partial { None, LandsLate, LiftsEarly };

// One impression's variation, drawn from (print, impression) alone.
struct ImpressionPlan {
    uint32_t print = 0;
    int impression = 0;
    double speedStart = 0, speedEnd = 0;  // rows per frame
    double startAlong = 0, startAcross = 0;
    double drift = 0;
    double rotationDegrees = 0;
    double distortion = 0;
    double pressure = 1;
    double noise = 0;
    Partial partial = Partial::None;
    double share = 1;    // of the path that is swiped
    uint32_t seed = 1;   // the impression's distortion and the chip's noise
};

ImpressionPlan PlanImpression(uint32_t print, int impression);
// The rows the finger moves during each image from its landing to its lift.
std::vector<double> SpeedProfile(const ImpressionPlan& plan);
sensor::FingerScenario ScenarioOf(const ImpressionPlan& plan);

// A captured impression: the library's status of the capture and of its
// reconstruction, and the raw frame buffer (cut after its stored frames).
struct CapturedSwipe {
    ridgemx::FqStatus capture = ridgemx::FQ_ERR_PARAM;
    ridgemx::FqStatus reconstruction = ridgemx::FQ_ERR_PARAM;
    int strips = 0;
    std::vector<uint8_t> frames;
    // Usable as the verification flow uses a swipe: captured and made into
    // strips, with no fault or one the flow only notes (it refuses a swipe
    // too slow or too short below 96 rows).
    bool Usable() const {
        using namespace ridgemx;
        const bool noted = reconstruction == FQ_OK ||
                           (reconstruction <= FQ_SWIPE_TOO_FAST && reconstruction >= FQ_SWIPE_LOW_PRESSURE &&
                            reconstruction != FQ_SWIPE_TOO_SLOW && reconstruction != FQ_SWIPE_TOO_SHORT);
        return capture == FQ_OK && strips > 0 && noted;
    }
    // Without any swipe fault.
    bool Clean() const { return Usable() && reconstruction == ridgemx::FQ_OK; }
};

// Captures one impression on a platform of its own: the platform is reset,
// the sensor board made and "FGS1:" activated, the sensor started on an
// empty sensor, then the finger swiped and the swipe captured by the
// library and reconstructed. Nothing of an earlier capture carries over, so
// an impression's bytes are the same whatever ran before it in the process.
// Must not run while another platform user is alive in the process.
CapturedSwipe CaptureImpression(const ImpressionPlan& plan);

// The swipe's reconstruction into `set` (initialised by the call; the
// caller frees it). Deterministic per buffer.
ridgemx::FqStatus Reconstruct(const std::vector<uint8_t>& frames, ridgemx::ReconstructionSet* set);

}  // namespace swipe_dataset
