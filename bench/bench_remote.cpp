// The remote display server: a window moving across an 800x600 screen. The
// encoders alone, each step sent as the area it left and the area it entered;
// and end to end, the server thread against libvncclient on loopback, in ring
// and polling mode.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "support/real_viewer.h"
#include "platform/display_ring.h"
#include "platform/gdi.h"
#include "platform/hwsvc.h"
#include "platform/platform.h"
#include "platform/winsock.h"
#include "rfbsrv.h"

namespace {

// The window is 240 by 180 and moves 8 pixels a step, so two successive positions overlap except
// at the wrap.
constexpr int kWidth = 800, kHeight = 600;
constexpr int kWindowWidth = 240, kWindowHeight = 180;
constexpr int kStep = 8;

// A flat desktop with a window of text-like detail at `left`, `top`.
struct Screen {
    explicit Screen(int bytesPerPixel) : b(bytesPerPixel), bits(size_t(kWidth) * kHeight * b) {}
    // Draws the window at `left`, `top` over the columns `from`..`to`.
    void Draw(int left, int top, int from = 0, int to = kWidth - 1) {
        // The column range is inclusive and must lie within 0 to 799. All 600 rows are redrawn, so
        // columns the window has left turn back to desktop.
        for (int y = 0; y < kHeight; ++y)
            for (int x = from; x <= to; ++x) {
                bool inside = x >= left && x < left + kWindowWidth && y >= top && y < top + kWindowHeight;
                // A window pixel is black where x and y agree in their low three bits, one in
                // eight along a row: in row 200 these are columns 0, 8, 16 and so on.
                uint32_t v = inside ? (((x ^ y) & 7) == 0 ? 0x000000u : 0xF0F0F0u) : 0x3A6EA5u;
                // Rows are stored bottom up, so y = 0 lands in the last row, 599. Only the low b
                // bytes of the value are copied: on a little-endian host, two bytes per pixel turn
                // 0x3A6EA5 into 0x6EA5, with no conversion to a 16-bit colour.
                memcpy(&bits[(size_t(kHeight - 1 - y) * kWidth + x) * b], &v, b);
            }
    }
    // The view points into bits and owns nothing, so it must not outlive the screen.
    rfbsrv::FrameView View() const { return {bits.data(), kWidth, kHeight, kWidth * b, b}; }
    // Must stay ahead of bits: members are initialised in the order of declaration, and the size
    // of bits is computed from b.
    int b;
    std::vector<uint8_t> bits;
};

// A sink that drops the data and adds up the sizes, so the encoders are measured without a
// network. The context pointer handed back to Send is the counter itself.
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
        // The window starts again at the left once the next position would reach 560. Positions
        // run from 0 to 552, which makes 70 in a cycle.
        int next = left + kStep >= kWidth - kWindowWidth ? 0 : left + kStep;
        // The union of the old and new window areas, inclusive.
        const int from = next < left ? next : left;
        // From 8 to 16 the area covers columns 8 to 255, 248 in all. At the wrap from 552 to 0 it
        // covers 0 to 791, so one update in each cycle is far larger than the others.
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

namespace gdi = platform::gdi;

constexpr uint32_t kDesk = 0x3A6EA5u;
constexpr int kWindowTop = 200;

// The pattern hangs on screen coordinates, not on the window's position. Where the old and new
// window overlap no pixel changes, so a move shows only in the strips at its edges.
uint32_t WindowPixel(int x, int y) { return ((x ^ y) & 7) == 0 ? 0x000000u : 0xF0F0F0u; }

// Draws the window at `left` over the columns `from`..`to` of its rows.
void DrawOnScreen(int left, int from, int to) {
    for (int y = kWindowTop; y < kWindowTop + kWindowHeight; ++y)
        for (int x = from; x <= to; ++x) gdi::SetScreenPixel(x, y, x >= left && x < left + kWindowWidth ? WindowPixel(x, y) : kDesk);
}

// A frame the viewer completes: each move is shown once the pixels at the
// window's leading and trailing edges are the screen's (they change with
// every move).
void EndToEnd(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    const bool hextile = state.range(1) != 0;
    const bool ring = state.range(2) != 0;
    // The early returns below skip the closing reset, so each run begins with its own.
    platform::Reset();
    rfbsrv::ReleaseDirtyRectRing();
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, nullptr, 0, 0, nullptr, &key, nullptr);
    RegCloseKey(key);
    // The server believes it listens on 5900. The viewer connects to the port that
    // WaitForListening returns for it.
    platform::winsock::RedirectPort(5900, 0);
    // The ring has to be in place before the server starts. Without it the server gets no
    // rectangles and has to find the changes by polling.
    if (ring) {
        platform::hwsvc::Install();
        platform::display::InstallRing(platform::display::kRingAddress, 64);
    }
    gdi::SetScreen(kWidth, kHeight, bits);
    gdi::FillScreen(0, 0, kWidth, kHeight, kDesk);
    int left = 0;
    DrawOnScreen(left, 0, kWindowWidth - 1);
    {
        // The inner block ends the lives of the viewer and the server, in that order, before the
        // ring is released and the platform reset.
        auto server = std::make_unique<rfbsrv::VncServer>();
        server->Start(nullptr);
        real_viewer::Viewer viewer(hextile ? "hextile" : "raw", false, std::nullopt);
        if (!viewer.Connect(platform::winsock::WaitForListening(5900, 30000))) {
            state.SkipWithError("the viewer was refused");
            return;
        }
        // Compares the decoded pixels with the live screen, so it holds only once the viewer has
        // caught up with the last drawing.
        auto shows = [&](const std::vector<std::pair<int, int>>& probes) {
            for (const auto& [x, y] : probes)
                if (viewer.Rgb(x, y) != gdi::ScreenPixel(x, y)) return false;
            return true;
        };
        const int bottom = kWindowTop + kWindowHeight - 1;
        // The probes are the window's top left corner, the first desktop column to its right, and
        // the screen's last pixel.
        if (!viewer.Until([&] { return shows({{0, kWindowTop}, {kWindowWidth, kWindowTop}, {kWidth - 1, kHeight - 1}}); })) {
            state.SkipWithError("no first picture");
            return;
        }
        // Taken after the first picture, so the handshake and the full first frame do not count
        // towards the bytes per update.
        const uint64_t sentBefore = platform::winsock::SentBytes();
        uint64_t updates = 0;
        for (auto _ : state) {
            const int next = left + kStep >= kWidth - kWindowWidth ? 0 : left + kStep;
            const int from = next < left ? next : left;
            const int to = (next > left ? next : left) + kWindowWidth - 1;
            DrawOnScreen(next, from, to);
            // Pushed after the pixels are drawn. The other way round, the server could read the
            // area while it still held the old picture.
            if (ring) platform::display::PushRect(from, kWindowTop, to, bottom);
            // From 0 to 8 the leading column is 247, which turns from desktop to window, and the
            // trailing column is 0, which turns back. At the wrap from 552 to 0 the leading column
            // is 0 and the trailing one 791.
            const int lead = next > left ? next + kWindowWidth - 1 : next;
            const int trail = next > left ? left : left + kWindowWidth - 1;
            // The next move waits until both edges show at top and bottom. Only one move is under
            // way at a time, so the rate covers the whole trip from drawing to decoded picture.
            if (!viewer.Until([&] { return shows({{lead, kWindowTop}, {lead, bottom}, {trail, kWindowTop}, {trail, bottom}}); })) {
                state.SkipWithError("the viewer lost the window");
                break;
            }
            left = next;
            ++updates;
        }
        const double sent = static_cast<double>(platform::winsock::SentBytes() - sentBefore);
        state.counters["fps"] = benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kIsRate);
        state.counters["bytes_per_update"] = benchmark::Counter(sent / static_cast<double>(updates ? updates : 1));
        server->Stop();
    }
    rfbsrv::ReleaseDirtyRectRing();
    platform::Reset();
}
// Real time is used because the server works on its own thread, whose share the calling thread's
// CPU time would miss. The product of the arguments gives eight runs.
BENCHMARK(EndToEnd)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0)
    ->ArgNames({"bits", "hextile", "ring"})
    ->ArgsProduct({{16, 32}, {0, 1}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
