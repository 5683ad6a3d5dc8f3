// Echo traffic over ports whose far end sends back what it gets, and the
// multiplexer's virtual ports over a parent port.
#include "bench_echo.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "chanplex/chanplex_keys.h"

namespace bench_echo {
namespace {

using Clock = std::chrono::steady_clock;

// Measures echo round trips on a set of open ports. EchoOnce is the basic step: a helper thread
// writes while the caller reads the data back. Measure runs it on all ports in parallel for
// throughput, then times small echoes on the first port while Streamer threads load the others
// until a shared flag stops them. MuxRig supplies such ports by activating the multiplexer and its
// virtual ports, and Close takes them down again.
struct Streamer {
    HANDLE h;
    size_t block;
    std::atomic<bool>* stop;
    size_t moved = 0;
    bool failed = false;
    static DWORD Run(LPVOID p) {
        auto* s = static_cast<Streamer*>(p);
        std::vector<BYTE> data(s->block, 0x5A), back;
        // The flag is looked at only between echoes, so a round under way is finished before the
        // thread ends.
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

}  // namespace

uint64_t ContextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return uint64_t(u.ru_nvcsw) + uint64_t(u.ru_nivcsw);
}

bool EchoOnce(HANDLE h, const std::vector<BYTE>& data, std::vector<BYTE>& back) {
    struct Writer {
        HANDLE h;
        const std::vector<BYTE>* data;
        BOOL ok = FALSE;
    } w{h, &data};
    // Writing goes on in a second thread because a block larger than the buffers on the way could
    // stall if nobody read the echo meanwhile.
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
    // Gives up after 50 empty reads in a row, and any data resets the count. With the 200 ms read
    // timeout set in MuxRig::Open that is about 10 seconds of silence.
    while (got < data.size() && idle < 50) {
        DWORD n = 0;
        if (!ReadFile(h, back.data() + got, static_cast<DWORD>(data.size() - got), &n, nullptr)) break;
        got += n;
        idle = n == 0 ? idle + 1 : 0;
    }
    // The writer uses `w` on this stack, so the wait is needed even after a failed read; w.ok is
    // final only once the thread has ended.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    return w.ok && got == data.size();
}

void Measure(benchmark::State& state, const std::vector<HANDLE>& ports, size_t block) {
    const int count = static_cast<int>(ports.size());
    size_t moved = 0;
    // Taken before the loop, so creating and joining the threads of every iteration counts as
    // well.
    const uint64_t switchesBefore = ContextSwitches();
    for (auto _ : state) {
        std::atomic<bool> stop{true};  // each streamer makes one round
        // Sized in full at the start, because each thread holds a pointer to its element and a
        // growing vector would move them.
        std::vector<Streamer> streamers(static_cast<size_t>(count));
        std::vector<HANDLE> threads;
        for (int d = 0; d < count; d++) {
            streamers[static_cast<size_t>(d)] = Streamer{ports[static_cast<size_t>(d)], block, &stop};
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
            // One port that falls short voids the whole run, and neither throughput nor latency is
            // reported.
            if (s.failed) {
                state.SkipWithError("an echo fell short");
                return;
            }
        }
        moved += block;  // per channel
    }
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(moved) / 1e6, benchmark::Counter::kIsRate);
    // Every thread of the process, per KiB echoed on all ports together.
    if (moved > 0)
        state.counters["switches_per_KiB"] = static_cast<double>(ContextSwitches() - switchesBefore) /
                                             (static_cast<double>(moved) * count / 1024);

    // A 64-octet echo on the first port while the others stream.
    std::atomic<bool> stop{false};
    std::vector<Streamer> others;
    // All elements are added before the first thread starts, as a later push_back could move a
    // Streamer that is already in use.
    for (int d = 1; d < count; d++) others.push_back(Streamer{ports[static_cast<size_t>(d)], block, &stop});
    std::vector<HANDLE> threads;
    for (Streamer& s : others) threads.push_back(CreateThread(nullptr, 0, Streamer::Run, &s, 0, nullptr));
    std::vector<double> us;
    const std::vector<BYTE> small(64, 0x42);
    std::vector<BYTE> back;
    for (int i = 0; i < 40; i++) {
        const auto t0 = Clock::now();
        // A failed echo ends the sampling, but the samples gathered until then are still used.
        if (!EchoOnce(ports[0], small, back)) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Must be set before the waits below, since the streamers otherwise run on until an echo
    // fails.
    stop = true;
    for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["latency_us_p50"] = us[us.size() / 2];
    // With 40 samples the index is 40 * 99 / 100 = 39, the last one, so this reports the slowest
    // echo.
    state.counters["latency_us_p99"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Writes the registry keys first, since the activations below go by registry path. A failure
// returns at once and leaves what was opened so far in the members, where Close or the destructor
// releases it.
const char* MuxRig::Open(const std::u16string& parentPort, chanplex_test::Settings s) {
    if (!chanplex_test::WriteChanplexKeys(s, parentPort)) return "the registry keys could not be written";
    mpx = ActivateDeviceEx(u"Drivers\\BuiltIn\\Chanplex", nullptr, 0, nullptr);
    if (mpx == nullptr) return "MPX1: did not activate";
    for (DWORD d = 1; d <= s.channels; d++) {
        const std::u16string key = u"Drivers\\BuiltIn\\VCA" + chanplex_test::Number(d);
        HANDLE port = ActivateDeviceEx(key.c_str(), nullptr, 0, nullptr);
        if (port == nullptr) return "a VCA port did not activate";
        ports.push_back(port);
        const std::u16string name = u"VCA" + chanplex_test::Number(d) + u":";
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return "a VCA port did not open (the module did not start)";
        // Reads return after at most 200 ms even without data, which EchoOnce counts as idle;
        // writes get 10 seconds.
        COMMTIMEOUTS t{0, 0, 200, 0, 10000};
        SetCommTimeouts(h, &t);
        handles.push_back(h);
    }
    return "";
}

// Takes things down in reverse: handles, then the virtual ports, the multiplexer beneath them, and
// last the simulator at the far end. The members are emptied, so the destructor's second call
// finds nothing to release.
void MuxRig::Close() {
    for (HANDLE h : handles) CloseHandle(h);
    for (HANDLE p : ports) DeactivateDevice(p);
    if (mpx != nullptr) DeactivateDevice(mpx);
    handles.clear();
    ports.clear();
    mpx = nullptr;
    sim.reset();
}

}  // namespace bench_echo
