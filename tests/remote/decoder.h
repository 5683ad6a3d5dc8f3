// A test viewer's decoder: FramebufferUpdate messages (one rectangle each,
// Raw or Hextile) applied to a frame that rebuilds the screen.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "rfbsrv.h"

namespace viewer {

struct Frame {
    int width, height, b;
    std::vector<BYTE> bits;  // bottom-up
    Frame(int w, int h, int bytes) : width(w), height(h), b(bytes), bits(static_cast<size_t>(w) * h * bytes) {}
    BYTE* Pixel(int x, int y) { return &bits[(static_cast<size_t>(height - 1 - y) * width + x) * b]; }
    rfbsrv::FrameView View() const { return {bits.data(), width, height, width * b, b}; }
    void Fill(uint32_t value) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) memcpy(Pixel(x, y), &value, b);
    }
    // The pixel as 0xRRGGBB (16-bit pixels are 5-5-5).
    uint32_t Rgb(int x, int y);
};

// The wire form of a 0xRRGGBB colour at `b` bytes a pixel, as a number.
uint32_t PixelOf(uint32_t rgb, int b);

struct Message {
    int x, y, w, h;
    uint32_t encoding;
    std::vector<BYTE> data;
};

// Splits a stream of whole messages; false (with a test failure) when it is
// malformed or ends inside a message.
bool Split(const std::vector<BYTE>& stream, int b, std::vector<Message>* out);

// A sink that keeps each message.
void Collect(void* context, const BYTE* data, int size);

// Applies messages to `screen`; fails the test on any malformed message.
void Decode(const std::vector<Message>& messages, Frame* screen, int* solidTiles = nullptr, int* rawTiles = nullptr);

}  // namespace viewer
