// Raw frame buffers as the driver leaves them: unpacking frames of each
// type, the counters, the turn, and forged headers that must not lead a
// read outside the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/sensor_finger.h"
#include "sensor.h"

namespace {

using namespace ridgemx;

// A buffer of `stored` frames of `type` (frame i's bytes all i + 1, but
// for the pixel pattern given), `swipe` of them in the swipe.
std::vector<uint8_t> Buffer(uint8_t type, uint16_t stored, uint16_t swipe, uint32_t extra = 0) {
    int columns, rows;
    uint32_t frameBytes;
    FrameGeometry(type, &columns, &rows, &frameBytes);
    std::vector<uint8_t> b(24 + stored * frameBytes + extra, 0);
    b[10] = type;
    b[12] = uint8_t(stored);
    b[13] = uint8_t(stored >> 8);
    b[14] = uint8_t(swipe);
    b[15] = uint8_t(swipe >> 8);
    b[20] = 0x78;
    b[21] = 0x56;
    for (uint16_t i = 0; i < stored; i++) std::memset(b.data() + 24 + i * frameBytes, i + 1, frameBytes);
    return b;
}

TEST(RawFrames, FrameKOfTheSwipeIsTheStoredFrameCountedFromTheEnd) {
    std::vector<uint8_t> b = Buffer(kFrameSmall, 20, 20);
    UnpackedFrame f;
    ASSERT_EQ(UnpackFrameRecord(b.data(), uint32_t(b.size()), 0, 128, &f, 1), FQ_OK);
    // Stored frame 19: bytes of 20 = 0x14, nibbles 4 (above) and 1 (below).
    EXPECT_EQ(f.pixels[0], 255 - 17 * 4);
    EXPECT_EQ(f.pixels[128], 255 - 17 * 1);
    EXPECT_EQ(f.type, 8u);
    EXPECT_EQ(f.carried, 0x5678u);
    EXPECT_EQ(f.counterA, 0x1414u);
    EXPECT_EQ(f.difference, CounterDifference16);
    EXPECT_EQ(UnpackFrameRecord(b.data(), uint32_t(b.size()), 20, 128, &f, 1), FQ_ERR_PARAM);
    EXPECT_EQ(FrameAddress(b.data(), uint32_t(b.size()), 19), b.data() + 24 + 19 * 665);
    EXPECT_EQ(FrameAddress(b.data(), uint32_t(b.size()), 20), nullptr);
}

TEST(RawFrames, PixelByteGivesTwoGreyValuesAndTheTurnReversesThem) {
    std::vector<uint8_t> b = Buffer(kFrameSmall, 1, 1);
    uint8_t* frame = b.data() + 24;
    std::memset(frame + 1, 0, 512);
    frame[1] = 0x4F;  // column 0, rows 0 and 1
    UnpackedFrame f;
    ASSERT_EQ(UnpackFrameRecord(b.data(), uint32_t(b.size()), 0, 128, &f, 1), FQ_OK);
    EXPECT_EQ(f.pixels[0], 0);
    EXPECT_EQ(f.pixels[128], 187);
    EXPECT_EQ(f.pixels[1], 255);
    ASSERT_EQ(UnpackFrameRecord(b.data(), uint32_t(b.size()), 0, 128, &f, 0), FQ_OK);
    EXPECT_EQ(f.pixels[128 * 8 - 1], 0);
    EXPECT_EQ(f.pixels[128 * 7 - 1], 187);
}

TEST(RawFrames, WideFramesKeepTheirMiddleColumnsAnd14BitCounters) {
    std::vector<uint8_t> b = Buffer(kFrameFull, 1, 1);
    uint8_t* frame = b.data() + 24;
    for (int c = 0; c < 192; c++) std::memset(frame + 1 + 8 * c, c < 32 ? 0xFF : c < 160 ? 0x00 : 0xFF, 8);
    frame[1696] = 3;
    frame[1698] = 5;
    UnpackedFrame f;
    ASSERT_EQ(UnpackFrameRecord(b.data(), uint32_t(b.size()), 0, 128, &f, 1), FQ_OK);
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 128; c++) ASSERT_EQ(f.pixels[r * 128 + c], 255) << r << "," << c;
    EXPECT_EQ(f.counterA, (3u << 7) | 5u);
    EXPECT_EQ(CounterDifference14(2, 5), 16381u);
    EXPECT_EQ(CounterDifference16(2, 5), 65533u);
    EXPECT_EQ(CounterDifference16(5, 2), 3u);
}

// The driver's family B frame, as the chip model renders it, unpacks to the
// quantised finger.
TEST(RawFrames, ModelFrameUnpacksToItsPixels) {
    platform::sensor::FingerTexture finger(5);
    platform::sensor::Contact c;
    std::vector<uint8_t> raw = platform::sensor::FamilyBFrame(finger, c, 0, 0);
    std::vector<uint8_t> b = Buffer(kFrameSmall, 1, 1);
    std::memcpy(b.data() + 24, raw.data(), 665);
    UnpackedFrame f;
    ASSERT_EQ(UnpackFrameRecord(b.data(), uint32_t(b.size()), 0, 128, &f, 1), FQ_OK);
    for (int line = 0; line < 128; line++)
        for (int row = 0; row < 8; row++) {
            const int v = platform::sensor::Pixel(finger, c, line, row, uint32_t(line * 8 + row));
            ASSERT_EQ(f.pixels[row * 128 + line], 255 - 17 * v) << line << "," << row;
        }
}

// Forged headers: a clear status, nothing read outside the buffer (the
// sanitizers watch the reads).
TEST(RawFrames, ForgedViewsAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> buffer;
    };
    std::vector<uint8_t> typeFive = Buffer(kFrameSmall, 3, 3);
    typeFive[10] = 5;
    std::vector<uint8_t> pastTheMapping = Buffer(kFrameSmall, 3, 3);
    pastTheMapping.resize(pastTheMapping.size() - 1);
    std::vector<uint8_t> swipeOverStored = Buffer(kFrameSmall, 3, 4);
    std::vector<uint8_t> countsHuge = Buffer(kFrameSmall, 3, 3);
    countsHuge[12] = countsHuge[13] = countsHuge[14] = countsHuge[15] = 0xFF;
    const Case cases[] = {
        {"type 5", typeFive},
        {"stored frames past the mapping", pastTheMapping},
        {"swipe over stored", swipeOverStored},
        {"counts of 65535", countsHuge},
        {"no frames", Buffer(kFrameSmall, 0, 0)},
        {"header only in part", std::vector<uint8_t>(20, 8)},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = c.buffer;
        UnpackedFrame f;
        EXPECT_EQ(UnpackFrameRecord(b.data(), uint32_t(b.size()), 0, 128, &f, 1), FQ_ERR_PARAM) << c.what;
        EXPECT_EQ(FrameAddress(b.data(), uint32_t(b.size()), 0), nullptr) << c.what;
    }
    UnpackedFrame f;
    EXPECT_EQ(UnpackFrameRecord(nullptr, 0, 0, 128, &f, 1), FQ_ERR_PARAM);
}

}  // namespace
