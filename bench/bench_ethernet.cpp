// uxethce on the in-process wire: frames and megabytes per second through the
// whole path (the NDIS protocol, the miniport's ring or pool, the USB host
// driver, the UXE4512 model, the wire), each way, at 60 and 1514 bytes; and
// the NDIS allocations the data path makes per frame (none wanted).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <ndis.h>
#include <windows.h>

#include "platform/clock.h"
#include "platform/ndis.h"
#include "platform/platform.h"
#include "platform/usb.h"
#include "platform/uxe4512.h"
#include "platform/wire.h"

namespace {

constexpr char16_t kName[] = u"uxethce1";
constexpr platform::usb::MacAddress kStation = {0x00, 0x0E, 0xC6, 0x45, 0x12, 0x01};
constexpr int kBatch = 2000;

// The adapter up on a fresh platform, the bring-up's sleeps run on a virtual clock.
struct Bench {
    platform::net::Wire wire;
    std::shared_ptr<platform::usb::Uxe4512Model> model;
    platform::usb::Device* device = nullptr;
    std::atomic<uint64_t> atPeer{0}, received{0};
    bool up = false;

    Bench() {
        platform::Reset();
        platform::clock::UseVirtualTime();
        if (!platform::usb::InstallDriver(u"UXETH.DLL")) return;
        wire.AttachPeer([this](const platform::net::Frame&) { atPeer++; });
        model = std::make_shared<platform::usb::Uxe4512Model>(&wire, kStation);
        device = platform::usb::Plug(model);
        for (int i = 0; i < 10000 && !platform::usb::Offered(device); i++) {
            platform::clock::Settle(100);
            const uint64_t now = platform::clock::NowMicroseconds(), next = platform::clock::NextDeadline();
            if (next != UINT64_MAX && next > now) platform::clock::Advance(next - now);
            else std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        up = platform::ndis::Registered(kName);
        platform::ndis::SetReceiver(kName, [this](const platform::ndis::Frame&) { received++; });
    }
    ~Bench() {
        if (device != nullptr) platform::usb::Unplug(device);
        platform::usb::UnInstallDriver(u"UXETH.DLL");
        wire.DetachFar();
        model.reset();
        platform::Reset();
    }
};

void BM_Uxethce(benchmark::State& state) {
    const bool send = state.range(0) == 0;
    const size_t bytes = static_cast<size_t>(state.range(1));
    Bench b;
    if (!b.up) {
        state.SkipWithError("the adapter did not come up");
        return;
    }
    platform::ndis::Frame frame(bytes, 0x5A);
    std::copy(kStation.begin(), kStation.end(), frame.begin());
    uint64_t frames = 0;
    const uint64_t allocationsBefore = platform::ndis::Allocations();
    for (auto _ : state) {
        if (send) {
            const uint64_t target = b.atPeer + kBatch;
            for (int i = 0; i < kBatch;) {
                NDIS_STATUS s = 0;
                platform::ndis::Send(kName, frame, &s);
                if (s == NDIS_STATUS_RESOURCES) std::this_thread::yield();
                else i++;
            }
            while (b.atPeer < target) std::this_thread::yield();
        } else {
            const uint64_t target = b.received + kBatch;
            for (int i = 0; i < kBatch; i++) {
                // Within what the chip's receive memory holds.
                while (b.model->FramesQueued() - b.received > 48) std::this_thread::yield();
                b.wire.ToChip(frame);
            }
            while (b.received < target) std::this_thread::yield();
        }
        frames += kBatch;
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["MB_per_s"] =
        benchmark::Counter(static_cast<double>(frames * bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["ndis_allocs_per_frame"] =
        static_cast<double>(platform::ndis::Allocations() - allocationsBefore) / static_cast<double>(frames);
    state.counters["dropped"] = static_cast<double>(b.model->FramesDropped());
}
BENCHMARK(BM_Uxethce)
    ->ArgNames({"receive", "bytes"})
    ->ArgsProduct({{0, 1}, {60, 1514}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
