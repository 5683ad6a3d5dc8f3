// The volume information record and the free space of a mounted volume.
#include <cstring>

#include "engine_fixture.h"

namespace {

class VolumeQueries : public EngineTest {
protected:
    // The base fixture has to be set up before the volume can be formatted. Each test therefore
    // begins on a freshly formatted volume.
    void SetUp() override {
        EngineTest::SetUp();
        FormatVolume();
    }
};

TEST_F(VolumeQueries, TheInformationRecordIsLaidOutByteForByte) {
    uint8_t raw[sizeof(CE_VOLUME_INFO)];
    // A filler that is neither 0 nor 0xFF makes any byte the call leaves unwritten show up in the
    // comparison, including the tails of both texts.
    std::memset(raw, 0xCC, sizeof(raw));
    auto* info = reinterpret_cast<CE_VOLUME_INFO*>(raw);
    ASSERT_TRUE(QORFSD_GetVolumeInfo(Volume(), info));
    uint8_t expect[148] = {};
    // The size field is little-endian: 148 fits in byte 0, and bytes 1 to 3 stay zero.
    expect[0] = 148;
    const char* store = "QOR";
    // The texts are UTF-16, so character i puts its code at 8 + 2 * i and a zero in the byte after
    // it. The second text starts at 72, which leaves 64 bytes, or 32 characters, for the first.
    for (int i = 0; store[i]; i++) expect[8 + 2 * i] = uint8_t(store[i]);
    const char* fs = "QOR4.0";
    for (int i = 0; fs[i]; i++) expect[72 + 2 * i] = uint8_t(fs[i]);
    expect[140] = kFragment & 0xFF;
    expect[141] = kFragment >> 8;
    expect[144] = 1;
    EXPECT_EQ(Bytes(raw, raw + 148), Bytes(expect, expect + 148));
}

TEST_F(VolumeQueries, RefusalsSetTheirErrors) {
    SetLastError(0);
    // Handle and pointer are both bad here, and the handle's error is the one expected, so the
    // handle has to be checked first.
    EXPECT_FALSE(QORFSD_GetVolumeInfo(0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(QORFSD_GetVolumeInfo(Volume(), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(QORFSD_GetDiskFreeSpaceW(0, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    ASSERT_EQ(Close(), STATUS_SUCCESS);
    CE_VOLUME_INFO info;
    // The record pointer is valid this time, so the error can come only from the closed volume.
    EXPECT_FALSE(QORFSD_GetVolumeInfo(Volume(), &info));
    EXPECT_EQ(GetLastError(), 21u) << "not mounted";
}

TEST_F(VolumeQueries, FreeSpaceIsAvailableLessReservedAndFollowsWrites) {
    DWORD spc = 0, bps = 0, freeClusters = 0, total = 0;
    ASSERT_TRUE(QORFSD_GetDiskFreeSpaceW(Volume(), u"\\", &spc, &bps, &freeClusters, &total));
    EXPECT_EQ(spc, 1u);
    EXPECT_EQ(bps, kFragment);
    // 10 units, one spare, 31 fragments each of which 10 are kept in reserve.
    EXPECT_EQ(total, 9u * (31 - 10));
    // The comparison is strict because formatting has already used some of the 189 fragments in
    // the total.
    EXPECT_LT(freeClusters, total);
    MakeFile(u"\\f", Pattern(10 * kFragment, 1));
    DWORD after = 0;
    ASSERT_TRUE(QORFSD_GetDiskFreeSpaceW(Volume(), nullptr, nullptr, nullptr, &after, nullptr));
    // Ten fragments of data cost at least ten; the file's metadata may cost more, so this is a
    // bound and not an equality.
    EXPECT_LE(after + 10, freeClusters);
    // Set by hand, so the query has to subtract the reservation at the time of the call: the
    // result drops by exactly 5.
    meta()->reservedFragments = 5;
    DWORD reserved = 0;
    ASSERT_TRUE(QORFSD_GetDiskFreeSpaceW(Volume(), nullptr, nullptr, nullptr, &reserved, nullptr));
    EXPECT_EQ(reserved + 5, after);
    // The subtraction is unsigned; without a clamp at zero it would wrap and report a huge free
    // space.
    meta()->reservedFragments = 100000;
    ASSERT_TRUE(QORFSD_GetDiskFreeSpaceW(Volume(), nullptr, nullptr, nullptr, &reserved, nullptr));
    EXPECT_EQ(reserved, 0u) << "more reserved than available";
    meta()->reservedFragments = 0;
}

}  // namespace
