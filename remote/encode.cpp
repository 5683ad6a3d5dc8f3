// FramebufferUpdate messages in Raw and Hextile, each no larger than the
// send buffer's data area.
#include "rfbsrv.h"

#include <cstring>

namespace rfbsrv {
namespace {

// Packs pixel rectangles into self-contained update messages, splitting whatever would not fit the
// buffer. SendRaw and SendHextile write pixel data behind space left for the header, then Emit
// fills in that header, high byte first, and passes header and data to the sink in one call. The
// messages of a rectangle reuse the same buffer, so the sink must be done with the bytes when it
// returns.
void Put16(BYTE* at, unsigned value) {
    at[0] = static_cast<BYTE>(value >> 8);
    at[1] = static_cast<BYTE>(value);
}

// The data must already lie at kHeadSize. Each message announces one rectangle, so a viewer can
// draw it without waiting for the rest.
void Emit(SendBuffer* buffer, const Sink& sink, int x, int y, int width, int height, DWORD encoding, int dataSize) {
    BYTE* head = buffer->bytes;
    head[0] = 0;
    head[1] = 0;
    Put16(head + 2, 1);
    Put16(head + 4, x);
    Put16(head + 6, y);
    Put16(head + 8, width);
    Put16(head + 10, height);
    head[12] = static_cast<BYTE>(encoding >> 24);
    head[13] = static_cast<BYTE>(encoding >> 16);
    head[14] = static_cast<BYTE>(encoding >> 8);
    head[15] = static_cast<BYTE>(encoding);
    sink.send(sink.context, buffer->bytes, kHeadSize + dataSize);
}

// Writes one tile at `out`; returns its size.
int WriteTile(const FrameView& frame, int x, int y, int tileWidth, int tileHeight, BYTE* out) {
    const int b = frame.bytesPerPixel;
    const BYTE* first = frame.Row(y) + x * b;
    bool uniform = true;
    for (int row = 0; row < tileHeight && uniform; ++row) {
        const BYTE* pixels = frame.Row(y + row) + x * b;
        for (int col = 0; col < tileWidth; ++col) {
            if (memcmp(pixels + col * b, first, b) != 0) {
                uniform = false;
                break;
            }
        }
    }
    // A tile of one colour needs just the background flag and a pixel: 3 bytes at 2 bytes per
    // pixel, against 513 for a raw 16 by 16 tile.
    if (uniform) {
        out[0] = 2;
        memcpy(out + 1, first, b);
        return 1 + b;
    }
    out[0] = 1;
    int size = 1;
    for (int row = 0; row < tileHeight; ++row) {
        memcpy(out + size, frame.Row(y + row) + x * b, static_cast<size_t>(tileWidth) * b);
        size += tileWidth * b;
    }
    return size;
}

}  // namespace

void SendRaw(const FrameView& frame, const Rect& rect, SendBuffer* buffer, const Sink& sink) {
    const int b = frame.bytesPerPixel;
    const int width = rect.right - rect.left + 1;
    BYTE* data = buffer->bytes + kHeadSize;
    const int rowBytes = width * b;
    if (rowBytes > kDataSize) {
        // A row wider than the buffer goes in pieces across its width.
        const int piece = kDataSize / b;
        for (int y = rect.top; y <= rect.bottom; ++y) {
            for (int x = rect.left; x <= rect.right; x += piece) {
                int w = rect.right - x + 1 < piece ? rect.right - x + 1 : piece;
                memcpy(data, frame.Row(y) + x * b, static_cast<size_t>(w) * b);
                Emit(buffer, sink, x, y, w, 1, kEncodingRaw, w * b);
            }
        }
        return;
    }
    // At least 1, since a full row fits here. With room for 1000 bytes and rows of 300, strips
    // would be 3 rows high.
    const int stripRows = kDataSize / rowBytes;
    for (int y = rect.top; y <= rect.bottom; y += stripRows) {
        int rows = rect.bottom - y + 1 < stripRows ? rect.bottom - y + 1 : stripRows;
        for (int row = 0; row < rows; ++row) {
            memcpy(data + row * rowBytes, frame.Row(y + row) + rect.left * b, rowBytes);
        }
        Emit(buffer, sink, rect.left, y, width, rows, kEncodingRaw, rows * rowBytes);
    }
}

void SendHextile(const FrameView& frame, const Rect& rect, SendBuffer* buffer, const Sink& sink) {
    const int b = frame.bytesPerPixel;
    const int width = rect.right - rect.left + 1;
    const int tilesAcross = (width + 15) / 16;
    BYTE* data = buffer->bytes + kHeadSize;
    int used = 0;
    int firstY = rect.top;
    int rows = 0;
    auto flush = [&] {
        if (rows > 0) Emit(buffer, sink, rect.left, firstY, width, rows, kEncodingHextile, used);
        used = 0;
        rows = 0;
    };
    for (int y = rect.top; y <= rect.bottom; y += 16) {
        const int bandHeight = rect.bottom - y + 1 < 16 ? rect.bottom - y + 1 : 16;
        // The most the band can take, with every tile raw plus its flag byte: 40 pixels by 16 rows
        // at 2 bytes give 1280 + 3 = 1283. Testing this bound before writing lets WriteTile go
        // without checks of its own.
        const int bandMost = bandHeight * width * b + tilesAcross;
        if (bandMost <= kDataSize) {
            if (used + bandMost > kDataSize) flush();
            if (rows == 0) firstY = y;
            for (int x = rect.left; x <= rect.right; x += 16) {
                int tileWidth = rect.right - x + 1 < 16 ? rect.right - x + 1 : 16;
                used += WriteTile(frame, x, y, tileWidth, bandHeight, data + used);
            }
            // Bands join one rectangle while they fit. Just the last band of the area can be under
            // 16 rows, so the tiles stay on the grid a viewer expects.
            rows += bandHeight;
            continue;
        }
        // A band larger than the buffer goes as runs of whole tiles.
        flush();
        // The buffer must hold at least one raw tile; with a result of 0 the loop below would
        // never advance x.
        const int tilesPerRun = kDataSize / (1 + 16 * bandHeight * b);
        for (int x = rect.left; x <= rect.right;) {
            int runX = x;
            for (int tile = 0; tile < tilesPerRun && x <= rect.right; ++tile) {
                int tileWidth = rect.right - x + 1 < 16 ? rect.right - x + 1 : 16;
                used += WriteTile(frame, x, y, tileWidth, bandHeight, data + used);
                x += tileWidth;
            }
            Emit(buffer, sink, runX, y, x - runX, bandHeight, kEncodingHextile, used);
            used = 0;
        }
    }
    flush();
}

}  // namespace rfbsrv
