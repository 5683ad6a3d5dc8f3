// The 07.10 engine and the module peer in memory: throughput per channel,
// frames per second and the latency of a 64-octet write to its arrival at
// the module; the receive scanner over a session with 10 % garbage.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "deframer_harness.h"
#include "mux_link.h"

namespace {

using mux_test::Bytes;
using mux_test::Link;

// Measures the multiplexer engine against a module peer in memory. The first benchmark pushes 64
// KiB through each open channel, alternating writes with pumping the link until all of it is
// accepted, and then times single small writes. The second feeds a recorded burst with random
// octets mixed in to the receive side. Both start the link and open their channels before any data
// moves, and take the protocol version from the benchmark arguments.
void BM_MuxEngine(benchmark::State& state) {
    const int version = static_cast<int>(state.range(0));
    const int n1 = static_cast<int>(state.range(1));
    const int dlcis = static_cast<int>(state.range(2));
    module_peer::Knobs knobs;
    knobs.pnN1 = n1;
    Link l(knobs);
    l.Start(static_cast<DWORD>(version), 8, 3);
    for (int d = 1; d <= dlcis; ++d) l.Open(static_cast<DWORD>(d));
    const Bytes block(64 * 1024, 0x5A);
    size_t frames = 0, bytes = 0;
    for (auto _ : state) {
        // Both vectors are indexed by DLCI, so slot 0 stays unused and the size is one more than
        // the channel count.
        std::vector<size_t> at(static_cast<size_t>(dlcis) + 1, 0);
        std::vector<size_t> start(static_cast<size_t>(dlcis) + 1);
        for (int d = 1; d <= dlcis; ++d) start[static_cast<size_t>(d)] = l.peer.received[d].size();
        bool done = false;
        while (!done) {
            done = true;
            for (int d = 1; d <= dlcis; ++d) {
                size_t& a = at[static_cast<size_t>(d)];
                // The engine may take less than it is offered; the return value advances the
                // offset, and the rest is offered again after the next pump.
                a += MuxChannelWrite(l.engine, static_cast<DWORD>(d), block.data() + a, static_cast<DWORD>(block.size() - a));
                done &= a == block.size();
            }
            l.Pump();
            // The DLCI sits in the upper six bits of the address octet: 0x07 >> 2 is 1. Writes for
            // DLCI 0, the control channel, and those of six octets or fewer are left out.
            for (const Bytes& w : l.writes) frames += w.size() > 6 && (w[1] >> 2) != 0;
            l.writes.clear();
            for (int t = 0; !done && l.engine->readEvent != nullptr && t < 4; ++t) l.Pump();
        }
        // Accepted data may still be on its way, so up to eight ticks are allowed for the peer to
        // receive the whole block on each channel.
        for (int t = 0; t < 8; ++t) {
            bool all = true;
            for (int d = 1; d <= dlcis; ++d) all &= l.peer.received[d].size() - start[static_cast<size_t>(d)] == block.size();
            if (all) break;
            l.Tick();
        }
        // One block is added however many channels ran, which makes the rate per channel; the
        // frame count is divided by dlcis for the same reason.
        bytes += block.size();
        for (int d = 1; d <= dlcis; ++d) l.peer.received[d].clear();
    }
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames) / dlcis, benchmark::Counter::kIsRate);
    // Latency: one 64-octet write on DLCI 1 to its arrival at the module.
    std::vector<double> us;
    const Bytes small(64, 0x42);
    for (int i = 0; i < 400; ++i) {
        const size_t before = l.peer.received[1].size();
        const auto t0 = std::chrono::steady_clock::now();
        MuxChannelWrite(l.engine, 1, small.data(), 64);
        while (l.peer.received[1].size() < before + 64) l.Pump();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        // Pumped after the time is taken, so whatever follows the arrival doesn't count towards
        // this sample.
        l.Pump();
        l.writes.clear();
    }
    std::sort(us.begin(), us.end());
    state.counters["latency_us_p50"] = us[us.size() / 2];
    // With 400 sorted samples the median is index 200 and the 99th percentile index 396.
    state.counters["latency_us_p99"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_MuxEngine)
    ->ArgNames({"version", "N1", "dlcis"})
    ->ArgsProduct({{3, 4}, {98, 244}, {1, 4}})
    ->Unit(benchmark::kMillisecond);

void BM_MuxScanner(benchmark::State& state) {
    const int version = static_cast<int>(state.range(0));
    Bytes session = mux_test::RecordedBurst(version);
    // The fixed seed gives the same garbage on every run, so results can be compared.
    std::mt19937 rng(7);
    Bytes input;
    for (uint8_t o : session) {
        input.push_back(o);
        // Inserted octets lie between 0x00 and 0xEF, so they never include the basic-mode flag
        // 0xF9.
        if (rng() % 10 == 0) input.push_back(static_cast<uint8_t>(rng() % 0xF0));  // 10 % garbage
    }
    size_t fed = 0;
    for (auto _ : state) {
        // A new link for each iteration keeps scanner state from carrying over; its start and
        // channel opens are part of the measured time.
        Link l;
        l.Start(static_cast<DWORD>(version), 8, 3);
        l.Open(1);
        l.Open(2);
        for (int r = 0; r < 20; ++r) {
            MuxFeedReceived(l.engine, input.data(), static_cast<DWORD>(input.size()));
            while (MuxEngineWork(l.engine) != 0) {
            }
            // Replies to the peer are dropped after each round, otherwise they would pile up over
            // the 20 rounds.
            l.toPeer.clear();
            l.queued = 0;
            fed += input.size();
        }
    }
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(fed) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MuxScanner)->ArgName("version")->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
