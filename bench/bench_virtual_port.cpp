// The virtual COM ports end to end, on the real clock: "VCA1:" to "VCA4:"
// through the multiplexer device, "COM2:" at the line's rate and the module
// simulator's echoing DLCIs. Throughput per channel with every channel
// streaming, and the round trip of a 64-octet echo on "VCA1:" while the
// others stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <serial.h>
#include <windows.h>

#include "bench_echo.h"
#include "chanplex/chanplex_keys.h"
#include "modemsim/modem_sim.h"
#include "platform/platform.h"
#include "platform/serial_port.h"

namespace {

// The module simulator on "COM2:"'s far end at the line's rate (0: unpaced).
struct Rig : bench_echo::MuxRig {
    const char* Up(DWORD baud, int version, int dlcis) {
        platform::Reset();
        if (!platform::serial::Attach(2) || !platform::serial::AttachFarEnd(2)) return "COM2: did not attach";
        platform::serial::SetPaced(2, baud != 0);
        chanplex_test::Settings s;
        s.channels = static_cast<DWORD>(dlcis);
        s.maxMuxVersion = static_cast<DWORD>(version);
        s.baudRate = baud != 0 ? baud : 115200;
        modemsim::Quirks q;
        q.peer.version = version;
        q.rate = s.baudRate;  // already at the rate: no autobaud
        sim = std::make_unique<modemsim::ModemSim>(2, q);
        if (!sim->Start()) return "the module simulator did not start";
        return Open(u"COM2:", s);
    }
    ~Rig() {
        Close();
        platform::Reset();
    }
};

void BM_VirtualPort(benchmark::State& state) {
    const DWORD baud = static_cast<DWORD>(state.range(0));
    const int version = static_cast<int>(state.range(1));
    const int dlcis = static_cast<int>(state.range(2));
    Rig rig;
    const char* problem = rig.Up(baud, version, dlcis);
    if (problem[0] != 0) {
        state.SkipWithError(problem);
        return;
    }
    // About a quarter second of the line per channel and iteration. Unpaced,
    // the simulator's echo outruns a reader that falls behind, and it takes
    // no notice of FC: version 3, without retransmission, keeps each echo
    // within half the engine's receive ring, or octets are lost.
    size_t block = baud == 0 ? 64 * 1024 : std::max<size_t>(512, baud / 10 / 4 / static_cast<size_t>(dlcis));
    if (baud == 0 && version == 3) block = 2048;
    bench_echo::Measure(state, rig.handles, block);
}
BENCHMARK(BM_VirtualPort)
    ->ArgNames({"baud", "version", "dlcis"})
    ->ArgsProduct({{115200, 921600, 0}, {3, 4}, {1, 4}})
    ->UseRealTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
