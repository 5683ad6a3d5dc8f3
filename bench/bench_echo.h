// Echo traffic over ports whose far end sends back what it gets: the
// throughput per port with every port streaming, and the round trip of a
// 64-octet echo on the first while the others stream. The multiplexer's
// virtual ports over a parent port, against the module simulator.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "chanplex/chanplex_keys.h"
#include "modemsim/modem_sim.h"

namespace bench_echo {

// Voluntary and involuntary context switches of every thread so far.
uint64_t ContextSwitches();

// Writes `data` and reads its echo back; false when it fell short.
bool EchoOnce(HANDLE h, const std::vector<BYTE>& data, std::vector<BYTE>& back);

// Each iteration echoes one `block` on every port at once; sets MB_per_s
// (per port), switches_per_KiB, latency_us_p50 and latency_us_p99.
void Measure(benchmark::State& state, const std::vector<HANDLE>& ports, size_t block);

// "MPX1:" over `parentPort` and "VCA1:" .. "VCAn:" opened (reads wait up to
// 200 ms), with `sim` already running on the parent port's far end.
struct MuxRig {
    std::unique_ptr<modemsim::ModemSim> sim;
    HANDLE mpx = nullptr;
    std::vector<HANDLE> ports;    // active devices
    std::vector<HANDLE> handles;  // opened
    // Empty when the ports are open, else what failed.
    const char* Open(const std::u16string& parentPort, chanplex_test::Settings s);
    void Close();  // the ports, the device and the simulator
    ~MuxRig() { Close(); }
};

}  // namespace bench_echo
