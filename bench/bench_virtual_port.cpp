// The virtual COM ports end to end, on the real clock: "VCA1:" to "VCA4:"
// through the multiplexer device, "COM2:" at the line's rate and the module
// simulator's echoing DLCIs. Throughput per channel with every channel
// streaming, and the round trip of a 64-octet echo on "VCA1:" while the
// others stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <serial.h>
#include <windows.h>

#include "chanplex/chanplex_keys.h"
#include "modemsim/modem_sim.h"
#include "platform/platform.h"
#include "platform/serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rig {
    std::unique_ptr<modemsim::ModemSim> sim;
    HANDLE mpx = nullptr;
    std::vector<HANDLE> ports;    // active devices
    std::vector<HANDLE> handles;  // opened

    // Empty when the ports are open, else what failed.
    const char* Up(DWORD baud, int version, int dlcis) {
        platform::Reset();
        if (!platform::serial::Attach(2) || !platform::serial::AttachFarEnd(2)) return "COM2: did not attach";
        platform::serial::SetPaced(2, baud != 0);
        chanplex_test::Settings s;
        s.channels = static_cast<DWORD>(dlcis);
        s.maxMuxVersion = static_cast<DWORD>(version);
        s.baudRate = baud != 0 ? baud : 115200;
        if (!chanplex_test::WriteChanplexKeys(s, u"COM2:")) return "the registry keys could not be written";
        modemsim::Quirks q;
        q.peer.version = version;
        q.rate = s.baudRate;  // already at the rate: no autobaud
        sim = std::make_unique<modemsim::ModemSim>(2, q);
        if (!sim->Start()) return "the module simulator did not start";
        mpx = ActivateDeviceEx(u"Drivers\\BuiltIn\\Chanplex", nullptr, 0, nullptr);
        if (mpx == nullptr) return "MPX1: did not activate";
        for (int d = 1; d <= dlcis; d++) {
            const std::u16string key = u"Drivers\\BuiltIn\\VCA" + chanplex_test::Number(static_cast<DWORD>(d));
            HANDLE port = ActivateDeviceEx(key.c_str(), nullptr, 0, nullptr);
            if (port == nullptr) return "a VCA port did not activate";
            ports.push_back(port);
            const std::u16string name = u"VCA" + chanplex_test::Number(static_cast<DWORD>(d)) + u":";
            HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) return "a VCA port did not open (the module did not start)";
            COMMTIMEOUTS t{0, 0, 200, 0, 10000};
            SetCommTimeouts(h, &t);
            handles.push_back(h);
        }
        return "";
    }
    ~Rig() {
        for (HANDLE h : handles) CloseHandle(h);
        for (HANDLE p : ports) DeactivateDevice(p);
        if (mpx != nullptr) DeactivateDevice(mpx);
        sim.reset();
        platform::Reset();
    }
};

// Writes `size` octets and reads their echo back; false when it fell short.
bool EchoOnce(HANDLE h, const std::vector<BYTE>& data, std::vector<BYTE>& back) {
    struct Writer {
        HANDLE h;
        const std::vector<BYTE>* data;
        BOOL ok = FALSE;
    } w{h, &data};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* w = static_cast<Writer*>(p);
            DWORD n = 0;
            w->ok = WriteFile(w->h, w->data->data(), static_cast<DWORD>(w->data->size()), &n, nullptr) &&
                    n == w->data->size();
            return 0;
        },
        &w, 0, nullptr);
    back.resize(data.size());
    size_t got = 0;
    int idle = 0;
    while (got < data.size() && idle < 50) {
        DWORD n = 0;
        if (!ReadFile(h, back.data() + got, static_cast<DWORD>(data.size() - got), &n, nullptr)) break;
        got += n;
        idle = n == 0 ? idle + 1 : 0;
    }
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    return w.ok && got == data.size();
}

struct Streamer {
    HANDLE h;
    size_t block;
    std::atomic<bool>* stop;
    size_t moved = 0;
    bool failed = false;
    static DWORD Run(LPVOID p) {
        auto* s = static_cast<Streamer*>(p);
        std::vector<BYTE> data(s->block, 0x5A), back;
        while (!s->stop->load()) {
            if (!EchoOnce(s->h, data, back)) {
                s->failed = true;
                break;
            }
            s->moved += data.size();
        }
        return 0;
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
    size_t moved = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{true};  // each streamer makes one round
        std::vector<Streamer> streamers(static_cast<size_t>(dlcis));
        std::vector<HANDLE> threads;
        for (int d = 0; d < dlcis; d++) {
            streamers[static_cast<size_t>(d)] = Streamer{rig.handles[static_cast<size_t>(d)], block, &stop};
            threads.push_back(CreateThread(
                nullptr, 0,
                [](LPVOID p) -> DWORD {
                    auto* s = static_cast<Streamer*>(p);
                    std::vector<BYTE> data(s->block, 0x5A), back;
                    s->failed = !EchoOnce(s->h, data, back);
                    s->moved = s->failed ? 0 : data.size();
                    return 0;
                },
                &streamers[static_cast<size_t>(d)], 0, nullptr));
        }
        for (HANDLE t : threads) {
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
        for (const Streamer& s : streamers) {
            if (s.failed) {
                state.SkipWithError("an echo fell short");
                return;
            }
        }
        moved += block;  // per channel
    }
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(moved) / 1e6, benchmark::Counter::kIsRate);

    // A 64-octet echo on "VCA1:" while the others stream.
    std::atomic<bool> stop{false};
    std::vector<Streamer> others;
    for (int d = 1; d < dlcis; d++) others.push_back(Streamer{rig.handles[static_cast<size_t>(d)], block, &stop});
    std::vector<HANDLE> threads;
    for (Streamer& s : others) threads.push_back(CreateThread(nullptr, 0, Streamer::Run, &s, 0, nullptr));
    std::vector<double> us;
    const std::vector<BYTE> small(64, 0x42);
    std::vector<BYTE> back;
    for (int i = 0; i < 40; i++) {
        const auto t0 = Clock::now();
        if (!EchoOnce(rig.handles[0], small, back)) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    stop = true;
    for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["latency_us_p50"] = us[us.size() / 2];
    state.counters["latency_us_p99"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_VirtualPort)
    ->ArgNames({"baud", "version", "dlcis"})
    ->ArgsProduct({{115200, 921600, 0}, {3, 4}, {1, 4}})
    ->UseRealTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
