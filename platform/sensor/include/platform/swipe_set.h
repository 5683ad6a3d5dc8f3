// The synthetic swipe set: prints of the platform's synthetic finger, each
// swiped again and again over the chip model with seeded variation. Every
// parameter of the set and its default is here; kSetVersion names the set
// and changes with any of them or with the finger model. The library's
// accuracy figures, its tests and the module's boot swipe from it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sensor_chip_model.h"
#include "platform/sensor_print.h"

namespace platform::sensor::swipe_set {

constexpr int kSetVersion = 4;
// The finger model the set was made with: a new model makes a new set.
static_assert(sensor::kPrintModelVersion == 1, "the finger model changed: raise kSetVersion and this check");

// Prints are seeds kFirstPrint .. kFirstPrint + kPrints - 1; impostor pairs
// are different seeds. Impressions are numbered 1 .. kImpressions.
constexpr uint32_t kFirstPrint = 1;
constexpr uint32_t kPrints = 100;
constexpr int kImpressions = 16;
// A verification attempt takes up to kSwipesPerAttempt swipes, as a user
// swipes again when the capture asks: its impression, then its re-swipes,
// numbered after every impression above so that those keep their bytes.
// Set 4 added them; set 3 had the same impressions 1 .. kImpressions.
constexpr int kSwipesPerAttempt = 3;
// The impression of re-swipe `again` (1 .. kSwipesPerAttempt - 1) of the
// attempt that starts with `impression` (1 .. kImpressions).
constexpr int ReswipeImpression(int impression, int again) {
    return kImpressions + (impression - 1) * (kSwipesPerAttempt - 1) + again;
}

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
// The chip's view of the finger: its default signal and contrast. The
// driver's gain control sets the analog step and the contrast stretch from
// each frame's histogram, so the print's own pressure (its ridge width)
// varies the image, not whether it reaches black. Set 2, made before the
// chip model had the stretch, needed a firm finger (0.65, 1.3) for that,
// at which heavy prints' frames often no longer registered.
constexpr double kChipSignal = 0.6;
constexpr double kChipPressure = 1.0;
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

}  // namespace platform::sensor::swipe_set
