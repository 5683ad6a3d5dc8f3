// The USB modem port on the real clock: "VDU1:" alone against a far end
// that echoes on interface 0's bulk pair, and the multiplexer's virtual
// ports over "VDU1:" against the module simulator's echoing DLCIs.
// Throughput per channel with every channel streaming, and the round trip of
// a 64-octet echo on the first while the others stream. Frames of 60 bytes
// through "VDU1:" alone: writes streamed while their echo is read back.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include <serial.h>
#include <windows.h>

#include "bench_echo.h"
#include "platform/platform.h"
#include "platform/usb.h"
#include "platform/usb_modem.h"
#include "modemsim/usb_line.h"

namespace {

using platform::usb::ModemModel;

// The multiplexer counts a module whose DSR its parent port cannot tell yet
// as switched off, and "VDU1:" learns the module's lines only once its status
// thread has taken the first serial-state notification. Waits (bounded)
// until the port knows them; they stay known across its close.
bool LinesKnown(LPCWSTR name) {
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD status = 0;
    bool known = false;
    for (int i = 0; i < 1000 && !known; i++) {
        known = GetCommModemStatus(h, &status) && (status & MS_DSR_ON) != 0;
        if (!known) Sleep(10);
    }
    CloseHandle(h);
    return known;
}

struct UsbRig : bench_echo::MuxRig {
    std::shared_ptr<ModemModel> model;
    HANDLE vdu = INVALID_HANDLE_VALUE;

    // Empty when the ports are open, else what failed.
    const char* Up(bool mux, int dlcis) {
        platform::Reset();
        if (!platform::usb::InstallDriver(u"QcUsbDrv.dll")) return "QcUsbDrv.dll did not install";
        model = std::make_shared<ModemModel>();
        if (!mux) {
            ModemModel* m = model.get();
            model->OnWrite([m](uint8_t itf, const std::vector<uint8_t>& bytes) { m->Send(itf, bytes); });
        }
        if (!platform::usb::WaitOffered(platform::usb::Plug(model))) return "the module was not taken";
        if (mux) {
            sim = std::make_unique<modemsim::ModemSim>(std::make_unique<modemsim::UsbLine>(model, 0, 0),
                                                       modemsim::Quirks{});
            if (!sim->Start()) return "the module simulator did not start";
            if (!LinesKnown(u"VDU1:")) return "VDU1: did not learn the module's lines";
            chanplex_test::Settings s;
            s.channels = static_cast<DWORD>(dlcis);
            return Open(u"VDU1:", s);
        }
        vdu = CreateFileW(u"VDU1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (vdu == INVALID_HANDLE_VALUE) return "VDU1: did not open";
        COMMTIMEOUTS t{0, 0, 200, 0, 10000};
        SetCommTimeouts(vdu, &t);
        handles.push_back(vdu);
        return "";
    }
    ~UsbRig() {
        Close();
        platform::usb::UnInstallDriver(u"QcUsbDrv.dll");
        platform::Reset();
    }
};

void BM_UsbPort(benchmark::State& state) {
    const bool mux = state.range(0) != 0;
    const int dlcis = static_cast<int>(state.range(1));
    // A loaded host can starve the drivers' threads past the system's own
    // waits (an AT answer, the start of the multiplexer, a DLCI's opening),
    // and a module left in multiplexer mode answers no AT command: the
    // bring-up is done again from the plug, as a user would, at most 3 times.
    std::unique_ptr<UsbRig> rig;
    const char* problem = "";
    for (int attempt = 0; attempt < 3; attempt++) {
        rig.reset();
        rig = std::make_unique<UsbRig>();
        problem = rig->Up(mux, dlcis);
        if (problem[0] == 0) break;
    }
    if (problem[0] != 0) {
        state.SkipWithError(problem);
        return;
    }
    bench_echo::Measure(state, rig->handles, mux ? 32 * 1024 : 64 * 1024);
}
BENCHMARK(BM_UsbPort)
    ->ArgNames({"mux", "dlcis"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 3})
    ->UseRealTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

// Batches of kFrames writes of 60 bytes on one thread while this one reads
// the echo: frames per second each way and context switches per frame.
void BM_UsbPortFrames(benchmark::State& state) {
    constexpr int kFrames = 1000;
    constexpr DWORD kBytes = 60;
    std::unique_ptr<UsbRig> rig;
    const char* problem = "";
    for (int attempt = 0; attempt < 3; attempt++) {
        rig.reset();
        rig = std::make_unique<UsbRig>();
        problem = rig->Up(false, 1);
        if (problem[0] == 0) break;
    }
    if (problem[0] != 0) {
        state.SkipWithError(problem);
        return;
    }
    struct Writer {
        HANDLE h;
        std::atomic<bool> ok{true};
    } w{rig->vdu};
    std::vector<BYTE> back(kFrames * kBytes);
    uint64_t frames = 0;
    const uint64_t switchesBefore = bench_echo::ContextSwitches();
    for (auto _ : state) {
        HANDLE t = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* w = static_cast<Writer*>(p);
                BYTE frame[kBytes];
                for (DWORD i = 0; i < kBytes; i++) frame[i] = BYTE(0x30 + i);
                for (int i = 0; i < kFrames; i++) {
                    DWORD n = 0;
                    if (!WriteFile(w->h, frame, kBytes, &n, nullptr) || n != kBytes) {
                        w->ok = false;
                        break;
                    }
                }
                return 0;
            },
            &w, 0, nullptr);
        size_t got = 0;
        int idle = 0;
        while (got < back.size() && idle < 50) {
            DWORD n = 0;
            if (!ReadFile(rig->vdu, back.data() + got, static_cast<DWORD>(back.size() - got), &n, nullptr)) break;
            got += n;
            idle = n == 0 ? idle + 1 : 0;
        }
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        if (!w.ok || got != back.size()) {
            state.SkipWithError("an echo fell short");
            return;
        }
        frames += kFrames;
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["switches_per_frame"] =
        static_cast<double>(bench_echo::ContextSwitches() - switchesBefore) / static_cast<double>(frames);
}
BENCHMARK(BM_UsbPortFrames)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
