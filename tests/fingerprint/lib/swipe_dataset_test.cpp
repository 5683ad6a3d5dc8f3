// The synthetic swipe set: its plans keep to their ranges and depend on
// (print, impression) alone, an impression's capture is the same bytes
// whatever ran before it, and clean impressions of a few prints capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "swipe_dataset.h"

namespace {

using namespace swipe_dataset;

constexpr double kPi = 3.14159265358979323846;

bool Same(const ImpressionPlan& a, const ImpressionPlan& b) {
    return a.speedStart == b.speedStart && a.speedEnd == b.speedEnd && a.startAlong == b.startAlong &&
           a.startAcross == b.startAcross && a.drift == b.drift && a.rotationDegrees == b.rotationDegrees &&
           a.distortion == b.distortion && a.pressure == b.pressure && a.noise == b.noise &&
           a.partial == b.partial && a.share == b.share && a.seed == b.seed;
}

TEST(SwipeDataset, PlansKeepToTheirRanges) {
    int partial = 0, late = 0, total = 0;
    for (uint32_t p = kFirstPrint; p < kFirstPrint + kPrints; p++)
        for (int i = 1; i <= kImpressions; i++) {
            SCOPED_TRACE(testing::Message() << "print " << p << " impression " << i);
            const ImpressionPlan a = PlanImpression(p, i);
            total++;
            EXPECT_GE(a.speedStart, kSpeedMin);
            EXPECT_LE(a.speedStart, kSpeedMax);
            EXPECT_GE(a.speedEnd, kSpeedMin);
            EXPECT_LE(a.speedEnd, kSpeedMax);
            EXPECT_LE(std::fabs(a.speedEnd / a.speedStart - 1), kSpeedChange + 1e-12);
            EXPECT_LE(std::fabs(a.startAlong), kStartAlong);
            EXPECT_LE(std::fabs(a.startAcross), kStartAcross);
            EXPECT_LE(std::fabs(a.drift), kDrift);
            EXPECT_LE(std::fabs(a.rotationDegrees), kRotationDegrees);
            EXPECT_GE(a.distortion, 0);
            EXPECT_LE(a.distortion, kDistortionMax);
            EXPECT_GE(a.pressure, kPressureMin);
            EXPECT_LE(a.pressure, kPressureMax);
            EXPECT_GE(a.noise, 0);
            EXPECT_LE(a.noise, kNoiseMax);
            if (a.partial != Partial::None) {
                partial++;
                late += a.partial == Partial::LandsLate;
                EXPECT_GE(a.share, kPartialShareMin);
                EXPECT_LE(a.share, kPartialShareMax);
            } else {
                EXPECT_EQ(a.share, 1);
            }
            // The speeds of the swipe: within the range, moving the finger
            // over its share of the path (to within an image's rows at each
            // end).
            const std::vector<double> v = SpeedProfile(a);
            ASSERT_FALSE(v.empty());
            for (double s : v) {
                EXPECT_GE(s, kSpeedMin - 1e-9);
                EXPECT_LE(s, kSpeedMax + 1e-9);
            }
            const double rows = std::accumulate(v.begin(), v.end(), 0.0);
            EXPECT_NEAR(rows, a.share * kPathRows, 2 * kSpeedMax);
            // Drawn from (print, impression) alone.
            EXPECT_TRUE(Same(a, PlanImpression(p, i)));
            EXPECT_FALSE(Same(a, PlanImpression(p + 1, i)));
            EXPECT_FALSE(Same(a, PlanImpression(p, i + 1)));
            // The chip's scenario carries the plan (for a few prints: each
            // print is grown for its impression).
            if (p > kFirstPrint + 2) continue;
            const sensor::FingerScenario f = ScenarioOf(a);
            EXPECT_EQ(f.dx, a.drift);
            EXPECT_EQ(f.x, -(kPathColumn + a.startAcross));
            EXPECT_EQ(f.dyProfile, v);
            EXPECT_EQ(f.liftAt - f.contactAt, int(v.size()));
            EXPECT_DOUBLE_EQ(f.print->Params().angle, a.rotationDegrees * kPi / 180);
            EXPECT_EQ(f.print->Params().pressure, a.pressure);
            EXPECT_EQ(f.print->Params().distortion, a.distortion);
            EXPECT_EQ(f.noise, a.noise);
            EXPECT_EQ(f.signal, kChipSignal);
            EXPECT_EQ(f.pressure, kChipPressure);
            // A late landing starts along the path by what it misses.
            const double start = -f.y;
            if (a.partial == Partial::LandsLate) {
                EXPECT_NEAR(kPathStartRow + a.startAlong - start, (1 - a.share) * kPathRows, kSpeedMax);
            } else {
                EXPECT_EQ(start, kPathStartRow + a.startAlong);
            }
        }
    // One in ten partial, both kinds.
    std::printf("partial impressions: %d of %d, %d landing late\n", partial, total, late);
    EXPECT_NEAR(double(partial) / total, 1.0 / kPartialEvery, 0.03);
    EXPECT_GT(late, partial / 3);
    EXPECT_LT(late, 2 * partial / 3);
}

// The same impression captured twice, with another capture between: the
// same frames and statuses, byte for byte.
TEST(SwipeDataset, ACaptureIsTheSameBytesWhateverRanBefore) {
    const ImpressionPlan plan = PlanImpression(3, 3);
    ASSERT_EQ(plan.partial, Partial::None);
    const CapturedSwipe a = CaptureImpression(plan);
    const CapturedSwipe other = CaptureImpression(PlanImpression(4, 1));
    const CapturedSwipe b = CaptureImpression(plan);
    ASSERT_TRUE(a.Usable()) << a.capture << " " << a.reconstruction;
    EXPECT_GT(a.frames.size(), 24u + 80u * 665u);
    EXPECT_EQ(a.frames, b.frames);
    EXPECT_EQ(a.capture, b.capture);
    EXPECT_EQ(a.reconstruction, b.reconstruction);
    EXPECT_EQ(a.strips, b.strips);
    EXPECT_NE(a.frames, other.frames);
    // The reconstruction of the kept bytes is what the capture reported.
    ridgemx::ReconstructionSet set;
    EXPECT_EQ(Reconstruct(a.frames, &set), a.reconstruction);
    EXPECT_EQ(set.slots.count, a.strips);
    ridgemx::FreeReconstructionSet(&set);
}

// FNV-1a, 64 bits.
uint64_t Fnv(uint64_t h, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}
constexpr uint64_t kFnvStart = 0xCBF29CE484222325ull;

template <typename T>
uint64_t FnvOf(uint64_t h, T v) {
    return Fnv(h, &v, sizeof v);
}

// The set's impressions as the accuracy figures have them: every plan of
// impressions 1 .. kImpressions of prints 1-100 and 1000-1299, and the
// captured bytes and statuses of a few, against hashes taken when the set
// was made. A new kind of impression takes new numbers, never these.
TEST(SwipeDataset, ExistingImpressionsKeepTheirBytes) {
    uint64_t plans = kFnvStart;
    for (uint32_t first : {1u, 1000u})
        for (uint32_t p = first; p < first + (first == 1 ? 100u : 300u); p++)
            for (int i = 1; i <= kImpressions; i++) {
                const ImpressionPlan a = PlanImpression(p, i);
                for (double v : {a.speedStart, a.speedEnd, a.startAlong, a.startAcross, a.drift, a.rotationDegrees,
                                 a.distortion, a.pressure, a.noise, a.share})
                    plans = FnvOf(plans, v);
                plans = FnvOf(plans, int(a.partial));
                plans = FnvOf(plans, a.seed);
            }
    EXPECT_EQ(plans, 0x7c35db3ddc1a69a4ull) << std::hex << plans;
    const struct {
        uint32_t print;
        int impression;
        uint64_t hash;
    } cases[] = {
        {1, 1, 0xabb29a3fff84c312ull},
        {2, 10, 0x98a408040ae7629cull},
        {7, 16, 0x590c1c9ed4ede4f6ull},
        {1000, 12, 0x87be76fd9d898944ull},
        {4, 16, 0xcf6609fd162ecafeull},  // partial, over 38 % of the path: asked again, so refused
    };
    for (const auto& c : cases) {
        const CapturedSwipe s = CaptureImpression(PlanImpression(c.print, c.impression));
        uint64_t h = Fnv(kFnvStart, s.frames.data(), s.frames.size());
        h = FnvOf(h, int(s.capture));
        h = FnvOf(h, int(s.reconstruction));
        h = FnvOf(h, s.strips);
        EXPECT_EQ(h, c.hash) << "print " << c.print << " impression " << c.impression << ": 0x" << std::hex << h;
    }
}

// The re-swipes of an attempt: numbered after every impression of the set,
// each its own.
TEST(SwipeDataset, ReswipesTakeNewImpressions) {
    std::vector<int> seen;
    for (int i = 1; i <= kImpressions; i++)
        for (int again = 1; again < kSwipesPerAttempt; again++) seen.push_back(ReswipeImpression(i, again));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.front(), kImpressions + 1);
    EXPECT_EQ(seen.back(), kImpressions * kSwipesPerAttempt);
    const std::vector<ImpressionPlan> plans = AttemptPlans(8, 10);
    ASSERT_EQ(plans.size(), size_t(kSwipesPerAttempt));
    EXPECT_TRUE(Same(plans[0], PlanImpression(8, 10)));
    EXPECT_TRUE(Same(plans[1], PlanImpression(8, ReswipeImpression(10, 1))));
    EXPECT_TRUE(Same(plans[2], PlanImpression(8, ReswipeImpression(10, 2))));
}

