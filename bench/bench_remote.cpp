// The remote display server's encoders: a window moving across an 800x600
// screen, each step sent as the area it left and the area it entered.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "rfbsrv.h"

namespace {

constexpr int kWidth = 800, kHeight = 600;
constexpr int kWindowWidth = 240, kWindowHeight = 180;
constexpr int kStep = 8;

// A flat desktop with a window of text-like detail at `left`, `top`.
struct Screen {
    explicit Screen(int bytesPerPixel) : b(bytesPerPixel), bits(size_t(kWidth) * kHeight * b) {}
    // Draws the window at `left`, `top` over the columns `from`..`to`.
    void Draw(int left, int top, int from = 0, int to = kWidth - 1) {
        for (int y = 0; y < kHeight; ++y)
            for (int x = from; x <= to; ++x) {
                bool inside = x >= left && x < left + kWindowWidth && y >= top && y < top + kWindowHeight;
                uint32_t v = inside ? (((x ^ y) & 7) == 0 ? 0x000000u : 0xF0F0F0u) : 0x3A6EA5u;
                memcpy(&bits[(size_t(kHeight - 1 - y) * kWidth + x) * b], &v, b);
            }
    }
    rfbsrv::FrameView View() const { return {bits.data(), kWidth, kHeight, kWidth * b, b}; }
    int b;
    std::vector<uint8_t> bits;
};

struct Counted {
    uint64_t bytes = 0;
    static void Send(void* context, const BYTE*, int size) { static_cast<Counted*>(context)->bytes += size; }
};

void Encoders(benchmark::State& state) {
    const int bytesPerPixel = static_cast<int>(state.range(0)) / 8;
    const bool hextile = state.range(1) != 0;
    Screen screen(bytesPerPixel);
    auto buffer = std::make_unique<rfbsrv::SendBuffer>();
    Counted counted;
    const rfbsrv::Sink sink{Counted::Send, &counted};
    int left = 0, updates = 0;
    screen.Draw(left, 200);
    for (auto _ : state) {
        state.PauseTiming();
        int next = left + kStep >= kWidth - kWindowWidth ? 0 : left + kStep;
        // The union of the old and new window areas, inclusive.
        const int from = next < left ? next : left;
        const int to = (next > left ? next : left) + kWindowWidth - 1;
        screen.Draw(next, 200, from, to);
        state.ResumeTiming();
        const rfbsrv::Rect area{from, 200, to, 200 + kWindowHeight - 1};
        if (hextile) {
            rfbsrv::SendHextile(screen.View(), area, buffer.get(), sink);
        } else {
            rfbsrv::SendRaw(screen.View(), area, buffer.get(), sink);
        }
        left = next;
        ++updates;
    }
    state.counters["bytes_per_update"] = benchmark::Counter(double(counted.bytes) / (updates ? updates : 1));
    state.counters["updates_per_second"] = benchmark::Counter(updates, benchmark::Counter::kIsRate);
}
BENCHMARK(Encoders)->Unit(benchmark::kMicrosecond)->ArgNames({"bits", "hextile"})->Args({16, 0})->Args({16, 1})->Args({32, 0})->Args({32, 1});

}  // namespace

BENCHMARK_MAIN();
