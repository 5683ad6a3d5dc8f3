// Raw and Hextile messages, checked by a decoder that rebuilds the screen.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "decoder.h"
#include "rfbsrv.h"

namespace {

using viewer::Collect;
using viewer::Decode;
using viewer::Message;

// The test frames, with a pattern of solid blocks and noisy tiles.
struct Frame : viewer::Frame {
    using viewer::Frame::Frame;
    // The choice is made per 16-by-16 square, so on a full-screen rectangle it lines up with the
    // Hextile tiles. The grey changes every 40 pixels, so the square at x = 32 to 47 is split at
    // 40 and is not solid either. At two bytes a pixel only the low half of `v` is stored.
    void Pattern() {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Solid blocks with some noisy tiles between them.
                uint32_t v = ((x / 16 + y / 16) % 3 == 0) ? (x * 7 + y * 13) : ((x / 40) * 0x10101);
                memcpy(Pixel(x, y), &v, b);
            }
    }
};

// The sink carries the address of `messages`, so a Sent must stay in place and outlive the send
// that uses it.
struct Sent {
    std::vector<Message> messages;
    std::unique_ptr<rfbsrv::SendBuffer> buffer = std::make_unique<rfbsrv::SendBuffer>();
    rfbsrv::Sink Sink() { return {Collect, &messages}; }
};


TEST(Encode, RawScreenInStripsOf85Rows) {
    Frame frame(240, 320, 2);
    frame.Pattern();
    Sent sent;
    // The rectangle's corners are inclusive, so 239 and 319 cover the whole screen. A row is 480
    // bytes and a full strip 40,800; three strips cover 255 rows and leave 65.
    rfbsrv::SendRaw(frame.View(), {0, 0, 239, 319}, sent.buffer.get(), sent.Sink());
    ASSERT_EQ(sent.messages.size(), 4u);
    const int heights[] = {85, 85, 85, 65};
    int y = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sent.messages[i].y, y);
        EXPECT_EQ(sent.messages[i].h, heights[i]);
        EXPECT_EQ(sent.messages[i].w, 240);
        // Byte-exact: rows top to bottom as they lie in the frame.
        for (int row = 0; row < heights[i]; ++row)
            ASSERT_EQ(memcmp(&sent.messages[i].data[row * 480], frame.Pixel(0, y + row), 480), 0);
        y += heights[i];
    }
    Frame screen(240, 320, 2);
    Decode(sent.messages, &screen);
    EXPECT_EQ(screen.bits, frame.bits);
}

TEST(Encode, RawSinglePixelAndRowWiderThanBuffer) {
    Frame frame(12000, 2, 4);
    frame.Pattern();
    Sent sent;
    rfbsrv::SendRaw(frame.View(), {5, 1, 5, 1}, sent.buffer.get(), sent.Sink());
    ASSERT_EQ(sent.messages.size(), 1u);
    EXPECT_EQ(sent.messages[0].w, 1);
    EXPECT_EQ(sent.messages[0].h, 1);
    sent.messages.clear();
    // One row is 48,000 bytes, more than a message carries, so each is cut into 10,260 and 1,740
    // pixels: two messages a row, four in all.
    rfbsrv::SendRaw(frame.View(), {0, 0, 11999, 1}, sent.buffer.get(), sent.Sink());
    EXPECT_EQ(sent.messages.size(), 4u);  // 10,260 pixels a piece
    Frame screen(12000, 2, 4);
    Decode(sent.messages, &screen);
    EXPECT_EQ(screen.bits, frame.bits);
}

TEST(Encode, HextileUniformAreaIsAllBackgroundTiles) {
    Frame frame(100, 50, 2);
    frame.Fill(0x1234);
    Sent sent;
    rfbsrv::SendHextile(frame.View(), {3, 2, 99, 49}, sent.buffer.get(), sent.Sink());
    ASSERT_EQ(sent.messages.size(), 1u);
    const Message& m = sent.messages[0];
    EXPECT_EQ(m.x, 3);
    EXPECT_EQ(m.y, 2);
    EXPECT_EQ(m.w, 97);
    EXPECT_EQ(m.h, 48);
    std::vector<BYTE> want;
    // Tiles count from the rectangle's corner, not the screen's: 97 by 48 gives 7 columns, the
    // last one pixel wide, and 3 rows. Each tile repeats its colour, low byte first, even when the
    // one before had the same.
    for (int tile = 0; tile < 7 * 3; ++tile) want.insert(want.end(), {2, 0x34, 0x12});
    EXPECT_EQ(m.data, want);
}

TEST(Encode, HextileLargeScreenFitsTheBufferAndRebuilds) {
    for (int noisy : {0, 1}) {
      for (int b : {2, 4}) {
        Frame frame(800, 600, b);
        frame.Pattern();
        if (noisy) {
            // Neighbouring pixels differ, so no tile is solid and the data is at its longest: 1 +
            // 1,024 bytes for a full tile at four bytes a pixel. The fourth byte is filled too and
            // must survive, as whole frames are compared.
            for (size_t i = 0; i < frame.bits.size(); ++i) frame.bits[i] = static_cast<BYTE>(i * 31 + i / 4096);
        }
        Sent sent;
        rfbsrv::SendHextile(frame.View(), {0, 0, 799, 599}, sent.buffer.get(), sent.Sink());
        for (const Message& m : sent.messages) EXPECT_LE(m.data.size(), static_cast<size_t>(rfbsrv::kDataSize));
        Frame screen(800, 600, b);
        int solid = 0, raw = 0;
        Decode(sent.messages, &screen, &solid, &raw);
        EXPECT_EQ(screen.bits, frame.bits) << b;
        if (!noisy) {
            EXPECT_GT(solid, 0);
        }
        EXPECT_GT(raw, 0);
      }
    }
}

TEST(Encode, HextileEdgeTilesAndNoisyFrame) {
    // Neither side is a multiple of 16: the columns are 16, 16 and 5 wide and the rows 16 and 5
    // high, so the corner tile is 5 by 5.
    Frame frame(37, 21, 4);
    for (size_t i = 0; i < frame.bits.size(); ++i) frame.bits[i] = static_cast<BYTE>(i * 31 + 7);
    Sent sent;
    rfbsrv::SendHextile(frame.View(), {0, 0, 36, 20}, sent.buffer.get(), sent.Sink());
    Frame screen(37, 21, 4);
    Decode(sent.messages, &screen);
    EXPECT_EQ(screen.bits, frame.bits);
}

}  // namespace