// An attempt as a user meets the sensor: asked to swipe again, the user
// does, in the same capture; asked again after the last swipe, the
// application cancels. A swipe that is not asked again is the impression's
// own bytes.
TEST(SwipeDataset, AnAttemptSwipesAgainWhenAsked) {
    // Print 4's impression 16 lifts early, over 38 % of the path; its first
    // re-swipe is whole.
    const std::vector<ImpressionPlan> plans = AttemptPlans(4, 16);
    ASSERT_EQ(plans[0].partial, Partial::LiftsEarly);
    ASSERT_EQ(plans[1].partial, Partial::None);
    const CapturedSwipe alone = CaptureImpression(plans[0]);
    EXPECT_EQ(alone.capture, ridgemx::FQ_ERR_SHORT_FRAME);
    EXPECT_EQ(alone.swipes, 1);
    const CapturedSwipe again = CaptureAttempt(plans);
    EXPECT_EQ(again.swipes, 2);
    EXPECT_EQ(again.capture, ridgemx::FQ_OK);
    EXPECT_TRUE(again.Usable()) << again.reconstruction;

    // Three short swipes: three landed, then the cancel.
    const CapturedSwipe cancelled = CaptureAttempt({plans[0], plans[0], plans[0]});
    EXPECT_EQ(cancelled.swipes, 3);
    EXPECT_EQ(cancelled.capture, ridgemx::FQ_ERR_CANCELLED);
    EXPECT_TRUE(cancelled.frames.empty());

    // Not asked again: one swipe, the impression's bytes.
    const CapturedSwipe whole = CaptureAttempt(AttemptPlans(3, 3));
    const CapturedSwipe own = CaptureImpression(PlanImpression(3, 3));
    EXPECT_EQ(whole.swipes, 1);
    EXPECT_EQ(whole.capture, ridgemx::FQ_OK);
    EXPECT_EQ(whole.frames, own.frames);
    EXPECT_EQ(whole.reconstruction, own.reconstruction);
}

