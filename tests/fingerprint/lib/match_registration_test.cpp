// Block registration: a region resampled under a zero pose, a rigid pose and
// a field with maps, against the region of the turned impression; the
// interpolation of orientations; the per-angle cache.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "match.h"
#include "print_regions.h"

using namespace ridgemx;
namespace pr = print_regions;
namespace sensor = platform::sensor;

namespace {

int32_t FloorDiv4(int32_t v) { return v >= 0 ? v / 4 : -((-v + 3) / 4); }

FqStatus Register(RegionRecord* source, const RegistrationField* field, RegionRecord* out, int16_t rowLength = 0,
                  int16_t useCache = 0) {
    const Rect16 rect{0, 0, static_cast<int16_t>(source->width - 1), static_cast<int16_t>(source->height - 1)};
    const Rect16 everywhere{-200, -200, 200, 200};
    PosePrior prior;
    InitPosePrior(&prior);
    return RegisterRegion(field, &rect, &everywhere, &rect, &prior, source, PackXY(1, 1), rowLength, useCache, out);
}

// Share of the cells set in both whose orientations differ by at most 12
// (of 256), the registered region placed on the other by the pose's shift.
double Agreement(const RegionRecord& reg, const Pose& pose, const RegionRecord& other, int* common) {
    int agree = 0, n = 0;
    for (int y = 0; y < reg.height; y++)
        for (int x = 0; x < reg.width; x++) {
            const uint8_t v = reg.mask.data[y * reg.width + x];
            const int ox = x - reg.centreX + FloorDiv4(pose.dx) + other.centreX;
            const int oy = y - reg.centreY + FloorDiv4(pose.dy) + other.centreY;
            if (v == 0 || ox < 0 || oy < 0 || ox >= other.width || oy >= other.height) continue;
            const uint8_t w = other.mask.data[oy * other.width + ox];
            if (w == 0) continue;
            n++;
            agree += std::abs(static_cast<int8_t>(static_cast<uint8_t>(v - w))) <= 12;
        }
    *common = n;
    return n ? double(agree) / n : 0;
}

TEST(RegisterRegion, AZeroPoseReproducesTheRegion) {
    sensor::Impression im(sensor::SharedPrint(4), pr::Params(4, 0));
    RegionRecord source, out;
    ASSERT_TRUE(pr::MakeRegion(im, &source));
    InitRegionRecord(&out);
    RegistrationField field;
    CreateRegistrationField(PackXY(source.width, source.height), 5, &field);
    ASSERT_EQ(Register(&source, &field, &out), FQ_OK);
    ASSERT_EQ(out.width, source.width);
    ASSERT_EQ(out.height, source.height);
    EXPECT_EQ(out.centreX, source.centreX);
    EXPECT_EQ(out.centreY, source.centreY);
    EXPECT_EQ(std::memcmp(out.mask.data, source.mask.data, source.width * source.height), 0);
    // Without a row length the sample list holds one row's worth: it is
    // filled, never passed.
    ASSERT_NE(out.samples, nullptr);
    EXPECT_EQ(out.samples->count, out.samples->capacity);
    EXPECT_EQ(out.samples->capacity, out.width);
    // With the row length, every set cell is a sample at y x rowLength + x.
    RegionRecord withRows;
    InitRegionRecord(&withRows);
    ASSERT_EQ(Register(&source, &field, &withRows, 64), FQ_OK);
    ASSERT_NE(withRows.samples, nullptr);
    EXPECT_EQ(withRows.samples->count, source.cellCount);
    for (int i = 0; i < withRows.samples->count; i++) {
        const SampleEntry& s = withRows.samples->samples[i];
        ASSERT_EQ(s.value, source.mask.data[(s.index / 64) * source.width + s.index % 64]);
    }
    ResetRegionRecord(&withRows);
    ResetRegionRecord(&out);
    ResetRegionRecord(&source);
}

TEST(RegisterRegion, UnderARigidPoseAndAFieldItMatchesTheTurnedImpression) {
    for (uint32_t seed : {2u, 5u}) {
        sensor::ImpressionParams pa = pr::Params(seed, 0), pb = pa;
        pb.angle += 0.12;
        pb.dx += 6;
        pb.dy -= 5;
        pb.seed += 1;
        sensor::Impression a(sensor::SharedPrint(seed), pa), b(sensor::SharedPrint(seed), pb);
        RegionRecord ra, rb, out;
        ASSERT_TRUE(pr::MakeRegion(a, &ra));
        ASSERT_TRUE(pr::MakeRegion(b, &rb));
        InitRegionRecord(&out);
        const Pose pose = pr::TruePose(b, a);  // carries a's region onto b's
        RegistrationField field;
        CreateRegistrationField(PackXY(ra.width, ra.height), 5, &field);
        SetRigidField(&pose, &field);
        int common = 0;
        ASSERT_EQ(Register(&ra, &field, &out), FQ_OK);
        const double rigid = Agreement(out, pose, rb, &common);
        std::printf("seed %u, pose %d %d %d: rigid %.2f of %d cells", seed, pose.angle, pose.dx, pose.dy, rigid, common);
        EXPECT_GT(rigid, 0.8);
        EXPECT_GT(common, 700);
        // The unregistered region agrees much less.
        RegistrationField none;
        CreateRegistrationField(PackXY(ra.width, ra.height), 5, &none);
        RegionRecord plain;
        InitRegionRecord(&plain);
        ASSERT_EQ(Register(&ra, &none, &plain), FQ_OK);
        const double unturned = Agreement(plain, Pose{0, 0, 0}, rb, &common);
        EXPECT_LT(unturned, rigid - 0.2);
        // A field with maps of no correction: the same cells, 5 more around.
        ASSERT_EQ(AllocFieldMaps(&field), FQ_OK);
        field.rigid = 0;
        ASSERT_EQ(Register(&ra, &field, &out), FQ_OK);
        const double mapped = Agreement(out, pose, rb, &common);
        std::printf(", with maps %.2f\n", mapped);
        EXPECT_GT(mapped, 0.8);
        EXPECT_TRUE(out.samples == nullptr || out.samples->count == 0);  // a field with maps keeps no samples
        ReleaseRegistrationField(&field);
        ResetRegionRecord(&plain);
        ResetRegionRecord(&out);
        ResetRegionRecord(&ra);
        ResetRegionRecord(&rb);
    }
}

// Interpolation between two columns of orientations, half way.
TEST(RegisterRegion, InterpolationTakesTheShortWayAndStoresZeroAsOne) {
    struct Case {
        uint8_t left, right, expected;
    };
    for (const Case& c : {Case{250, 4, 255}, Case{254, 2, 1}, Case{20, 40, 30}, Case{4, 250, 255}}) {
        RegionRecord r, out;
        InitRegionRecord(&r);
        InitRegionRecord(&out);
        ASSERT_EQ(AllocRegionMask(8, 8, 0, &r), FQ_OK);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) r.mask.data[y * 8 + x] = x < 4 ? c.left : c.right;
        // +2 pixels: half a cell right. -2: a whole block left (the caller's
        // part) and the same half cell right, as the remainder is taken
        // toward minus infinity.
        for (int16_t dx : {2, -2}) {
            RegistrationField field;
            CreateRegistrationField(PackXY(8, 8), 5, &field);
            const Pose half{0, dx, 0};
            SetRigidField(&half, &field);
            ASSERT_EQ(Register(&r, &field, &out), FQ_OK);
            // Target x samples source x - 1/2: the centre cell lies half way
            // between the columns.
            const int y = out.centreY, x = out.centreX;
            EXPECT_EQ(out.mask.data[y * out.width + x], c.expected) << int(c.left) << " / " << int(c.right) << ", " << dx;
            for (int i = 0; i < out.width * out.height; i++) EXPECT_NE(out.mask.data[i] == 0 && i % out.width == x, true);
        }
        ResetRegionRecord(&out);
        ResetRegionRecord(&r);
    }
}

