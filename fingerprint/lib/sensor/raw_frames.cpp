// Raw sensor frames as the driver leaves them in the shared frame memory,
// and their unpacking into 8-bit rows. The buffer is another deliverable's:
// every read stays inside it.
#include <cstring>

#include "sensor.h"

namespace ridgemx {

// Checks a raw frame buffer and turns one packed 4-bit frame into inverted 8-bit rows.
// UnpackFrameRecord validates the header, counts back from the newest swipe frame, takes the
// address from FrameAddress, then reads the counters and pixels. The frame type decides the
// geometry, the counter positions and which difference function goes out with the frame. The
// difference functions subtract counters that wrap at 14 or 16 bits. RawU16 checks no bounds, so
// its callers validate the size first.
uint32_t CounterDifference14(uint32_t a, uint32_t b) { return a < b ? a - b + 16384 : a - b; }

// A wrap between b and a is undone by adding 65536: a = 3 and b = 65530 give 9.
uint32_t CounterDifference16(uint32_t a, uint32_t b) { return a < b ? a - b + 65536 : a - b; }

bool FrameGeometry(uint8_t type, int* columns, int* rows, uint32_t* frameBytes) {
    if (type == kFrameNarrow || type == kFrameFull) {
        *columns = 192;
        *rows = 16;
        *frameBytes = 1705;
        return true;
    }
    if (type == kFrameSmall) {
        *columns = 128;
        *rows = 8;
        *frameBytes = 665;
        return true;
    }
    return false;
}

uint16_t RawU16(const uint8_t* buffer, uint32_t at) { return static_cast<uint16_t>(buffer[at] | buffer[at + 1] << 8); }

bool RawFramesValid(const uint8_t* buffer, uint32_t size) {
    // The size is tested before any header field is read; the type, counts and carried value all
    // lie within these 24 bytes.
    if (buffer == nullptr || size < kRawHeaderBytes) return false;
    int columns, rows;
    uint32_t frameBytes;
    if (!FrameGeometry(buffer[kRawTypeAt], &columns, &rows, &frameBytes)) return false;
    const uint32_t stored = RawU16(buffer, kRawStoredAt);
    const uint32_t swipe = RawU16(buffer, kRawSwipeAt);
    // Two stored small frames need 24 + 2 x 665 = 1354 bytes.
    return swipe <= stored && kRawHeaderBytes + uint64_t(stored) * frameBytes <= size;
}

const uint8_t* FrameAddress(const uint8_t* buffer, uint32_t size, uint32_t storedIndex) {
    if (!RawFramesValid(buffer, size) || storedIndex >= RawU16(buffer, kRawStoredAt)) return nullptr;
    int columns, rows;
    uint32_t frameBytes;
    FrameGeometry(buffer[kRawTypeAt], &columns, &rows, &frameBytes);
    return buffer + kRawHeaderBytes + storedIndex * frameBytes;
}

FqStatus UnpackFrameRecord(const uint8_t* buffer, uint32_t size, uint32_t k, int width, UnpackedFrame* out,
                           int turn) {
    if (buffer == nullptr || out == nullptr || !RawFramesValid(buffer, size)) return FQ_ERR_PARAM;
    const uint8_t type = buffer[kRawTypeAt];
    int columns, rows;
    uint32_t frameBytes;
    FrameGeometry(type, &columns, &rows, &frameBytes);
    const uint32_t swipe = RawU16(buffer, kRawSwipeAt);
    // This also keeps swipe - 1 - k from wrapping below zero. With 80 swipe frames, k = 0 reads
    // stored frame 79 and k = 79 reads frame 0.
    if (k >= swipe) return FQ_ERR_PARAM;
    const uint8_t* f = FrameAddress(buffer, size, swipe - 1 - k);
    if (f == nullptr) return FQ_ERR_PARAM;
    const bool small = type == kFrameSmall;
    out->difference = small ? CounterDifference16 : CounterDifference14;
    out->type = type;
    std::memcpy(&out->carried, buffer + kRawCarriedAt, 4);
    const int shift = small ? 8 : 7;
    // Each counter is a high and a low byte two positions apart. High 1 and low 2 give 258 with
    // the small type's shift of 8, and 130 with the shift of 7.
    out->counterA = small ? (uint32_t(f[588]) << shift | f[590]) : (uint32_t(f[1696]) << shift | f[1698]);
    out->counterB = small ? (uint32_t(f[592]) << shift | f[594]) : (uint32_t(f[1700]) << shift | f[1702]);
    // Columns of rows / 2 bytes, each two vertically adjacent pixels, the low
    // nibble above.
    const int w = width > 0 && width < columns ? width : columns;
    // The cut is centred: width 128 of 192 drops 32 columns on each side. A width of 0 or less, or
    // one not below the full width, keeps all columns.
    const int drop = (columns - w) / 2;
    const int bytesPerColumn = rows / 2;
    for (int c = 0; c < w; c++) {
        const uint8_t* column = f + 1 + (c + drop) * bytesPerColumn;
        for (int b = 0; b < bytesPerColumn; b++) {
            // Multiplying by 17 spreads 0 to 15 over 0 to 255, and the subtraction inverts it: 0
            // becomes 255, 3 becomes 204, 15 becomes 0. Rows are w apart, so a cut frame is stored
            // without gaps.
            out->pixels[(2 * b) * w + c] = static_cast<uint8_t>(255 - 17 * (column[b] & 15));
            out->pixels[(2 * b + 1) * w + c] = static_cast<uint8_t>(255 - 17 * (column[b] >> 4));
        }
    }
    // Reversing the gapless w x rows array turns the picture by 180 degrees; the two indexes meet
    // in the middle, so each pair is swapped once.
    if (turn == 0) {
        for (int i = 0, j = w * rows - 1; i < j; i++, j--) {
            const uint8_t t = out->pixels[i];
            out->pixels[i] = out->pixels[j];
            out->pixels[j] = t;
        }
    }
    return FQ_OK;
}

}  // namespace ridgemx
