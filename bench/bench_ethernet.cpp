// The Ethernet miniports on the in-process wire: frames and megabytes per
// second through the whole path, each way, at 60 and 1514 bytes, and the NDIS
// allocations the data path makes per frame (none wanted). uxethce: the NDIS
// protocol, the miniport's ring or pool, the USB host driver, the UXE4512
// model, the wire. LANBOX: the NDIS protocol, the miniport's threads, the
// bus-wired banked-register chip and its interrupt line (GPIO pin, interrupt
// thread), the wire. The context switches of the whole process (every
// thread, getrusage) per frame show what the platform's waits cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <ndis.h>
#include <windows.h>

#include "platform/banked_nic.h"
#include "platform/clock.h"
#include "platform/ndis.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/usb.h"
#include "platform/uxe4512.h"
#include "platform/wire.h"
#if __has_include("platform/kernel_counters.h")
#include "platform/kernel_counters.h"
#define BENCH_KERNEL_COUNTERS 1
#endif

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

// What the measuring loop needs of an adapter that is up.
struct Path {
    std::u16string name;
    const uint8_t* station;
    std::atomic<uint64_t>* atPeer;    // frames the far end took
    std::atomic<uint64_t>* received;  // frames the protocol took
    std::function<bool()> roomFor;    // the chip's receive memory has room for one more
    std::function<void(const platform::ndis::Frame&)> toChip;
    std::function<double()> dropped;
};

// Waits for `done` (real time, at most 30 s): a lost frame ends the run, not hangs it.
bool Await(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done())
        if (std::chrono::steady_clock::now() > end) return false;
        else std::this_thread::yield();
    return true;
}

uint64_t ContextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return uint64_t(u.ru_nvcsw) + uint64_t(u.ru_nivcsw);
}

// Batches of kBatch frames of range(1) bytes, sent (range(0) 0) or received.
void Measure(benchmark::State& state, const Path& p) {
    const bool send = state.range(0) == 0;
    const size_t bytes = static_cast<size_t>(state.range(1));
    platform::ndis::Frame frame(bytes, 0x5A);
    std::copy(p.station, p.station + 6, frame.begin());
    uint64_t frames = 0;
    const uint64_t allocationsBefore = platform::ndis::Allocations();
    const uint64_t switchesBefore = ContextSwitches();
#ifdef BENCH_KERNEL_COUNTERS
    const auto kernelBefore = platform::counters::Snapshot();
#endif
    for (auto _ : state) {
        if (send) {
            const uint64_t target = *p.atPeer + kBatch;
            for (int i = 0; i < kBatch;) {
                NDIS_STATUS s = 0;
                platform::ndis::Send(p.name, frame, &s);
                if (s == NDIS_STATUS_RESOURCES) std::this_thread::yield();
                else i++;
            }
            if (!Await([&] { return *p.atPeer >= target; })) {
                state.SkipWithError(("frames lost on the way out: " + std::to_string(target - *p.atPeer)).c_str());
                return;
            }
        } else {
            const uint64_t target = *p.received + kBatch;
            for (int i = 0; i < kBatch; i++) {
                while (!p.roomFor()) std::this_thread::yield();
                p.toChip(frame);
            }
            if (!Await([&] { return *p.received >= target; })) {
                state.SkipWithError(("frames lost on the way in: " + std::to_string(target - *p.received)).c_str());
                return;
            }
        }
        frames += kBatch;
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["MB_per_s"] =
        benchmark::Counter(static_cast<double>(frames * bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["ndis_allocs_per_frame"] =
        static_cast<double>(platform::ndis::Allocations() - allocationsBefore) / static_cast<double>(frames);
    state.counters["dropped"] = p.dropped();
    if (frames > 0)
        state.counters["switches_per_frame"] =
            static_cast<double>(ContextSwitches() - switchesBefore) / static_cast<double>(frames);
#ifdef BENCH_KERNEL_COUNTERS
    // Sleeping threads woken because an object they wait on became ready.
    if (frames > 0)
        state.counters["wakeups_per_frame"] =
            static_cast<double>(platform::counters::Snapshot().wakeups - kernelBefore.wakeups) /
            static_cast<double>(frames);
#endif
}

void BM_Uxethce(benchmark::State& state) {
    Bench b;
    if (!b.up) {
        state.SkipWithError("the adapter did not come up");
        return;
    }
    Measure(state, {kName, kStation.data(), &b.atPeer, &b.received,
                    // Within what the chip's receive memory holds.
                    [&b] { return b.model->FramesQueued() - b.received <= 48; },
                    [&b](const platform::ndis::Frame& f) { b.wire.ToChip(f); },
                    [&b] { return static_cast<double>(b.model->FramesDropped()); }});
}
BENCHMARK(BM_Uxethce)
    ->ArgNames({"receive", "bytes"})
    ->ArgsProduct({{0, 1}, {60, 1514}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// LANBOX on the bus-wired chip ("LANBOX1", its line on pin 26), real time.
constexpr char16_t kLanbox[] = u"LANBOX1";
constexpr uint8_t kChipStation[6] = {0x00, 0x80, 0x0F, 0x12, 0x34, 0x56};
constexpr int kLanboxPin = 26;

struct LanboxBench {
    platform::net::Wire wire;
    platform::hw::BankedNicModel& chip = platform::hw::BusNic();
    std::atomic<uint64_t> atPeer{0}, received{0};
    bool up = false;

    LanboxBench() {
        platform::Reset();
        std::string error;
        if (!platform::registry::LoadText("[HKEY_LOCAL_MACHINE\\Comm\\LANBOX]\n\"ImagePath\"=\"lanbox.dll\"\n"
                                          "[HKEY_LOCAL_MACHINE\\Comm\\LANBOX1\\Parms]\n\"BusType\"=dword:00000000\n",
                                          &error))
            return;
        platform::hw::AttachBusNic(kLanboxPin);
        chip.SetTransmitHook([this](const std::vector<uint8_t>& f) { wire.FromChip(f.data(), f.size()); });
        wire.AttachChip([this](const platform::net::Frame& f) { chip.Deliver(f); });
        wire.AttachPeer([this](const platform::net::Frame&) { atPeer++; });
        up = platform::ndis::RegisterAdapter(u"LANBOX", kLanbox) == NDIS_STATUS_SUCCESS;
        platform::ndis::SetReceiver(kLanbox, [this](const platform::ndis::Frame&) { received++; });
    }
    ~LanboxBench() {
        if (up) platform::ndis::DeregisterAdapter(kLanbox);
        wire.DetachFar();
        wire.DetachChip();
        chip.SetTransmitHook(nullptr);
        platform::hw::DetachBusNic();
        platform::Reset();
    }
};

void BM_Lanbox(benchmark::State& state) {
    LanboxBench b;
    if (!b.up) {
        state.SkipWithError("the adapter did not come up");
        return;
    }
    const int pages = static_cast<int>((state.range(1) + 6 + 255) / 256);
    Measure(state, {kLanbox, kChipStation, &b.atPeer, &b.received,
                    // Within the chip's receive FIFO and packet memory, and the
                    // miniport's receive packets: no overrun, no frame dropped.
                    [&b, pages] {
                        return b.wire.FramesToChip() - b.received < 15 && b.chip.FreePages() >= pages;
                    },
                    [&b](const platform::ndis::Frame& f) { b.wire.ToChip(f); },
                    [&b] { return static_cast<double>(b.wire.FramesToChip() - b.received); }});
}
BENCHMARK(BM_Lanbox)
    ->ArgNames({"receive", "bytes"})
    ->ArgsProduct({{0, 1}, {60, 1514}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