// Clean impressions (not partial) of a few prints: the share that fails
// to capture. Over the whole set about one in a hundred does, a swipe whose
// way the driver misreads as it lands (ridges about as far apart as the
// sensor is tall) and whose restart leaves too few frames; print 21's first
// impression is one, so the gate allows one.
TEST(SwipeDataset, CleanImpressionsCapture) {
    int clean = 0, failed = 0, faults = 0;
    for (uint32_t p : {21u, 22u})
        for (int i = 1; i <= 8; i++) {
            const ImpressionPlan plan = PlanImpression(p, i);
            if (plan.partial != Partial::None) continue;
            const CapturedSwipe c = CaptureImpression(plan);
            clean++;
            failed += !c.Usable();
            faults += c.Usable() && !c.Clean();
        }
    std::printf("clean impressions failing to capture: %d of %d (%d more with a noted swipe fault)\n", failed, clean,
                faults);
    ASSERT_GT(clean, 10);
    EXPECT_LE(failed, 1);
}

// Clean impressions pressed normally (the print's pressure from 0.95 up)
// show ridges at both edges of the sensor: at most half of those that
// capture are judged too light a touch (at the chip's default signal every
// one is). The chip model leaves out the driver's digital offset and
// contrast, so the set's one chip setting trades light touches against
// heavy prints that no longer register: this sample has 4 of 8.
TEST(SwipeDataset, NormalPressIsNotLowPressure) {
    int captured = 0, light = 0;
    for (uint32_t p : {1u, 4u, 23u})
        for (int i = 1; i <= kImpressions && captured < 8; i++) {
            const ImpressionPlan plan = PlanImpression(p, i);
            if (plan.partial != Partial::None || plan.pressure < 0.95) continue;
            const CapturedSwipe c = CaptureImpression(plan);
            if (!c.Usable()) continue;
            captured++;
            light += c.reconstruction == ridgemx::FQ_SWIPE_LOW_PRESSURE;
        }
    std::printf("normal presses judged too light: %d of %d\n", light, captured);
    ASSERT_GE(captured, 6);
    EXPECT_LE(light * 2, captured);
}

}  // namespace
