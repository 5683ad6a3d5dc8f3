// A viewer's flood of input: 1M pointer moves and 1M key events through the
// server's injection, and the process's resident memory before and after
// (it must stay within 10 MB: the platform keeps only a window of events).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include <unistd.h>

#include "platform/input.h"
#include "platform/platform.h"
#include "rfbsrv.h"

namespace {

double ResidentMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void InputFlood(benchmark::State& state) {
    platform::Reset();
    const double before = ResidentMb();
    constexpr int kEvents = 1000000;
    for (auto _ : state) {
        rfbsrv::VncPointer pointer;
        for (int i = 0; i < kEvents; i++) {
            pointer.Update(nullptr, LONG(i % 65536), LONG((i * 7) % 65536), DWORD(i & 1));
            rfbsrv::InjectKey(0x61 + DWORD(i % 26), (i & 1) == 0);
        }
    }
    const double grown = ResidentMb() - before;
    state.counters["rss_growth_MB"] = grown;
    state.counters["events"] = double(platform::input::EventsInjected());
    if (grown > 10.0) state.SkipWithError("resident memory grew by more than 10 MB");
    platform::Reset();
}

}  // namespace

BENCHMARK(InputFlood)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
