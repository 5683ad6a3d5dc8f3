// The test viewer's decoder.
#include "decoder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace viewer {

// The bytes are taken in memory order: two of them low byte first, or blue, green, red with a
// fourth byte, if there is one, ignored. A 5-bit channel is widened by repeating its top bits
// below it, which keeps both ends of the range: 31 becomes 248 | 7 = 255, and 0 stays 0.
uint32_t Frame::Rgb(int x, int y) {
    const BYTE* p = Pixel(x, y);
    if (b == 2) {
        unsigned v = p[0] | (p[1] << 8);
        unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, bl = v & 31;
        return ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (bl << 3 | bl >> 2);
    }
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}

// At two bytes a pixel the low three bits of each channel are dropped: 0xFF8000 gives 31, 16 and
// 0, so 0x7E00. Rgb widens that to 0xFF8400, so a round trip through both is not exact.
uint32_t PixelOf(uint32_t rgb, int b) {
    if (b == 2) return ((rgb >> 19) & 31) << 10 | ((rgb >> 11) & 31) << 5 | ((rgb >> 3) & 31);
    return rgb & 0xFFFFFFu;
}

// A failed ASSERT leaves only this function, so a bad message is reported but not stored; Split
// notices that from the unchanged count. The payload is copied, so the sender may reuse its buffer
// after the call.
void Collect(void* context, const BYTE* data, int size) {
    auto* messages = static_cast<std::vector<Message>*>(context);
    ASSERT_GE(size, 16);
    ASSERT_LE(size, 16 + rfbsrv::kDataSize);
    ASSERT_EQ(data[0], 0);
    ASSERT_EQ(data[1], 0);
    ASSERT_EQ((data[2] << 8) | data[3], 1);
    Message m{(data[4] << 8) | data[5], (data[6] << 8) | data[7], (data[8] << 8) | data[9],
              (data[10] << 8) | data[11],
              static_cast<uint32_t>(data[12]) << 24 | data[13] << 16 | data[14] << 8 | data[15],
              std::vector<BYTE>(data + 16, data + size)};
    messages->push_back(std::move(m));
}

namespace {

// Bytes of the Hextile data of a w-by-h rectangle at `data`; 0 when it runs
// past `size`.
size_t HextileLength(const BYTE* data, size_t size, int w, int h, int b) {
    size_t at = 0;
    for (int ty = 0; ty < h; ty += 16)
        for (int tx = 0; tx < w; tx += 16) {
            int tw = std::min(16, w - tx), th = std::min(16, h - ty);
            if (at >= size) return 0;
            BYTE sub = data[at++];
            size_t body = sub == 2 ? static_cast<size_t>(b) : sub == 1 ? static_cast<size_t>(tw) * th * b : SIZE_MAX;
            // SIZE_MAX has to be tested first: added to `at` it would wrap around and pass the
            // bounds check.
            if (body == SIZE_MAX || at + body > size) return 0;
            at += body;
        }
    return at;
}

}  // namespace

// The head holds no length, so each message's end is worked out from its size, encoding and tiles.
// Messages before a malformed one stay in `out`.
bool Split(const std::vector<BYTE>& stream, int b, std::vector<Message>* out) {
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < 16) {
            ADD_FAILURE() << "stream ends inside a message head at " << at;
            return false;
        }
        const BYTE* head = stream.data() + at;
        const int w = (head[8] << 8) | head[9], h = (head[10] << 8) | head[11];
        const uint32_t encoding = static_cast<uint32_t>(head[12]) << 24 | head[13] << 16 | head[14] << 8 | head[15];
        const size_t left = stream.size() - at - 16;
        size_t length = encoding == 0 ? static_cast<size_t>(w) * h * b
                        : encoding == 5 ? HextileLength(head + 16, left, w, h, b)
                                        : SIZE_MAX;
        // A zero from HextileLength is an error only when the rectangle has an area; an empty one
        // has no tiles and takes no bytes.
        if (length == SIZE_MAX || length > left || (encoding == 5 && length == 0 && w * h > 0)) {
            ADD_FAILURE() << "malformed message at " << at;
            return false;
        }
        size_t before = out->size();
        Collect(out, head, static_cast<int>(16 + length));
        if (out->size() == before) return false;
        at += 16 + length;
    }
    return true;
}

// Messages are drawn in order over what `screen` already holds, and the tile counters are added
// to, not reset. A failed ASSERT returns with the earlier part already drawn.
void Decode(const std::vector<Message>& messages, Frame* screen, int* solidTiles, int* rawTiles) {
    const int b = screen->b;
    for (const Message& m : messages) {
        ASSERT_LE(m.x + m.w, screen->width);
        ASSERT_LE(m.y + m.h, screen->height);
        size_t at = 0;
        if (m.encoding == 0) {
            ASSERT_EQ(m.data.size(), static_cast<size_t>(m.w) * m.h * b);
            for (int y = 0; y < m.h; ++y)
                for (int x = 0; x < m.w; ++x, at += b) memcpy(screen->Pixel(m.x + x, m.y + y), &m.data[at], b);
            continue;
        }
        ASSERT_EQ(m.encoding, 5u);
        for (int ty = 0; ty < m.h; ty += 16)
            for (int tx = 0; tx < m.w; tx += 16) {
                int tw = std::min(16, m.w - tx), th = std::min(16, m.h - ty);
                ASSERT_LT(at, m.data.size());
                BYTE sub = m.data[at++];
                if (sub == 2) {
                    ASSERT_LE(at + b, m.data.size());
                    for (int y = 0; y < th; ++y)
                        for (int x = 0; x < tw; ++x) memcpy(screen->Pixel(m.x + tx + x, m.y + ty + y), &m.data[at], b);
                    at += b;
                    if (solidTiles) ++*solidTiles;
                } else {
                    ASSERT_EQ(sub, 1);
                    ASSERT_LE(at + static_cast<size_t>(tw) * th * b, m.data.size());
                    for (int y = 0; y < th; ++y)
                        for (int x = 0; x < tw; ++x, at += b)
                            memcpy(screen->Pixel(m.x + tx + x, m.y + ty + y), &m.data[at], b);
                    if (rawTiles) ++*rawTiles;
                }
            }
        // Bytes left after the last tile mean that the sender cut the rectangle into other tiles
        // than this walk did.
        ASSERT_EQ(at, m.data.size());
    }
}

}  // namespace viewer