TEST(RegisterRegion, TheCacheHandsOutTheSamplesOfAnAngleOnce) {
    sensor::Impression im(sensor::SharedPrint(4), pr::Params(4, 0));
    RegionRecord source, out;
    ASSERT_TRUE(pr::MakeRegion(im, &source));
    InitRegionRecord(&out);
    ASSERT_EQ(CreateSampleCache(3, &source), FQ_OK);
    RegistrationField field;
    CreateRegistrationField(PackXY(source.width, source.height), 5, &field);
    const Pose turned{6, 0, 0};
    SetRigidField(&turned, &field);
    ASSERT_EQ(Register(&source, &field, &out, 64, 1), FQ_OK);
    SampleList* first = out.samples;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(out.ownsSamples, 0u);
    EXPECT_EQ(FindCachedSamples(source.sampleCache, 6), first);
    ResetRegionRecord(&out);
    ASSERT_EQ(Register(&source, &field, &out, 64, 1), FQ_OK);
    EXPECT_EQ(out.samples, first);
    EXPECT_EQ(out.mask.data, nullptr);
    EXPECT_EQ(source.sampleCache->count, 1);
    ResetRegionRecord(&out);
    ReleaseAllFeatures(&out);
    ResetRegionRecord(&source);
}

}  // namespace
