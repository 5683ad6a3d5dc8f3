// The synthetic finger: seeded and repeatable, with no shift of the pattern
// that resembles another, and frames whose histograms match their pixels.
#include <gtest/gtest.h>

#include <vector>

#include "platform/sensor_finger.h"

namespace sensor = platform::sensor;

namespace {

int TopBitDifference(const sensor::FingerTexture& t, double dx, double dy) {
    sensor::Contact c;
    int d = 0;
    for (int x = 0; x < 64; x++)
        for (int y = 0; y < 16; y++)
            d += (sensor::Pixel(t, c, 200 + x, 300 + y, 0) >= 8) != (sensor::Pixel(t, c, 200 + x + dx, 300 + y + dy, 0) >= 8);
    return d;
}

TEST(SyntheticFinger, SameSeedSameFingerOtherSeedOther) {
    sensor::FingerTexture a(5), b(5), c(6);
    int same = 0, other = 0;
    for (int i = 0; i < 200; i++) {
        same += a.At(i * 1.7, i * 0.9) == b.At(i * 1.7, i * 0.9);
        other += std::abs(a.At(i * 1.7, i * 0.9) - c.At(i * 1.7, i * 0.9)) > 0.1;
    }
    EXPECT_EQ(same, 200);
    EXPECT_GT(other, 100);
}

// Every shift up to a ridge period and beyond moves a good share of the
// thresholded pixels: nothing repeats within the search ranges.
TEST(SyntheticFinger, NoShiftLooksLikeNoShift) {
    sensor::FingerTexture t(9);
    for (int dx = -12; dx <= 12; dx++)
        for (int dy = -12; dy <= 12; dy++)
            if (dx != 0 || dy != 0) {
                EXPECT_GT(TopBitDifference(t, dx, dy), 64) << dx << "," << dy;
            }
}

TEST(SyntheticFinger, FrameHistogramsMatchTheirPixels) {
    sensor::FingerTexture t(3);
    sensor::Contact c;
    std::vector<uint8_t> a = sensor::FamilyAFrame(t, c, 10, 20);
    ASSERT_EQ(a.size(), 1705u);
    int bins[16] = {};
    for (int i = 1; i <= 1536; i++) bins[a[i] & 15]++, bins[a[i] >> 4]++;
    for (int b = 0; b < 16; b++) EXPECT_EQ(a[1538 + 2 * b] + 128 * a[1539 + 2 * b], bins[b]) << b;
    EXPECT_EQ(a[0], 0xE0);
    EXPECT_EQ(a[1570], 0xDF);
    // Lowest bin inside the range a usable frame needs.
    EXPECT_GE(bins[0], 64);
    EXPECT_LE(bins[0], 896);

    // Family B: 1024 pixels in bins of 128, each bin within one of its
    // pixels / 8, whatever the gain spreads them to.
    for (double gain : {0.2, 0.5, 1.0, 1.7}) {
        c.gain = gain;
        c.noise = 0.5;
        std::vector<uint8_t> b = sensor::FamilyBFrame(t, c, 10, 20 + gain);
        ASSERT_EQ(b.size(), 665u);
        int pixels[16] = {};
        for (int i = 1; i <= 512; i++) pixels[b[i] & 15]++, pixels[b[i] >> 4]++;
        int total = 0;
        for (int i = 0; i < 16; i++) {
            total += b[514 + i];
            EXPECT_NEAR(b[514 + i], pixels[i] / 8.0, 1.0) << "gain " << gain << " bin " << i;
        }
        EXPECT_EQ(total, 128) << "gain " << gain;
        EXPECT_EQ(b[513], 0xDE);
        EXPECT_EQ(b[530], 0xDF);
    }
}

TEST(SyntheticFinger, PressureWidensContrastAndLiftOffIsBlank) {
    sensor::FingerTexture t(4);
    auto saturated = [&](double pressure) {
        sensor::Contact c;
        c.pressure = pressure;
        int n = 0;
        for (int i = 0; i < 500; i++) {
            int p = sensor::Pixel(t, c, i, i * 0.3, 0);
            n += p == 0 || p == 15;
        }
        return n;
    };
    EXPECT_LT(saturated(0.5), saturated(1.0));
    EXPECT_LT(saturated(1.0), saturated(1.6));
    sensor::Contact lifted;
    lifted.present = false;
    uint8_t nav[32];
    sensor::NavigationSubFrame(t, lifted, 0, 0, nav);
    for (uint8_t v : nav) EXPECT_EQ(v, 0);
}

}  // namespace
